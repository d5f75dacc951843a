#include "camera_probe.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "camera_client/CameraFtp.h"
#include "camera_client/CameraHttp.h"
#include "camera_client/FtpSession.h"

namespace kivra_setup {
namespace {

[[noreturn]] void ThrowHttpStatus(long status) {
  throw std::runtime_error("HTTPProtocolError:" + std::to_string(status));
}

}  // namespace

std::vector<TCameraAccess> CameraRows(TdmDDBB& db) {
  std::vector<TCameraAccess> rows;
  for (int id = 1;; ++id) {
    TCameraAccess c;
    if (!db.GetCamera(id, c.comm_ip, c.rest_port, c.rest_username, c.rest_password, c.ftp_port,
                      c.ftp_username, c.ftp_password, c.ftp_filename) ||
        c.comm_ip.empty()) {
      break;
    }
    c.id = id;
    rows.push_back(std::move(c));
  }
  return rows;
}

CameraProbe ProbeCameraFtp(const TCameraAccess& camera) {
  int port = 0;
  try {
    std::size_t used = 0;
    port = std::stoi(camera.ftp_port, &used);
    if (used != camera.ftp_port.size() || port <= 0 || port > 65535) port = 0;
  } catch (const std::exception&) {
    port = 0;
  }
  if (port == 0) return {false, "'" + camera.ftp_port + "' is not a valid port"};
  try {
    // The delivery's own session: the same time-outs and the server's own refusals.
    camera_client::TFtpSession session(
        {camera.comm_ip, port, camera.ftp_username, camera.ftp_password}, false,
        camera_client::TFtpSession::Clock::now() +
            std::chrono::milliseconds(TCameraFtp::kTransferTimeoutMs));
    std::vector<std::string> names = session.NameList();
    bool there = std::find(names.begin(), names.end(), camera.ftp_filename) != names.end();
    return {true, "login accepted, folder listed; " + camera.ftp_filename +
                      (there ? " is there" : " is not there yet")};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

CameraProbe ProbeCameraHttp(const TCameraAccess& camera) {
  try {
    std::string version =
        TCameraHttp::GetVersion(camera.comm_ip, camera.rest_port, camera.rest_username,
                                camera.rest_password, &ThrowHttpStatus);
    while (!version.empty() && (version.back() == '\n' || version.back() == '\r')) {
      version.pop_back();
    }
    if (version.size() > 200) version = version.substr(0, 200) + "...";
    return {true, "version " + version};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

}  // namespace kivra_setup
