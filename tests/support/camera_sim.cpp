/*
 * Starts the camera simulator as a child process and talks to it over HTTP. The constructor hands
 * over the accounts and host, then waits for the ports. After that the setters post one-key JSON
 * objects to "/sim/config", while Loaded, Calls and Uploads each fetch "/sim/loaded" and pick out
 * their own part, so two of them in a row may see different moments. UploadedFile bypasses HTTP
 * and reads the FTP folder from disk.
 */
#include "camera_sim.h"

#include <httplib.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <regex>
#include <stdexcept>

namespace kivra_test {
namespace {

// The label becomes part of the regular expression, so it must hold no special characters. With
// "FTP_PORT", the output "FTP_PORT 2121" gives 2121.
int PortFrom(const std::string& output, const std::string& label) {
  std::smatch m;
  if (!std::regex_search(output, m, std::regex(label + " (\\d+)"))) {
    throw std::runtime_error("camera-sim printed no " + label + ": " + output);
  }
  return std::stoi(m[1]);
}

// Each pair of digits makes one byte, so "efbb41" gives the three bytes EF, BB and 41. An odd
// length throws before anything is converted.
std::string FromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::runtime_error("odd hex length");
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Callers index the result by member name, which RapidJSON allows only on an object, so other
// valid JSON is refused here as well.
rapidjson::Document Parse(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  if (doc.HasParseError() || !doc.IsObject()) {
    throw std::runtime_error("camera-sim answered no JSON object: " + text);
  }
  return doc;
}

// Returns the text with its surrounding quotes and with escapes, ready to paste into hand-built
// JSON: a"b becomes "a\"b".
std::string JsonString(const std::string& text) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
  return buffer.GetString();
}

}  // namespace

CameraSim::CameraSim() : CameraSim(Options{}) {}

CameraSim::CameraSim(Options options) : options_(std::move(options)) {
  // Reads options_, as the parameter has been moved from. The FTP folder is root_, while the log
  // goes to work_ so that it doesn't appear among the uploaded files.
  std::vector<std::string> argv{
      BinPath("camera-sim"), "--dir",           root_.str(),           "--ftp-user",
      options_.ftp_user,     "--ftp-password",  options_.ftp_password, "--http-user",
      options_.http_user,    "--http-password", options_.http_password};
  argv.push_back("--host");
  argv.push_back(options_.host);
  // Left out when empty, because the program would otherwise receive an empty name as its value.
  if (!options_.whitelist_name.empty()) {
    argv.push_back("--whitelist-name");
    argv.push_back(options_.whitelist_name);
  }
  process_ = std::make_unique<ChildProcess>(argv, work_.path() / "camera-sim.log");
  // The output is read once after this wait, so FTP_PORT must have been printed by the time
  // HTTP_PORT appears; if not, PortFrom throws.
  if (!process_->WaitForOutput("HTTP_PORT ", std::chrono::seconds(10))) {
    throw std::runtime_error("camera-sim did not start: " + process_->Output());
  }
  std::string out = process_->Output();
  ftp_port_ = PortFrom(out, "FTP_PORT");
  http_port_ = PortFrom(out, "HTTP_PORT");
}

std::string CameraSim::Control(const std::string& method, const std::string& path,
                               const std::string& body) const {
  httplib::Client client(options_.host, http_port_);
  client.set_connection_timeout(std::chrono::seconds(2));
  client.set_read_timeout(std::chrono::seconds(5));
  client.set_write_timeout(std::chrono::seconds(5));
  // Every method other than "GET" is sent as a POST.
  auto result = method == "GET" ? client.Get(path) : client.Post(path, body, "application/json");
  if (!result) {
    throw std::runtime_error("camera-sim " + path + ": " + httplib::to_string(result.error()));
  }
  // Only 200 counts as success; other 2xx answers throw too.
  if (result->status != 200) {
    throw std::runtime_error("camera-sim " + path + " answered " + std::to_string(result->status) +
                             ": " + result->body);
  }
  return result->body;
}

std::vector<CameraLoad> CameraSim::Loaded() const {
  auto doc = Parse(Control("GET", "/sim/loaded"));
  std::vector<CameraLoad> loads;
  for (const auto& item : doc["loads"].GetArray()) {
    CameraLoad load;
    load.file = item["file"].GetString();
    // The stored bytes travel as hex because a JSON string can't carry arbitrary bytes, such as
    // invalid UTF-8.
    load.bytes = FromHex(item["bytes_hex"].GetString());
    for (const auto& line : item["lines"].GetArray()) {
      // The explicit length keeps a line whole even when it contains a NUL character.
      load.lines.emplace_back(line.GetString(), line.GetStringLength());
    }
    load.well_formed = item["well_formed"].GetBool();
    load.reason = item["reason"].GetString();
    load.status = item["status"].GetInt();
    load.request_content_type = item["request"]["content_type"].GetString();
    load.request_body = item["request"]["body"].GetString();
    loads.push_back(std::move(load));
  }
  return loads;
}

CameraCalls CameraSim::Calls() const {
  auto doc = Parse(Control("GET", "/sim/loaded"));
  // The values are matched to the fields by position. All four are ints, so reordering CameraCalls
  // would still compile but mix up the counters.
  return CameraCalls{doc["load_calls"].GetInt(), doc["version_calls"].GetInt(),
                     doc["auth_failures"].GetInt(), doc["refused_uploads"].GetInt()};
}

std::vector<std::string> CameraSim::Uploads() const {
  auto doc = Parse(Control("GET", "/sim/loaded"));
  std::vector<std::string> names;
  for (const auto& name : doc["uploads"].GetArray()) names.emplace_back(name.GetString());
  return names;
}

std::string CameraSim::UploadedFile(const std::string& name) const {
  return ReadFile(root_.path() / name);
}

void CameraSim::SetRefuseFtpLogin(bool refuse) {
  Control("POST", "/sim/config",
          std::string("{\"refuse_ftp_login\":") + (refuse ? "true" : "false") + "}");
}

void CameraSim::SetRefuseNextUploads(int count) {
  Control("POST", "/sim/config", "{\"refuse_next_uploads\":" + std::to_string(count) + "}");
}

void CameraSim::SetHttpStatus(int status) {
  Control("POST", "/sim/config", "{\"http_status\":" + std::to_string(status) + "}");
}

void CameraSim::SetHttpDelayMs(int delay_ms) {
  Control("POST", "/sim/config", "{\"http_delay_ms\":" + std::to_string(delay_ms) + "}");
}

void CameraSim::SetVersionBody(const std::string& body) {
  // The text goes through JsonString since it may hold quotes or line breaks that would break the
  // surrounding object; the numeric setters need no such step.
  Control("POST", "/sim/config", "{\"version_body\":" + JsonString(body) + "}");
}

void CameraSim::Reset() { Control("POST", "/sim/reset"); }

}  // namespace kivra_test
