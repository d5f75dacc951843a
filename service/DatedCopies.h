#pragma once

#include <functional>
#include <string>

#include "service/Clock.h"

namespace service {

// The dated copies of published whitelists in the service's "logs" folder:
// "WhiteList" + yyyymmddhhnnss + ".txt", and "_2", "_3" ... before ".txt"
// only for a second publication within one second.

// Configuration value: days a dated copy is kept (default 90; 0 keeps them all).
inline constexpr const char* kCopiesKeepDaysKey = "whitelist-copies-keep-days";
inline constexpr int kCopiesKeepDaysDefault = 90;

// A name in `folder` that no copy has yet, for a publication at `local`.
std::string DatedCopyName(const std::string& folder, const TLocalTime& local);

// Removes the copies in `folder` whose time stamp lies more than `keep_days`
// days before `now`; one line to `log` names what went. Nothing when `keep_days` <= 0.
// Returns how many were removed.
int PruneDatedCopies(const std::string& folder, TClock::time_point now, int keep_days,
                     const std::function<void(const std::string&)>& log);

}  // namespace service
