// "wss": the WebSocket over TLS, with the server's name checked against its
// certificate.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "api_client/ServerTrust.h"
#include "api_client/SystemAuthorities.h"
#include "api_client/websocket/Transport.h"

namespace api_client::websocket_session {
namespace {

namespace ssl = boost::asio::ssl;

// "192.0.2.1", "::1" or "[::1]".
bool IsAddressLiteral(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

// What the owner is told of the server's certificate.
void TellAuthentication(const TWebSocketEvents& events, X509_STORE_CTX* store, bool accept) {
  std::string subject, issuer;
  if (X509* cert = X509_STORE_CTX_get_current_cert(store)) {
    char line[512];
    X509_NAME_oneline(X509_get_subject_name(cert), line, sizeof line);
    subject = line;
    X509_NAME_oneline(X509_get_issuer_name(cert), line, sizeof line);
    issuer = line;
  }
  std::string status =
      accept ? "OK" : X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
  bool told = accept;  // a copy: the handler cannot turn verification off
  Report(events.SSLServerAuthentication, subject, issuer, status, told);
}

class TlsTransport final : public Transport {
 public:
  TlsTransport(boost::asio::io_context& io, ssl::context& tls) : stream_(io.get_executor(), tls) {}

  Socket& socket() override { return stream_.next_layer(); }

  void Secure(const std::string& host, const TWebSocketEvents* events,
              DoneCompletion done) override {
    // The server name is for host names only: TLS forbids sending an address
    // as one. The certificate is checked against the address all the same.
    if (!IsAddressLiteral(host) &&
        SSL_set_tlsext_host_name(stream_.native_handle(), host.c_str()) != 1) {
      return done(
          ErrorCode(static_cast<int>(::ERR_get_error()), boost::asio::error::get_ssl_category()));
    }
    ssl::host_name_verification check(host);
    stream_.set_verify_callback([check, events](bool preverified, ssl::verify_context& ctx) {
      X509_STORE_CTX* store = ctx.native_handle();
      // Windows may fetch a root it does not hold yet: asked before refusing.
      bool accept = check(preverified || VerifyWithSystemChain(store), ctx);
      if (events->Trust) accept = events->Trust->Decide(accept, store);
      if (X509_STORE_CTX_get_error_depth(store) == 0 && events->SSLServerAuthentication) {
        TellAuthentication(*events, store, accept);
      }
      return accept;
    });
    stream_.async_handshake(ssl::stream_base::client, std::move(done));
  }

  void ReadSome(const MutableBuffers& buffers, IoCompletion done) override {
    stream_.async_read_some(buffers, std::move(done));
  }

  void WriteSome(const ConstBuffers& buffers, IoCompletion done) override {
    // Beast's TLS stream gathers small buffers into one record.
    stream_.async_write_some(buffers, std::move(done));
  }

  void Teardown(boost::beast::role_type, DoneCompletion done) override {
    stream_.async_shutdown(std::move(done));
  }

 private:
  boost::beast::ssl_stream<Socket> stream_;
};

}  // namespace

std::unique_ptr<Transport> MakeTlsTransport(boost::asio::io_context& io, ssl::context& tls) {
  return std::make_unique<TlsTransport>(io, tls);
}

}  // namespace api_client::websocket_session
