
#include <stdexcept>

#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "platform/text.h"
#include "service/CameraHttp.h"
#include "service/LogText.h"
#include "service/ServiceCycles.h"
#include "service/TextFile.h"
#include "service/WhiteListFormat.h"

using api_client::TResponse;
using api_client::TUser;
using api_client::TUsers;

namespace {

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
    plates.push_back(platform::TrimBlanks(rest.substr(0, comma)));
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

  TBiostarLogin login = ReadBiostarLogin(*reg);
  {
    auto session = api_.LockSession();
    TResponse response;
    api_.SetProxy(login.proxy);
    api_.Login(response, login.url, login.userid, login.password);
    api_.getUsersList(response, users, 1);

    // One transaction for the whole collection: a commit per plate is far too slow.
    ddbb_.StartTransaction();
    ddbb_.DeleteNew();
    ForEachWhiteListPair(
        users, comuns_,
        [this](const std::string& plate, const std::string& number) {
          ddbb_.AddNewRecord(plate, number);
        },
        log_);
    ddbb_.Commit();

    api_.Logout(response);
    if (!response.ok) throw std::runtime_error("Error Logout");
  }

  if (ddbb_.ThereAreChanges()) {
    // Publishing is all or nothing; when it fails the run is retried. The list
    // is checked before it counts as published: a list that a camera would
    // refuse leaves the old one in place.
    ddbb_.StartTransaction();
    if (!ddbb_.NewToDefault()) throw std::runtime_error("The new whitelist could not be stored");
    std::vector<std::string> list{std::string(kWhiteListFirstLine)};
    ddbb_.GetWhiteList(list);
    if (auto fault = WhiteListFault(list); !fault.empty()) {
      ddbb_.Rollback();
      log_("ERROR WhiteList NOT published: " + fault);
      PublishRequested.Clear(request);
      return;
    }
    ddbb_.Commit();
    try {
      std::string copy;
      for (const auto& line : list) copy += line + "\r\n";
      WriteTextToFile(
          pathServei + "logs/WhiteList" + FormatYYYYMMDDHHNNSS(clock_->LocalNow()) + ".txt", copy,
          false);
      PublishToCameras(list);
    } catch (const std::exception& e) {
      log_("ERROR Upgrade WhiteList: " + LogText(e.what()));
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
      log_("Camera \"" + LogText(comm_ip) + "\": " + LogText(ftp_filename) + " sent to FTP");
      TCameraHttp::LoadWhiteList(comm_ip, rest_port, rest_username, rest_password,
                                 &TKivraCycles::RESTRequestHTTPProtocolError);
      log_("Camera \"" + LogText(comm_ip) + "\": " + LogText(ftp_filename) + " loaded");
    } catch (const std::exception& e) {
      log_("Camera \"" + LogText(comm_ip) + "\" ERROR: " + LogText(e.what()));
    }
    ++id;
  }
}
