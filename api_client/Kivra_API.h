#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api_client/Errors.h"
#include "api_client/Json.h"
#include "api_client/Kivra_API2_CustomTypes.h"
#include "api_client/Kivra_API_CustomTypes.h"
#include "api_client/ServerTrust.h"
#include "api_client/Trust.h"
#include "api_client/UserPage.h"
#include "api_client/WebSocketClient.h"

namespace api_client {

// Outcome of one Biostar2 call. `code` and `message` are only overwritten when
// an answer carries them.
struct TResponse {
  bool ok = false;
  std::string code;
  std::string message;
};

// Receivers of the event stream. A text that is not JSON arrives as nullptr.
using TKivraSocketEvent = std::function<void(std::unique_ptr<JsonValue> jv)>;
using TKivraSocketClientConnectionStatus =
    std::function<void(std::int32_t statusCode, const std::string& info)>;

// Runs a task on the thread that owns the client. Called from the stream's
// I/O thread, so it must be safe to call from any thread.
using TEventDispatcher = std::function<void(std::function<void()> task)>;

// A users listing with more rows than the client's users maximum; it is refused
// before any row is read.
class TooManyUsersError : public ApiError {
 public:
  using ApiError::ApiError;
};

// Hands over one user of a listing; the record is dropped when it returns.
using TUserVisitor = std::function<void(TUser& user)>;

constexpr std::int64_t kDefaultUsersMax = 1000000;
// Rows a request of a users listing asks for ("limit"), unless set otherwise.
constexpr std::int64_t kDefaultUsersPageSize = 10000;

// The session ended on the server's side ("Login required") and logging in
// anew did not bring it back: what follows would be refused too.
class SessionEndedError : public ApiError {
 public:
  using ApiError::ApiError;
};

// Everything that makes a client talk to a site's Biostar2 as the site set it
// up, its session apart. One value, so that a second connection made from it
// cannot leave a rule behind.
struct TClientRules {
  std::string proxy;  // "http://host:port"; empty for none
  TTrustConfig trust;
  // The stored trusted server certificate, as the last Login read it.
  std::optional<TServerCertificate> pinned;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds total_timeout{60000};
  std::int64_t users_max = kDefaultUsersMax;
  std::int64_t users_page_size = kDefaultUsersPageSize;  // 0: a listing is one request
  // When the server ends the session ("Login required", as after its
  // time-out or a restart), log in again once and repeat the request.
  bool renew_session = false;
};

// The last HTTP answer: status, headers in arrival order, body and its JSON.
// Once parsed, the body's text is the JSON's document and Content is empty.
struct TRESTResponse {
  long StatusCode = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Content;
  JsonValue JSONValue;

  // First header of that name, compared without regard to letter case; empty when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// The one Biostar2 REST client of a program. Operations are not re-entrant and
// take no lock; a caller holds LockSession() from its Login to its Logout.
//
// Operations return the answer object, owned by the client and valid until its
// next request. Where an answer was refused, some return EmptyAnswer() (an
// empty object, never the answer itself) and some return nullptr (no object).
class TDM_KivraAPI {
 public:
  TDM_KivraAPI();
  ~TDM_KivraAPI();
  TDM_KivraAPI(const TDM_KivraAPI&) = delete;
  TDM_KivraAPI& operator=(const TDM_KivraAPI&) = delete;

  std::string bs_session_id;
  // Base address ending with "/"; request addresses are url + relative path.
  std::string url;
  std::string login_id;
  std::string password;  // memory only, for a later stored Login
  TKivraSocketEvent OnSocketEvent;
  TKivraSocketClientConnectionStatus OnSocketClientConnectionStatus;
  std::unique_ptr<TKivraWebSocketClient> ipeWSC;

  // Held by a caller for its whole sequence from Login to Logout, so that two
  // threads sharing the instance cannot interleave their sessions.
  [[nodiscard]] std::unique_lock<std::mutex> LockSession() {
    return std::unique_lock<std::mutex>(session_mutex_);
  }

  // Every rule at once; the setters below change one each.
  void Apply(const TClientRules& rules);
  const TClientRules& Rules() const { return rules_; }
  // Another client with every rule of this one, on its session (ShareSession).
  std::unique_ptr<TDM_KivraAPI> Connection() const;

  // Defaults: 10 s to connect, 60 s for a whole request.
  void SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total);
  // The HTTP proxy of every request ("http://host:port"); empty (the default)
  // for none. The environment's proxy variables are never used: the login's
  // password would go to whatever proxy the caller's shell named.
  void SetProxy(const std::string& proxy);
  // The certificate an https server presented when the last request failed
  // because nothing trusts it; empty otherwise. The stored trusted server
  // certificate (ServerTrust.h) is read anew at every Login.
  const std::optional<TServerCertificate>& UntrustedCertificate() const {
    return trust_->Refused();
  }
  // What "https" requests and a "wss" stream trust; the system's store by default.
  void SetTrust(const TTrustConfig& trust);
  // Listings of more users than this fail with TooManyUsersError.
  void SetUsersMax(std::int64_t users_max) { rules_.users_max = users_max; }
  // The one-user-at-a-time listings (getUsersEach, getUsersParamsEach) ask for
  // this many rows a request with "limit" and "offset", so that a listing
  // costs a page, whatever its size; 0: one request for the whole listing.
  // Each page after the first starts with the last row of the one before: when
  // that row moved, the listing changed meanwhile and is read again from its
  // start, each user still handed over once.
  void SetUsersPageSize(std::int64_t rows) { rules_.users_page_size = rows; }
  std::int64_t UsersPageSize() const { return rules_.users_page_size; }
  // Pages of this many rows or more are asked for while the page before is
  // read; smaller ones cost less to read than another connection to open.
  static constexpr std::int64_t kPrefetchPageRows = 1000;
  // Readings of a listing that keeps changing before the listing fails.
  static constexpr int kListingReadings = 3;
  // The rows of the last users listing walked one at a time, the unreadable
  // ones included; known before the first user is visited.
  std::int64_t ListedUsers() const { return listed_users_; }
  std::int64_t UsersMax() const { return rules_.users_max; }
  // Makes this client one more connection of `other`'s current session: the
  // same address and token and every rule of `other` (Apply). Requests only;
  // the session's owner logs in and out. A session that one of them renews
  // (renew_session) is the others' from their next request.
  void ShareSession(const TDM_KivraAPI& other);
  // Logins that renewed an ended session, on this session by any of its clients.
  int SessionRenewals() const;
  // Counts the tokens of this client's session: a change means another login
  // (a renewal, say), which a stream bound to the old token does not follow.
  std::uint64_t SessionGeneration() const;
  // Leaves the session it shared: the others keep it, this client has none.
  void LeaveSession();
  // Why the stored trusted certificate, in use since the last Login, is
  // outside its dates ("expired on ..."); empty when it is within them or none is stored.
  std::string PinnedCertificateProblem() const;
  // New TCP connections made so far by this instance.
  long ConnectionsMade() const { return connections_made_; }
  const TRESTResponse& RESTResponse() const { return rest_response_; }
  // The fresh empty object of a refused listing; tell it from an answer by address.
  const JsonValue& EmptyAnswer() const { return empty_answer_; }
  // Where the stream's events are handled. The default posts them to the
  // platform::MessageLoop of the thread that created the client, so they run
  // when that thread processes its messages.
  void SetEventDispatcher(TEventDispatcher dispatcher);

  // --- Session ---
  const JsonValue* Login(TResponse& response, bool isHTTPS, const std::string& t_ip,
                         const std::string& t_port, const std::string& t_login_id,
                         const std::string& t_password);
  // Fails with "Invalid Login" when the answer is not ok.
  const JsonValue* Login(TResponse& response, const std::string& t_url,
                         const std::string& t_login_id, const std::string& t_password);
  // Uses url, login_id and password; does not fail on a refusal.
  const JsonValue* Login(TResponse& response);
  const JsonValue* Logout(TResponse& response);

  static std::string FieldName_AllowedCharacters(const std::string& srcStr);
  static std::string FieldPhone_AllowedCharacters(const std::string& srcStr);

  // Statuses 400 and 401 go on to be read; any other status of 300 or more
  // fails with "HTTPProtocolError:" and the status.
  void RESTRequestHTTPProtocolError(long status);

  // --- Users and cards ---
  const JsonValue* getUsers(TResponse& response, const std::string& search_text);
  const JsonValue* getUsersList(TResponse& response, TUsers& usrs, const std::string& search_text);
  const JsonValue* getUsers(TResponse& response, std::int32_t group_id);
  // Errors carry "1" in front of their message.
  const JsonValue* getUsersList(TResponse& response, TUsers& usrs, std::int32_t group_id);
  const JsonValue* getUsersParams(TResponse& response, const std::string& parameters);
  // With `unreadable`, a row that cannot be read goes there and the others are
  // still read; without it, such a row fails the whole listing.
  const JsonValue* getUsersParamsList(TResponse& response, TUsers& usrs,
                                      const std::string& parameters,
                                      std::vector<TUnreadableUser>* unreadable = nullptr);
  // The same listings one user at a time, each read as `what` asks and handed to
  // `each`: the listing then costs its answer and one user, whatever the rows hold.
  void getUsersEach(TResponse& response, std::int32_t group_id, const TUserLoad& what,
                    const TUserVisitor& each);
  void getUsersParamsEach(TResponse& response, const std::string& parameters, const TUserLoad& what,
                          const TUserVisitor& each,
                          std::vector<TUnreadableUser>* unreadable = nullptr);
  const JsonValue* getUser(TResponse& response, TUser& usr, const std::string& t_user_id);
  const JsonValue* getUser(TResponse& response, TUser& usr, const std::string& t_user_id,
                           const TUserLoad& what);
  // The "User" object as compact JSON; fails with "ERROR: JSON->" and the answer without it.
  std::string getUser(const std::string& t_user_id);
  const JsonValue* addUser(TResponse& response, TUser& usr);
  const JsonValue* delUser(TResponse& response, const std::string& user_id);
  const JsonValue* putUser(TResponse& response, TUser& usr, bool upg_name, bool upg_email,
                           bool upg_phone, bool upg_user_group_id, bool upg_disabled,
                           bool upg_start_datetime, bool upg_expiry_datetime);
  const JsonValue* putUser(TResponse& response, const std::string& t_user_id,
                           const std::string& field, const std::string& value);
  const JsonValue* putUser(TResponse& response, const std::string& t_user_id,
                           const std::string& body);
  const JsonValue* getCards(TResponse& response, std::int32_t& total, std::int32_t offset,
                            std::int32_t limit);
  // The matching card object, or nullptr; response.ok tells whether the card
  // was found. Asks "v2/cards/registered" for the one number first, and pages
  // through "cards" only where the server does not know that request or its
  // answer does not say who holds the card.
  const JsonValue* getCard(TResponse& response, TCard& card, const std::string& card_id);
  // Every card, `page` at a time, each with its holder where the row names one;
  // `each` makes no request. response.ok is false when a page was refused.
  void getCardsEach(TResponse& response, std::int32_t page,
                    const std::function<void(const TCard&)>& each);
  const JsonValue* postCard(TResponse& response, std::uint8_t t_card_type_id,
                            std::uint8_t t_card_type, const std::string& t_card_id,
                            const std::string& t_wiegand_format_id);
  std::string postCard(TResponse& response, std::string& new_id, std::uint8_t t_card_type_id,
                       std::uint8_t t_card_type, const std::string& t_card_id,
                       const std::string& t_wiegand_format_id);

  // --- Directory and events ---
  const JsonValue* getWiegandFormats(TResponse& response, TWiegandFormats& wiegandFormats);
  const JsonValue* getEventTypes(TResponse& response);
  // nullptr when the answer was refused.
  const JsonValue* getEventTypesList(TResponse& response, TEventTypes& event_types,
                                     const std::vector<std::string>& filter);
  const JsonValue* getUserGroups(TResponse& response, TUserGroups& userGroups);
  const JsonValue* Kivra_getUserGroups(TResponse& response, T2UserGroups& userGroups);
  const JsonValue* addUserGroups(TResponse& response, const std::string& t_name,
                                 const std::string& t_parent_id);
  // `t_evttyp` is a comma-separated list of numbers.
  const JsonValue* getEvents(TResponse& response, std::vector<TMarcatge>& marcatges,
                             const std::string& t_datetime_ultim_llegit,
                             const std::string& t_device, const std::string& t_evttyp);
  const JsonValue* getEvents(TResponse& response, std::vector<TMarcatge>& marcatges,
                             const std::string& t_dInici, const std::string& t_dFi,
                             const std::string& t_device, const std::string& t_evttyp,
                             bool t_descending);
  const JsonValue* DoorList(TResponse& response);
  void DoorList(TResponse& response, std::vector<TIdName>& doors);
  const JsonValue* DoorOpen(TResponse& response, std::int32_t door_id);
  const JsonValue* getDevices(TResponse& response);
  const JsonValue* getDevicesList(TResponse& response, TDevices& devices);

  // --- Event stream ---
  // Connects "ws(s)://t_ip:t_port/wsapi" for the current session, sends the
  // session text and posts "events/start"; then stores the receivers. Events
  // are handled through the dispatcher, so they reach the receivers only when
  // the owning thread processes its messages. The connect attempt is bounded
  // by the connect time-out of SetTimeouts.
  void EventsActivate(bool isHTTPS, const std::string& t_ip, const std::string& t_port,
                      TKivraSocketEvent procedure_event);
  void EventsActivate(bool isHTTPS, const std::string& t_ip, const std::string& t_port,
                      TKivraSocketEvent procedure_event,
                      TKivraSocketClientConnectionStatus procedure_sccs);
  // Posts "events/stop" and disconnects; does nothing when not connected.
  void EventsDeactivate();

  // The stream's event handlers, run on the owning thread.
  void ipeWebSocketClientConnected(std::int32_t StatusCode, const std::string& Description);
  void ipeWebSocketClientConnectionStatus(const std::string& ConnectionEvent,
                                          std::int32_t StatusCode, const std::string& Description);
  void ipeWebSocketClientDataIn(const std::string& Text);
  void ipeWebSocketClientDisconnected(std::int32_t StatusCode, const std::string& Description);
  [[noreturn]] void ipeWebSocketClientError(std::int32_t ErrorCode, const std::string& Description);
  // Runs on the I/O thread during a TLS handshake; it leaves the system's
  // decision as it is, so only trusted certificates open a "wss" stream.
  static void ipeWebSocketClientSSLServerAuthentication(const std::string& CertSubject,
                                                        const std::string& CertIssuer,
                                                        const std::string& Status, bool& Accept);

 private:
  enum class Method { Get, Post, Put, Delete };

  void CrearWebSocketClient();
  // Sends one request and checks its status; the answer is not parsed yet.
  void Perform(Method method, const std::string& path, const std::string* body, bool with_session);
  // Parses the last answer's body, which must be a JSON object.
  const JsonValue& ParseAnswer();
  // One request on the session, renewed once where the rules ask for it.
  const JsonValue& Execute(Method method, const std::string& path,
                           const std::string* body = nullptr);
  // The request alone, whatever its answer.
  const JsonValue& ExecuteOnce(Method method, const std::string& path,
                               const std::string* body = nullptr);
  // Execute for "users/<id>": 404 is read as a refusal, and an update answered
  // with an empty body as accepted.
  const JsonValue& ExecuteOnUser(Method method, const std::string& path,
                                 const std::string* body = nullptr);
  const JsonValue& ExecuteOnUserOnce(Method method, const std::string& path,
                                     const std::string* body = nullptr);
  // The login request of the stored Login: sets bs_session_id, fills `response`.
  const JsonValue& PostLogin(TResponse& response);
  // Makes bs_session_id, as a Login or Logout left it, every sharing client's.
  void PublishToken();
  // The session's token as its clients last published it.
  void TakeSessionToken();
  // After an answer that says the session ended: true when the request is to
  // be sent again on a session renewed by this client or another of the
  // session; false when renewing is off. Raises SessionEndedError when the
  // session ended again before it served anything.
  bool RenewedSession(const JsonValue& answer);
  // The same in two steps: an answer on token `used` that did not say the
  // session ended, and one that did, saying `said`.
  void SessionServed(const std::string& used);
  bool RenewSession(const std::string& said);
  // The body of a GET on the session, unparsed, with what reading it needs.
  struct TFetchedBody {
    std::string text;
    std::string encoding;  // its Content-Encoding
    std::string token;     // the session token it was asked with
  };
  TFetchedBody FetchBody(const std::string& path);
  void ReadPage(TUserPage& page, TFetchedBody body, const TUserLoad& what, std::size_t max_rows);
  // A page of a users listing asked for on this client (`path`), read into
  // `page` and then asked for again on a renewed session where the rules ask
  // for it, as Execute does; `before_renewal` runs first then.
  void ReadPageRenewed(TUserPage& page, TFetchedBody body, const std::string& path,
                       const TUserLoad& what, std::size_t max_rows,
                       const std::function<void()>& before_renewal);
  // The one request "v2/cards/registered"; false when the server does not
  // know it or its answer does not say who holds the card.
  bool FindRegisteredCard(TResponse& response, TCard& card, const std::string& card_id,
                          const JsonValue*& found);
  void ReadResponse(TResponse& response, const JsonValue& answer);
  void ReadResponse(TResponse& response, const TUserPage& page);
  const JsonValue* ListUsers(TResponse& response, TUsers& usrs, const JsonValue* answer);
  void ListUsersEach(TResponse& response, const JsonValue* answer, const TUserLoad& what,
                     const TUserVisitor& each);
  // Refuses a listing whose rows outnumber the users maximum; keeps the count.
  void CheckUsersCount(std::int64_t rows);
  // getUsersParams and ReadResponse, its errors in the listing's long form.
  const JsonValue& FetchUsersParams(TResponse& response, const std::string& parameters);
  // The error of a users?-listing: the address, the answer and the cause.
  ApiError ListingError(const std::string& parameters, const JsonValue* answer,
                        const std::exception& e) const;
  void ReadUserRows(const JsonValue& answer, const std::string& parameters, const TUserLoad& what,
                    const TUserVisitor& each, std::vector<TUnreadableUser>* unreadable,
                    bool keep_failed);
  // One row of a listing, read as `what` asks and handed to `each`; with
  // `unreadable` a row that cannot be read goes there, else it raises.
  static void ReadUserRow(const JsonValue& row, const TUserLoad& what, const TUserVisitor& each,
                          std::vector<TUnreadableUser>* unreadable, bool keep_failed);
  // The error of one page's request ("limit=..&offset=.." + the listing's own query).
  using TPageError = std::function<ApiError(const std::string& query, const JsonValue* answer,
                                            const std::exception& e)>;
  // A listing read rules_.users_page_size rows a request; `query_rest` follows the
  // page's "limit" and "offset". Rows count only under a "total" above 0 when
  // `rows_need_total`.
  void ListUsersInPages(TResponse& response, const std::string& query_rest, bool rows_need_total,
                        const TUserLoad& what, const TUserVisitor& each,
                        std::vector<TUnreadableUser>* unreadable, const TPageError& page_error);
  const JsonValue* SearchEvents(TResponse& response, std::vector<TMarcatge>& marcatges,
                                const std::string& body);
  void ActivateStream(bool isHTTPS, const std::string& t_ip, const std::string& t_port);
  // Handlers for one connection; what arrives after it ended is dropped.
  TWebSocketEvents StreamEvents();
  void DropStream();

  struct Curl;
  std::unique_ptr<Curl> curl_;
  std::mutex session_mutex_;
  TRESTResponse rest_response_;
  JsonValue empty_answer_ = JsonValue::MakeObject();
  long connections_made_ = 0;
  std::int64_t listed_users_ = 0;
  // The last "total" that a page of a listing read in pages gave.
  struct TListingTotal {
    std::string query_rest;
    std::int64_t total = 0;
  } last_listing_;
  bool fresh_connect_pending_ = false;
  TClientRules rules_;
  // What every client of one login shares: its token, renewed by whichever
  // client is first told that the session ended.
  struct SessionShare;
  std::shared_ptr<SessionShare> share_;
  std::uint64_t share_generation_ = 0;  // of the token this client took last
  TEventDispatcher dispatcher_;
  // Queued events hold it weakly: they are dropped once the client is gone.
  std::shared_ptr<TDM_KivraAPI*> alive_ = std::make_shared<TDM_KivraAPI*>(this);
  std::uint64_t stream_generation_ = 0;
  // The check of the server's certificate for REST connections, with the
  // stored trusted certificate as it was at the last Login.
  std::shared_ptr<TTrustCheck> trust_ = std::make_shared<TTrustCheck>(std::nullopt);
};

}  // namespace api_client
