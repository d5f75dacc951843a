// add-camera: a camera row of DDBB.db with its passwords encoded.
#include <iostream>
#include <map>

#include "command.h"
#include "common/DDBB.h"

namespace kivra_setup {
namespace {

int AddCamera(const Arguments& args) {
  if (args.empty()) return Refuse("add-camera needs the database file");
  std::map<std::string, std::string> options = {
      {"--rest-port", "8808"}, {"--ftp-port", "21"}, {"--ftp-file", "WhiteList.txt"}};
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) options[args[i]] = args[i + 1];
  if (options["--ip"].empty() || (args.size() - 1) % 2 != 0) return Refuse("add-camera needs --ip");
  std::string rest_password = ReadSecretLine("HTTP password");
  std::string ftp_password = ReadSecretLine("FTP password");
  TdmDDBB db;
  db.connectar(args[0]);
  int id = 0;
  if (!db.AddCamera(id, options["--ip"], options["--rest-port"], options["--rest-user"],
                    rest_password, options["--ftp-port"], options["--ftp-user"], ftp_password,
                    options["--ftp-file"])) {
    return Refuse("the camera could not be added (is the address already there?)");
  }
  std::cout << id << "\n";
  return 0;
}

const Registration registration{
    {"add-camera",
     "DB --ip ADDRESS [--rest-port P] [--rest-user U] [--ftp-port P] [--ftp-user U] "
     "[--ftp-file NAME] < REST-PASSWORD FTP-PASSWORD",
     "add a camera to the database", "", AddCamera}};

}  // namespace
}  // namespace kivra_setup
