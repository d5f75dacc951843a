// biostar2-sim: a Biostar2 server on 127.0.0.1 for tests, benchmarks and the demo.
// See README.md for the seed format and the /sim/ control endpoints.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_json.h"
#include "sim_state.h"
#include "ws_server.h"

namespace biostar_sim {
namespace {

struct Fault {
  long count = 1;
  std::optional<int> status;
  long delay_ms = 0;
  std::optional<std::string> body;
  std::string path_contains;
  std::string method;
  bool apply = false;
  long skip = 0;  // matching requests let through before the fault applies
  // Every session ends just before the request is served, as at a restart.
  bool expire_sessions = false;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remote_port = 0;
  int status = 0;
};

class Simulator {
 public:
  explicit Simulator(State state)
      : state_(std::move(state)),
        ws_(
            [this](const std::string& method, const std::string& path, WsServer::Headers headers,
                   const std::string& body, int remote_port, int status) {
              std::lock_guard lock(requests_mutex_);
              requests_.push_back({method, path, std::move(headers), body, remote_port, status});
            },
            [this](const std::string& token) {
              std::lock_guard lock(state_mutex_);
              return state_.HasSession(token);
            }) {}

  WsServer& ws() { return ws_; }
  // Every API request waits this long before it is answered, as over a slow network.
  void SetLatency(long ms) { latency_us_ = ms * 1000; }
  // Whether the REST port serves "/wsapi"; a server without the stream declines.
  bool StreamOffered() const { return stream_offered_.load(); }

  void Install(httplib::Server& server) {
    auto api = [this](const httplib::Request& req, httplib::Response& res) { Api(req, res); };
    // [\s\S] and not ".": a decoded path may hold CR or LF, which "." does not match.
    const std::string api_pattern = R"(/api/[\s\S]*)";
    server.Get(api_pattern, api);
    server.Post(api_pattern, api);
    server.Put(api_pattern, api);
    server.Delete(api_pattern, api);
    server.Patch(api_pattern, api);

    server.Post("/sim/faults", [this](const httplib::Request& req, httplib::Response& res) {
      AddFault(req, res);
    });
    server.Delete("/sim/faults", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(faults_mutex_);
      faults_.clear();
      res.set_content(R"({"faults":0})", "application/json");
    });
    server.Get("/sim/requests", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(RequestsJson(), "application/json");
    });
    server.Delete("/sim/requests", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(requests_mutex_);
      requests_.clear();
      res.set_content("[]", "application/json");
    });
    server.Get("/sim/state", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(state_mutex_);
      res.set_content(state_.StateJson(), "application/json");
    });
    server.Post("/sim/users", [this](const httplib::Request& req, httplib::Response& res) {
      try {
        std::lock_guard lock(state_mutex_);
        res.set_content(state_.PutUserFromSeed(req.body), "application/json");
      } catch (const std::exception& e) {
        ControlError(res, 400, e.what());
      }
    });
    server.Post("/sim/events", [this](const httplib::Request& req, httplib::Response& res) {
      try {
        std::lock_guard lock(state_mutex_);
        const std::string id = state_.InjectEvent(req.body);
        PushRecordedEvents();
        rapidjson::StringBuffer sb;
        JWriter w(sb);
        w.StartObject();
        WriteField(w, "id", id);
        w.EndObject();
        res.set_content(sb.GetString(), "application/json");
      } catch (const std::exception& e) {
        ControlError(res, 400, e.what());
      }
    });
    server.Post("/sim/stream", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(state_mutex_);
      ws_.Push(req.body);
      res.set_content(R"({"pushed":true})", "application/json");
    });
    server.Post("/sim/stream-offered", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.body != "true" && req.body != "false") {
        return ControlError(res, 400, "the body must be true or false");
      }
      stream_offered_ = req.body == "true";
      res.set_content(std::string(R"({"offered":)") + req.body + "}", "application/json");
    });
    server.Delete("/sim/sessions", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(state_mutex_);
      state_.ExpireSessions();
      state_.TakeEndedSessions();
      ws_.StopAllSessions();
      res.set_content(R"({"sessions":0})", "application/json");
    });
    server.Delete(R"(/sim/users/(.+))",
                  [this](const httplib::Request& req, httplib::Response& res) {
                    std::lock_guard lock(state_mutex_);
                    if (state_.DeleteUser(req.matches[1])) {
                      res.set_content(R"({"deleted":true})", "application/json");
                    } else {
                      ControlError(res, 404, "no such user");
                    }
                  });
    server.Delete(R"(/sim/cards/(.+))",
                  [this](const httplib::Request& req, httplib::Response& res) {
                    std::lock_guard lock(state_mutex_);
                    if (state_.DeleteCard(req.matches[1])) {
                      res.set_content(R"({"deleted":true})", "application/json");
                    } else {
                      ControlError(res, 404, "no such card");
                    }
                  });
  }

 private:
  static void ControlError(httplib::Response& res, int status, const std::string& message) {
    rapidjson::StringBuffer sb;
    JWriter w(sb);
    w.StartObject();
    WriteField(w, "error", message);
    w.EndObject();
    res.status = status;
    res.set_content(sb.GetString(), "application/json");
  }

  static std::string Target(const httplib::Request& req) {
    if (!req.target.empty()) return req.target;
    std::string target = req.path;
    if (!req.params.empty()) {
      target += '?';
      bool first = true;
      for (const auto& [k, v] : req.params) {
        if (!first) target += '&';
        first = false;
        target += k + "=" + v;
      }
    }
    return target;
  }

  std::optional<Fault> TakeFault(const std::string& method, const std::string& path) {
    std::lock_guard lock(faults_mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (!it->method.empty() && it->method != method) continue;
      if (path.find(it->path_contains) == std::string::npos) continue;
      if (it->skip > 0) {
        --it->skip;
        continue;
      }
      Fault taken = *it;
      if (--it->count <= 0) faults_.erase(it);
      return taken;
    }
    return std::nullopt;
  }

  // Under state_mutex_, so that the stream carries events in the order they happened.
  void PushRecordedEvents() {
    for (const auto& text : state_.TakeStreamTexts()) ws_.Push(text);
  }

  void Api(const httplib::Request& req, httplib::Response& res) {
    const std::string target = Target(req);
    const std::string relative = target.substr(std::min<size_t>(target.size(), 5));
    const std::string session = req.get_header_value("bs-session-id");
    if (req.method == "POST" && relative.substr(0, relative.find('?')) == "events/start") {
      // A client sends its session text just before it posts: let the text arrive.
      ws_.WaitForSession(session, std::chrono::seconds(1));
    }
    const std::optional<Fault> fault = TakeFault(req.method, relative);
    if (fault && fault->delay_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
    }
    if (latency_us_ > 0) std::this_thread::sleep_for(std::chrono::microseconds(latency_us_));
    const bool replace = fault && (fault->status || fault->body);
    Answer answer;
    if (!replace || fault->apply) {
      std::multimap<std::string, std::string> query(req.params.begin(), req.params.end());
      std::lock_guard lock(state_mutex_);
      if (fault && fault->expire_sessions) state_.ExpireSessions();
      // Routed on the path as sent, so an encoded "/" stays inside its segment.
      std::string raw = target.rfind("/api/", 0) == 0 ? target.substr(5) : req.path.substr(5);
      raw = raw.substr(0, raw.find('?'));
      answer = state_.Handle(req.method, raw, query, req.body, session);
      if (answer.status == 200 && req.method == "POST") {
        if (raw == "events/start") ws_.StartSession(session);
        if (raw == "events/stop" || raw == "logout") ws_.StopSession(session);
      }
      for (const auto& ended : state_.TakeEndedSessions()) ws_.StopSession(ended);
      PushRecordedEvents();
    }
    if (replace) {
      answer.status = fault->status.value_or(200);
      if (fault->body) {
        answer.body = *fault->body;
      } else {
        rapidjson::StringBuffer sb;
        JWriter w(sb);
        w.StartObject();
        w.Key("Response");
        w.StartObject();
        WriteField(w, "code", std::to_string(answer.status));
        WriteField(w, "link", "https://support.supremainc.com/en/support/home");
        WriteField(w, "message", "Simulated fault.");
        w.EndObject();
        w.EndObject();
        answer.body = sb.GetString();
      }
      if (!fault->apply) answer.session_id.clear();
    }

    // Recorded before the answer leaves, so a test that has its answer also finds the request.
    RecordedRequest record{req.method, target, {}, req.body, req.remote_port, answer.status};
    for (const auto& [name, value] : req.headers) {
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      record.headers.emplace_back(name, value);
    }
    {
      std::lock_guard lock(requests_mutex_);
      requests_.push_back(std::move(record));
    }

    res.status = answer.status;
    if (!answer.session_id.empty()) res.set_header("bs-session-id", answer.session_id);
    res.set_content(answer.body, "application/json;charset=UTF-8");
  }

  void AddFault(const httplib::Request& req, httplib::Response& res) {
    rapidjson::Document doc;
    std::string error;
    if (!ParseJson(req.body.empty() ? "{}" : req.body, doc, &error) || !doc.IsObject()) {
      return ControlError(res, 400, "fault is not a JSON object");
    }
    Fault fault;
    try {
      if (const auto* v = Member(doc, "count")) fault.count = std::stol(Text(v));
      if (const auto* v = Member(doc, "status")) fault.status = std::stoi(Text(v));
      if (const auto* v = Member(doc, "delay_ms")) fault.delay_ms = std::stol(Text(v));
    } catch (const std::exception&) {
      return ControlError(res, 400, "count, status and delay_ms must be numbers");
    }
    if (const auto* v = Member(doc, "body")) fault.body = Text(v);
    fault.path_contains = Text(Member(doc, "path_contains"));
    fault.method = Text(Member(doc, "method"));
    fault.apply = Text(Member(doc, "apply")) == "true";
    fault.expire_sessions = Text(Member(doc, "expire_sessions")) == "true";
    try {
      if (const auto* v = Member(doc, "skip")) fault.skip = std::stol(Text(v));
    } catch (const std::exception&) {
      return ControlError(res, 400, "skip must be a number");
    }
    if (fault.skip < 0) return ControlError(res, 400, "skip must not be negative");
    if (fault.count <= 0) return ControlError(res, 400, "count must be at least 1");
    size_t pending = 0;
    {
      std::lock_guard lock(faults_mutex_);
      faults_.push_back(fault);
      pending = faults_.size();
    }
    res.set_content("{\"faults\":" + std::to_string(pending) + "}", "application/json");
  }

  std::string RequestsJson() {
    std::lock_guard lock(requests_mutex_);
    rapidjson::StringBuffer sb;
    JWriter w(sb);
    w.StartArray();
    for (const auto& r : requests_) {
      w.StartObject();
      WriteField(w, "method", r.method);
      WriteField(w, "path", r.path);
      w.Key("headers");
      w.StartObject();
      for (size_t i = 0; i < r.headers.size(); ++i) {
        // Repeated headers are joined as HTTP allows.
        bool seen = false;
        for (size_t j = 0; j < i; ++j) seen = seen || r.headers[j].first == r.headers[i].first;
        if (seen) continue;
        std::string value = r.headers[i].second;
        for (size_t j = i + 1; j < r.headers.size(); ++j) {
          if (r.headers[j].first == r.headers[i].first) value += ", " + r.headers[j].second;
        }
        WriteField(w, r.headers[i].first.c_str(), value);
      }
      w.EndObject();
      WriteField(w, "body", r.body);
      w.Key("remote_port");
      w.Int(r.remote_port);
      w.Key("status");
      w.Int(r.status);
      w.EndObject();
    }
    w.EndArray();
    return sb.GetString();
  }

  std::mutex state_mutex_;
  State state_;
  std::mutex requests_mutex_;
  std::vector<RecordedRequest> requests_;
  WsServer ws_;  // after what its callbacks use
  std::atomic<bool> stream_offered_{true};
  long latency_us_ = 0;
  std::mutex faults_mutex_;
  std::vector<Fault> faults_;
};

const char* const kUsage =
    "usage: biostar2-sim --seed FILE [--port N] [--ws-port N] [--latency-ms N] [VARIANT...]\n"
    "       biostar2-sim --help\n\n"
    "A Biostar2 server on 127.0.0.1 for tests and the demo, seeded from FILE (JSON).\n"
    "Port 0 (the default) picks a free port; the chosen ports are printed as\n"
    "\"PORT N\" and \"WS_PORT N\". --latency-ms N answers every API request N ms\n"
    "after it arrived. See tools/biostar2-sim/README.md.\n\n"
    "Variants, answers some servers give in place of the usual ones:\n"
    "  --user-cards rows          users/<id> gives \"cards\" as {\"total\",\"rows\"}\n"
    "  --unknown-user-status N    users/<id> of an unknown user is refused with status N\n"
    "  --empty-update-answer      an accepted PUT users/<id> answers 200 with no body\n"
    "  --listing-cards FORM       users listing rows carry card_count (count, the default),\n"
    "                             the cards too (cards), or neither (none)\n"
    "  --listing-without-custom-fields  users listing rows carry no user_custom_fields\n"
    "  --card-exists-code CODE    POST cards of an existing number: this \"code\"\n"
    "  --card-exists-message TEXT ... and this \"message\"\n"
    "  --one-session-per-account  a login ends the account's other sessions\n"
    "  --session-timeout-ms N     a session unused for N ms ends\n"
    "  --registered-card MODE     v2/cards/registered: full, bare or unknown\n";

// Waits up to `ms` for the socket to be ready for `events`.
bool PollFor(int sock, short events, int ms) {
  pollfd p{sock, events, 0};
  int n;
  do {
    n = ::poll(&p, 1, ms);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// An accepted connection as the library's request parser reads it, with a
// read buffer, since the parser reads a byte at a time.
class SocketStream final : public httplib::Stream {
 public:
  SocketStream(int sock, time_t read_sec, time_t write_sec)
      : sock_(sock),
        read_ms_(static_cast<int>(read_sec * 1000)),
        write_ms_(static_cast<int>(write_sec * 1000)) {}

  bool Buffered() const { return offset_ < size_; }

  bool is_readable() const override { return Buffered() || PollFor(sock_, POLLIN, read_ms_); }
  bool is_writable() const override { return PollFor(sock_, POLLOUT, write_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    if (!Buffered()) {
      if (!PollFor(sock_, POLLIN, read_ms_)) return -1;
      ssize_t got;
      do {
        got = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
      } while (got < 0 && errno == EINTR);
      if (got <= 0) return got;
      offset_ = 0;
      size_ = static_cast<size_t>(got);
    }
    const size_t n = std::min(size, size_ - offset_);
    std::memcpy(ptr, buffer_.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t sent;
    do {
      sent = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Address(::getsockname, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  template <typename Query>
  void Address(Query query, std::string& ip, int& port) const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (query(sock_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(address.sin_port);
  }

  int sock_;
  int read_ms_;
  int write_ms_;
  std::array<char, 4096> buffer_{};
  size_t offset_ = 0;
  size_t size_ = 0;
};

// The REST API and the event WebSocket on one port, as the real server has
// them: a connection whose first request is "GET /wsapi" goes to the
// WebSocket server, every other one is served here request by request.
class SharedPortServer : public httplib::Server {
 public:
  explicit SharedPortServer(Simulator& simulator) : simulator_(simulator) {}

 private:
  bool process_and_close_socket(socket_t sock) override {
    int yes = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    if (simulator_.StreamOffered() && OpensWebSocket(sock)) {
      simulator_.ws().Adopt(sock);
      return true;
    }
    SocketStream stream(sock, read_timeout_sec_, write_timeout_sec_);
    const int idle_ms = static_cast<int>(keep_alive_timeout_sec_ * 1000);
    bool ok = false;
    for (size_t left = keep_alive_max_count_; left > 0; --left) {
      if (!stream.Buffered() && !PollFor(sock, POLLIN, idle_ms)) break;
      bool closed = false;
      ok = process_request(stream, left == 1, closed, nullptr);
      if (!ok || closed) break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  // Looks at the first bytes of the connection without taking them.
  bool OpensWebSocket(int sock) const {
    static constexpr char kStart[] = "GET /wsapi";
    constexpr size_t kLength = sizeof kStart - 1;
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    char seen[kLength + 1];
    while (std::chrono::steady_clock::now() < end) {
      if (!PollFor(sock, POLLIN, 100)) continue;
      const ssize_t got = ::recv(sock, seen, sizeof seen, MSG_PEEK | MSG_DONTWAIT);
      if (got == 0) return false;
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return false;
      }
      const size_t n = static_cast<size_t>(got);
      if (std::memcmp(seen, kStart, std::min(n, kLength)) != 0) return false;
      if (n > kLength) return seen[kLength] == ' ' || seen[kLength] == '?';
      // A request line that arrives in pieces.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  Simulator& simulator_;
};

int Usage() {
  std::cerr << kUsage;
  return 2;
}

}  // namespace
}  // namespace biostar_sim

int main(int argc, char** argv) {
  using namespace biostar_sim;
  std::string seed_file;
  int port = 0;
  int ws_port = 0;
  Variants variants;
  long latency_ms = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h" || arg == "/?") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--seed" && i + 1 < argc) {
      seed_file = argv[++i];
    } else if (arg == "--latency-ms" && i + 1 < argc) {
      try {
        latency_ms = std::stol(argv[++i]);
      } catch (const std::exception&) {
        return Usage();
      }
      if (latency_ms < 0 || latency_ms > 60000) return Usage();
    } else if ((arg == "--port" || arg == "--ws-port") && i + 1 < argc) {
      int& which = arg == "--port" ? port : ws_port;
      try {
        which = std::stoi(argv[++i]);
      } catch (const std::exception&) {
        return Usage();
      }
      if (which < 0 || which > 65535) return Usage();
    } else if (arg == "--user-cards" && i + 1 < argc) {
      const std::string form = argv[++i];
      if (form != "rows" && form != "array") return Usage();
      variants.user_cards_rows = form == "rows";
    } else if (arg == "--unknown-user-status" && i + 1 < argc) {
      try {
        variants.unknown_user_status = std::stoi(argv[++i]);
      } catch (const std::exception&) {
        return Usage();
      }
      if (variants.unknown_user_status < 200 || variants.unknown_user_status > 599) return Usage();
    } else if (arg == "--empty-update-answer") {
      variants.empty_update_answer = true;
    } else if (arg == "--listing-cards" && i + 1 < argc) {
      variants.listing_cards = argv[++i];
      if (variants.listing_cards != "count" && variants.listing_cards != "cards" &&
          variants.listing_cards != "none") {
        return Usage();
      }
    } else if (arg == "--listing-without-custom-fields") {
      variants.listing_custom_fields = false;
    } else if (arg == "--card-exists-code" && i + 1 < argc) {
      variants.card_exists_code = argv[++i];
    } else if (arg == "--card-exists-message" && i + 1 < argc) {
      variants.card_exists_message = argv[++i];
    } else if (arg == "--one-session-per-account") {
      variants.one_session_per_account = true;
    } else if (arg == "--session-timeout-ms" && i + 1 < argc) {
      try {
        variants.session_timeout_ms = std::stol(argv[++i]);
      } catch (const std::exception&) {
        return Usage();
      }
      if (variants.session_timeout_ms < 0) return Usage();
    } else if (arg == "--registered-card" && i + 1 < argc) {
      variants.registered_card = argv[++i];
      if (variants.registered_card != "full" && variants.registered_card != "bare" &&
          variants.registered_card != "unknown") {
        return Usage();
      }
    } else {
      return Usage();
    }
  }
  if (seed_file.empty()) return Usage();

  State state;
  state.SetVariants(variants);
  {
    std::ifstream in(seed_file, std::ios::binary);
    if (!in) {
      std::cerr << "biostar2-sim: cannot read " << seed_file << "\n";
      return 2;
    }
    std::ostringstream text;
    text << in.rdbuf();
    try {
      state.LoadSeed(text.str());
    } catch (const std::exception& e) {
      std::cerr << "biostar2-sim: bad seed: " << e.what() << "\n";
      return 2;
    }
  }

  // The signals are taken by one thread with sigwait, which may stop the server safely.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Simulator simulator(std::move(state));
  simulator.SetLatency(latency_ms);
  // The default timer slack (50 us) would add itself to every answer's wait;
  // the server's threads, started below, inherit this one.
  if (latency_ms > 0) prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  SharedPortServer server(simulator);
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(1000000);
  server.set_keep_alive_timeout(30);
  // Above the client's answer limit, so that a fault can carry any answer the client accepts.
  server.set_payload_max_length(320u * 1024 * 1024);
  // The library's default adds SO_REUSEPORT, which would let a second server share a taken port.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  simulator.Install(server);

  int bound = port;
  if (port == 0) {
    bound = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    bound = -1;
  }
  if (bound <= 0) {
    std::cerr << "biostar2-sim: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }

  const int ws_bound = simulator.ws().Listen(ws_port);
  if (ws_bound <= 0) {
    std::cerr << "biostar2-sim: cannot listen on 127.0.0.1:" << ws_port << "\n";
    return 1;
  }

  std::atomic<bool> done{false};
  std::thread stopper([&server, &done, stop_signals] {
    const timespec tick{0, 200 * 1000 * 1000};
    while (!done) {
      if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) {
        server.stop();
        // Idle keep-alive connections would hold the workers for their whole
        // time-out; nothing is left to save, so leave at once.
        std::fflush(stdout);
        std::_Exit(0);
      }
    }
  });

  // One write, so that whoever sees the first line also sees the second.
  std::printf("PORT %d\nWS_PORT %d\n", bound, ws_bound);
  std::fflush(stdout);
  const bool ok = server.listen_after_bind();

  done = true;
  stopper.join();
  return ok ? 0 : 1;
}
