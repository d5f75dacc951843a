/*
 * Runs ProFTPD as root with a generated configuration and account file, and offers a relay that
 * delays a server's bytes. The ProFtpd constructor prepares the home folder, hashes the password,
 * then tries up to five ports until the log shows the start. Put() and SetReadOnly() change the
 * home folder directly on disk while the server runs. The relay is independent of that class: an
 * acceptor thread starts one thread per connection, and all of them watch a shared stop flag.
 */
#include "proftpd_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "loopback_listener.h"

namespace kivra_test {
namespace {

constexpr const char* kProFtpd = "/usr/sbin/proftpd";
// Both ids must agree with the numbers written into the passwd and group files below.
constexpr uid_t kUserId = 65534;  // nobody
constexpr gid_t kGroupId = 65534;

void WriteText(const std::filesystem::path& file, const std::string& text, unsigned mode) {
  // The temporary stream closes the file before its mode is changed.
  std::ofstream(file, std::ios::binary) << text;
  std::filesystem::permissions(file, static_cast<std::filesystem::perms>(mode));
}

}  // namespace

std::string ProFtpd::Unavailable() {
  if (!std::filesystem::exists(kProFtpd)) return "proftpd is not installed (proftpd-core)";
  if (::geteuid() != 0) return "proftpd needs root to switch to its user";
  return {};
}

ProFtpd::ProFtpd() : ProFtpd(Options{}) {}

ProFtpd::ProFtpd(Options options) : options_(std::move(options)) {
  const std::filesystem::path dir = dir_.path();
  // The server's user must reach its home through this folder.
  std::filesystem::permissions(dir, std::filesystem::perms(0755));
  home_ = dir / "home";
  std::filesystem::create_directory(home_);
  if (options_.home_tmpfs_kib > 0) {
    // For 512 KiB this gives "size=512k,mode=0755".
    std::string size = "size=" + std::to_string(options_.home_tmpfs_kib) + "k,mode=0755";
    if (::mount("tmpfs", home_.c_str(), "tmpfs", 0, size.c_str()) != 0) {
      throw std::runtime_error(std::string("cannot mount a tmpfs: ") + std::strerror(errno));
    }
    mounted_ = true;
  }
  // Comes after the mount, because the tmpfs covers the folder with a new root directory that
  // belongs to root.
  if (::chown(home_.c_str(), kUserId, kGroupId) != 0) throw std::runtime_error("chown failed");

  RunResult hash = Run({"/usr/bin/openssl", "passwd", "-6", "-salt", "kivratest", password_});
  if (hash.exit_code != 0) throw std::runtime_error("openssl passwd failed: " + hash.output);
  // openssl ends the hash with a newline, which would split the account line.
  std::string crypted = hash.output.substr(0, hash.output.find('\n'));
  // The fields are name, hash, uid, gid, an empty comment, home and shell. /bin/false is accepted
  // as a shell because the configuration turns RequireValidShell off.
  WriteText(dir / "passwd",
            user_ + ":" + crypted + ":65534:65534::" + home_.string() + ":/bin/false\n", 0600);
  WriteText(dir / "group", "nogroup:x:65534:\n", 0600);

  for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
    port_ = FreeLoopbackPort();
    // AuthOrder limits logins to the generated account file, and "DefaultRoot ~" confines a
    // session to the home folder. The extra directives come last, at server level.
    std::string conf =
        "ServerType standalone\nServerName \"Independent test FTP\"\nDefaultServer on\n"
        "Port " +
        std::to_string(port_) +
        "\nUseIPv6 on\nDefaultAddress 127.0.0.1 ::1\n"
        "PidFile " +
        (dir / "proftpd.pid").string() +
        "\n"
        "ScoreboardFile " +
        (dir / "scoreboard").string() +
        "\n"
        "DelayTable none\nUser nobody\nGroup nogroup\n"
        "AuthOrder mod_auth_file.c\nAuthUserFile " +
        (dir / "passwd").string() +
        "\n"
        "AuthGroupFile " +
        (dir / "group").string() +
        "\n"
        "RequireValidShell off\nWtmpLog off\nDefaultRoot ~\nUseReverseDNS off\n"
        "UseFtpUsers off\nTransferLog NONE\nMaxInstances 30\n"
        "<Directory />\n  AllowOverwrite on\n</Directory>\n" +
        options_.extra_config + "\n";
    WriteText(dir / "proftpd.conf", conf, 0600);
    // -n keeps the server in the foreground, so the child's pid is the server itself.
    auto process = std::make_unique<ChildProcess>(
        std::vector<std::string>{kProFtpd, "-n", "-c", (dir / "proftpd.conf").string()},
        dir / "proftpd.log");
    if (process->WaitForOutput("STARTUP", std::chrono::seconds(10))) {
      process_ = std::move(process);
    } else if (process->Output().find("Address already in use") == std::string::npos) {
      // Only a taken port is worth another attempt; a different failure, such as a bad directive
      // in extra_config, would repeat and is reported at once.
      throw std::runtime_error("proftpd did not start: " + process->Output());
    }
  }
  if (!process_) throw std::runtime_error("proftpd found no free port");
}

ProFtpd::~ProFtpd() {
  // Reset by hand because members are destroyed only after this body, and the server should end
  // before its home is unmounted. The unmount in turn has to precede the removal of dir_, since a
  // mount point cannot be deleted.
  process_.reset();
  if (mounted_) ::umount2(home_.c_str(), MNT_DETACH);
}

std::string ProFtpd::Log() const { return process_ ? process_->Output() : std::string(); }

void ProFtpd::Put(const std::string& name, const std::string& bytes) const {
  // The name should be relative: an absolute path would replace home_ altogether.
  const auto file = home_ / name;
  WriteFile(file, bytes);
  if (::chown(file.c_str(), kUserId, kGroupId) != 0) throw std::runtime_error("chown failed");
}

void ProFtpd::SetReadOnly(bool read_only) const {
  // Without write permission on the folder, the user cannot create, rename or delete entries; the
  // file modes below block overwriting. This works because sessions run under the user's own uid,
  // as root would pass these checks.
  std::filesystem::permissions(home_, std::filesystem::perms(read_only ? 0555 : 0755));
  for (const auto& entry : std::filesystem::directory_iterator(home_)) {
    std::filesystem::permissions(entry.path(), std::filesystem::perms(read_only ? 0444 : 0644));
  }
}

// Shared by the acceptor, the connection threads and the owner. Only the acceptor adds to pipes
// while it runs, so the vector needs no lock.
struct SlowGreetingRelay::Impl {
  int listener = -1;
  int target_port = 0;
  std::chrono::milliseconds delay{0};
  std::atomic<bool> stop{false};
  std::thread acceptor;
  std::vector<std::thread> pipes;

  // Copies one connection both ways until either side closes or the relay stops.
  void Relay(int client) {
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(target_port));
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(server);
      ::close(client);
      return;
    }
    // The delay starts once the server is connected, separately for each connection.
    const auto release = std::chrono::steady_clock::now() + delay;
    char buffer[16384];
    while (!stop) {
      bool held = std::chrono::steady_clock::now() < release;
      // While held, the server's socket is not polled for input, so its greeting waits in the
      // kernel's buffer. With a delay of 2000 ms, client bytes pass from the start and server
      // bytes from about 2 s on, with the 50 ms poll limit bounding how late the release is
      // noticed.
      pollfd fds[2] = {{client, POLLIN, 0}, {server, static_cast<short>(held ? 0 : POLLIN), 0}};
      if (::poll(fds, 2, 50) < 0) break;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        // Index 1 - i is the opposite socket: 0 reads the client and writes to the server, 1 the
        // reverse. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE
        // that would end the test program.
        if (n <= 0 ||
            ::send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
          closed = true;
        }
      }
      if (closed) break;
    }
    ::close(server);
    ::close(client);
  }
};

SlowGreetingRelay::SlowGreetingRelay(int target_port, std::chrono::milliseconds delay)
    : impl_(std::make_unique<Impl>()) {
  impl_->target_port = target_port;
  impl_->delay = delay;
  impl_->listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(impl_->listener, 8);
  ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, when the listener is ready. The thread holds a plain pointer to the Impl, which
  // stays valid because the destructor joins before freeing it.
  impl_->acceptor = std::thread([impl = impl_.get()] {
    while (!impl->stop) {
      pollfd p{impl->listener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept(impl->listener, nullptr, nullptr);
      if (client < 0) continue;
      impl->pipes.emplace_back([impl, client] { impl->Relay(client); });
    }
  });
}

SlowGreetingRelay::~SlowGreetingRelay() {
  impl_->stop = true;
  // The acceptor is joined first so that pipes can no longer grow while the next loop walks it.
  impl_->acceptor.join();
  for (auto& t : impl_->pipes) t.join();
  ::close(impl_->listener);
}

}  // namespace kivra_test
