#include "api_client/Kivra_API.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <exception>
#include <string_view>

#include "api_client/SystemAuthorities.h"
#include "platform/cancellation_curl.h"
#include "platform/host_address.h"
#include "platform/message_loop.h"
#include "platform/path_text.h"
#include "platform/text.h"

namespace api_client {

namespace {

constexpr const char* kAccept = "Accept: application/json, text/plain; q=0.9, text/html;q=0.8,";
constexpr const char* kAcceptCharset = "Accept-Charset: utf-8, *;q=0.8";
constexpr const char* kContentType = "Content-Type: application/json";
// 256 << 20 is 268,435,456 bytes; OnBody stops a transfer that would pass it.
constexpr std::size_t kMaxAnswerBytes = 256u << 20;

// libcurl's global set-up runs once, before any thread makes a handle.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// Without a copy of either: it runs for every header of every answer.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

std::string_view TrimmedView(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// The host of an address, without the brackets of an IPv6 one.
std::string HostOf(const std::string& address) {
  // libcurl's own URL parser is used so that the name checked is the one libcurl takes from the
  // same address. The host text it returns is a separate allocation and needs curl_free; a failure
  // gives an empty text.
  std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), &curl_url_cleanup);
  char* host = nullptr;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return {};
  }
  std::string out = host;
  curl_free(host);
  if (out.size() > 2 && out.front() == '[' && out.back() == ']')
    out = out.substr(1, out.size() - 2);
  return out;
}

}  // namespace

// Returns the first match in order of arrival. An absent header and an empty one look the same
// here; HasHeader tells them apart.
std::string TRESTResponse::Header(const std::string& name) const {
  for (const auto& [n, v] : Headers) {
    if (EqualsNoCase(n, name)) return v;
  }
  return {};
}

bool TRESTResponse::HasHeader(const std::string& name) const {
  for (const auto& h : Headers) {
    if (EqualsNoCase(h.first, name)) return true;
  }
  return false;
}

struct TDM_KivraAPI::Curl {
  // A body announced by its length is received into one block of that size,
  // not into a string that doubles as it grows; a length beyond the limit is
  // refused as it arrives.
  static void ReserveBody(std::string& content, std::string_view length) {
    std::size_t n = 0;
    auto [ptr, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    if (ec == std::errc() && ptr == length.data() + length.size() && n <= kMaxAnswerBytes) {
      content.reserve(n);
    }
  }

  CURL* handle = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  bool too_large = false;
  std::string trust_error;  // why the configured authorities could not be used
  std::string host;         // of the request under way, for the certificate's name check

  // Every new TLS connection. libcurl has loaded its bundle into the context:
  // OpenSSL's own default places come beside it, as the stream's context has
  // them (SSL_CERT_FILE included), and then the site's own authorities. The
  // chain is verified as always, and then the stored trusted certificate may
  // accept the server all the same.
  static CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user) {
    auto* self = static_cast<TDM_KivraAPI*>(user);
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    SSL_CTX_set_default_verify_paths(ctx);
    try {
      AddTrustedAuthorities(ctx, self->rules_.trust);
    } catch (const std::exception& e) {
      self->curl_->trust_error = e.what();
      return CURLE_SSL_CACERT_BADFILE;
    }
    if (self->trust_->HasPin()) {
      // libcurl's own name check is off while a certificate is pinned (see
      // Perform): OpenSSL checks the name instead, inside the verification
      // that the pinned certificate alone may overrule.
      if (!RequireName(ctx, self->curl_->host)) return CURLE_SSL_CERTPROBLEM;
    }
    SSL_CTX_set_cert_verify_callback(ctx, &VerifyChain, self);
    return CURLE_OK;
  }

  static int VerifyChain(X509_STORE_CTX* store, void* user) {
    auto* self = static_cast<TDM_KivraAPI*>(user);
    // Windows may fetch a root it does not hold yet: asked before refusing.
    bool verified = X509_verify_cert(store) == 1 || VerifyWithSystemChain(store);
    return self->trust_->Decide(verified, store) ? 1 : 0;
  }

  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<TDM_KivraAPI*>(user);
    std::size_t n = size * count;
    // Tested before appending, so Content stays within the limit. Returning a count other than the
    // one delivered makes libcurl abort the transfer.
    if (self->rest_response_.Content.size() + n > kMaxAnswerBytes) {
      self->curl_->too_large = true;
      return 0;
    }
    self->rest_response_.Content.append(data, n);
    return n;
  }

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<TDM_KivraAPI*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.substr(0, 5) == "HTTP/") {
      // A new status line (after 100 Continue, say) starts a new header block.
      self->rest_response_.Headers.clear();
      return n;
    }
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view name = TrimmedView(line.substr(0, colon));
      std::string_view value = TrimmedView(line.substr(colon + 1));
      if (EqualsNoCase(name, "Content-Length")) ReserveBody(self->rest_response_.Content, value);
      self->rest_response_.Headers.emplace_back(std::string(name), std::string(value));
    }
    return n;
  }
};

struct TDM_KivraAPI::SessionShare {
  std::mutex mutex;
  std::string token;
  std::uint64_t generation = 0;  // counts the tokens published
  bool served = false;           // the token has had an answer that was no "Login required"
  int renewals = 0;

  // Under `mutex`. A fresh login may be renewed at its first refusal; a
  // renewed one only once it has served a request.
  std::uint64_t Publish(const std::string& new_token, bool renewed) {
    token = new_token;
    served = !renewed;
    if (renewed) ++renewals;
    return ++generation;
  }
};

TDM_KivraAPI::TDM_KivraAPI()
    : curl_(std::make_unique<Curl>()), share_(std::make_shared<SessionShare>()) {
  static CurlGlobal global;
  curl_->handle = curl_easy_init();
  if (curl_->handle == nullptr) throw ApiError("Cannot create the HTTP client");
  CURL* h = curl_->handle;
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  platform::AbortOnStop(h);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curl_->error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Curl::OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Curl::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Kivra_Orvane");
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Curl::OnSslContext);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, this);
  SetProxy("");
  // A cached store would keep authorities that the configuration no longer names.
  curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  CrearWebSocketClient();
}

void TDM_KivraAPI::Apply(const TClientRules& rules) {
  SetProxy(rules.proxy);
  SetTrust(rules.trust);
  SetTimeouts(rules.connect_timeout, rules.total_timeout);
  rules_.users_max = rules.users_max;
  rules_.renew_session = rules.renew_session;
  if (rules.pinned.has_value() != rules_.pinned.has_value() ||
      (rules.pinned && !SameFingerprint(rules.pinned->Fingerprint, rules_.pinned->Fingerprint))) {
    curl_easy_setopt(curl_->handle, CURLOPT_FRESH_CONNECT, 1L);
    fresh_connect_pending_ = true;
  }
  rules_.pinned = rules.pinned;
  trust_ = std::make_shared<TTrustCheck>(rules_.pinned, rules_.trust.ca_file);
}

std::unique_ptr<TDM_KivraAPI> TDM_KivraAPI::Connection() const {
  auto copy = std::make_unique<TDM_KivraAPI>();
  copy->ShareSession(*this);
  return copy;
}

void TDM_KivraAPI::SetTrust(const TTrustConfig& trust) {
  if (trust == rules_.trust) return;
  rules_.trust = trust;
  ipeWSC->Trust = trust;
  trust_ = std::make_shared<TTrustCheck>(rules_.pinned, rules_.trust.ca_file);
  // A connection kept open was checked against the authorities it replaces.
  curl_easy_setopt(curl_->handle, CURLOPT_FRESH_CONNECT, 1L);
  fresh_connect_pending_ = true;
}

void TDM_KivraAPI::SetProxy(const std::string& proxy) {
  // An empty text is libcurl's "no proxy", whatever http_proxy and the like say.
  rules_.proxy = proxy;
  curl_easy_setopt(curl_->handle, CURLOPT_PROXY, rules_.proxy.c_str());
}

void TDM_KivraAPI::ShareSession(const TDM_KivraAPI& other) {
  Apply(other.Rules());
  url = other.url;
  login_id = other.login_id;
  password = other.password;  // a renewal may be this client's to make
  bs_session_id = other.bs_session_id;
  share_ = other.share_;
  share_generation_ = other.share_generation_;
}

int TDM_KivraAPI::SessionRenewals() const {
  std::lock_guard lock(share_->mutex);
  return share_->renewals;
}

std::uint64_t TDM_KivraAPI::SessionGeneration() const {
  std::lock_guard lock(share_->mutex);
  return share_->generation;
}

void TDM_KivraAPI::LeaveSession() {
  share_ = std::make_shared<SessionShare>();
  share_generation_ = 0;
  bs_session_id.clear();
}

std::string TDM_KivraAPI::PinnedCertificateProblem() const {
  if (!rules_.pinned) return {};
  std::string problem = CertificateDateProblem(*rules_.pinned, std::time(nullptr));
  if (problem.empty()) return {};
  return "the trusted server certificate " + platform::PathUtf8(TrustedServerFile()) +
         " (SHA-256 " + rules_.pinned->Fingerprint + ") " + problem +
         ": it is still trusted; run \"kivra-setup trust-server\" once the server has a new one";
}

TDM_KivraAPI::~TDM_KivraAPI() {
  alive_.reset();
  if (ipeWSC) ipeWSC->Disconnect(rules_.connect_timeout);
  if (curl_ && curl_->handle != nullptr) curl_easy_cleanup(curl_->handle);
}

void TDM_KivraAPI::CrearWebSocketClient() {
  ipeWSC = std::make_unique<TKivraWebSocketClient>();
  // Takes the message loop that is current while the client is being built. The dispatcher shares
  // ownership of it, so posting stays possible as long as a copy of the dispatcher exists.
  std::shared_ptr<platform::MessageLoop> loop = platform::MessageLoop::Current().Shared();
  dispatcher_ = [loop](std::function<void()> task) { loop->Post(std::move(task)); };
}

// A stream already open keeps the dispatcher it started with, because StreamEvents copies it; the
// new one counts from the next activation.
void TDM_KivraAPI::SetEventDispatcher(TEventDispatcher dispatcher) {
  dispatcher_ = std::move(dispatcher);
}

void TDM_KivraAPI::SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
  rules_.connect_timeout = connect;
  rules_.total_timeout = total;
}

void TDM_KivraAPI::RESTRequestHTTPProtocolError(long status) {
  // With these two statuses the body still has to be read: it goes on to ParseAnswer, and the
  // caller learns of the refusal from `response`. Other statuses from 300 up become an error such
  // as "HTTPProtocolError:500".
  if (status == 400 || status == 401) return;
  throw ApiError("HTTPProtocolError:" + std::to_string(status));
}

void TDM_KivraAPI::Perform(Method method, const std::string& path, const std::string* body,
                           bool with_session) {
  CURL* h = curl_->handle;
  std::string address = url + path;

  curl_slist* headers = nullptr;
  auto add = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(headers);
      throw ApiError("Out of memory building the request");
    }
    headers = next;
  };
  add(kAccept);
  add(kAcceptCharset);
  add(kContentType);
  add("Expect:");
  if (with_session) {
    TakeSessionToken();
    std::string token;
    for (char c : bs_session_id) {
      if (c != '\r' && c != '\n') token += c;
    }
    // "Name;" is libcurl's way to send a header with an empty value.
    add(token.empty() ? std::string("bs-session-id;") : "bs-session-id: " + token);
  }

  curl_easy_setopt(h, CURLOPT_URL, address.c_str());
  curl_->host = trust_->HasPin() ? HostOf(address) : std::string();
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, trust_->HasPin() ? 0L : 2L);
  trust_->Forget();
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(rules_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(rules_.total_timeout.count()));
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  static const std::string kNoBody;
  const std::string& content = body != nullptr ? *body : kNoBody;
  switch (method) {
    case Method::Get:
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      break;
    case Method::Post:
    case Method::Put:
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(content.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, content.c_str());
      if (method == Method::Put) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
    case Method::Delete:
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
  }

  rest_response_ = TRESTResponse{};
  curl_->error[0] = '\0';
  curl_->too_large = false;
  curl_->trust_error.clear();
  CURLcode rc = curl_easy_perform(h);
  if (fresh_connect_pending_) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 0L);
    fresh_connect_pending_ = false;
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);

  long connects = 0;
  if (curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK) {
    connections_made_ += connects;
  }
  if (rc != CURLE_OK) {
    std::string message = curl_->too_large              ? std::string("Answer larger than allowed")
                          : !curl_->trust_error.empty() ? curl_->trust_error
                          : curl_->error[0] != '\0'     ? std::string(curl_->error)
                                                        : std::string(curl_easy_strerror(rc));
    if (std::string why = trust_->Explain(); !why.empty()) message += ": " + why;
    rest_response_ = TRESTResponse{};
    throw ApiError(message);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &rest_response_.StatusCode);
  const long status = rest_response_.StatusCode;
  if (status < 300) return;
  try {
    RESTRequestHTTPProtocolError(status);
  } catch (const ApiError& e) {
    // Redirects are not followed; where they point tells what is misconfigured.
    const std::string location = rest_response_.Header("Location");
    if (status >= 400 || location.empty()) throw;
    throw ApiError(std::string(e.what()) + " (Location: " + location + ")");
  }
}

namespace {

// A body that did not parse, where something on the way compressed it though
// no compression was asked for.
JsonError WithEncoding(const JsonError& e, const std::string& encoding) {
  if (encoding.empty() || EqualsNoCase(encoding, "identity")) return e;
  return JsonError(std::string(e.what()) + " (Content-Encoding: " + encoding + ")");
}

}  // namespace

const JsonValue& TDM_KivraAPI::ParseAnswer() {
  JsonValue parsed;
  try {
    parsed = ParseOwnedJson(std::move(rest_response_.Content));
  } catch (const JsonError& e) {
    throw WithEncoding(e, rest_response_.Header("Content-Encoding"));
  }
  rest_response_.Content.clear();
  if (!parsed.IsObject()) throw JsonError("The answer is not a JSON object");
  rest_response_.JSONValue = std::move(parsed);
  return rest_response_.JSONValue;
}

namespace {

std::string ResponseMember(const JsonValue& answer, const char* name) {
  const JsonValue* response = answer.Get("Response");
  const JsonValue* value = response != nullptr ? response->Get(name) : nullptr;
  return value != nullptr ? value->Text() : std::string();
}

// Biostar2's answer to a request whose session has ended: after its
// time-out, a restart, or another login of the account where an account may
// hold only one session.
bool SaysLoginRequired(const JsonValue& answer) { return ResponseMember(answer, "code") == "10"; }

}  // namespace

void TDM_KivraAPI::PublishToken() {
  std::lock_guard lock(share_->mutex);
  share_generation_ = share_->Publish(bs_session_id, false);
}

void TDM_KivraAPI::TakeSessionToken() {
  std::lock_guard lock(share_->mutex);
  if (share_->generation == share_generation_) return;
  bs_session_id = share_->token;
  share_generation_ = share_->generation;
}

bool TDM_KivraAPI::RenewedSession(const JsonValue& answer) {
  if (!SaysLoginRequired(answer)) {
    SessionServed(bs_session_id);
    return false;
  }
  return RenewSession(ResponseMember(answer, "message"));
}

void TDM_KivraAPI::SessionServed(const std::string& used) {
  std::lock_guard lock(share_->mutex);
  if (share_->token == used) share_->served = true;
}

bool TDM_KivraAPI::RenewSession(const std::string& said) {
  const std::string used = bs_session_id;
  std::lock_guard lock(share_->mutex);
  if (!rules_.renew_session) return false;
  if (share_->token != used && !share_->token.empty()) {
    // Another client of the session renewed it meanwhile.
    bs_session_id = share_->token;
    share_generation_ = share_->generation;
    return true;
  }
  if (!share_->served) {
    throw SessionEndedError("Biostar2 ended the session again as soon as it was renewed: " + said);
  }
  TResponse response;
  PostLogin(response);
  if (!response.ok) {
    throw SessionEndedError("Biostar2 ended the session (" + said +
                            ") and refused to log in again: " + response.message);
  }
  share_generation_ = share_->Publish(bs_session_id, true);
  return true;
}

TDM_KivraAPI::TFetchedBody TDM_KivraAPI::FetchBody(const std::string& path) {
  Perform(Method::Get, path, nullptr, true);
  TFetchedBody body{std::move(rest_response_.Content), rest_response_.Header("Content-Encoding"),
                    bs_session_id};
  rest_response_.Content.clear();
  return body;
}

void TDM_KivraAPI::ReadPage(TUserPage& page, TFetchedBody body, const TUserLoad& what,
                            std::size_t max_rows) {
  try {
    ReadUserPage(page, std::move(body.text), what, max_rows);
  } catch (const JsonError& e) {
    throw WithEncoding(e, body.encoding);
  }
}

void TDM_KivraAPI::ReadPageRenewed(TUserPage& page, TFetchedBody body, const std::string& path,
                                   const TUserLoad& what, std::size_t max_rows,
                                   const std::function<void()>& before_renewal) {
  const std::string used = body.token;
  ReadPage(page, std::move(body), what, max_rows);
  if (page.first_code != "10") {
    SessionServed(used);
    return;
  }
  before_renewal();
  if (!RenewSession(page.first_message)) return;
  ReadPage(page, FetchBody(path), what, max_rows);
  if (page.first_code == "10") {
    throw SessionEndedError("Biostar2 ended the session again as soon as it was renewed: " +
                            page.first_message);
  }
}

const JsonValue& TDM_KivraAPI::ExecuteOnce(Method method, const std::string& path,
                                           const std::string* body) {
  Perform(method, path, body, true);
  return ParseAnswer();
}

const JsonValue& TDM_KivraAPI::Execute(Method method, const std::string& path,
                                       const std::string* body) {
  const JsonValue* answer = &ExecuteOnce(method, path, body);
  if (!RenewedSession(*answer)) return *answer;
  answer = &ExecuteOnce(method, path, body);
  if (SaysLoginRequired(*answer)) {
    throw SessionEndedError("Biostar2 ended the session again as soon as it was renewed: " +
                            ResponseMember(*answer, "message"));
  }
  return *answer;
}

const JsonValue& TDM_KivraAPI::ExecuteOnUser(Method method, const std::string& path,
                                             const std::string* body) {
  const JsonValue* answer = &ExecuteOnUserOnce(method, path, body);
  if (!RenewedSession(*answer)) return *answer;
  answer = &ExecuteOnUserOnce(method, path, body);
  if (SaysLoginRequired(*answer)) {
    throw SessionEndedError("Biostar2 ended the session again as soon as it was renewed: " +
                            ResponseMember(*answer, "message"));
  }
  return *answer;
}

const JsonValue& TDM_KivraAPI::ExecuteOnUserOnce(Method method, const std::string& path,
                                                 const std::string* body) {
  try {
    Perform(method, path, body, true);
  } catch (const ApiError&) {
    // Some Biostar2 versions answer an unknown user with 404 where others
    // answer 400: the same refusal. Its body is read when it says more.
    if (rest_response_.StatusCode != 404) throw;
    try {
      return ParseAnswer();
    } catch (const ApiError&) {
      rest_response_.JSONValue =
          ParseJson(R"({"Response":{"code":"404","message":"HTTPProtocolError:404"}})");
      return rest_response_.JSONValue;
    }
  }
  // An update answered 2xx with nothing in the body was accepted.
  if (method == Method::Put && rest_response_.StatusCode < 300 &&
      platform::TrimBlanks(rest_response_.Content).empty()) {
    rest_response_.JSONValue = ParseJson(R"({"Response":{"code":"0"}})");
    return rest_response_.JSONValue;
  }
  return ParseAnswer();
}

void TDM_KivraAPI::ReadResponse(TResponse& response, const JsonValue& answer) {
  // Starts from refusal: an answer without "Response" or without a code counts as not ok. Text()
  // makes the code 0 and "0" equal. Only the first "Response" member is read.
  response.ok = false;
  for (const JsonMember& m : answer.Members()) {
    if (m.name != "Response") continue;
    for (const JsonMember& r : m.value.Members()) {
      if (r.name == "code") {
        response.code = r.value.Text();
        response.ok = response.code == "0";
      } else if (r.name == "message") {
        response.message = r.value.Text();
      }
    }
    break;
  }
}

void TDM_KivraAPI::ReadResponse(TResponse& response, const TUserPage& page) {
  response.ok = false;
  if (page.has_code) {
    response.code = page.code;
    response.ok = response.code == "0";
  }
  if (page.has_message) response.message = page.message;
}

}  // namespace api_client
