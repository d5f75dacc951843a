#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace common {

// The Biostar2 event types followed while the settings program has stored no
// choice for them: user updated, enrolled, deleted, and partly updated (what
// Biostar2 2.9 logs for an edit made on newer devices).
inline constexpr std::int64_t kDefaultEventTypeCodes[] = {8704, 8192, 9216, 10496};

inline bool IsDefaultEventType(std::int64_t code) {
  return std::find(std::begin(kDefaultEventTypeCodes), std::end(kDefaultEventTypeCodes), code) !=
         std::end(kDefaultEventTypeCodes);
}

}  // namespace common
