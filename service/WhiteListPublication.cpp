#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "common/Crypt.h"
#include "service/CameraHttp.h"
#include "service/ServiceCycles.h"

using api_client::TResponse;
using api_client::TUser;
using api_client::TUsers;

namespace {

std::string Trim(const std::string& text) {
  auto is_blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && is_blank(text[first])) ++first;
  while (last > first && is_blank(text[last - 1])) --last;
  return text.substr(first, last - first);
}

void WriteTextFile(const std::string& file, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0)
    throw std::runtime_error("Cannot create file \"" + file + "\". " + std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw std::runtime_error("Cannot write file \"" + file + "\". " + std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Releases the database whatever way the run ends; an open collection is rolled back.
struct Disconnect {
  TdmDDBB& db;
  ~Disconnect() {
    try {
      db.desconnectar();
    } catch (...) {
    }
  }
};

}  // namespace

std::vector<std::string> SplitPlates(const std::string& value) {
  std::vector<std::string> plates;
  std::string rest = value;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    plates.push_back(Trim(rest.substr(0, comma)));
    rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
  }
  return plates;
}

void TKivraCycles::RESTRequestHTTPProtocolError(long status) {
  throw std::runtime_error("HTTPProtocolError:" + std::to_string(status));
}

void TKivraCycles::Timer_ActualitzarWhiteListTimer() {
  std::uint64_t request = 0;
  if (!PublishRequested.Requested(&request)) return;

  TUsers users;
  auto reg = TAPIRegistry::Create(ConfigKeyName, true);
  ddbb_.connectar(pathServei + "DDBB.db");
  Disconnect disconnect{ddbb_};

  std::string url = reg->ReadString("kivra-api-url");
  std::string userid = reg->ReadString("kivra-userid");
  std::string password =
      TCrypt::DecodePWDEx(reg->ReadString("kivra-password"), TCrypt::SecurityKey());
  {
    auto session = api_.LockSession();
    TResponse response;
    api_.Login(response, url, userid, password);
    api_.getUsersList(response, users, 1);

    // One transaction for the whole collection: a commit per plate is far too slow.
    ddbb_.StartTransaction();
    ddbb_.DeleteNew();
    for (const TUser& user : users.user) {
      const auto* plate = FirstPlateField(user);
      if (plate == nullptr) continue;
      std::string number;
      for (const auto& piece : SplitPlates(plate->Name())) {
        if (number.empty()) number = comuns_.CardNumber(user.UserId());
        ddbb_.AddNewRecord(piece, number);
      }
    }
    ddbb_.Commit();

    api_.Logout(response);
    if (!response.ok) throw std::runtime_error("Error Logout");
  }

  if (ddbb_.ThereAreChanges()) {
    // Publishing is all or nothing; when it fails the run is retried.
    if (!ddbb_.NewToDefault()) throw std::runtime_error("The new whitelist could not be stored");
    try {
      std::vector<std::string> list{"0000AAA,1"};
      ddbb_.GetWhiteList(list);
      WriteTextFile(
          pathServei + "logs/WhiteList" + FormatYYYYMMDDHHNNSS(clock_->LocalNow()) + ".txt", list);
      PublishToCameras(list);
    } catch (const std::exception& e) {
      log_("ERROR Upgrade WhiteList: " + std::string(e.what()));
    }
    log_("--> NEW WhiteList\r\n");
  }
  PublishRequested.Clear(request);
}

void TKivraCycles::PublishToCameras(const std::vector<std::string>& list) {
  int id = 1;
  while (true) {
    std::string comm_ip, rest_port, rest_username, rest_password, ftp_port, ftp_username,
        ftp_password, ftp_filename;
    if (!ddbb_.GetCamera(id, comm_ip, rest_port, rest_username, rest_password, ftp_port,
                         ftp_username, ftp_password, ftp_filename)) {
      break;
    }
    if (comm_ip.empty()) break;
    try {
      comuns_.SaveToFTP(list, comm_ip, ftp_port, ftp_username, ftp_password, ftp_filename);
      log_("Camera \"" + comm_ip + "\": " + ftp_filename + " sent to FTP");
      TCameraHttp::LoadWhiteList(comm_ip, rest_port, rest_username, rest_password,
                                 &TKivraCycles::RESTRequestHTTPProtocolError);
      log_("Camera \"" + comm_ip + "\": " + ftp_filename + " loaded");
    } catch (const std::exception& e) {
      log_("Camera \"" + comm_ip + "\" ERROR: " + std::string(e.what()));
    }
    ++id;
  }
}
