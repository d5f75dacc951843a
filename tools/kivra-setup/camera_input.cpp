#include "camera_input.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "platform/host_address.h"

namespace kivra_setup {

namespace {

const CameraField kFields[] = {
    {"--ip", "comm_ip"},
    {"--rest-port", "rest_port"},
    {"--rest-user", "rest_username"},
    {"--rest-password", "rest_password", true},
    {"--ftp-port", "ftp_port"},
    {"--ftp-user", "ftp_username"},
    {"--ftp-password", "ftp_password", true},
    {"--ftp-file", "ftp_filename"},
};

// A resolver can wait long on a dead name server; the answer is awaited this long.
constexpr auto kResolveTimeout = std::chrono::seconds(5);

bool IsIpAddress(const std::string& text) {
  // A zone id ("%eth0") belongs to one host's view of its links, not to a camera's address.
  if (text.find('%') != std::string::npos) return false;
  boost::system::error_code error;
  boost::asio::ip::make_address(text, error);
  return !error;
}

bool IsHostNameSyntax(const std::string& text) {
  if (text.empty() || text.size() > 253) return false;
  std::size_t start = 0;
  bool all_digits_and_dots = true;
  while (start <= text.size()) {
    auto dot = text.find('.', start);
    std::string label =
        text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (unsigned char c : label) {
      if (!std::isalnum(c) && c != '-') return false;
      if (!std::isdigit(c)) all_digits_and_dots = false;
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // "192.0.2.300" is a broken address, not a name.
  return !all_digits_and_dots;
}

// Whether the resolver knows the name, waiting at most kResolveTimeout; the
// lookup thread is left to finish on its own if it takes longer.
bool Resolves(const std::string& name) {
  auto answer = std::make_shared<std::promise<bool>>();
  auto result = answer->get_future();
  std::thread([name, answer] {
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    boost::system::error_code error;
    // No flags: a name known only for a family without a configured address still counts.
    resolver.resolve(name, "", boost::asio::ip::resolver_base::flags(), error);
    answer->set_value(!error);
  }).detach();
  return result.wait_for(kResolveTimeout) == std::future_status::ready && result.get();
}

}  // namespace

std::string FieldLabel(const CameraField& field) {
  // Passwords are no options: they come from standard input.
  if (field.password) return field.column;
  return field.option + " (" + field.column + ")";
}

const CameraField& FindCameraField(const std::string& name) {
  for (const auto& field : kFields) {
    if (name == field.option || name == field.option.substr(2) || name == field.column) {
      return field;
    }
  }
  std::string known;
  for (const auto& field : kFields) known += (known.empty() ? "" : ", ") + field.option.substr(2);
  throw Refusal("\"" + name + "\" is not a camera field; the fields are " + known);
}

std::string CheckCameraValue(const CameraField& field, const std::string& value,
                             const std::string& typed) {
  const std::string label = typed.empty() ? FieldLabel(field) : typed;
  if (field.column == "comm_ip") {
    // "[::1]" is how a URL writes "::1": both name one camera, stored one way.
    const std::string address = platform::CanonicalHost(value);
    if (IsIpAddress(address)) return address;
    if (!IsHostNameSyntax(value)) {
      throw Refusal(label + ": \"" + value +
                    "\" is neither an IPv4 or IPv6 address nor a host name");
    }
    if (!Resolves(value)) {
      throw Refusal(label + ": \"" + value +
                    "\" is not an IPv4 or IPv6 address and the host name does not resolve");
    }
    return value;
  }
  if (field.column == "rest_port" || field.column == "ftp_port") {
    bool digits = !value.empty() && value.size() <= 5;
    for (unsigned char c : value) digits = digits && std::isdigit(c);
    if (!digits || std::stoi(value) < 1 || std::stoi(value) > 65535) {
      throw Refusal(label + ": \"" + value + "\" is not a port number from 1 to 65535");
    }
    return value;
  }
  if (field.password) {
    if (value.empty()) throw Refusal(label + ": the password is empty");
    return value;
  }
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) throw Refusal(label + ": control characters are not allowed");
  }
  if (field.column == "ftp_filename") {
    if (value.empty()) throw Refusal(label + ": the file name is empty");
    // Either separator: the settings program runs on Windows too.
    if (value.find_first_of("/\\") != std::string::npos || value == "." || value == "..") {
      throw Refusal(label + ": \"" + value + "\" is not a plain file name");
    }
  }
  if (field.column == "rest_username" || field.column == "ftp_username") {
    // The cameras ask for a user on both sides; none would never be let in.
    if (value.empty()) throw Refusal(label + ": the user is missing");
  }
  return value;
}

std::string ReadCameraPassword(const CameraField& field, const std::string& typed) {
  std::string prompt = field.column == "rest_password" ? "HTTP password" : "FTP password";
  std::string password = ReadSecretLine(prompt);
  CheckCameraValue(field, password, typed);
  return password;
}

}  // namespace kivra_setup
