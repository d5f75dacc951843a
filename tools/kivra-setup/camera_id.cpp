#include "camera_id.h"

#include <cctype>
#include <optional>

#include "command.h"

namespace kivra_setup {

int ExistingCameraId(common::TdmDDBB& db, const std::string& text) {
  bool digits = !text.empty() && text.size() <= 9;
  for (unsigned char c : text) digits = digits && std::isdigit(c);
  if (!digits) throw Refusal("ID: \"" + text + "\" is not a camera id");
  int wanted = std::stoi(text);
  // GetCamera moves on to the next id when this one is gone.
  const std::optional<common::TCameraRecord> camera = db.GetCamera(wanted);
  if (!camera || camera->id != wanted) {
    throw Refusal("ID: there is no camera " + text + " (see kivra-setup list-cameras)");
  }
  return wanted;
}

}  // namespace kivra_setup
