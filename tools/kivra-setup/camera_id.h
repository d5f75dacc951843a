#pragma once

#include <string>

#include "common/DDBB.h"

namespace kivra_setup {

// The camera id typed by the administrator; throws Refusal unless a camera of
// that id is in `db`.
int ExistingCameraId(common::TdmDDBB& db, const std::string& text);

}  // namespace kivra_setup
