#pragma once

#include <string>

namespace platform {

// Whether `host` is an IPv6 address literal, with or without its brackets.
bool IsIpv6Literal(const std::string& host);

// One text for one host: an IPv6 literal without brackets, in its shortest
// lower-case form ("[0:0::1]" and "::1" both give "::1"); any other text as
// it stands.
std::string CanonicalHost(const std::string& host);

// The host as a URL or a Host header holds it: an IPv6 literal in brackets,
// a zone id percent-encoded; any other text as it stands.
std::string UrlHost(const std::string& host);

}  // namespace platform
