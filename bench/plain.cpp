#include "plain.h"

#include <rapidjson/document.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

namespace bench {
namespace {

constexpr long kConnectTimeoutMs = 10000;
constexpr long kRequestTimeoutMs = 60000;

void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("baseline: " + what);
}

void CheckStatus(long status, const std::string& what, const std::string& body) {
  Check(status == 200, what + " answered " + std::to_string(status) + ": " + body.substr(0, 200));
}

rapidjson::Document Parse(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  Check(!doc.HasParseError() && doc.IsObject(), "answer is no JSON object");
  return doc;
}

const rapidjson::Value* Member(const rapidjson::Value& v, const char* name) {
  if (!v.IsObject()) return nullptr;
  auto it = v.FindMember(name);
  return it == v.MemberEnd() ? nullptr : &it->value;
}

std::string Text(const rapidjson::Value* v) {
  return v != nullptr && v->IsString() ? std::string(v->GetString(), v->GetStringLength()) : "";
}

std::string Trim(const std::string& s) {
  std::size_t first = 0;
  std::size_t last = s.size();
  while (first < last && static_cast<unsigned char>(s[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(s[last - 1]) <= ' ') --last;
  return s.substr(first, last - first);
}

}  // namespace

PlainHttp::PlainHttp(std::string base_url) : base_url_(std::move(base_url)) {
  handle_ = curl_easy_init();
  Check(handle_ != nullptr, "no curl handle");
  curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &PlainHttp::OnBody);
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &PlainHttp::OnHeader);
  curl_easy_setopt(handle_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(handle_, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle_, CURLOPT_USERAGENT, "Kivra_Orvane");
  curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  for (const char* h :
       {"Accept: application/json, text/plain; q=0.9, text/html;q=0.8,",
        "Accept-Charset: utf-8, *;q=0.8", "Content-Type: application/json", "Expect:"}) {
    headers_ = curl_slist_append(headers_, h);
  }
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
}

PlainHttp::~PlainHttp() {
  curl_easy_cleanup(handle_);
  curl_slist_free_all(headers_);
}

std::size_t PlainHttp::OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<PlainHttp*>(user)->body_.append(data, size * count);
  return size * count;
}

std::size_t PlainHttp::OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  static constexpr char kSession[] = "bs-session-id:";
  std::string line(data, size * count);
  if (line.size() > sizeof kSession - 1 &&
      curl_strnequal(line.c_str(), kSession, sizeof kSession - 1) != 0) {
    static_cast<PlainHttp*>(user)->session_ = Trim(line.substr(sizeof kSession - 1));
  }
  return size * count;
}

long PlainHttp::Perform(const std::string& path, const char* method, const std::string* content) {
  body_.clear();
  error_[0] = '\0';
  const std::string url = base_url_ + path;
  curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, nullptr);
  if (content == nullptr) {
    curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(handle_, CURLOPT_POST, 1L);
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(content->size()));
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, content->c_str());
    if (method != nullptr) curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, method);
  }
  CURLcode rc = curl_easy_perform(handle_);
  Check(rc == CURLE_OK, url + ": " + (error_[0] != '\0' ? error_ : curl_easy_strerror(rc)));
  long connects = 0;
  curl_easy_getinfo(handle_, CURLINFO_NUM_CONNECTS, &connects);
  connections_ += connects;
  long status = 0;
  curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

long PlainHttp::Get(const std::string& path) { return Perform(path, nullptr, nullptr); }
long PlainHttp::Post(const std::string& path, const std::string& content) {
  return Perform(path, nullptr, &content);
}
long PlainHttp::Put(const std::string& path, const std::string& content) {
  return Perform(path, "PUT", &content);
}

void PlainHttp::Login(const std::string& login_id, const std::string& password) {
  // The benchmark's own account names: nothing in them needs escaping.
  CheckStatus(Post("login", R"({"User":{"login_id":")" + login_id + R"(","password":")" + password +
                                R"("}})"),
              "login", body_);
  Check(!session_.empty(), "login gave no session");
  headers_ = curl_slist_append(headers_, ("bs-session-id: " + session_).c_str());
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
}

void PlainHttp::Logout() { CheckStatus(Post("logout", ""), "logout", body_); }

void PlainHttp::ShareSession(const PlainHttp& other) {
  session_ = other.session_;
  headers_ = curl_slist_append(headers_, ("bs-session-id: " + session_).c_str());
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
}

std::vector<std::string> ListingPaths(long long users, long long page_size) {
  if (page_size == 0) return {"users?"};
  std::vector<std::string> paths;
  long long taken = 0;
  do {
    const long long offset = taken == 0 ? 0 : taken - 1;
    paths.push_back("users?limit=" + std::to_string(page_size) +
                    "&offset=" + std::to_string(offset));
    taken = std::min(users, offset + page_size);
  } while (taken < users && paths.size() < 1000000);
  return paths;
}

void FetchListing(const std::string& base_url, long long users, long long page_size) {
  PlainHttp http(base_url);
  http.Login("admin", "admin");
  for (const auto& path : ListingPaths(users, page_size)) {
    CheckStatus(http.Get(path), path, http.body());
  }
  http.Logout();
}

void ListGroupPages(const std::string& base_url, long long users, long long page_size) {
  PlainHttp http(base_url);
  http.Login("admin", "admin");
  for (auto path : ListingPaths(users, page_size)) {
    path += page_size == 0 ? "limit=0&group_id=1" : "&group_id=1";
    CheckStatus(http.Get(path), path, http.body());
  }
  http.Logout();
}

void SyncHoldingCardsParallel(const std::string& base_url, int users, long long listed,
                              long long page_size, int workers) {
  PlainHttp first(base_url);
  first.Login("admin", "admin");
  for (const auto& path : ListingPaths(listed, page_size)) {
    CheckStatus(first.Get(path), path, first.body());
  }
  std::atomic<int> next{1};
  std::vector<std::thread> threads;
  std::vector<std::string> failures(static_cast<std::size_t>(workers));
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      try {
        std::unique_ptr<PlainHttp> own;
        PlainHttp* http = &first;
        if (w > 0) {
          own = std::make_unique<PlainHttp>(base_url);
          own->ShareSession(first);
          http = own.get();
        }
        for (int id = next++; id <= users; id = next++) {
          const std::string path = "users/" + std::to_string(id);
          CheckStatus(http->Get(path), path, http->body());
        }
      } catch (const std::exception& e) {
        failures[static_cast<std::size_t>(w)] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& f : failures) Check(f.empty(), f);
  first.Logout();
}

void SyncHoldingCards(const std::string& base_url, int users) {
  PlainHttp http(base_url);
  http.Login("admin", "admin");
  CheckStatus(http.Get("users?"), "users?", http.body());
  for (int id = 1; id <= users; ++id) {
    const std::string path = "users/" + std::to_string(id);
    CheckStatus(http.Get(path), path, http.body());
  }
  http.Logout();
  Check(http.connections() == 1, "more than one connection");
}

void SyncLackingCards(const std::string& base_url, int users) {
  PlainHttp http(base_url);
  http.Login("admin", "admin");
  CheckStatus(http.Get("users?"), "users?", http.body());
  for (int id = 1; id <= users; ++id) {
    // Without conversion rules an all-digit user id is its own card number.
    const std::string user_id = std::to_string(id);
    const std::string path = "users/" + user_id;
    CheckStatus(http.Get(path), path, http.body());
    std::string cards;
    {
      auto doc = Parse(http.body());
      const rapidjson::Value* list = Member(doc, "User");
      list = list != nullptr ? Member(*list, "cards") : nullptr;
      if (list != nullptr && list->IsArray()) {
        for (const auto& card : list->GetArray()) {
          Check(Text(Member(card, "card_id")) != user_id, "user " + user_id + " holds its card");
          cards += R"({"id":")" + Text(Member(card, "id")) + R"("},)";
        }
      }
    }
    CheckStatus(
        http.Post("cards", R"({"CardCollection":{"rows":[{"card_type":{"id":"1","type":"10"},)"
                           R"("card_id":")" +
                               user_id + R"(","display_card_id":")" + user_id +
                               R"(","idDel":false,"wiegand_format_id":{"id":"1"}}]}})"),
        "cards", http.body());
    {
      auto doc = Parse(http.body());
      const rapidjson::Value* rows = Member(doc, "CardCollection");
      rows = rows != nullptr ? Member(*rows, "rows") : nullptr;
      Check(rows != nullptr && rows->IsArray() && !rows->Empty(), "no new card");
      cards += R"({"id":")" + Text(Member((*rows)[0], "id")) + R"("})";
    }
    CheckStatus(http.Put(path, R"({"User": {"cards":[)" + cards + "]}}"), "PUT " + path,
                http.body());
  }
  http.Logout();
  Check(http.connections() == 1, "more than one connection");
}

std::string ListGroup(const std::string& base_url) {
  PlainHttp http(base_url);
  http.Login("admin", "admin");
  CheckStatus(http.Get("users?limit=0&group_id=1"), "users of group 1", http.body());
  std::string listing = http.body();
  http.Logout();
  return listing;
}

void InsertPairs(const std::string& file,
                 const std::vector<std::pair<std::string, std::string>>& pairs) {
  sqlite3* db = nullptr;
  Check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) ==
            SQLITE_OK,
        "cannot open " + file);
  auto exec = [db](const char* sql) {
    Check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sqlite3_errmsg(db));
  };
  exec("CREATE TABLE whitelist_new (plate TEXT, user_id TEXT, PRIMARY KEY (plate, user_id));");
  exec("BEGIN IMMEDIATE;");
  sqlite3_stmt* insert = nullptr;
  Check(sqlite3_prepare_v2(db, "insert or ignore into whitelist_new(plate,user_id) values(?1,?2);",
                           -1, &insert, nullptr) == SQLITE_OK,
        sqlite3_errmsg(db));
  for (const auto& [plate, card] : pairs) {
    sqlite3_bind_text(insert, 1, plate.data(), static_cast<int>(plate.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, card.data(), static_cast<int>(card.size()), SQLITE_STATIC);
    Check(sqlite3_step(insert) == SQLITE_DONE, sqlite3_errmsg(db));
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  exec("COMMIT;");
  sqlite3_close(db);
}

namespace {

struct Upload {
  const std::string* data;
  std::size_t offset = 0;
};

std::size_t ReadChunk(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  std::size_t n = std::min(size * count, upload->data->size() - upload->offset);
  upload->data->copy(buffer, n, upload->offset);
  upload->offset += n;
  return n;
}

std::size_t Discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void FtpUpload(const Camera& camera, const std::string& name, const std::string& bytes) {
  CURL* c = curl_easy_init();
  Check(c != nullptr, "no curl handle");
  const std::string url = "ftp://" + camera.ip + ":" + std::to_string(camera.ftp_port) + "/" + name;
  Upload upload{&bytes};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_USERNAME, camera.ftp_user.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, camera.ftp_password.c_str());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadChunk);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
  curl_easy_setopt(c, CURLOPT_FTP_USE_EPSV, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  Check(rc == CURLE_OK, std::string("FTP upload: ") + curl_easy_strerror(rc));
}

void LoadWhiteList(const Camera& camera) {
  CURL* c = curl_easy_init();
  Check(c != nullptr, "no curl handle");
  const std::string url =
      "http://" + camera.ip + ":" + std::to_string(camera.http_port) + "/WS/LoadWhiteList";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(c, CURLOPT_USERNAME, camera.http_user.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, camera.http_password.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  Check(rc == CURLE_OK, std::string("load request: ") + curl_easy_strerror(rc));
  Check(status == 200, "load request answered " + std::to_string(status));
}

}  // namespace

std::size_t Publish(const std::string& base_url, const std::string& db_file, const Camera& camera) {
  std::vector<std::pair<std::string, std::string>> pairs;
  {
    auto doc = Parse(ListGroup(base_url));
    const rapidjson::Value* rows = Member(doc, "UserCollection");
    rows = rows != nullptr ? Member(*rows, "rows") : nullptr;
    Check(rows != nullptr && rows->IsArray(), "listing without rows");
    for (const auto& user : rows->GetArray()) {
      // Generated users carry one plate field and all-digit ids: their ids are their cards.
      const std::string card = Text(Member(user, "user_id"));
      const rapidjson::Value* fields = Member(user, "user_custom_fields");
      if (fields == nullptr || !fields->IsArray() || fields->Empty()) continue;
      std::string rest = Text(Member((*fields)[0], "item"));
      while (!rest.empty()) {
        auto comma = rest.find(',');
        pairs.emplace_back(Trim(rest.substr(0, comma)), card);
        rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
      }
    }
  }
  InsertPairs(db_file, pairs);

  std::string file =
      "\xEF\xBB\xBF"
      "0000AAA,1\r\n";
  for (const auto& [plate, card] : pairs) file += plate + "," + card + "\r\n";
  {
    std::ofstream copy(db_file + ".txt", std::ios::binary);
    copy.write(file.data() + 3, static_cast<std::streamsize>(file.size() - 3));
    Check(copy.good(), "cannot write the dated copy");
  }
  FtpUpload(camera, "WhiteList.txt", file);
  LoadWhiteList(camera);
  return pairs.size();
}

void UploadAndLoad(const Camera& camera, const std::vector<std::string>& lines) {
  std::string file =
      "\xEF\xBB\xBF"
      "0000AAA,1\r\n";
  for (const auto& line : lines) file += line + "\r\n";
  FtpUpload(camera, "WhiteList.txt", file);
  LoadWhiteList(camera);
}

}  // namespace bench
