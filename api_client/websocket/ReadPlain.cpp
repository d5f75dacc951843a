/*
 * Instantiates the read loop of the Session template for the false case.
 */
#include "api_client/websocket/Read.ipp"

namespace api_client::websocket_session {

template void Session<false>::Read();
template void Session<false>::OnRead(const beast::error_code&);

}  // namespace api_client::websocket_session
