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
  for (auto c = db.GetCamera(1); c; c = db.GetCamera(c->id + 1)) {
    ++count;
    using platform::LogText;
    std::cout << std::setw(5) << c->id << std::setw(40) << LogText(c->comm_ip) << std::setw(10)
              << LogText(c->rest_port) << std::setw(16) << LogText(c->rest_username) << std::setw(9)
              << LogText(c->ftp_port) << std::setw(16) << LogText(c->ftp_username)
              << LogText(c->ftp_filename) << "\n";
  }
  std::cout << count << (count == 1 ? " camera" : " cameras") << " in " << db_path << "\n";
  return 0;
}

const Registration registration{
    {"list-cameras", "[--db DB]", "list the cameras (passwords are never shown)", "", ListCameras}};

}  // namespace
}  // namespace kivra_setup
