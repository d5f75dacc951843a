// set-camera: one field of a camera, checked as add-camera checks it.
#include <iostream>

#include "camera_id.h"
#include "camera_input.h"
#include "command.h"
#include "common/Crypt.h"
#include "common/DDBB.h"

namespace kivra_setup {
namespace {

int SetCamera(const Arguments& given) {
  Arguments args = given;
  std::string db_path = TakeDatabasePath(args);
  if (args.size() < 2)
    throw Refusal("set-camera needs ID and FIELD; see kivra-setup set-camera --help");
  const CameraField& field = FindCameraField(args[1]);
  const std::string& typed = args[1];  // refusals name the field as it was typed
  std::string value;
  if (field.password) {
    if (args.size() != 2) throw Refusal(typed + ": passwords are read from standard input");
  } else {
    if (args.size() != 3) throw Refusal(typed + ": give one VALUE");
    value = CheckCameraValue(field, args[2], typed);
  }
  common::TdmDDBB db;
  db.connectar(db_path);
  int id = ExistingCameraId(db, args[0]);
  if (field.password) {
    value = common::TCrypt::EncodeStored(ReadCameraPassword(field, typed));
  }
  if (!db.UpgradeCameraField(id, field.column, value)) {
    throw Refusal(typed + ": the change was not stored (is the address already another camera's?)");
  }
  std::cout << "Camera " << id << ": " << field.column << " "
            << (field.password ? "changed" : "is now " + value) << "\n";
  return 0;
}

const Registration registration{
    {"set-camera", "ID FIELD [VALUE] [--db DB]", "change one field of a camera",
     "FIELD is ip, rest-port, rest-user, rest-password, ftp-port, ftp-user, ftp-password or\n"
     "ftp-file (or the column name, comm_ip ...). A password is not given as VALUE: it is\n"
     "read from standard input (not echoed at a terminal) and may not be empty.\n",
     SetCamera}};

}  // namespace
}  // namespace kivra_setup
