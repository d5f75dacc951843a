#include "biostar_sim.h"

#include <httplib.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <regex>
#include <stdexcept>

namespace kivra_test {
namespace {

rapidjson::Document Parse(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  if (doc.HasParseError()) throw std::runtime_error("biostar2-sim answered no JSON: " + text);
  return doc;
}

std::string Str(const rapidjson::Value& v, const char* name) {
  auto it = v.FindMember(name);
  if (it == v.MemberEnd() || !it->value.IsString()) return "";
  return {it->value.GetString(), it->value.GetStringLength()};
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Percent-encodes everything but unreserved characters, so any user id fits a path.
std::string PathPiece(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> BiostarRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (Lower(key) == Lower(name)) return value;
  }
  return std::nullopt;
}

BiostarSim::BiostarSim(const std::string& seed_json) : BiostarSim(seed_json, {}) {}

BiostarSim::BiostarSim(const std::string& seed_json, std::vector<std::string> options)
    : seed_file_(dir_.path() / "seed.json"), options_(std::move(options)) {
  WriteFile(seed_file_, seed_json);
  Start({});
}

BiostarSim::BiostarSim(const BiostarSeedFile& seed) : seed_file_(seed.path) { Start({}); }

BiostarSim::BiostarSim(const std::string& seed_json, int latency_ms)
    : seed_file_(dir_.path() / "seed.json"), latency_ms_(latency_ms) {
  WriteFile(seed_file_, seed_json);
  Start({});
}

void BiostarSim::Kill() {
  if (process_) process_->Stop(std::chrono::seconds(2));
}

void BiostarSim::Restart() {
  Kill();
  process_.reset();
  Start({"--port", port_text(), "--ws-port", ws_port_text()});
}

void BiostarSim::Start(const std::vector<std::string>& extra_args) {
  std::vector<std::string> argv{BinPath("biostar2-sim"), "--seed", seed_file_.string()};
  argv.insert(argv.end(), options_.begin(), options_.end());
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  if (latency_ms_ > 0) {
    argv.push_back("--latency-ms");
    argv.push_back(std::to_string(latency_ms_));
  }
  process_ = std::make_unique<ChildProcess>(argv, dir_.path() / "biostar2-sim.log");
  // "WS_PORT" comes last, in the same write as "PORT".
  if (!process_->WaitForOutput("WS_PORT ", std::chrono::seconds(10))) {
    throw std::runtime_error("biostar2-sim did not start: " + process_->Output());
  }
  std::smatch m;
  const std::string output = process_->Output();
  if (!std::regex_search(output, m, std::regex("(?:^|\\n)PORT (\\d+)"))) {
    throw std::runtime_error("biostar2-sim printed no port: " + output);
  }
  port_ = std::stoi(m[1]);
  if (!std::regex_search(output, m, std::regex("WS_PORT (\\d+)"))) {
    throw std::runtime_error("biostar2-sim printed no WebSocket port: " + output);
  }
  ws_port_ = std::stoi(m[1]);
}

std::string BiostarSim::Control(const std::string& method, const std::string& path,
                                const std::string& body) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_tcp_nodelay(true);
  client.set_connection_timeout(std::chrono::seconds(2));
  client.set_read_timeout(std::chrono::seconds(10));
  client.set_write_timeout(std::chrono::seconds(10));
  httplib::Result result = method == "GET"    ? client.Get(path)
                           : method == "POST" ? client.Post(path, body, "application/json")
                                              : client.Delete(path);
  if (!result) {
    throw std::runtime_error("biostar2-sim " + method + " " + path + ": " +
                             httplib::to_string(result.error()));
  }
  if (result->status >= 300) {
    throw std::runtime_error("biostar2-sim " + method + " " + path + ": status " +
                             std::to_string(result->status) + " " + result->body);
  }
  return result->body;
}

void BiostarSim::InjectFault(const BiostarFault& fault) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartObject();
  w.Key("count");
  w.Int(fault.count);
  if (fault.status != 0) {
    w.Key("status");
    w.Int(fault.status);
  }
  w.Key("delay_ms");
  w.Int(fault.delay_ms);
  if (fault.body) {
    w.Key("body");
    w.String(fault.body->c_str(), static_cast<rapidjson::SizeType>(fault.body->size()));
  }
  w.Key("path_contains");
  w.String(fault.path_contains.c_str(),
           static_cast<rapidjson::SizeType>(fault.path_contains.size()));
  w.Key("method");
  w.String(fault.method.c_str(), static_cast<rapidjson::SizeType>(fault.method.size()));
  w.Key("apply");
  w.Bool(fault.apply);
  w.Key("skip");
  w.Int(fault.skip);
  w.Key("expire_sessions");
  w.Bool(fault.expire_sessions);
  w.EndObject();
  Control("POST", "/sim/faults", sb.GetString());
}

void BiostarSim::ClearFaults() { Control("DELETE", "/sim/faults"); }

std::string BiostarSim::RequestsJson() const { return Control("GET", "/sim/requests"); }

std::vector<BiostarRequest> BiostarSim::Requests() const {
  const auto doc = Parse(RequestsJson());
  std::vector<BiostarRequest> out;
  for (const auto& r : doc.GetArray()) {
    BiostarRequest request;
    request.method = Str(r, "method");
    request.path = Str(r, "path");
    request.body = Str(r, "body");
    request.remote_port = r["remote_port"].GetInt();
    request.status = r["status"].GetInt();
    for (const auto& h : r["headers"].GetObject()) {
      request.headers[h.name.GetString()] = h.value.GetString();
    }
    out.push_back(std::move(request));
  }
  return out;
}

void BiostarSim::ClearRequests() { Control("DELETE", "/sim/requests"); }

std::string BiostarSim::StateJson() const { return Control("GET", "/sim/state"); }

std::vector<std::string> BiostarSim::CardNumbersOf(const std::string& user_id) const {
  const auto doc = Parse(StateJson());
  for (const auto& u : doc["users"].GetArray()) {
    if (Str(u, "user_id") != user_id) continue;
    std::vector<std::string> numbers;
    for (const auto& c : u["cards"].GetArray()) numbers.push_back(Str(c, "card_id"));
    return numbers;
  }
  throw std::runtime_error("biostar2-sim has no user " + user_id);
}

void BiostarSim::PutUser(const std::string& user_json) { Control("POST", "/sim/users", user_json); }

std::string BiostarSim::InjectEvent(const std::string& event_json) {
  return Str(Parse(Control("POST", "/sim/events", event_json)), "id");
}

void BiostarSim::PushStreamText(const std::string& text) { Control("POST", "/sim/stream", text); }

void BiostarSim::ExpireSessions() { Control("DELETE", "/sim/sessions"); }

void BiostarSim::SetStreamOffered(bool offered) {
  Control("POST", "/sim/stream-offered", offered ? "true" : "false");
}

void BiostarSim::DeleteUser(const std::string& user_id) {
  Control("DELETE", "/sim/users/" + PathPiece(user_id));
}

void BiostarSim::DeleteCard(const std::string& card_id) {
  Control("DELETE", "/sim/cards/" + PathPiece(card_id));
}

}  // namespace kivra_test
