#include "api_client/Kivra_API.h"
#include "platform/host_address.h"
#include "platform/message_loop.h"

namespace api_client {

TWebSocketEvents TDM_KivraAPI::StreamEvents() {
  // Each event goes through the dispatcher to the owning thread, where it is
  // dropped when its connection is no longer the current one.
  auto deliver = [dispatcher = dispatcher_, alive = std::weak_ptr<TDM_KivraAPI*>(alive_),
                  generation = stream_generation_](std::function<void(TDM_KivraAPI&)> handler) {
    if (!dispatcher) return;
    dispatcher([alive, generation, handler = std::move(handler)] {
      std::shared_ptr<TDM_KivraAPI*> self = alive.lock();
      if (!self || (*self)->stream_generation_ != generation) return;
      handler(**self);
    });
  };
  TWebSocketEvents events;
  // The stream trusts what REST trusts.
  events.Trust = std::make_shared<TTrustCheck>(trust_->Pinned(), rules_.trust.ca_file);
  events.ConnectionStatus = [deliver](const std::string& event, std::int32_t status,
                                      const std::string& description) {
    deliver([event, status, description](TDM_KivraAPI& api) {
      api.ipeWebSocketClientConnectionStatus(event, status, description);
    });
  };
  events.Backlog = std::make_shared<TWebSocketBacklog>();
  events.DataIn = [deliver, backlog = events.Backlog](std::string text) {
    // Counted until the task is gone, whether it ran or was dropped.
    std::shared_ptr<void> held(nullptr, [backlog, n = text.size()](void*) { backlog->Release(n); });
    deliver(
        [text = std::move(text), held](TDM_KivraAPI& api) { api.ipeWebSocketClientDataIn(text); });
  };
  events.Disconnected = [deliver](std::int32_t status, const std::string& description) {
    deliver([status, description](TDM_KivraAPI& api) {
      api.ipeWebSocketClientDisconnected(status, description);
    });
  };
  events.Error = [deliver](std::int32_t code, const std::string& description) {
    deliver(
        [code, description](TDM_KivraAPI& api) { api.ipeWebSocketClientError(code, description); });
  };
  events.SSLServerAuthentication = [](const std::string& subject, const std::string& issuer,
                                      const std::string& status, bool& accept) {
    ipeWebSocketClientSSLServerAuthentication(subject, issuer, status, accept);
  };
  return events;
}

void TDM_KivraAPI::DropStream() {
  ++stream_generation_;
  ipeWSC->Disconnect(rules_.connect_timeout);
  ipeWSC->Connected = false;
}

void TDM_KivraAPI::ActivateStream(bool isHTTPS, const std::string& t_ip,
                                  const std::string& t_port) {
  try {
    DropStream();
    std::string address = std::string(isHTTPS ? "wss" : "ws") + "://" + platform::UrlHost(t_ip) +
                          ":" + t_port + "/wsapi";
    TWebSocketConnectResult result =
        ipeWSC->Connect(address, rules_.connect_timeout, StreamEvents());
    ipeWSC->Connected = result.StatusCode == 0;
    try {
      ipeWebSocketClientConnected(result.StatusCode, result.Description);
    } catch (...) {
      // A stream whose session never started delivers nothing: do not leave it open.
      if (ipeWSC->Connected) DropStream();
      throw;
    }
  } catch (const ApiError&) {
    throw;
  } catch (const std::exception& e) {
    throw ApiError(e.what());
  }
}

void TDM_KivraAPI::EventsActivate(bool isHTTPS, const std::string& t_ip, const std::string& t_port,
                                  TKivraSocketEvent procedure_event) {
  ActivateStream(isHTTPS, t_ip, t_port);
  OnSocketEvent = std::move(procedure_event);
}

void TDM_KivraAPI::EventsActivate(bool isHTTPS, const std::string& t_ip, const std::string& t_port,
                                  TKivraSocketEvent procedure_event,
                                  TKivraSocketClientConnectionStatus procedure_sccs) {
  ActivateStream(isHTTPS, t_ip, t_port);
  OnSocketEvent = std::move(procedure_event);
  OnSocketClientConnectionStatus = std::move(procedure_sccs);
}

void TDM_KivraAPI::EventsDeactivate() {
  if (!ipeWSC->Connected) return;
  try {
    static const std::string kEmptyObject = "{}";
    ExecuteOnce(Method::Post, "events/stop", &kEmptyObject);
    DropStream();
  } catch (const ApiError&) {
    throw;
  } catch (const std::exception& e) {
    throw ApiError(e.what());
  }
}

void TDM_KivraAPI::ipeWebSocketClientConnected(std::int32_t StatusCode,
                                               const std::string& Description) {
  if (StatusCode != 0) {
    throw ApiError("WebSocketClient Connection Error [StatusCode=" + std::to_string(StatusCode) +
                   "] " + Description);
  }
  ipeWSC->SendText("bs-session-id=" + bs_session_id, rules_.total_timeout);
  static const std::string kEmptyObject = "{}";
  ExecuteOnce(Method::Post, "events/start", &kEmptyObject);
}

void TDM_KivraAPI::ipeWebSocketClientConnectionStatus(const std::string& ConnectionEvent,
                                                      std::int32_t StatusCode,
                                                      const std::string& Description) {
  if (!OnSocketClientConnectionStatus) return;
  OnSocketClientConnectionStatus(
      StatusCode, ConnectionEvent + " (" + std::to_string(StatusCode) + ") " + Description);
}

void TDM_KivraAPI::ipeWebSocketClientDataIn(const std::string& Text) {
  if (!OnSocketEvent) return;
  std::unique_ptr<JsonValue> value;
  try {
    value = std::make_unique<JsonValue>(ParseJson(Text));
  } catch (const JsonError&) {
    value.reset();
  }
  OnSocketEvent(std::move(value));
}

void TDM_KivraAPI::ipeWebSocketClientDisconnected(std::int32_t StatusCode,
                                                  const std::string& Description) {
  ipeWSC->Connected = false;
  ipeWSC->DisconnectReason = "closed by the server (code " + std::to_string(StatusCode) +
                             (Description.empty() ? "" : ", reason \"" + Description + "\"") + ")";
}

void TDM_KivraAPI::ipeWebSocketClientError(std::int32_t ErrorCode, const std::string& Description) {
  throw ApiError("WebSocketClient Error [" + std::to_string(ErrorCode) + "] " + Description);
}

void TDM_KivraAPI::ipeWebSocketClientSSLServerAuthentication(const std::string&, const std::string&,
                                                             const std::string&, bool&) {}

}  // namespace api_client
