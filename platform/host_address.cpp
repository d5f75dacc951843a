#include "platform/host_address.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace platform {
namespace {

std::string WithoutBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// "fe80::1%eth0": the address before the zone, which inet_pton does not take.
std::string AddressPart(const std::string& literal) { return literal.substr(0, literal.find('%')); }

bool ParsesAsIpv6(const std::string& address, in6_addr& parsed) {
  return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

}  // namespace

bool IsIpv6Literal(const std::string& host) {
  in6_addr parsed{};
  return ParsesAsIpv6(AddressPart(WithoutBrackets(host)), parsed);
}

std::string CanonicalHost(const std::string& host) {
  std::string literal = WithoutBrackets(host);
  in6_addr parsed{};
  std::size_t zone = literal.find('%');
  if (!ParsesAsIpv6(AddressPart(literal), parsed)) return host;
  // A zone id written in a URL arrives percent-encoded.
  std::string zone_id = zone == std::string::npos ? "" : literal.substr(zone + 1);
  if (zone_id.rfind("25", 0) == 0 && host.front() == '[') zone_id.erase(0, 2);
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &parsed, text, sizeof text);
  return zone == std::string::npos ? std::string(text) : std::string(text) + "%" + zone_id;
}

std::string UrlHost(const std::string& host) {
  if (!IsIpv6Literal(host)) return host;
  std::string literal = CanonicalHost(host);
  if (auto zone = literal.find('%'); zone != std::string::npos) literal.insert(zone + 1, "25");
  return "[" + literal + "]";
}

}  // namespace platform
