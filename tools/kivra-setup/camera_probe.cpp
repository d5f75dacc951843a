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

std::string TestFileName(const service::TCameraAccess& camera) {
  return camera.ftp_filename + ".TEST";
}

namespace {

using camera_client::TFtpError;
using camera_client::TFtpSession;

// The step a refusal stopped, in an administrator's words.
std::string Step(const TFtpError& e) {
  const std::string& v = e.verb;
  if (v == "USER" || v == "PASS") return std::string("login refused: ") + e.what();
  if (v == "PASV" || v == "EPSV" || e.passive_refused) {
    return std::string("passive mode refused: ") + e.what();
  }
  if (v == "PORT" || v == "EPRT") return std::string("active mode refused: ") + e.what();
  if (v == "NLST" || v == "LIST" || v == "CWD" || v == "PWD") {
    return std::string("listing the folder refused: ") + e.what();
  }
  if (v == "TYPE") return std::string("binary transfer refused: ") + e.what();
  return e.what();
}

std::vector<std::string> ListFolder(const service::TCameraAccess& camera, int port, bool active) {
  TFtpSession session(
      {camera.comm_ip, port, camera.ftp_username, camera.ftp_password}, active,
      TFtpSession::Clock::now() + std::chrono::milliseconds(TCameraFtp::kTransferTimeoutMs));
  return session.NameList();
}

}  // namespace

CameraProbe ProbeCameraFtp(const service::TCameraAccess& camera, bool write) {
  int port = 0;
  try {
    std::size_t used = 0;
    port = std::stoi(camera.ftp_port, &used);
    if (used != camera.ftp_port.size() || port <= 0 || port > 65535) port = 0;
  } catch (const std::exception&) {
    port = 0;
  }
  if (port == 0) return {CameraProbe::kFail, "'" + camera.ftp_port + "' is not a valid port"};
  std::vector<std::string> seen;  // what the delivery will do differently, in order
  bool active = false;
  std::vector<std::string> names;
  try {
    // The delivery's own session: the same time-outs and the server's own refusals.
    try {
      names = ListFolder(camera, port, false);
    } catch (const TFtpError& e) {
      if (!e.passive_refused) throw;
      active = true;
      seen.push_back("passive mode refused (" + std::string(e.reply.empty() ? e.what() : e.reply) +
                     "), active mode used as the service does");
      names = ListFolder(camera, port, true);
    }
  } catch (const TFtpError& e) {
    std::string before = seen.empty() ? "" : seen.front() + ", then ";
    return {CameraProbe::kFail, before + Step(e)};
  } catch (const std::exception& e) {
    return {CameraProbe::kFail, e.what()};
  }
  const bool there = std::find(names.begin(), names.end(), camera.ftp_filename) != names.end();
  seen.insert(seen.begin(), "login accepted, folder listed");
  const std::string file_note = camera.ftp_filename + (there ? " is there" : " is not there yet");
  auto joined = [&seen] {
    std::string text;
    for (const auto& s : seen) text += (text.empty() ? "" : "; ") + s;
    return text;
  };
  if (!write) return {CameraProbe::kOk, joined() + "; " + file_note + "; nothing stored"};

  const std::string test_name = TestFileName(camera);
  TFtpStoreResult stored;
  try {
    stored = TCameraFtp::Store("\xEF\xBB\xBFkivra-setup check\r\n", camera.comm_ip, camera.ftp_port,
                               camera.ftp_username, camera.ftp_password, test_name,
                               {TFtpStoreWay::Rename, active, false});
  } catch (const std::exception& e) {
    std::string why = e.what();
    if (there && why.rfind("55", 0) == 0) {
      // The delivery then stores the file itself in place, which is not tried here.
      return {CameraProbe::kWarn, joined() + "; storing the test file " + test_name + " refused (" +
                                      why + "): the list can only be written over " +
                                      camera.ftp_filename + " in place, which check does not try"};
    }
    return {CameraProbe::kFail,
            joined() + "; storing the test file " + test_name + " failed: " + why};
  }
  if (!stored.direct_because.empty()) {
    seen.push_back("rename refused (" + stored.direct_because + "), the file is written directly");
  }
  if (!stored.no_size_because.empty()) {
    seen.push_back("SIZE not told (" + stored.no_size_because +
                   "), the stored file is checked by its name only");
  }
  seen.push_back("test file " + test_name + " stored");
  try {
    TFtpSession session(
        {camera.comm_ip, port, camera.ftp_username, camera.ftp_password}, active,
        TFtpSession::Clock::now() + std::chrono::milliseconds(TCameraFtp::kTransferTimeoutMs));
    session.Delete(test_name);
  } catch (const std::exception& e) {
    return {CameraProbe::kWarn,
            joined() + " but not removed (" + e.what() + ")" + "; " + file_note};
  }
  seen.back() += " and removed";
  return {CameraProbe::kOk, joined() + "; " + file_note};
}

CameraProbe ProbeCameraHttp(const service::TCameraAccess& camera) {
  try {
    std::string version =
        TCameraHttp::GetVersion(camera.comm_ip, camera.rest_port, camera.rest_username,
                                camera.rest_password, &ThrowHttpStatus);
    while (!version.empty() && (version.back() == '\n' || version.back() == '\r')) {
      version.pop_back();
    }
    if (version.size() > 200) version = version.substr(0, 200) + "...";
    return {CameraProbe::kOk, "version " + version};
  } catch (const std::exception& e) {
    return {CameraProbe::kFail, e.what()};
  }
}

}  // namespace kivra_setup
