/*
 * Names new whitelist copies and deletes old ones. The age of a copy comes from the stamp in its
 * name, not from the file's own dates, so the name pattern in PruneDatedCopies must keep matching
 * what DatedCopyName builds.
 */
#include "service/DatedCopies.h"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <vector>

#include "platform/path_text.h"

namespace service {

std::string DatedCopyName(const std::string& folder, const TLocalTime& local) {
  const std::string stamp = "WhiteList" + FormatYYYYMMDDHHNNSS(local);
  std::string name = stamp + ".txt";
  // The plain name is tried first, then "_2", "_3" and so on until one is free.
  for (int n = 2; std::filesystem::exists(platform::Utf8Path(folder) / name); ++n) {
    name = stamp + "_" + std::to_string(n) + ".txt";
  }
  return name;
}

int PruneDatedCopies(const std::string& folder, TClock::time_point now, int keep_days,
                     const std::function<void(const std::string&)>& log) {
  if (keep_days <= 0) return 0;
  static const std::regex kCopy(R"(WhiteList(\d{4})(\d\d)(\d\d)(\d\d)(\d\d)(\d\d)(_\d+)?\.txt)");
  const auto limit = now - std::chrono::hours(24) * keep_days;
  std::vector<std::string> removed;
  std::error_code ec;
  // With `ec`, a folder that cannot be opened yields no entries instead of an exception, and the
  // result is 0.
  for (const auto& entry : std::filesystem::directory_iterator(platform::Utf8Path(folder), ec)) {
    const std::string name = platform::PathUtf8(entry.path().filename());
    std::smatch m;
    // The whole name must match, so other files in the folder are left alone.
    if (!std::regex_match(name, m, kCopy) || !entry.is_regular_file(ec)) continue;
    auto at = TClock::FromLocal(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]),
                                std::stoi(m[5]), std::stoi(m[6]));
    // A copy exactly `keep_days` times 24 hours old stays.
    if (at >= limit) continue;
    if (std::filesystem::remove(entry.path(), ec)) removed.push_back(name);
  }
  if (removed.empty()) return 0;
  // Directory order is unspecified; sorting puts the oldest stamp first and the newest last for
  // the log line.
  std::sort(removed.begin(), removed.end());
  std::string line = std::to_string(removed.size()) + " dated WhiteList cop" +
                     (removed.size() == 1 ? "y" : "ies") + " older than " +
                     std::to_string(keep_days) + " days removed: " + removed.front();
  if (removed.size() > 1) line += " ... " + removed.back();
  log(line);
  return static_cast<int>(removed.size());
}

}  // namespace service
