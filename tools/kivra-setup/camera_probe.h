#pragma once

// What kivra-setup asks of a camera: the FTP login, the folder the whitelist
// goes to and a test file stored there the delivery's way, and the HTTP
// version request. The one place check and why reach a camera, so the camera
// client can move.
#include <string>
#include <vector>

#include "common/DDBB.h"
#include "service/CameraDelivery.h"

namespace kivra_setup {

struct CameraProbe {
  enum Outcome { kOk, kWarn, kFail } outcome = kFail;
  std::string detail;  // what was seen, or which step failed and why
  bool ok() const { return outcome == kOk; }
};

// The name of the test file, beside the camera's own file.
std::string TestFileName(const service::TCameraAccess& camera);

// Logs in by FTP as the delivery does (active mode where passive mode is
// refused) and lists the login's folder; with `write`, stores a small test
// file there the delivery's way, with its fallbacks, and removes it again.
// The camera's own file is never touched.
CameraProbe ProbeCameraFtp(const service::TCameraAccess& camera, bool write);
// GET /WS/GetVersion with the camera's HTTP user; loads nothing.
CameraProbe ProbeCameraHttp(const service::TCameraAccess& camera);

}  // namespace kivra_setup
