#include "ftp_server.h"

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kivra_test {

FtpServer::FtpServer(std::string user, std::string password, bool discard_uploads,
                     const std::string& size_answer)
    : user_(std::move(user)), password_(std::move(password)) {
  std::string script = std::string(KIVRA_SOURCE_DIR) + "/tests/support/ftp_server.py";
  std::vector<std::string> argv{KIVRA_PYTHON3, script, "--dir",      root_.str(),
                                "--user",      user_,  "--password", password_};
  if (discard_uploads) argv.push_back("--discard-uploads");
  if (!size_answer.empty()) argv.insert(argv.end(), {"--size-answer", size_answer});
  process_ = std::make_unique<ChildProcess>(argv, work_.path() / "ftp.log");
  if (!process_->WaitForOutput("PORT ", std::chrono::seconds(10))) {
    throw std::runtime_error("FTP server did not start: " + process_->Output());
  }
  std::smatch m;
  std::string out = process_->Output();
  if (!std::regex_search(out, m, std::regex("PORT (\\d+)"))) {
    throw std::runtime_error("FTP server printed no port: " + out);
  }
  port_ = std::stoi(m[1]);
}

int FtpServer::OpenConnections() const {
  // Established TCP connections to the control port, from /proc/net/tcp.
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  int count = 0;
  char local_port_hex[8];
  std::snprintf(local_port_hex, sizeof local_port_hex, "%04X", port_);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "01" && local.substr(local.find(':') + 1) == local_port_hex) ++count;
  }
  return count;
}

}  // namespace kivra_test
