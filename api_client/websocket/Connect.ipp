// Name look-up, TCP connect and, for "wss", the TLS handshake.
#include "api_client/websocket/SessionImpl.h"

namespace api_client::websocket_session {

template <bool Tls>
void Session<Tls>::Open(std::shared_ptr<std::promise<Result>> result) {
  result_ = std::move(result);
  auto self = this->shared_from_this();
  deadline_.expires_after(timeout_);
  deadline_.async_wait([self](const beast::error_code& ec) {
    if (ec || self->settled_) return;
    self->timed_out_ = true;
    self->resolver_.cancel();
    beast::error_code ignored;
    self->socket().close(ignored);
  });
  resolver_.async_resolve(address_.host, address_.port,
                          [self](const beast::error_code& ec, Resolver::results_type r) {
                            self->OnResolve(ec, std::move(r));
                          });
}

template <bool Tls>
void Session<Tls>::Fail(const beast::error_code& ec, std::int32_t status, std::string description) {
  if (settled_) return;
  settled_ = true;
  deadline_.cancel();
  if (timed_out_) {
    status = static_cast<std::int32_t>(net::error::timed_out);
    description = "Connection timed out";
  } else if (status == 0) {
    status = ec.value() != 0 ? ec.value() : -1;
    description = ec.message();
  }
  beast::error_code ignored;
  socket().close(ignored);
  result_->set_value({status, description});
}

template <bool Tls>
void Session<Tls>::OnResolve(const beast::error_code& ec, Resolver::results_type results) {
  if (ec || settled_) return Fail(ec);
  auto self = this->shared_from_this();
  socket().async_connect(*results.begin(), [self, results](const beast::error_code& e) {
    // Each resolved address in turn, as a
    // plain range connect would.
    self->OnConnect(e, results, 1);
  });
}

template <bool Tls>
void Session<Tls>::OnConnect(const beast::error_code& ec, const Resolver::results_type& results,
                             std::size_t next) {
  if (ec && !settled_ && !timed_out_ && next < results.size()) {
    auto it = results.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(next));
    auto self = this->shared_from_this();
    beast::error_code ignored;
    auto& stream = socket();
    stream.close(ignored);
    stream.async_connect(*it, [self, results, next](const beast::error_code& e) {
      self->OnConnect(e, results, next + 1);
    });
    return;
  }
  if (ec || settled_) return Fail(ec);
  beast::error_code ignored;
  socket().set_option(tcp::no_delay(true), ignored);
  Status("Remote host connection complete");
  if constexpr (Tls) {
    auto& stream = ws_->next_layer();
    if (SSL_set_tlsext_host_name(stream.native_handle(), address_.host.c_str()) != 1) {
      return Fail(
          beast::error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()));
    }
    ssl::host_name_verification check(address_.host);
    TWebSocketEvents* events = &events_;
    stream.set_verify_callback([check, events](bool preverified, ssl::verify_context& ctx) {
      bool accept = check(preverified, ctx);
      X509_STORE_CTX* store = ctx.native_handle();
      if (X509_STORE_CTX_get_error_depth(store) == 0 && events->SSLServerAuthentication) {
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
        Report(events->SSLServerAuthentication, subject, issuer, status, told);
      }
      return accept;
    });
    auto self = this->shared_from_this();
    stream.async_handshake(ssl::stream_base::client, [self](const beast::error_code& e) {
      if (e || self->settled_) return self->Fail(e);
      self->Status("SSL handshake complete");
      self->Upgrade();
    });
  } else {
    Upgrade();
  }
}

}  // namespace api_client::websocket_session
