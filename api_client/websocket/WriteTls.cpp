/*
 * Emits the sending methods of Session<true> here, for the linker to find.
 */
#include "api_client/websocket/Write.ipp"

namespace api_client::websocket_session {

template void Session<true>::Write(std::string, std::shared_ptr<std::promise<std::string>>);
template void Session<true>::WriteNext();

}  // namespace api_client::websocket_session
