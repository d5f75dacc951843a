// Name look-up, TCP connect and, for "wss", the TLS handshake.
#include "api_client/ServerTrust.h"
#include "api_client/websocket/SessionImpl.h"

namespace api_client::websocket_session {

// Starts the chain OnResolve, OnConnect, OnSecure, Upgrade under one deadline for all of it. The
// outcome reaches the caller through `result`, and each handler holds `self`, so the session lives
// as long as a step is pending.
void Session::Open(std::shared_ptr<std::promise<Result>> result) {
  result_ = std::move(result);
  auto self = shared_from_this();
  deadline_.expires_after(timeout_);
  deadline_.async_wait([self](const beast::error_code& ec) {
    // A cancelled timer arrives with `ec` set; `settled_` covers a timer that had already run out
    // when it was cancelled.
    if (ec || self->settled_) return;
    // Set before the step is broken off: cancelling the look-up or closing the socket ends it with
    // some other error, and Fail uses this flag to report a timeout instead.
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

void Session::Fail(const beast::error_code& ec, std::int32_t status, std::string description) {
  // A promise takes only one value, and a second set_value would throw, so only the first outcome
  // counts.
  if (settled_) return;
  settled_ = true;
  deadline_.cancel();
  if (timed_out_) {
    status = static_cast<std::int32_t>(net::error::timed_out);
    description = "Connection timed out";
  } else if (status == 0) {
    // Status 0 means open to the caller, so an error whose value is 0 becomes -1. A non-zero
    // `status` from the caller keeps its own description.
    status = ec.value() != 0 ? ec.value() : -1;
    description = ec.message();
    if (events_.Trust) {
      if (std::string why = events_.Trust->Explain(); !why.empty()) description += ": " + why;
    }
  }
  beast::error_code ignored;
  socket().close(ignored);
  result_->set_value({status, description});
}

void Session::OnResolve(const beast::error_code& ec, Resolver::results_type results) {
  if (ec || settled_) return Fail(ec);
  auto self = shared_from_this();
  // A look-up that succeeds gives at least one address, so begin() can be dereferenced. The 1 is
  // the index to try if this address fails.
  socket().async_connect(*results.begin(), [self, results](const beast::error_code& e) {
    // Each resolved address in turn, as a plain range connect would.
    self->OnConnect(e, results, 1);
  });
}

void Session::OnConnect(const beast::error_code& ec, const Resolver::results_type& results,
                        std::size_t next) {
  // With three addresses, index 0 is tried first; failures then try 1 and 2, and when `next` is 3
  // the last error goes to Fail. After a timeout no further address is tried.
  if (ec && !settled_ && !timed_out_ && next < results.size()) {
    auto it = results.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(next));
    auto self = shared_from_this();
    beast::error_code ignored;
    auto& stream = socket();
    // async_connect opens a closed socket for the protocol of its address, so closing lets an IPv6
    // address be followed by an IPv4 one.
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
  auto self = shared_from_this();
  ws_->next_layer().transport().Secure(
      address_.host, &events_,
      DoneCompletion([self](const beast::error_code& e) { self->OnSecure(e); }));
}

void Session::OnSecure(const beast::error_code& ec) {
  if (ec || settled_) return Fail(ec);
  if (address_.tls) Status("SSL handshake complete");
  Upgrade();
}

std::shared_ptr<SessionBase> MakeSession(net::io_context& io,
                                         std::unique_ptr<net::ssl::context> tls, Address address,
                                         std::chrono::milliseconds timeout,
                                         TWebSocketEvents events) {
  return std::make_shared<Session>(io, std::move(tls), std::move(address), timeout,
                                   std::move(events));
}

}  // namespace api_client::websocket_session
