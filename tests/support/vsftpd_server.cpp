#include "vsftpd_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "loopback_listener.h"

namespace kivra_test {
namespace {

// Installed, or unpacked beside proftpd-core, which Debian does not install with it.
std::string VsftpdProgram() {
  for (const char* path : {"/usr/sbin/vsftpd", "/opt/kivra-test/vsftpd/usr/sbin/vsftpd"}) {
    if (std::filesystem::exists(path)) return path;
  }
  return {};
}
// The system user the server runs as; it owns the test's folder.
constexpr const char* kFtpUser = "daemon";

// Ready once it greets on its port.
bool Greets(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool greeted = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    pollfd p{fd, POLLIN, 0};
    char reply[4] = {};
    greeted =
        ::poll(&p, 1, 2000) == 1 && ::recv(fd, reply, 3, 0) == 3 && std::string(reply) == "220";
  }
  ::close(fd);
  return greeted;
}

}  // namespace

std::string Vsftpd::Unavailable() {
  if (VsftpdProgram().empty()) {
    return "vsftpd is neither installed nor unpacked by scripts/install-deps.sh";
  }
  if (::geteuid() != 0) return "vsftpd needs root to switch to its user";
  return {};
}

Vsftpd::Vsftpd() : Vsftpd(Options{}) {}

Vsftpd::Vsftpd(Options options) : options_(std::move(options)) {
  const std::filesystem::path dir = dir_.path();
  std::filesystem::permissions(dir, std::filesystem::perms(0755));
  home_ = dir / "home";
  std::filesystem::create_directory(home_);
  std::filesystem::create_directory(dir / "empty");
  const passwd* user = ::getpwnam(kFtpUser);
  if (user == nullptr) throw std::runtime_error(std::string("no user ") + kFtpUser);
  if (::chown(home_.c_str(), user->pw_uid, user->pw_gid) != 0) {
    throw std::runtime_error("chown failed");
  }

  for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
    port_ = FreeLoopbackPort();
    std::string conf =
        "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" +
        std::to_string(port_) +
        "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\nno_anon_password=YES\n"
        "ftp_username=" +
        std::string(kFtpUser) + "\nanon_root=" + home_.string() +
        "\nwrite_enable=YES\nanon_upload_enable=YES\nanon_other_write_enable=YES\n"
        "anon_umask=022\nallow_writeable_chroot=YES\nsecure_chroot_dir=" +
        (dir / "empty").string() +
        "\nrun_as_launching_user=YES\nseccomp_sandbox=NO\nisolate_network=NO\nisolate=NO\nuse_"
        "localtime=NO\n"
        "xferlog_enable=NO\nvsftpd_log_file=" +
        (dir / "vsftpd.log").string() + "\ndual_log_enable=NO\n" + options_.extra_config + "\n";
    std::ofstream(dir / "vsftpd.conf") << conf;
    std::filesystem::permissions(dir / "vsftpd.conf", std::filesystem::perms(0600));
    if (::chown((dir / "vsftpd.conf").c_str(), user->pw_uid, user->pw_gid) != 0) {
      throw std::runtime_error("chown failed");
    }
    // Started as that user, the server needs no chroot (which refuses a
    // writable folder) and the folder's modes hold for what the login does.
    auto process = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/setpriv", "--reuid=" + std::to_string(user->pw_uid),
                                 "--regid=" + std::to_string(user->pw_gid), "--clear-groups",
                                 VsftpdProgram(), (dir / "vsftpd.conf").string()},
        dir / "stderr.log");
    // vsftpd prints nothing when it listens.
    bool up = WaitUntil([&] { return !process->Running() || Greets(port_); },
                        std::chrono::seconds(10), std::chrono::milliseconds(50));
    if (up && process->Running()) {
      process_ = std::move(process);
    } else if (process->Output().find("Address already in use") == std::string::npos &&
               process->Output().find("could not bind") == std::string::npos) {
      throw std::runtime_error("vsftpd did not start: " + process->Output());
    }
  }
  if (!process_) throw std::runtime_error("vsftpd found no free port");
}

Vsftpd::~Vsftpd() { process_.reset(); }

std::string Vsftpd::Log() const { return process_ ? process_->Output() : std::string(); }

void Vsftpd::SetReadOnly(bool read_only) const {
  std::filesystem::permissions(home_, std::filesystem::perms(read_only ? 0555 : 0755));
  for (const auto& entry : std::filesystem::directory_iterator(home_)) {
    std::filesystem::permissions(entry.path(), std::filesystem::perms(read_only ? 0444 : 0644));
  }
}

}  // namespace kivra_test
