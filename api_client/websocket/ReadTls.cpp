/*
 * Instantiates the read loop of the Session template for the true case.
 */
#include "api_client/websocket/Read.ipp"

namespace api_client::websocket_session {

template void Session<true>::Read();
template void Session<true>::OnRead(const beast::error_code&);

}  // namespace api_client::websocket_session
