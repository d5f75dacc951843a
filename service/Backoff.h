#pragma once

#include <algorithm>
#include <chrono>

namespace service {

// The wait before attempt `failures` + 1 after that many failures in a row:
// `first`, doubling, at most `most`; none before the first failure.
inline std::chrono::milliseconds Backoff(int failures, std::chrono::milliseconds first,
                                         std::chrono::milliseconds most) {
  if (failures <= 0) return std::chrono::milliseconds(0);
  auto wait = first;
  for (int i = 1; i < failures && wait < most; ++i) wait *= 2;
  return std::min(wait, most);
}

}  // namespace service
