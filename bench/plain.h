#pragma once

#include <curl/curl.h>

#include <string>
#include <utility>
#include <vector>

// The baselines: the same work done the plainest way, with nothing of the product.
namespace bench {

// One libcurl easy handle kept for a whole session, so every request after the
// first reuses its connection. Sends the headers the service's client sends.
class PlainHttp {
 public:
  explicit PlainHttp(std::string base_url);
  ~PlainHttp();
  PlainHttp(const PlainHttp&) = delete;
  PlainHttp& operator=(const PlainHttp&) = delete;

  // Returns the status; the answer is in body(). Raises on a transport failure.
  long Get(const std::string& path);
  long Post(const std::string& path, const std::string& content);
  long Put(const std::string& path, const std::string& content);

  // POST login; keeps the session header for the requests after it.
  void Login(const std::string& login_id, const std::string& password);
  void Logout();
  // Sends `other`'s session header from now on, as one more connection of it.
  void ShareSession(const PlainHttp& other);

  const std::string& body() const { return body_; }
  long connections() const { return connections_; }

 private:
  long Perform(const std::string& path, const char* method, const std::string* content);
  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user);

  std::string base_url_;
  CURL* handle_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string body_;
  std::string session_;
  long connections_ = 0;
  char error_[CURL_ERROR_SIZE] = {};
};

// Login, the full user listing, GET of every user, logout.
void SyncHoldingCards(const std::string& base_url, int users);
// As above, and for every user a card creation and its assignment beside the
// user's cards; the answers are parsed only where the next request needs them.
void SyncLackingCards(const std::string& base_url, int users);

// The listing requests the client makes for `users` users, `page_size` a
// request ("users?" alone for 0): each page after the first starts with the
// last row of the one before.
std::vector<std::string> ListingPaths(long long users, long long page_size);
// Login, those listing requests, logout; the answers are not parsed.
void FetchListing(const std::string& base_url, long long users, long long page_size);
// As SyncHoldingCards with the listing in pages and the users' GETs spread
// over `workers` connections of the one session.
void SyncHoldingCardsParallel(const std::string& base_url, int users, long long listed,
                              long long page_size, int workers);
// Login, the group-1 listing's pages for `users` users, logout.
void ListGroupPages(const std::string& base_url, long long users, long long page_size);

// Login, GET of the users of group 1, logout; returns the listing's bytes.
std::string ListGroup(const std::string& base_url);
// A new file holding a table like whitelist_new; the pairs go in by one transaction.
void InsertPairs(const std::string& file,
                 const std::vector<std::pair<std::string, std::string>>& pairs);

struct Camera {
  std::string ip;
  int ftp_port = 0;
  std::string ftp_user, ftp_password;
  int http_port = 0;
  std::string http_user, http_password;
};
// The whole publication done plainly: listing, plates split, pairs stored, the
// file uploaded by FTP and the camera asked to load it. Returns the pairs stored.
std::size_t Publish(const std::string& base_url, const std::string& db_file, const Camera& camera);

// The list "0000AAA,1" + `lines` uploaded by FTP and the camera asked to load it.
void UploadAndLoad(const Camera& camera, const std::vector<std::string>& lines);

}  // namespace bench
