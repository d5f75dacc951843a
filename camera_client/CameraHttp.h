#pragma once

#include <string>

// The camera's HTTP interface as the publication uses it.
class TCameraHttp {
 public:
  // A camera that does not answer must not hold the publication for long.
  static constexpr long kConnectTimeoutMs = 5000;
  static constexpr long kRequestTimeoutMs = 15000;

  // POST /WS/LoadWhiteList with basic authentication and the body "{}".
  // Transport failures raise with the transport's message; a status of 300 or
  // more raises through `on_protocol_error`.
  static void LoadWhiteList(const std::string& comm_ip, const std::string& rest_port,
                            const std::string& username, const std::string& password,
                            void (*on_protocol_error)(long status));
  // GET /WS/GetVersion; the body of the answer, its first 64 KiB at most.
  static std::string GetVersion(const std::string& comm_ip, const std::string& rest_port,
                                const std::string& username, const std::string& password,
                                void (*on_protocol_error)(long status));
};
