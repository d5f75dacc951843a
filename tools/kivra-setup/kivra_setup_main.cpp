// kivra-setup: configuration steps that need the system's own encoding, for
// administrators and scripts working without the desktop program. Passwords
// are read from standard input, one per line, so they never show in a
// process listing.
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <string>

#include "common/Crypt.h"
#include "common/DDBB.h"

int Status(int argc, char** argv);

namespace {

int Usage() {
  std::cerr
      << "usage:\n"
         "  kivra-setup encode-password            < password\n"
         "  kivra-setup add-camera DB --ip IP [--rest-port P] [--rest-user U]\n"
         "              [--ftp-port P] [--ftp-user U] [--ftp-file NAME]\n"
         "                                         < rest-password, ftp-password\n"
         "  kivra-setup status [SERVICE-FOLDER]    0 all well, 1 needs attention, 2 no status\n";
  return 2;
}

std::string ReadSecretLine() {
  // Typed at a terminal, the password is not echoed.
  termios saved{};
  bool terminal = isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    std::cerr << "Password: " << std::flush;
  }
  std::string line;
  std::getline(std::cin, line);
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::cerr << "\n";
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int EncodePassword() {
  try {
    std::cout << TCrypt::EncodePWDEx(ReadSecretLine(), TCrypt::SecurityKey(), 0, 5) << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << "\n";
    return 1;
  }
}

int AddCamera(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::map<std::string, std::string> options = {
      {"--rest-port", "8808"}, {"--ftp-port", "21"}, {"--ftp-file", "WhiteList.txt"}};
  for (int i = 3; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  if (options["--ip"].empty() || (argc - 3) % 2 != 0) return Usage();
  std::string rest_password = ReadSecretLine();
  std::string ftp_password = ReadSecretLine();
  try {
    TdmDDBB db;
    db.connectar(argv[2]);
    int id = 0;
    if (!db.AddCamera(id, options["--ip"], options["--rest-port"], options["--rest-user"],
                      rest_password, options["--ftp-port"], options["--ftp-user"], ftp_password,
                      options["--ftp-file"])) {
      std::cerr << "ERROR: the camera could not be added (is the address already there?)\n";
      return 1;
    }
    std::cout << id << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string command = argv[1];
  if (command == "encode-password") return EncodePassword();
  if (command == "add-camera") return AddCamera(argc, argv);
  if (command == "status") return Status(argc, argv);
  return Usage();
}
