/*
 * Decides whether a collected whitelist may replace the published one, judging by how many
 * published plates it would remove. HoldsCollection compares the counts with the limit and
 * remembers the digest, reason and limit of a held list; Hold then sets the time of the next
 * collection, and Waiting tells whether that time is still to come. Clear forgets the held list
 * and restarts the count of failures.
 */
#include "service/RemovalGuard.h"

#include <algorithm>
#include <exception>

#include "common/AppIdentity.h"
#include "platform/event_log.h"
#include "service/Backoff.h"
#include "service/CameraDelivery.h"
#include "service/CycleSite.h"

namespace service {

bool TRemovalGuard::ReleaseSet(common::TAPIRegistry& reg) {
  try {
    return reg.ReadInteger(kAcceptKey) == 1;
  } catch (const std::exception&) {
    return false;  // missing or not a number: not released
  }
}

int TRemovalGuard::Percent(common::TAPIRegistry& reg) {
  int percent = kDefaultPercent;
  try {
    percent = reg.ReadInteger(kPercentKey);
  } catch (const std::exception&) {
    // Missing or not a number: the default limit.
  }
  // A stored 150 becomes 100, which turns the guard off; -5 becomes 0, which holds every removal
  // of kMinimumRemoved plates or more.
  return std::clamp(percent, 0, 100);
}

bool TRemovalGuard::Waiting(std::uint64_t request, common::TAPIRegistry& reg) const {
  // One failing condition is enough to end the wait, so a new request, a release or a changed
  // limit has the list collected again at once.
  return !held_digest_.empty() && request == held_generation_ &&
         site_.Clock().Steady() < retry_at_ && !ReleaseSet(reg) && Percent(reg) == held_percent_;
}

// Call after HoldsCollection returned true: it has already counted this collection in failures_,
// from which the wait is worked out.
void TRemovalGuard::Hold(std::uint64_t request) {
  held_generation_ = request;
  retry_at_ =
      site_.Clock().Steady() + Backoff(failures_, kFirstRetry, kMostRetry) / site_.TimeDivisor();
  site_.Events().HeldList(true);
}

void TRemovalGuard::Clear() {
  held_digest_.clear();
  site_.Events().HeldList(false);
  failures_ = 0;
}

void TRemovalGuard::ResetStrayRelease(common::TAPIRegistry& reg) {
  if (!ReleaseSet(reg)) return;
  // Left set, it would let through whatever mass removal came next.
  reg.WriteInteger(kAcceptKey, 0);
  site_.Log()(std::string("\"") + kAcceptKey + "\" = 1 reset: no whitelist is held");
}

bool TRemovalGuard::HoldsCollection(common::TAPIRegistry& reg, TDeliveryStore& store,
                                    bool& released) {
  const int percent = Percent(reg);
  held_percent_ = percent;
  released = false;
  int removed = store.RemovedCount();
  int plates = store.PublishedCount();
  // With a limit of 50, removing 60 of 100 plates is held (6000 > 5000), 50 of 100 passes, and so
  // does 9 of 10, being under the minimum.
  if (!Holds(removed, plates, percent)) {
    ResetStrayRelease(reg);
    return false;
  }
  std::string digest = store.CollectedDigest();
  if (ReleaseSet(reg)) {
    // A release lets through the list that was reported held, and no other.
    if (digest == held_digest_) {
      released = true;
      return false;
    }
    reg.WriteInteger(kAcceptKey, 0);
    site_.Log()(std::string("\"") + kAcceptKey + "\" = 1 reset: it was not set for the list " +
                digest);
  }
  held_reason_ = "the new whitelist would remove " + std::to_string(removed) + " of the " +
                 std::to_string(plates) + " published plates (limit " + std::to_string(percent) +
                 "%)";
  // Said once per distinct held list, not at every tick.
  if (digest != held_digest_) {
    // A changed list starts again at one failure, so it doesn't inherit the longer wait of the
    // list before it.
    held_digest_ = digest;
    failures_ = 1;
    std::string line = "WhiteList NOT published: " + held_reason_ + " (list " + digest +
                       "); the cameras keep the published one. Set \"" + kAcceptKey +
                       "\" = 1 to publish it, or \"" + kPercentKey +
                       "\" = 100 to turn the guard off";
    site_.Log()(line);
    platform::WriteEventLog(platform::EventLevel::Warning, common::ServiceName, line);
  } else {
    ++failures_;
  }
  return true;
}

}  // namespace service
