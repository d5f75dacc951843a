#pragma once

// What kivra-setup asks of a camera without changing anything on it: the FTP
// login and the folder the whitelist goes to, and the HTTP version request.
// The one place check and why reach a camera, so the camera client can move.
#include <string>

#include <vector>

#include "common/DDBB.h"
#include "service/CameraDelivery.h"

namespace kivra_setup {

struct CameraProbe {
  bool ok = false;
  std::string detail;  // on success what was seen, else the reason
};

// The cameras the publication walks: rows 1, 2, ... up to the first missing or
// without address; passwords decoded.
std::vector<TCameraAccess> CameraRows(TdmDDBB& db);

// Logs in by FTP and lists the login's folder, where the upload puts the file;
// tells whether the file is there. Uploads nothing.
CameraProbe ProbeCameraFtp(const TCameraAccess& camera);
// GET /WS/GetVersion with the camera's HTTP user; loads nothing.
CameraProbe ProbeCameraHttp(const TCameraAccess& camera);

}  // namespace kivra_setup
