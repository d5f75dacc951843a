// remove-camera: a camera out of the table; its id is never given again.
#include <iostream>

#include "camera_id.h"
#include "command.h"
#include "common/DDBB.h"

namespace kivra_setup {
namespace {

int RemoveCamera(const Arguments& given) {
  Arguments args = given;
  std::string db_path = TakeDatabasePath(args);
  if (args.size() != 1) throw Refusal("remove-camera needs one ID");
  common::TdmDDBB db;
  db.connectar(db_path);
  int id = ExistingCameraId(db, args[0]);
  if (!db.DeleteCamera(id)) throw Refusal("ID: camera " + args[0] + " could not be removed");
  std::cout << "Camera " << id << " removed.\n";
  return 0;
}

const Registration registration{
    {"remove-camera", "ID [--db DB]", "remove a camera from the database", "", RemoveCamera}};

}  // namespace
}  // namespace kivra_setup
