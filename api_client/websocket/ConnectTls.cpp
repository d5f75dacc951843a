/*
 * Instantiates the connecting steps of the Session template for the true case, and builds such a
 * session behind SessionBase.
 */
#include "api_client/websocket/Connect.ipp"

namespace api_client::websocket_session {

template void Session<true>::Open(std::shared_ptr<std::promise<Result>>);
template void Session<true>::Fail(const beast::error_code&, std::int32_t, std::string);
template void Session<true>::OnResolve(const beast::error_code&, Resolver::results_type);
template void Session<true>::OnConnect(const beast::error_code&, const Resolver::results_type&,
                                       std::size_t);

std::shared_ptr<SessionBase> MakeTlsSession(net::io_context& io, std::unique_ptr<ssl::context> tls,
                                            Address address, std::chrono::milliseconds timeout,
                                            TWebSocketEvents events) {
  // The session takes over the TLS context along with the address and the events, so the caller's
  // `tls` is null afterwards.
  return std::make_shared<Session<true>>(io, std::move(tls), std::move(address), timeout,
                                         std::move(events));
}

}  // namespace api_client::websocket_session
