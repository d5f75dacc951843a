// add-camera: a camera row of DDBB.db, its fields checked and its passwords encoded.
#include <iostream>
#include <map>

#include "camera_input.h"
#include "command.h"
#include "common/DDBB.h"

namespace kivra_setup {
namespace {

int AddCamera(const Arguments& given) {
  Arguments args = given;
  // The database may come first, as older scripts give it.
  std::optional<std::string> db_file;
  if (!args.empty() && args.front().rfind("--", 0) != 0) {
    db_file = args.front();
    args.erase(args.begin());
  }
  std::string db_path = db_file ? *db_file : TakeDatabasePath(args);
  std::map<std::string, std::string> values = {
      {"comm_ip", ""},    {"rest_port", "8808"}, {"rest_username", ""},
      {"ftp_port", "21"}, {"ftp_username", ""},  {"ftp_filename", "WhiteList.txt"}};
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const CameraField& field = FindCameraField(args[i]);
    if (args[i].rfind("--", 0) != 0 || field.password) {
      throw Refusal("\"" + args[i] +
                    "\" is not an option of add-camera; see kivra-setup add-camera --help");
    }
    if (i + 1 >= args.size()) throw Refusal(FieldLabel(field) + ": a value is missing");
    values[field.column] = args[i + 1];
  }
  if (values["comm_ip"].empty()) throw Refusal("--ip (comm_ip): the camera's address is missing");
  for (auto& [column, value] : values) value = CheckCameraValue(FindCameraField(column), value);
  std::string rest_password = ReadCameraPassword(FindCameraField("rest_password"));
  std::string ftp_password = ReadCameraPassword(FindCameraField("ftp_password"));

  common::TdmDDBB db;
  db.connectar(db_path);
  int id = 0;
  if (!db.AddCamera(id, values["comm_ip"], values["rest_port"], values["rest_username"],
                    rest_password, values["ftp_port"], values["ftp_username"], ftp_password,
                    values["ftp_filename"])) {
    throw Refusal("--ip (comm_ip): the camera could not be added (is the address " +
                  values["comm_ip"] + " already there?)");
  }
  std::cout << "Camera " << id << " added: " << values["comm_ip"] << ", HTTP port "
            << values["rest_port"] << " user \"" << values["rest_username"] << "\", FTP port "
            << values["ftp_port"] << " user \"" << values["ftp_username"] << "\", file "
            << values["ftp_filename"] << ", in " << db_path << "\n";
  return 0;
}

const Registration registration{
    {"add-camera",
     "[DB] --ip ADDRESS [--rest-port P] --rest-user U [--ftp-port P] --ftp-user U "
     "[--ftp-file NAME] [--db DB]",
     "add a camera to the database",
     "ADDRESS is an IPv4 or IPv6 address (::1 or [::1], stored as ::1) or a host name that\n"
     "resolves; ports are 1 to 65535\n"
     "(defaults: HTTP 8808, FTP 21; file WhiteList.txt, a plain name without / or \\).\n"
     "The HTTP user and the FTP user are required. The HTTP and then the FTP password\n"
     "are read from standard input, one per line (not echoed at a terminal); neither may\n"
     "be empty. DB defaults to DDBB.db in the installed service's folder.\n",
     AddCamera}};

}  // namespace
}  // namespace kivra_setup
