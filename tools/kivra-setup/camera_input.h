#pragma once

// Checks of a camera's fields as an administrator types them. Each throws
// Refusal naming the field when the text cannot be a camera's.
#include <string>

#include "command.h"

namespace kivra_setup {

struct CameraField {
  std::string option;  // "--ip"
  std::string column;  // "comm_ip", the column of the cameras table
  bool password = false;
};

// The field of an option ("--ip") or a column ("comm_ip"); throws Refusal for neither.
const CameraField& FindCameraField(const std::string& name);

// The value as it is stored (an IPv6 address without its brackets); throws
// Refusal when `value` is not acceptable for `field`, naming the field as
// `typed` (what the administrator wrote) or else as FieldLabel does.
std::string CheckCameraValue(const CameraField& field, const std::string& value,
                             const std::string& typed = "");

// A password for `field`, read without echo; refused when empty, naming the
// field as `typed` where the administrator named it.
std::string ReadCameraPassword(const CameraField& field, const std::string& typed = "");

// "--ip (comm_ip)", as refusals name a field.
std::string FieldLabel(const CameraField& field);

}  // namespace kivra_setup
