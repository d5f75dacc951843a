/*
 * Emits the handshake methods of Session<true> here, for the linker to find.
 */
#include "api_client/websocket/Upgrade.ipp"

namespace api_client::websocket_session {

template void Session<true>::Upgrade();
template void Session<true>::OnUpgrade(const beast::error_code&);

}  // namespace api_client::websocket_session
