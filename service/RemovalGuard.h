#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/APIRegistry.h"
#include "service/Clock.h"

namespace service {

class TCycleSite;
class TDeliveryStore;

// The guard against mass removal: a collection that would take too many
// published plates off the cameras is held until it is released, and
// collected again meanwhile with a back-off.
class TRemovalGuard {
 public:
  // Configuration keys of the guard.
  static constexpr const char* kPercentKey = "whitelist-guard-max-removed-percent";
  static constexpr const char* kAcceptKey = "whitelist-guard-accept";
  static constexpr int kDefaultPercent = 50;
  static constexpr int kMinimumRemoved = 10;
  // A held list is collected again after 1 minute, doubling, at most every 30.
  static constexpr std::chrono::milliseconds kFirstRetry{60000};
  static constexpr std::chrono::milliseconds kMostRetry{1800000};

  // Whether the guard holds a list that removes `removed` of `plates` published plates.
  static bool Holds(int removed, int plates, int percent) {
    return percent < 100 && removed >= kMinimumRemoved &&
           static_cast<long long>(removed) * 100 > static_cast<long long>(plates) * percent;
  }
  // The configured limit, 0 to 100 (50 when not set).
  static int Percent(common::TAPIRegistry& reg);

  explicit TRemovalGuard(TCycleSite& site) : site_(site) {}
  TRemovalGuard(const TRemovalGuard&) = delete;
  TRemovalGuard& operator=(const TRemovalGuard&) = delete;

  // A list held for publication request `request` waits out its back-off: no
  // new request, no release and no new limit came meanwhile.
  bool Waiting(std::uint64_t request, common::TAPIRegistry& reg) const;
  // True when the collection in `store` would remove too many published plates
  // and is not released; `released` tells that a release let it through.
  bool HoldsCollection(common::TAPIRegistry& reg, TDeliveryStore& store, bool& released);
  // The collection just held stays held for `request`, until its back-off ends.
  void Hold(std::uint64_t request);
  // No list is held any more.
  void Clear();
  // A release set while no list is held is put back, with a line.
  void ResetStrayRelease(common::TAPIRegistry& reg);
  const std::string& Reason() const { return held_reason_; }
  const std::string& Digest() const { return held_digest_; }

 private:
  static bool ReleaseSet(common::TAPIRegistry& reg);

  TCycleSite& site_;
  std::string held_digest_;  // the held collection already reported
  std::string held_reason_;
  int failures_ = 0;      // collections of the held list so far
  int held_percent_ = 0;  // the limit that held it
  std::uint64_t held_generation_ = 0;
  TClock::steady_point retry_at_{};
};

}  // namespace service
