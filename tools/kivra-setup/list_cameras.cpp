// list-cameras: the cameras table without its passwords.
#include <iomanip>
#include <iostream>

#include "command.h"
#include "common/DDBB.h"
#include "platform/text.h"

namespace kivra_setup {
namespace {

int ListCameras(const Arguments& given) {
  Arguments args = given;
  std::string db_path = TakeDatabasePath(args);
  if (!args.empty()) throw Refusal("\"" + args.front() + "\" is not an option of list-cameras");
  common::TdmDDBB db;
  db.connectar(db_path);
  std::cout << std::left << std::setw(5) << "id" << std::setw(40) << "comm_ip" << std::setw(10)
            << "rest_port" << std::setw(16) << "rest_username" << std::setw(9) << "ftp_port"
            << std::setw(16) << "ftp_username"
            << "ftp_filename\n";
  int count = 0;
  for (int id = 1;; ++id) {
    std::string ip, rest_port, rest_user, rest_password, ftp_port, ftp_user, ftp_password, file;
    if (!db.GetCamera(id, ip, rest_port, rest_user, rest_password, ftp_port, ftp_user, ftp_password,
                      file)) {
      break;
    }
    ++count;
    using platform::LogText;
    std::cout << std::setw(5) << id << std::setw(40) << LogText(ip) << std::setw(10)
              << LogText(rest_port) << std::setw(16) << LogText(rest_user) << std::setw(9)
              << LogText(ftp_port) << std::setw(16) << LogText(ftp_user) << LogText(file) << "\n";
  }
  std::cout << count << (count == 1 ? " camera" : " cameras") << " in " << db_path << "\n";
  return 0;
}

const Registration registration{
    {"list-cameras", "[--db DB]", "list the cameras (passwords are never shown)", "", ListCameras}};

}  // namespace
}  // namespace kivra_setup
