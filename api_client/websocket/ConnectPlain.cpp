/*
 * Instantiates the connecting steps of the Session template for the false case, and builds such a
 * session behind SessionBase.
 */
#include "api_client/websocket/Connect.ipp"

namespace api_client::websocket_session {

template void Session<false>::Open(std::shared_ptr<std::promise<Result>>);
template void Session<false>::Fail(const beast::error_code&, std::int32_t, std::string);
template void Session<false>::OnResolve(const beast::error_code&, Resolver::results_type);
template void Session<false>::OnConnect(const beast::error_code&, const Resolver::results_type&,
                                        std::size_t);

std::shared_ptr<SessionBase> MakePlainSession(net::io_context& io, Address address,
                                              std::chrono::milliseconds timeout,
                                              TWebSocketEvents events) {
  // There is no TLS context here, so null takes its place. The address and the events are moved in
  // because the session needs them after this call returns.
  return std::make_shared<Session<false>>(io, nullptr, std::move(address), timeout,
                                          std::move(events));
}

}  // namespace api_client::websocket_session
