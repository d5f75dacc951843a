/*
 * Instantiates the close step of the Session template for the false case.
 */
#include "api_client/websocket/Close.ipp"

namespace api_client::websocket_session {

template void Session<false>::Close(std::shared_ptr<std::promise<void>>);

}  // namespace api_client::websocket_session
