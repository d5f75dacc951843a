/*
 * Emits the handshake methods of Session<false> here, for the linker to find.
 */
#include "api_client/websocket/Upgrade.ipp"

namespace api_client::websocket_session {

template void Session<false>::Upgrade();
template void Session<false>::OnUpgrade(const beast::error_code&);

}  // namespace api_client::websocket_session
