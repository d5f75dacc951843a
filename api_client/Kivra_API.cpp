#include "api_client/Kivra_API.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <charconv>
#include <cstring>
#include <exception>

#include "api_client/SystemAuthorities.h"
#include "platform/cancellation_curl.h"
#include "platform/host_address.h"
#include "platform/message_loop.h"
#include "platform/text.h"

namespace api_client {

namespace {

constexpr const char* kAccept = "Accept: application/json, text/plain; q=0.9, text/html;q=0.8,";
constexpr const char* kAcceptCharset = "Accept-Charset: utf-8, *;q=0.8";
constexpr const char* kContentType = "Content-Type: application/json";
constexpr std::size_t kMaxAnswerBytes = 256u << 20;

// libcurl's global set-up runs once, before any thread makes a handle.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string Trim(std::string s) {
  const char* blanks = " \t\r\n";
  std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  std::size_t last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '~';
}

void PercentEncode(std::string& out, unsigned char c) {
  static const char* hex = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

// A user id as one path segment or query value: everything but letters, digits
// and "-_~" is percent-encoded ("." too, so ".." cannot climb a level).
std::string EscapeValue(const std::string& value) {
  std::string out;
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out += ch;
    } else {
      PercentEncode(out, c);
    }
  }
  return out;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A query string given whole: "&" and "=" keep their meaning, and escapes
// already made stay; what could end the query or break the request line is encoded.
std::string EscapeQuery(const std::string& query) {
  std::string out;
  for (std::size_t i = 0; i < query.size(); ++i) {
    auto c = static_cast<unsigned char>(query[i]);
    bool escape_made =
        c == '%' && i + 2 < query.size() && IsHex(query[i + 1]) && IsHex(query[i + 2]);
    if (c <= 0x20 || c >= 0x7F || c == '#' || c == '"' || c == '<' || c == '>' || c == '\\' ||
        c == '^' || c == '`' || c == '{' || c == '|' || c == '}' || (c == '%' && !escape_made)) {
      PercentEncode(out, c);
    } else {
      out += query[i];
    }
  }
  return out;
}

// The host of an address, without the brackets of an IPv6 one.
std::string HostOf(const std::string& address) {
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

// Date-times leave the client in this window: Biostar2 refuses dates outside it.
void ClampYears(TUser& usr, bool clamp_upper) {
  if (YearOf(usr.StartDatetime()) < 2001) {
    usr.SetStartDatetime(EncodeDateTime(2001, 1, 1, 0, 0, 0, 0));
  } else if (clamp_upper && YearOf(usr.StartDatetime()) > 2030) {
    usr.SetStartDatetime(EncodeDateTime(2030, 12, 31, 0, 0, 0, 0));
  }
  if (YearOf(usr.ExpiryDatetime()) < 2001) {
    usr.SetExpiryDatetime(EncodeDateTime(2001, 1, 1, 23, 59, 0, 0));
  } else if (clamp_upper && YearOf(usr.ExpiryDatetime()) > 2030) {
    usr.SetExpiryDatetime(EncodeDateTime(2030, 12, 31, 23, 59, 0, 0));
  }
}

// "Is an integer greater than 0", where a text that is no integer is not.
bool PositiveInteger(const JsonValue* v) {
  if (v == nullptr) return false;
  try {
    return StrToInt64(v->Text()) > 0;
  } catch (const ApiError&) {
    return false;
  }
}

// Member walk: for every member `collection` of the answer, every element of
// its member "rows" in order.
template <typename Fn>
void ForEachRow(const JsonValue& answer, const char* collection, Fn&& fn) {
  for (const JsonMember& c : answer.Members()) {
    if (c.name != collection) continue;
    for (const JsonMember& r : c.value.Members()) {
      if (r.name != "rows") continue;
      for (const JsonValue& row : r.value.Items()) fn(row);
    }
  }
}

// What a visitor raised, carried past the listing's own error wrapping.
struct VisitorError {
  std::exception_ptr error;
};

// Hands `user` to `each`; what it raises is the visitor's, not the listing's.
void Visit(const TUserVisitor& each, TUser& user) {
  try {
    each(user);
  } catch (...) {
    throw VisitorError{std::current_exception()};
  }
}

// Rows that ForEachRow would visit; counting them builds nothing.
std::int64_t CountRows(const JsonValue& answer, const char* collection) {
  std::int64_t n = 0;
  for (const JsonMember& c : answer.Members()) {
    if (c.name != collection) continue;
    for (const JsonMember& r : c.value.Members()) {
      if (r.name == "rows") n += static_cast<std::int64_t>(r.value.Items().size());
    }
  }
  return n;
}

// An answer quoted in an error message; a huge one only by its beginning, so
// that the message stays a line a log can hold.
std::string AnswerText(const JsonValue* answer) {
  constexpr std::size_t kQuoted = 4096;
  if (answer == nullptr) return {};
  if (answer->Raw().size() <= kQuoted) return answer->ToJson();
  return std::string(answer->Raw().substr(0, kQuoted)) + "... (" +
         std::to_string(answer->Raw().size()) + " bytes)";
}

}  // namespace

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
  static void ReserveBody(std::string& content, const std::string& length) {
    std::size_t n = 0;
    auto [ptr, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    if (ec == std::errc() && ptr == length.data() + length.size() && n <= kMaxAnswerBytes) {
      content.reserve(n);
    }
  }

  CURL* handle = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  bool too_large = false;
  TTrustConfig trust;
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
      AddTrustedAuthorities(ctx, self->curl_->trust);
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
    std::string line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new status line (after 100 Continue, say) starts a new header block.
      self->rest_response_.Headers.clear();
      return n;
    }
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = Trim(line.substr(0, colon));
      std::string value = Trim(line.substr(colon + 1));
      if (EqualsNoCase(name, "Content-Length")) ReserveBody(self->rest_response_.Content, value);
      self->rest_response_.Headers.emplace_back(std::move(name), std::move(value));
    }
    return n;
  }
};

TDM_KivraAPI::TDM_KivraAPI() : curl_(std::make_unique<Curl>()) {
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

void TDM_KivraAPI::SetTrust(const TTrustConfig& trust) {
  if (trust == curl_->trust) return;
  curl_->trust = trust;
  ipeWSC->Trust = trust;
  // A connection kept open was checked against the authorities it replaces.
  curl_easy_setopt(curl_->handle, CURLOPT_FRESH_CONNECT, 1L);
  fresh_connect_pending_ = true;
}

void TDM_KivraAPI::SetProxy(const std::string& proxy) {
  // An empty text is libcurl's "no proxy", whatever http_proxy and the like say.
  proxy_ = proxy;
  curl_easy_setopt(curl_->handle, CURLOPT_PROXY, proxy_.c_str());
}

void TDM_KivraAPI::ShareSession(const TDM_KivraAPI& other) {
  url = other.url;
  login_id = other.login_id;
  bs_session_id = other.bs_session_id;
  SetProxy(other.proxy_);
  SetTimeouts(other.connect_timeout_, other.total_timeout_);
}

TDM_KivraAPI::~TDM_KivraAPI() {
  alive_.reset();
  if (ipeWSC) ipeWSC->Disconnect(connect_timeout_);
  if (curl_ && curl_->handle != nullptr) curl_easy_cleanup(curl_->handle);
}

void TDM_KivraAPI::CrearWebSocketClient() {
  ipeWSC = std::make_unique<TKivraWebSocketClient>();
  std::shared_ptr<platform::MessageLoop> loop = platform::MessageLoop::Current().Shared();
  dispatcher_ = [loop](std::function<void()> task) { loop->Post(std::move(task)); };
}

void TDM_KivraAPI::SetEventDispatcher(TEventDispatcher dispatcher) {
  dispatcher_ = std::move(dispatcher);
}

void TDM_KivraAPI::SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
  connect_timeout_ = connect;
  total_timeout_ = total;
}

void TDM_KivraAPI::RESTRequestHTTPProtocolError(long status) {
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
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout_.count()));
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

const JsonValue& TDM_KivraAPI::ParseAnswer() {
  JsonValue parsed;
  try {
    parsed = ParseOwnedJson(std::move(rest_response_.Content));
  } catch (const JsonError& e) {
    // Compressed by something on the way, though no compression was asked for.
    const std::string encoding = rest_response_.Header("Content-Encoding");
    if (encoding.empty() || EqualsNoCase(encoding, "identity")) throw;
    throw JsonError(std::string(e.what()) + " (Content-Encoding: " + encoding + ")");
  }
  rest_response_.Content.clear();
  if (!parsed.IsObject()) throw JsonError("The answer is not a JSON object");
  rest_response_.JSONValue = std::move(parsed);
  return rest_response_.JSONValue;
}

const JsonValue& TDM_KivraAPI::Execute(Method method, const std::string& path,
                                       const std::string* body) {
  Perform(method, path, body, true);
  return ParseAnswer();
}

const JsonValue& TDM_KivraAPI::ExecuteOnUser(Method method, const std::string& path,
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
      Trim(rest_response_.Content).empty()) {
    rest_response_.JSONValue = ParseJson(R"({"Response":{"code":"0"}})");
    return rest_response_.JSONValue;
  }
  return ParseAnswer();
}

void TDM_KivraAPI::ReadResponse(TResponse& response, const JsonValue& answer) {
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

// --- Session ---

const JsonValue* TDM_KivraAPI::Login(TResponse& response, bool isHTTPS, const std::string& t_ip,
                                     const std::string& t_port, const std::string& t_login_id,
                                     const std::string& t_password) {
  std::string address = std::string(isHTTPS ? "https" : "http") + "://" + platform::UrlHost(t_ip) +
                        ":" + t_port + "/api/";
  return Login(response, address, t_login_id, t_password);
}

const JsonValue* TDM_KivraAPI::Login(TResponse& response, const std::string& t_url,
                                     const std::string& t_login_id, const std::string& t_password) {
  url = t_url;
  login_id = t_login_id;
  password = t_password;
  const JsonValue* answer = Login(response);
  if (!response.ok) throw ApiError("Invalid Login");
  return answer;
}

const JsonValue* TDM_KivraAPI::Login(TResponse& response) {
  if (platform::AsciiLower(url).rfind("https:", 0) == 0) {
    trust_ = std::make_shared<TTrustCheck>(LoadTrustedServer());
  }
  JsonBuilder body;
  body.StartObject().Key("User").StartObject();
  body.Key("login_id").String(login_id).Key("password").String(password);
  body.EndObject().EndObject();
  std::string text = body.str();
  Perform(Method::Post, "login", &text, false);
  bs_session_id = rest_response_.Header("bs-session-id");
  const JsonValue& answer = ParseAnswer();
  ReadResponse(response, answer);
  return &answer;
}

const JsonValue* TDM_KivraAPI::Logout(TResponse& response) {
  const JsonValue& answer = Execute(Method::Post, "logout");
  bs_session_id.clear();
  ReadResponse(response, answer);
  return &answer;
}

std::string TDM_KivraAPI::FieldName_AllowedCharacters(const std::string& srcStr) {
  std::string out = srcStr;
  for (char& c : out) {
    if (c == '.' || c == '\'' || c == '"') c = ' ';
  }
  return out;
}

std::string TDM_KivraAPI::FieldPhone_AllowedCharacters(const std::string& srcStr) {
  std::string out;
  for (char c : srcStr) {
    if ((c >= '0' && c <= '9') || c == '+') out += c;
  }
  return out;
}

// --- Users and cards ---

const JsonValue* TDM_KivraAPI::getUsers(TResponse& response, const std::string& search_text) {
  JsonBuilder body;
  body.StartObject();
  body.Key("limit").Int(0);
  body.Key("search_text").String(search_text);
  body.Key("user_group_id").String("1");
  body.Key("order_by").String("name:false");
  body.EndObject();
  std::string text = body.str();
  const JsonValue& answer = Execute(Method::Post, "v2/users/search", &text);
  ReadResponse(response, answer);
  return &answer;
}

void TDM_KivraAPI::CheckUsersCount(std::int64_t rows) {
  listed_users_ = rows;
  if (rows > users_max_) {
    throw TooManyUsersError("The users answer holds " + std::to_string(rows) +
                            " users, more than the \"users-max\" of " + std::to_string(users_max_));
  }
}

const JsonValue* TDM_KivraAPI::ListUsers(TResponse& response, TUsers& usrs,
                                         const JsonValue* answer) {
  ReadResponse(response, *answer);
  if (!response.ok) return &empty_answer_;
  CheckUsersCount(CountRows(*answer, "UserCollection"));
  ForEachRow(*answer, "UserCollection",
             [&usrs](const JsonValue& row) { usrs.user.emplace_back().Load(row, false); });
  return answer;
}

void TDM_KivraAPI::ListUsersEach(TResponse& response, const JsonValue* answer,
                                 const TUserLoad& what, const TUserVisitor& each) {
  ReadResponse(response, *answer);
  if (!response.ok) return;
  // The visitor may make requests of its own: the walk keeps this answer alive.
  const JsonValue listing = *answer;
  CheckUsersCount(CountRows(listing, "UserCollection"));
  ForEachRow(listing, "UserCollection", [&](const JsonValue& row) {
    TUser user;
    user.Load(row, what);
    Visit(each, user);
  });
}

const JsonValue* TDM_KivraAPI::getUsersList(TResponse& response, TUsers& usrs,
                                            const std::string& search_text) {
  return ListUsers(response, usrs, getUsers(response, search_text));
}

const JsonValue* TDM_KivraAPI::getUsers(TResponse& response, std::int32_t group_id) {
  const JsonValue& answer =
      Execute(Method::Get, "users?limit=0&group_id=" + std::to_string(group_id));
  ReadResponse(response, answer);
  return &answer;
}

const JsonValue* TDM_KivraAPI::getUsersList(TResponse& response, TUsers& usrs,
                                            std::int32_t group_id) {
  try {
    return ListUsers(response, usrs, getUsers(response, group_id));
  } catch (const TooManyUsersError&) {
    throw;
  } catch (const std::exception& e) {
    throw ApiError(std::string("1") + e.what());
  }
}

void TDM_KivraAPI::getUsersEach(TResponse& response, std::int32_t group_id, const TUserLoad& what,
                                const TUserVisitor& each) {
  try {
    ListUsersEach(response, getUsers(response, group_id), what, each);
  } catch (const VisitorError& e) {
    std::rethrow_exception(e.error);
  } catch (const TooManyUsersError&) {
    throw;
  } catch (const std::exception& e) {
    throw ApiError(std::string("1") + e.what());
  }
}

const JsonValue* TDM_KivraAPI::getUsersParams(TResponse& response, const std::string& parameters) {
  const JsonValue& answer = Execute(Method::Get, "users?" + EscapeQuery(parameters));
  ReadResponse(response, answer);
  return &answer;
}

ApiError TDM_KivraAPI::ListingError(const std::string& parameters, const JsonValue* answer,
                                    const std::exception& e) const {
  return ApiError(url + "users?" + parameters + "\r\n" + AnswerText(answer) + "\r\n" + e.what());
}

void TDM_KivraAPI::ReadUserRows(const JsonValue& answer, const std::string& parameters,
                                const TUserLoad& what, const TUserVisitor& each,
                                std::vector<TUnreadableUser>* unreadable, bool keep_failed) {
  try {
    if (answer.Get("UserCollection") == nullptr ||
        !PositiveInteger(answer.FindValue("UserCollection.total"))) {
      return;
    }
    const JsonValue* found = answer.FindValue("UserCollection.rows");
    if (found == nullptr) return;
    const JsonValue rows = *found;
    CheckUsersCount(static_cast<std::int64_t>(rows.Items().size()));
    for (const JsonValue& row : rows.Items()) {
      TUser user;
      if (unreadable == nullptr) {
        try {
          user.Load(row, what);
        } catch (const ApiError&) {
          // A listing into a container keeps the user that failed, as read so far.
          if (keep_failed) Visit(each, user);
          throw;
        }
      } else {
        try {
          user.Load(row, what);
        } catch (const ApiError& e) {
          const JsonValue* id = row.Get("user_id");
          unreadable->push_back({id != nullptr ? id->Text() : std::string(), e.what()});
          continue;
        }
      }
      Visit(each, user);
    }
  } catch (const VisitorError& e) {
    std::rethrow_exception(e.error);
  } catch (const TooManyUsersError&) {
    throw;
  } catch (const std::exception& e) {
    throw ListingError(parameters, &answer, e);
  }
}

const JsonValue& TDM_KivraAPI::FetchUsersParams(TResponse& response,
                                                const std::string& parameters) {
  const JsonValue* answer = nullptr;
  try {
    answer = getUsersParams(response, parameters);
    ReadResponse(response, *answer);
    return *answer;
  } catch (const std::exception& e) {
    throw ListingError(parameters, answer, e);
  }
}

const JsonValue* TDM_KivraAPI::getUsersParamsList(TResponse& response, TUsers& usrs,
                                                  const std::string& parameters,
                                                  std::vector<TUnreadableUser>* unreadable) {
  const JsonValue* answer = &FetchUsersParams(response, parameters);
  if (!response.ok) return &empty_answer_;
  TUserLoad what;
  ReadUserRows(
      *answer, parameters, what, [&usrs](TUser& user) { usrs.user.push_back(std::move(user)); },
      unreadable, true);
  return answer;
}

void TDM_KivraAPI::getUsersParamsEach(TResponse& response, const std::string& parameters,
                                      const TUserLoad& what, const TUserVisitor& each,
                                      std::vector<TUnreadableUser>* unreadable) {
  listed_users_ = 0;
  // The visitor may make requests of its own: the walk keeps this answer alive.
  const JsonValue listing = FetchUsersParams(response, parameters);
  if (!response.ok) return;
  ReadUserRows(listing, parameters, what, each, unreadable, false);
}

const JsonValue* TDM_KivraAPI::getUser(TResponse& response, TUser& usr,
                                       const std::string& t_user_id) {
  TUserLoad what;
  what.photo = true;
  return getUser(response, usr, t_user_id, what);
}

const JsonValue* TDM_KivraAPI::getUser(TResponse& response, TUser& usr,
                                       const std::string& t_user_id, const TUserLoad& what) {
  const JsonValue& answer = ExecuteOnUser(Method::Get, "users/" + EscapeValue(t_user_id));
  for (const JsonMember& m : answer.Members()) {
    if (m.name == "User") usr.Load(m.value, what);
  }
  ReadResponse(response, answer);
  return &answer;
}

std::string TDM_KivraAPI::getUser(const std::string& t_user_id) {
  const JsonValue& answer = ExecuteOnUser(Method::Get, "users/" + EscapeValue(t_user_id));
  const JsonValue* user = answer.FindValue("User");
  if (user == nullptr) throw ApiError("ERROR: JSON->" + answer.ToJson());
  return user->ToJson();
}

const JsonValue* TDM_KivraAPI::addUser(TResponse& response, TUser& usr) {
  ClampYears(usr, false);
  std::string name = usr.Name();
  for (char& c : name) {
    if (c == '.') c = ' ';
  }
  usr.SetName(name);

  JsonBuilder body;
  body.StartObject().Key("User").StartObject();
  body.Key("user_id").String(usr.UserId());
  body.Key("name").String(usr.Name());
  if (!Trim(usr.Email()).empty()) body.Key("email").String(usr.Email());
  body.Key("phone").String(usr.PhoneNumber());
  body.Key("user_group_id").StartObject().Key("id").Number(usr.UserGroup.Id()).EndObject();
  body.Key("disabled").String(usr.Disabled());
  body.Key("start_datetime").String(DateToISO8601(usr.StartDatetime()));
  body.Key("expiry_datetime").String(DateToISO8601(usr.ExpiryDatetime()));
  if (!usr.Cards.empty()) {
    body.Key("cards").StartArray();
    for (const TCard& card : usr.Cards) body.StartObject().Key("id").String(card.Id()).EndObject();
    body.EndArray();
  }
  body.EndObject().EndObject();
  std::string text = body.str();
  const JsonValue& answer = Execute(Method::Post, "users", &text);
  ReadResponse(response, answer);
  return &answer;
}

const JsonValue* TDM_KivraAPI::delUser(TResponse& response, const std::string& user_id) {
  const JsonValue& answer = Execute(Method::Delete, "users?id=" + EscapeValue(user_id));
  ReadResponse(response, answer);
  return &answer;
}

const JsonValue* TDM_KivraAPI::putUser(TResponse& response, TUser& usr, bool upg_name,
                                       bool upg_email, bool upg_phone, bool upg_user_group_id,
                                       bool upg_disabled, bool upg_start_datetime,
                                       bool upg_expiry_datetime) {
  ClampYears(usr, true);
  usr.SetName(FieldName_AllowedCharacters(usr.Name()));
  usr.SetPhoneNumber(FieldPhone_AllowedCharacters(usr.PhoneNumber()));

  JsonBuilder body;
  try {
    body.StartObject().Key("User").StartObject();
    if (upg_name) body.Key("name").String(usr.Name());
    if (upg_email) body.Key("email").String(usr.Email());
    if (upg_phone) body.Key("phone").String(usr.PhoneNumber());
    if (upg_user_group_id) {
      body.Key("user_group_id").StartObject().Key("id").Number(usr.UserGroup.Id()).EndObject();
    }
    if (upg_disabled) body.Key("disabled").String(usr.Disabled());
    if (upg_start_datetime) {
      body.Key("start_datetime").String(DateToISO8601(usr.StartDatetime()));
    }
    if (upg_expiry_datetime) {
      body.Key("expiry_datetime").String(DateToISO8601(usr.ExpiryDatetime()));
    }
    body.EndObject().EndObject();
    std::string text = body.str();
    const JsonValue& answer =
        ExecuteOnUser(Method::Put, "users/" + EscapeValue(usr.UserId()), &text);
    ReadResponse(response, answer);
    return &answer;
  } catch (const std::exception& e) {
    throw ApiError(std::string(e.what()) + "[" + body.str() + "]");
  }
}

const JsonValue* TDM_KivraAPI::putUser(TResponse& response, const std::string& t_user_id,
                                       const std::string& field, const std::string& value) {
  JsonBuilder body;
  body.StartObject().Key("User").StartObject().Key(field).String(value).EndObject().EndObject();
  return putUser(response, t_user_id, body.str());
}

const JsonValue* TDM_KivraAPI::putUser(TResponse& response, const std::string& t_user_id,
                                       const std::string& body) {
  const JsonValue& answer = ExecuteOnUser(Method::Put, "users/" + EscapeValue(t_user_id), &body);
  ReadResponse(response, answer);
  return &answer;
}

const JsonValue* TDM_KivraAPI::getCards(TResponse& response, std::int32_t& total,
                                        std::int32_t offset, std::int32_t limit) {
  total = 0;
  const JsonValue& answer = Execute(
      Method::Get, "cards?offset=" + std::to_string(offset) + "&limit=" + std::to_string(limit));
  for (const JsonMember& c : answer.Members()) {
    if (c.name != "CardCollection") continue;
    for (const JsonMember& m : c.value.Members()) {
      if (m.name == "total") {
        total = StrToInt(m.value.Text());
        break;
      }
    }
  }
  ReadResponse(response, answer);
  return &answer;
}

const JsonValue* TDM_KivraAPI::getCard(TResponse& response, TCard& card,
                                       const std::string& card_id) {
  constexpr std::int32_t kPage = 200;
  std::int32_t offset = 0;
  std::int32_t total = 0;
  const JsonValue* found = nullptr;
  for (;;) {
    const JsonValue* answer = getCards(response, total, offset, kPage);
    if (!response.ok) return &empty_answer_;
    response.ok = false;
    ForEachRow(*answer, "CardCollection", [&](const JsonValue& row) {
      if (found != nullptr) return;
      const JsonValue* number = row.Get("card_id");
      if (number == nullptr || number->Text() != card_id) return;
      response.ok = true;
      found = answer->Retain(row);
      for (const JsonMember& m : row.Members()) {
        const std::string& t = m.value.Text();
        if (m.name == "card_id") {
          card.SetCardId(t);
        } else if (m.name == "id") {
          card.SetId(t);
        } else if (m.name == "display_card_id") {
          card.SetDisplayCardId(t);
        } else if (m.name == "status") {
          card.SetStatus(StrToInt64(t));
        } else if (m.name == "is_blocked") {
          card.SetIsBlocked(StrToBool(t));
        } else if (m.name == "is_assigned") {
          card.SetIsAssigned(StrToBool(t));
        } else if (m.name == "mobile_card") {
          card.SetMobileCard(StrToBool(t));
        } else if (m.name == "user_id") {
          for (const JsonMember& u : m.value.Members()) {
            if (u.name == "user_id") {
              card.SetUserId(u.value.Text());
            } else if (u.name == "name") {
              card.SetUserName(u.value.Text());
            }
          }
        }
      }
    });
    if (found != nullptr) return found;
    if (static_cast<std::int64_t>(total) <= static_cast<std::int64_t>(offset) + kPage) {
      return nullptr;
    }
    offset += kPage;
  }
}

const JsonValue* TDM_KivraAPI::postCard(TResponse& response, std::uint8_t t_card_type_id,
                                        std::uint8_t t_card_type, const std::string& t_card_id,
                                        const std::string& t_wiegand_format_id) {
  JsonBuilder body;
  body.StartObject().Key("CardCollection").StartObject().Key("rows").StartArray().StartObject();
  body.Key("card_type").StartObject();
  body.Key("id").String(std::to_string(t_card_type_id));
  body.Key("type").String(std::to_string(t_card_type));
  body.EndObject();
  body.Key("card_id").String(t_card_id);
  body.Key("display_card_id").String(t_card_id);
  body.Key("idDel").Bool(false);
  body.Key("wiegand_format_id").StartObject().Key("id").String(t_wiegand_format_id).EndObject();
  body.EndObject().EndArray().EndObject().EndObject();
  std::string text = body.str();
  const JsonValue& answer = Execute(Method::Post, "cards", &text);
  ReadResponse(response, answer);
  return &answer;
}

std::string TDM_KivraAPI::postCard(TResponse& response, std::string& new_id,
                                   std::uint8_t t_card_type_id, std::uint8_t t_card_type,
                                   const std::string& t_card_id,
                                   const std::string& t_wiegand_format_id) {
  new_id.clear();
  std::string text =
      postCard(response, t_card_type_id, t_card_type, t_card_id, t_wiegand_format_id)->ToJson();
  if (!response.ok) return text;
  JsonValue again = ParseJson(text);
  const JsonValue* id = again.FindValue("CardCollection.rows[0].id");
  if (again.Get("CardCollection") != nullptr &&
      PositiveInteger(again.FindValue("CardCollection.total")) && id != nullptr) {
    new_id = id->Text();
  } else {
    response.ok = false;
  }
  return text;
}

// --- Directory and events ---

const JsonValue* TDM_KivraAPI::getWiegandFormats(TResponse& response,
                                                 TWiegandFormats& wiegandFormats) {
  const JsonValue& answer = Execute(Method::Get, "cards/wiegand_formats");
  ForEachRow(answer, "WiegandFormatCollection", [&wiegandFormats](const JsonValue& row) {
    wiegandFormats.wiegandFormat.emplace_back().Load(row);
  });
  ReadResponse(response, answer);
  return &answer;
}

const JsonValue* TDM_KivraAPI::getEventTypes(TResponse& response) {
  const JsonValue& answer = Execute(Method::Get, "event_types");
  ReadResponse(response, answer);
  return &answer;
}

const JsonValue* TDM_KivraAPI::getEventTypesList(TResponse& response, TEventTypes& event_types,
                                                 const std::vector<std::string>& filter) {
  const JsonValue* answer = getEventTypes(response);
  ReadResponse(response, *answer);
  if (!response.ok) return nullptr;
  ForEachRow(*answer, "EventTypeCollection", [&](const JsonValue& row) {
    const JsonValue* name = row.Get("name");
    if (name == nullptr) return;
    std::string text = name->Text();
    for (const std::string& f : filter) {
      if (!f.empty() && text.find(f) != std::string::npos) {
        event_types.eventTypes.emplace_back().Load(row);
        return;
      }
    }
  });
  return answer;
}

const JsonValue* TDM_KivraAPI::getUserGroups(TResponse& response, TUserGroups& userGroups) {
  std::string text = "{}";
  const JsonValue& answer = Execute(Method::Post, "v2/user_groups/search", &text);
  ForEachRow(answer, "UserGroupCollection", [&userGroups](const JsonValue& row) {
    userGroups.userGroup.emplace_back().Load(row);
  });
  ReadResponse(response, answer);
  return &answer;
}

const JsonValue* TDM_KivraAPI::Kivra_getUserGroups(TResponse& response, T2UserGroups& userGroups) {
  const JsonValue& answer = Execute(Method::Get, "user_groups");
  ForEachRow(answer, "UserGroupCollection", [&userGroups](const JsonValue& row) {
    userGroups.userGroup.emplace_back().Load(row);
  });
  ReadResponse(response, answer);
  return &answer;
}

const JsonValue* TDM_KivraAPI::addUserGroups(TResponse& response, const std::string& t_name,
                                             const std::string& t_parent_id) {
  JsonBuilder body;
  body.StartObject().Key("UserGroup").StartObject();
  body.Key("parent_id").StartObject().Key("id").Number(t_parent_id).EndObject();
  body.Key("name").String(t_name);
  body.EndObject().EndObject();
  std::string text = body.str();
  const JsonValue& answer = Execute(Method::Post, "user_groups", &text);
  ReadResponse(response, answer);
  return &answer;
}

namespace {

// The event-type list goes into the body as numbers only.
void EventTypeValues(JsonBuilder& body, const std::string& t_evttyp) {
  JsonValue list = ParseJson("[" + t_evttyp + "]");
  for (const JsonValue& item : list.Items()) {
    if (!item.IsNumber()) throw JsonError("Not a list of numbers: '" + t_evttyp + "'");
  }
  body.Value(list);
}

void EventConditionsTail(JsonBuilder& body, const std::string& t_device,
                         const std::string& t_evttyp) {
  body.StartObject().Key("column").String("device_id").Key("operator").Int(0);
  body.Key("values").StartArray().String(t_device).EndArray().EndObject();
  body.StartObject().Key("column").String("event_type_id").Key("operator").Int(2);
  body.Key("values");
  EventTypeValues(body, t_evttyp);
  body.EndObject();
}

void EventOrders(JsonBuilder& body, bool descending) {
  body.Key("orders").StartArray().StartObject();
  body.Key("column").String("datetime").Key("descending").Bool(descending);
  body.EndObject().EndArray();
}

}  // namespace

const JsonValue* TDM_KivraAPI::SearchEvents(TResponse& response, std::vector<TMarcatge>& marcatges,
                                            const std::string& body) {
  const JsonValue& answer = Execute(Method::Post, "events/search", &body);
  ReadResponse(response, answer);
  if (response.ok) {
    ForEachRow(answer, "EventCollection",
               [&marcatges](const JsonValue& row) { marcatges.emplace_back().Load(row); });
  }
  return &answer;
}

const JsonValue* TDM_KivraAPI::getEvents(TResponse& response, std::vector<TMarcatge>& marcatges,
                                         const std::string& t_datetime_ultim_llegit,
                                         const std::string& t_device, const std::string& t_evttyp) {
  JsonBuilder body;
  body.StartObject().Key("Query").StartObject();
  body.Key("limit").Int(3000);
  body.Key("conditions").StartArray();
  if (!t_datetime_ultim_llegit.empty()) {
    body.StartObject().Key("column").String("datetime").Key("operator").Int(5);
    body.Key("values").StartArray().String(t_datetime_ultim_llegit).EndArray().EndObject();
  }
  EventConditionsTail(body, t_device, t_evttyp);
  body.EndArray();
  EventOrders(body, false);
  body.EndObject().EndObject();
  return SearchEvents(response, marcatges, body.str());
}

const JsonValue* TDM_KivraAPI::getEvents(TResponse& response, std::vector<TMarcatge>& marcatges,
                                         const std::string& t_dInici, const std::string& t_dFi,
                                         const std::string& t_device, const std::string& t_evttyp,
                                         bool t_descending) {
  JsonBuilder body;
  body.StartObject().Key("Query").StartObject();
  body.Key("limit").Int(3000);
  body.Key("conditions").StartArray();
  body.StartObject().Key("column").String("datetime").Key("operator").Int(3);
  body.Key("values").StartArray().String(t_dInici).String(t_dFi).EndArray().EndObject();
  EventConditionsTail(body, t_device, t_evttyp);
  body.EndArray();
  EventOrders(body, t_descending);
  body.EndObject().EndObject();
  return SearchEvents(response, marcatges, body.str());
}

const JsonValue* TDM_KivraAPI::DoorList(TResponse& response) {
  JsonBuilder body;
  body.StartObject();
  body.Key("limit").Int(1000);
  body.Key("search_text").String("");
  body.Key("door_group_id").String("1");
  body.Key("order_by").String("name:false");
  body.EndObject();
  std::string text = body.str();
  const JsonValue& answer = Execute(Method::Post, "v2/doors/search", &text);
  ReadResponse(response, answer);
  return &answer;
}

void TDM_KivraAPI::DoorList(TResponse& response, std::vector<TIdName>& doors) {
  const JsonValue* answer = DoorList(response);
  ForEachRow(*answer, "DoorCollection", [&doors](const JsonValue& row) {
    TIdName door;
    door.Load(row);
    doors.push_back(std::move(door));
  });
}

const JsonValue* TDM_KivraAPI::DoorOpen(TResponse& response, std::int32_t door_id) {
  JsonBuilder body;
  body.StartObject().Key("DoorCollection").StartObject();
  body.Key("total").Int(1);
  body.Key("rows").StartArray().StartObject().Key("id").Int(door_id).EndObject().EndArray();
  body.EndObject().EndObject();
  std::string text = body.str();
  const JsonValue& answer = Execute(Method::Post, "doors/open", &text);
  ReadResponse(response, answer);
  return &answer;
}

const JsonValue* TDM_KivraAPI::getDevices(TResponse& response) {
  const JsonValue& answer = Execute(Method::Get, "devices");
  ReadResponse(response, answer);
  return &answer;
}

const JsonValue* TDM_KivraAPI::getDevicesList(TResponse& response, TDevices& devices) {
  const JsonValue* answer = getDevices(response);
  ReadResponse(response, *answer);
  if (!response.ok) return &empty_answer_;
  ForEachRow(*answer, "DeviceCollection",
             [&devices](const JsonValue& row) { devices.device.emplace_back().Load(row); });
  return answer;
}

// --- Event stream ---

TWebSocketEvents TDM_KivraAPI::StreamEvents() {
  // Each event goes through the dispatcher to the owning thread, where it is
  // dropped when its connection is no longer the current one.
  auto deliver = [dispatcher = dispatcher_, alive = std::weak_ptr<TDM_KivraAPI*>(alive_),
                  generation = stream_generation_](std::function<void(TDM_KivraAPI&)> handler) {
    if (!dispatcher) return;
    dispatcher([alive, generation, handler = std::move(handler)] {
      std::shared_ptr<TDM_KivraAPI*> self = alive.lock();
      if (!self || (*self)->stream_generation_ != generation) return;
      handler(**self);
    });
  };
  TWebSocketEvents events;
  // The stream trusts what REST trusts.
  events.Trust = std::make_shared<TTrustCheck>(trust_->Pinned());
  events.ConnectionStatus = [deliver](const std::string& event, std::int32_t status,
                                      const std::string& description) {
    deliver([event, status, description](TDM_KivraAPI& api) {
      api.ipeWebSocketClientConnectionStatus(event, status, description);
    });
  };
  events.Backlog = std::make_shared<TWebSocketBacklog>();
  events.DataIn = [deliver, backlog = events.Backlog](std::string text) {
    // Counted until the task is gone, whether it ran or was dropped.
    std::shared_ptr<void> held(nullptr, [backlog, n = text.size()](void*) { backlog->Release(n); });
    deliver(
        [text = std::move(text), held](TDM_KivraAPI& api) { api.ipeWebSocketClientDataIn(text); });
  };
  events.Disconnected = [deliver](std::int32_t status, const std::string& description) {
    deliver([status, description](TDM_KivraAPI& api) {
      api.ipeWebSocketClientDisconnected(status, description);
    });
  };
  events.Error = [deliver](std::int32_t code, const std::string& description) {
    deliver(
        [code, description](TDM_KivraAPI& api) { api.ipeWebSocketClientError(code, description); });
  };
  events.SSLServerAuthentication = [](const std::string& subject, const std::string& issuer,
                                      const std::string& status, bool& accept) {
    ipeWebSocketClientSSLServerAuthentication(subject, issuer, status, accept);
  };
  return events;
}

void TDM_KivraAPI::DropStream() {
  ++stream_generation_;
  ipeWSC->Disconnect(connect_timeout_);
  ipeWSC->Connected = false;
}

void TDM_KivraAPI::ActivateStream(bool isHTTPS, const std::string& t_ip,
                                  const std::string& t_port) {
  try {
    DropStream();
    std::string address = std::string(isHTTPS ? "wss" : "ws") + "://" + platform::UrlHost(t_ip) +
                          ":" + t_port + "/wsapi";
    TWebSocketConnectResult result = ipeWSC->Connect(address, connect_timeout_, StreamEvents());
    ipeWSC->Connected = result.StatusCode == 0;
    try {
      ipeWebSocketClientConnected(result.StatusCode, result.Description);
    } catch (...) {
      // A stream whose session never started delivers nothing: do not leave it open.
      if (ipeWSC->Connected) DropStream();
      throw;
    }
  } catch (const ApiError&) {
    throw;
  } catch (const std::exception& e) {
    throw ApiError(e.what());
  }
}

void TDM_KivraAPI::EventsActivate(bool isHTTPS, const std::string& t_ip, const std::string& t_port,
                                  TKivraSocketEvent procedure_event) {
  ActivateStream(isHTTPS, t_ip, t_port);
  OnSocketEvent = std::move(procedure_event);
}

void TDM_KivraAPI::EventsActivate(bool isHTTPS, const std::string& t_ip, const std::string& t_port,
                                  TKivraSocketEvent procedure_event,
                                  TKivraSocketClientConnectionStatus procedure_sccs) {
  ActivateStream(isHTTPS, t_ip, t_port);
  OnSocketEvent = std::move(procedure_event);
  OnSocketClientConnectionStatus = std::move(procedure_sccs);
}

void TDM_KivraAPI::EventsDeactivate() {
  if (!ipeWSC->Connected) return;
  try {
    static const std::string kEmptyObject = "{}";
    Execute(Method::Post, "events/stop", &kEmptyObject);
    DropStream();
  } catch (const ApiError&) {
    throw;
  } catch (const std::exception& e) {
    throw ApiError(e.what());
  }
}

void TDM_KivraAPI::ipeWebSocketClientConnected(std::int32_t StatusCode,
                                               const std::string& Description) {
  if (StatusCode != 0) {
    throw ApiError("WebSocketClient Connection Error [StatusCode=" + std::to_string(StatusCode) +
                   "] " + Description);
  }
  ipeWSC->SendText("bs-session-id=" + bs_session_id, total_timeout_);
  static const std::string kEmptyObject = "{}";
  Execute(Method::Post, "events/start", &kEmptyObject);
}

void TDM_KivraAPI::ipeWebSocketClientConnectionStatus(const std::string& ConnectionEvent,
                                                      std::int32_t StatusCode,
                                                      const std::string& Description) {
  if (!OnSocketClientConnectionStatus) return;
  OnSocketClientConnectionStatus(
      StatusCode, ConnectionEvent + " (" + std::to_string(StatusCode) + ") " + Description);
}

void TDM_KivraAPI::ipeWebSocketClientDataIn(const std::string& Text) {
  if (!OnSocketEvent) return;
  std::unique_ptr<JsonValue> value;
  try {
    value = std::make_unique<JsonValue>(ParseJson(Text));
  } catch (const JsonError&) {
    value.reset();
  }
  OnSocketEvent(std::move(value));
}

void TDM_KivraAPI::ipeWebSocketClientDisconnected(std::int32_t StatusCode,
                                                  const std::string& Description) {
  ipeWSC->Connected = false;
  ipeWSC->DisconnectReason = "closed by the server (code " + std::to_string(StatusCode) +
                             (Description.empty() ? "" : ", reason \"" + Description + "\"") + ")";
}

void TDM_KivraAPI::ipeWebSocketClientError(std::int32_t ErrorCode, const std::string& Description) {
  throw ApiError("WebSocketClient Error [" + std::to_string(ErrorCode) + "] " + Description);
}

void TDM_KivraAPI::ipeWebSocketClientSSLServerAuthentication(const std::string&, const std::string&,
                                                             const std::string&, bool&) {}

}  // namespace api_client
