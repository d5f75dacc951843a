#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace kivra_test {

// A fault for the next API requests that match (see tools/biostar2-sim/README.md).
struct BiostarFault {
  int count = 1;
  int status = 0;  // 0: the normal status (200 when only `body` is given)
  int delay_ms = 0;
  std::optional<std::string> body;  // answered instead of the normal body
  std::string path_contains;        // matched against the path after "/api/", query included
  std::string method;               // empty: any
  bool apply = false;               // process the request before replacing its answer
  int skip = 0;                     // matching requests let through first
  bool expire_sessions = false;     // every session ends just before the request is served
};

// One API request as the simulator received it.
struct BiostarRequest {
  std::string method;
  std::string path;  // with the query, e.g. "/api/users?"
  std::map<std::string, std::string> headers;
  std::string body;
  int remote_port = 0;
  int status = 0;  // what the simulator answered

  // Header value by name without regard to letter case; nullopt when absent.
  std::optional<std::string> Header(const std::string& name) const;
};

// A seed kept in a file, for seeds too big to hold in a test.
struct BiostarSeedFile {
  std::filesystem::path path;
};

// The Biostar2 simulator (<build>/bin/biostar2-sim) on 127.0.0.1, seeded from a JSON text.
class BiostarSim {
 public:
  explicit BiostarSim(const std::string& seed_json = "{}");
  // With command-line options of the program, such as the variants
  // {"--user-cards", "rows"}; kept by Restart.
  BiostarSim(const std::string& seed_json, std::vector<std::string> options);
  explicit BiostarSim(const BiostarSeedFile& seed);
  // Every API request answered `latency_ms` after it arrived, as a distant server.
  BiostarSim(const std::string& seed_json, int latency_ms);

  // The REST port, which also serves the event WebSocket "/wsapi".
  int port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }
  // The WebSocket's extra port of its own ("/wsapi" at ws://127.0.0.1:PORT).
  int ws_port() const { return ws_port_; }
  std::string ws_port_text() const { return std::to_string(ws_port_); }
  // "http://127.0.0.1:PORT/api/", the client's base address.
  std::string url() const { return "http://127.0.0.1:" + port_text() + "/api/"; }
  std::string Output() const { return process_->Output(); }
  ChildProcess& process() { return *process_; }

  // Ends the program at once, as a crash would; its state is lost.
  void Kill();
  // Starts it again from its seed on the same two ports (ending it first when it runs).
  void Restart();

  void InjectFault(const BiostarFault& fault);
  void ClearFaults();

  std::vector<BiostarRequest> Requests() const;
  std::string RequestsJson() const;
  void ClearRequests();

  // GET /sim/state as JSON text (the seed's form).
  std::string StateJson() const;
  // Card numbers ("card_id") of the user's cards, in the user's order; throws when unknown.
  std::vector<std::string> CardNumbersOf(const std::string& user_id) const;

  // Adds or replaces a user from a seed-form JSON object.
  void PutUser(const std::string& user_json);
  void DeleteUser(const std::string& user_id);
  // Deletes the card of that number, its holder's row unchanged.
  void DeleteCard(const std::string& card_id);
  // Ends every session, as when they expire.
  void ExpireSessions();
  // With false the REST port declines "/wsapi", as a server without the stream.
  void SetStreamOffered(bool offered);

  // Records a seed-form event object as if it had happened now; it goes to
  // every delivering stream. Returns its id.
  std::string InjectEvent(const std::string& event_json);
  // Sends `text` as it is to every delivering stream, without recording it.
  void PushStreamText(const std::string& text);

 private:
  void Start(const std::vector<std::string>& extra_args);
  std::string Control(const std::string& method, const std::string& path,
                      const std::string& body = {}) const;

  TempDir dir_;
  std::filesystem::path seed_file_;
  std::vector<std::string> options_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
  int ws_port_ = 0;
  int latency_ms_ = 0;
};

}  // namespace kivra_test
