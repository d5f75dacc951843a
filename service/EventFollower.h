#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api_client/Kivra_API.h"
#include "common/APIRegistry.h"
#include "platform/cancellation.h"
#include "service/ServiceCycles.h"

// Where the stream of a stored REST address is: same host and port, "/wsapi",
// "wss" for https.
struct TStreamAddress {
  bool isHTTPS = false;
  std::string host;
  std::string port;
};
// Raises when the address is not an http or https address.
TStreamAddress StreamAddressOf(const std::string& rest_url);

// One event of the stream as the follower uses it.
struct TStreamEvent {
  std::int32_t code = 0;
  std::string user_id;  // empty when the event names no user
};
// Reads a text of the stream as an event record, inside an "Event" member or
// bare; false when it is not one (no JSON object, or no event type code).
bool ReadStreamEvent(const api_client::JsonValue& text, TStreamEvent& event);

// The configuration switch "event-sync": on unless set to 0.
bool EventSyncEnabled(common::TAPIRegistry& reg);
// "event_type_<code>" true; when no value can be read, the default selection
// (DefaultEventTypes.h), which the settings program shows too.
bool EventTypeSelected(common::TAPIRegistry& reg, std::int32_t code);

// The follower's waits, all divided by the time divisor of the service.
struct TEventFollowerTimings {
  std::chrono::milliseconds first_retry{1000};
  std::chrono::milliseconds max_retry{60000};
  std::chrono::milliseconds session_check{60000};
  std::chrono::milliseconds switch_check{5000};
};

// Follows Biostar2's event stream on a thread of its own, with clients and
// sessions of its own: every selected event synchronises the user it names
// as the scheduled run would, and asks for a publication at once. After a
// reconnection it runs one full synchronisation, since events may have been
// missed meanwhile.
class TEventFollower {
 public:
  using Clock = std::chrono::steady_clock;
  using LogFunction = std::function<void(const std::string&)>;

  using TTimings = TEventFollowerTimings;
  static TTimings TimingsFor(int time_divisor);

  TEventFollower(TKivraCycles& cycles, LogFunction log, std::function<void()> request_publication,
                 TTimings timings = {});
  ~TEventFollower();
  TEventFollower(const TEventFollower&) = delete;
  TEventFollower& operator=(const TEventFollower&) = delete;

  void Start();
  // Ends the thread; it leaves the stream and logs out on the way. A
  // process-wide stop request ends it too.
  void Stop();
  // Paused, it leaves the stream; continued, it reconnects and catches up
  // with one full synchronisation. A pause waits, at most `pause_wait`, for
  // the user in hand: no user is synchronised once it returns.
  void SetPaused(bool paused);
  static constexpr std::chrono::milliseconds kPauseWait{1500};
  // Not connected: the next attempt now, not at the end of the back-off.
  void TryNow();
  // Connection attempts that are over: failed, or connected and caught up.
  int Attempts() const { return attempts_.load(); }

  bool Connected() const { return connected_.load(); }
  // Stream connections made so far, the first one included.
  int Connections() const { return connections_.load(); }

  // Events held at most while the follower is busy; beyond, the stream is
  // dropped and a full synchronisation catches up after reconnecting.
  static constexpr std::size_t kMaxQueued = 10000;

 private:
  struct TBatch {
    std::vector<TStreamEvent> events;
    int not_json = 0;
    int unreadable = 0;
  };

  void Run();
  void Connect(api_client::TDM_KivraAPI& api);
  void Close(api_client::TDM_KivraAPI& api);
  // Runs the stream's queued handlers; false when the stream has ended.
  bool RunQueued(api_client::TDM_KivraAPI& api, std::string& lost_reason);
  void Process(api_client::TDM_KivraAPI& api, const TBatch& batch);
  enum class TUserRead { Synchronised, Missing, Failed, SessionLost };
  // One event's user, read and synchronised under the synchronisation lock.
  TUserRead SyncEventUser(api_client::TDM_KivraAPI& api, const TSyncSettings& settings,
                          const std::string& id, std::string& why);
  // When the earliest read of a user that failed is due again.
  Clock::time_point NextRetry();
  bool Held();  // stopping or paused: a run ends between two users
  // False when the session is gone or cannot be checked; `why` then says which.
  bool SessionAlive(api_client::TDM_KivraAPI& api, std::string* why = nullptr);
  void FullSynchronisation();
  // Waits for queued handlers, a stop or `until`; true when handlers wait.
  bool WaitForWork(std::chrono::steady_clock::time_point until);
  // Waits for a stop, a change of the pause or `span`; true when stopped.
  bool Sleep(std::chrono::milliseconds span);
  bool Stopping();
  void SetState(bool connected, const std::string& state, const std::string& detail);

  TKivraCycles& cycles_;
  LogFunction log_;
  std::function<void()> request_publication_;
  TTimings timings_;

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queued_;
  bool overflow_ = false;
  bool stopping_ = false;
  bool paused_ = false;
  bool poked_ = false;  // the pause changed: a wait ends early

  bool busy_ = false;  // a batch or a full synchronisation is in hand
  // Users whose read failed, tried again with the stream's back-off.
  struct TRetry {
    int failures = 0;
    Clock::time_point due;
    std::string why;
  };
  std::map<std::string, TRetry> retries_;

  TBatch batch_;
  bool session_lost_ = false;
  bool session_open_ = false;         // `api` is on a session of cycles_.Sessions
  std::uint64_t stream_session_ = 0;  // the session generation the stream is bound to
  std::atomic<bool> connected_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> attempts_{0};
  std::string state_;   // the last state logged
  std::string detail_;  // and its reason
  // Last, so that it ends before what its callback uses.
  platform::Cancellation::Subscription stop_subscription_;
};
