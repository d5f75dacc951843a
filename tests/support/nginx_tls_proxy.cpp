/*
 * Creates throwaway certificates with the openssl program and runs nginx with a generated
 * configuration in front of a backend port. TestAuthority makes its files in the constructor, and
 * NginxTlsProxy then writes their paths into nginx.conf. Since the ports are picked before nginx
 * binds them, start-up is tried up to five times with new ones, and it counts as done only when
 * both the TLS and the plain port accept a connection.
 */
#include "nginx_tls_proxy.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "loopback_listener.h"

namespace kivra_test {
namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Needs at least one argument, as args[0] names the subcommand in the error text.
void OpenSsl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = Run(argv);
  if (r.exit_code != 0) throw std::runtime_error("openssl " + args[0] + ": " + r.output);
}

}  // namespace

TestAuthority::TestAuthority() {
  const std::string d = dir_.str();
  // The self-signed authority comes first because the last step signs with its key. -nodes leaves
  // the keys unencrypted, so nothing asks for a passphrase.
  OpenSsl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out",
           d + "/ca.pem", "-days", "2", "-subj", "/CN=Kivra test authority", "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
  OpenSsl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/server.key", "-out",
           d + "/server.csr", "-subj", "/CN=biostar2.test"});
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before openssl reads it. Clients match the address they dialled against these subjectAltName
  // entries.
  std::ofstream(d + "/server.ext") << "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n"
                                      "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  // Signing does not take extensions from the request by default, hence the separate extension
  // file.
  OpenSsl({"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
           "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile",
           d + "/server.ext"});
}

std::string NginxTlsProxy::Unavailable() {
  if (!std::filesystem::exists(kNginx)) return "nginx is not installed";
  return {};
}

NginxTlsProxy::NginxTlsProxy(int backend_port, const TestAuthority& authority) {
  const std::string d = dir_.str();
  // nginx creates the last folder of each temp path itself, but not this parent.
  std::filesystem::create_directory(dir_.path() / "tmp");
  for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
    tls_port_ = FreeLoopbackPort();
    plain_port_ = FreeLoopbackPort();
    const std::string tls = std::to_string(tls_port_), plain = std::to_string(plain_port_);
    // With "daemon off" and "master_process off" nginx stays one foreground process, the very pid
    // that ChildProcess watches and stops. $http_host keeps the port the client used, so the
    // redirect leads back to the same listener. The map sends "Connection: upgrade" only when the
    // client asked for an upgrade, and "close" otherwise.
    std::ofstream(d + "/nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << d
        << "/nginx.pid;\nerror_log " << d << "/error.log info;\n"
        << "events { worker_connections 64; }\nhttp {\n"
        << "  access_log " << d << "/access.log;\n"
        << "  client_body_temp_path " << d << "/tmp/body;\n  proxy_temp_path " << d
        << "/tmp/proxy;\n  fastcgi_temp_path " << d << "/tmp/fcgi;\n  uwsgi_temp_path " << d
        << "/tmp/uwsgi;\n  scgi_temp_path " << d << "/tmp/scgi;\n"
        << "  map $http_upgrade $connection_upgrade { default upgrade; '' close; }\n"
        << "  server {\n"
        << "    listen 127.0.0.1:" << tls << " ssl http2;\n    listen [::1]:" << tls
        << " ssl http2;\n    listen 127.0.0.1:" << plain << ";\n    listen [::1]:" << plain
        << ";\n    ssl_certificate " << authority.cert_file() << ";\n    ssl_certificate_key "
        << authority.key_file() << ";\n    keepalive_requests 5;\n"
        << "    location /moved/ { return 301 $scheme://$http_host/api/; }\n"
        << "    location /gzip/ { add_header Content-Encoding gzip always; "
           "default_type application/json; return 200 \"\\x1f\\x8b not json\"; }\n"
        << "    location / {\n      proxy_pass http://127.0.0.1:" << backend_port << ";\n"
        << "      proxy_http_version 1.1;\n      proxy_set_header Host $http_host;\n"
        << "      proxy_set_header Upgrade $http_upgrade;\n"
        << "      proxy_set_header Connection $connection_upgrade;\n"
        << "      proxy_read_timeout 300s;\n    }\n  }\n}\n";
    auto process = std::make_unique<ChildProcess>(
        std::vector<std::string>{kNginx, "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"},
        dir_.path() / "nginx.out");
    // Allows about 5 seconds (100 rounds of 50 ms) and ends early if nginx exits, as it does when
    // a port is taken. A process not moved into process_ is stopped at the end of the attempt.
    for (int i = 0; i < 100 && process->Running(); ++i) {
      if (Accepts(tls_port_) && Accepts(plain_port_)) {
        process_ = std::move(process);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (!process_) throw std::runtime_error("nginx did not start: " + Log());
}

// nginx writes its logs and temporary files in dir_, so it has to end before that folder is
// removed.
NginxTlsProxy::~NginxTlsProxy() { process_.reset(); }

std::string NginxTlsProxy::Log() const {
  std::string log;
  for (const char* name : {"/nginx.out", "/error.log", "/access.log"}) {
    std::ifstream in(dir_.str() + name);
    // A file that does not exist yet adds nothing.
    log += std::string(std::istreambuf_iterator<char>(in), {});
  }
  return log;
}

}  // namespace kivra_test
