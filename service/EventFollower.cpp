#include "service/EventFollower.h"

#include <algorithm>
#include <regex>
#include <stdexcept>

#include "api_client/Convert.h"
#include "common/AppIdentity.h"
#include "common/DefaultEventTypes.h"
#include "platform/cancellation.h"
#include "platform/text.h"
#include "service/Backoff.h"
#include "service/BiostarFailure.h"
#include "service/LogText.h"

using api_client::JsonValue;
using api_client::TDM_KivraAPI;
using api_client::TResponse;
using api_client::TUser;
using Clock = std::chrono::steady_clock;

namespace {

// Short enough that a stop is not held up long by a server that hangs.
constexpr std::chrono::milliseconds kConnectTimeout{5000};
constexpr std::chrono::milliseconds kRequestTimeout{30000};
// A burst of events is gathered until the stream has been quiet this long.
constexpr std::chrono::milliseconds kSettle{50};
constexpr std::chrono::milliseconds kMaxGather{1000};

const std::string kPrefix = "Event-sync: ";

// A connection not tried: the stored connection values cannot be used.
struct TNotConfigured : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What the stream and the server send may hold line ends: one log line stays one line.

}  // namespace

TStreamAddress StreamAddressOf(const std::string& rest_url) {
  TStreamAddress address;
  auto scheme_end = rest_url.find("://");
  if (scheme_end == std::string::npos) throw std::runtime_error("No scheme in " + rest_url);
  std::string scheme = rest_url.substr(0, scheme_end);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") {
    throw std::runtime_error("Not an http or https address: " + rest_url);
  }
  address.isHTTPS = scheme == "https";
  const std::string rest = rest_url.substr(scheme_end + 3);
  const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string host =
      authority.substr(authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1);
  std::string port;
  const auto bracket = host.rfind(']');
  const auto colon = host.rfind(':');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) throw std::runtime_error("No host in " + rest_url);
  address.host = host;
  address.port = port.empty() ? (address.isHTTPS ? "443" : "80") : port;
  return address;
}

bool ReadStreamEvent(const JsonValue& text, TStreamEvent& event) {
  if (!text.IsObject()) return false;
  const JsonValue* record = &text;
  if (const JsonValue* inner = text.Get("Event"); inner != nullptr && inner->IsObject()) {
    record = inner;
  }
  api_client::TMarcatge marcatge;
  marcatge.Load(*record);
  const JsonValue* type = record->Get("event_type_id");
  if (type == nullptr) return false;
  const JsonValue* code = type->IsObject() ? type->Get("code") : type;
  if (code == nullptr) return false;
  event.code = api_client::StrToInt(code->Text());
  event.user_id = marcatge.User.Id();
  return true;
}

bool EventSyncEnabled(common::TAPIRegistry& reg) {
  try {
    return !reg.ValueExists("event-sync") || reg.ReadInteger("event-sync") != 0;
  } catch (const std::exception&) {
    return true;
  }
}

bool EventTypeSelected(common::TAPIRegistry& reg, std::int32_t code) {
  const std::string name = "event_type_" + std::to_string(code);
  try {
    if (reg.ValueExists(name)) return reg.ReadBool(name);
  } catch (const std::exception&) {
  }
  return common::IsDefaultEventType(code);
}

TEventFollower::TTimings TEventFollower::TimingsFor(int time_divisor) {
  const int d = std::max(1, time_divisor);
  TTimings t;
  t.first_retry /= d;
  t.max_retry /= d;
  t.session_check /= d;
  t.switch_check /= d;
  return t;
}

TEventFollower::TEventFollower(TKivraCycles& cycles, LogFunction log,
                               std::function<void()> request_publication, TTimings timings)
    : cycles_(cycles),
      log_(std::move(log)),
      request_publication_(std::move(request_publication)),
      timings_(timings),
      // A stop ends the follower's waits at once: they need not look for it.
      stop_subscription_([this] {
        {
          std::lock_guard lock(mutex_);
          stopping_ = true;
        }
        wake_.notify_all();
      }) {}

TEventFollower::~TEventFollower() { Stop(); }

void TEventFollower::Start() {
  if (thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  thread_ = std::thread([this] { Run(); });
}

void TEventFollower::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TEventFollower::SetPaused(bool paused) {
  std::unique_lock lock(mutex_);
  paused_ = paused;
  poked_ = true;
  wake_.notify_all();
  // Paused means idle: the batch or run in hand ends at its next user.
  if (paused) wake_.wait_for(lock, kPauseWait, [this] { return !busy_; });
}

void TEventFollower::TryNow() {
  {
    std::lock_guard lock(mutex_);
    poked_ = true;
  }
  wake_.notify_all();
}

bool TEventFollower::Held() {
  std::lock_guard lock(mutex_);
  if (platform::Cancellation::Requested()) stopping_ = true;
  return stopping_ || paused_;
}

TEventFollower::Clock::time_point TEventFollower::NextRetry() {
  auto next = Clock::time_point::max();
  for (const auto& [id, retry] : retries_) next = std::min(next, retry.due);
  return next;
}

bool TEventFollower::Stopping() {
  std::lock_guard lock(mutex_);
  if (platform::Cancellation::Requested()) stopping_ = true;
  return stopping_;
}

bool TEventFollower::Sleep(std::chrono::milliseconds span) {
  const auto until = Clock::now() + span;
  std::unique_lock lock(mutex_);
  if (platform::Cancellation::Requested()) stopping_ = true;
  wake_.wait_until(lock, until, [this] { return stopping_ || poked_; });
  poked_ = false;
  return stopping_;
}

bool TEventFollower::WaitForWork(Clock::time_point until) {
  std::unique_lock lock(mutex_);
  if (platform::Cancellation::Requested()) stopping_ = true;
  wake_.wait_until(lock, until,
                   [this] { return stopping_ || paused_ || !queued_.empty() || overflow_; });
  return !queued_.empty() || overflow_;
}

void TEventFollower::SetState(bool connected, const std::string& state, const std::string& detail) {
  connected_ = connected;
  // One line per change of state or of its reason, not one per attempt.
  // libcurl's "after 3 ms" differs at every attempt; the reason does not.
  static const std::regex kElapsed("after [0-9]+ ms");
  std::string reason = std::regex_replace(detail, kElapsed, "after ms");
  if (state == state_ && reason == detail_) return;
  state_ = state;
  detail_ = reason;
  if (cycles_.Status.SetEventStream(state, detail)) cycles_.WriteStatus();
  log_(kPrefix + state + LogText(detail));
}

void TEventFollower::Run() {
  // Created here, so that nothing of the stream is bound to another thread.
  TDM_KivraAPI api;
  api.SetTimeouts(kConnectTimeout, kRequestTimeout);
  api.SetEventDispatcher([this](std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      if (queued_.size() >= kMaxQueued) {
        overflow_ = true;
        return;
      }
      queued_.push_back(std::move(task));
    }
    wake_.notify_all();
  });

  auto retry = timings_.first_retry;
  auto connected_at = Clock::now();
  bool was_connected = false;
  bool failed_attempt = false;
  bool stopped = false;
  while (!stopped && !Stopping()) {
    bool enabled = true;
    try {
      enabled = EventSyncEnabled(*common::TAPIRegistry::Create(common::ConfigKeyName, true));
    } catch (const std::exception&) {
    }
    bool paused = false;
    {
      std::lock_guard lock(mutex_);
      paused = paused_;
    }
    if (!enabled || paused) {
      // Also after failed attempts: "off" is the state now, not the last failure.
      if (connected_) Close(api);
      if (!state_.empty()) SetState(false, paused ? "paused" : "off", "");
      stopped = Sleep(timings_.switch_check);
      continue;
    }

    if (!connected_) {
      try {
        Connect(api);
        ++connections_;
        SetState(true, "connected", "");
        connected_at = Clock::now();
        // Changes made while nothing followed them are caught up with at once.
        if (was_connected || failed_attempt || cycles_.LastRunFailed()) FullSynchronisation();
        was_connected = true;
        failed_attempt = false;
        ++attempts_;
      } catch (const std::exception& e) {
        failed_attempt = true;
        Close(api);
        if (dynamic_cast<const TNotConfigured*>(&e) != nullptr) {
          SetState(false, "not configured", std::string(": ") + e.what());
        } else {
          SetState(false, "not connected", " (" + std::string(e.what()) + "), retrying");
        }
        ++attempts_;
        stopped = Sleep(retry);
        retry = std::min(retry * 2, timings_.max_retry);
        continue;
      }
    }

    // Connected: follow until the stream ends or the session check is due.
    const auto check_at = Clock::now() + timings_.session_check;
    std::string lost_reason;
    bool alive = true;
    while (alive && Clock::now() < check_at) {
      if (WaitForWork(std::min(check_at, NextRetry()))) {
        // A burst is gathered until the stream falls quiet.
        const auto gather_end = Clock::now() + kMaxGather;
        do {
          alive = RunQueued(api, lost_reason);
        } while (alive && Clock::now() < gather_end && WaitForWork(Clock::now() + kSettle));
      } else if (NextRetry() > Clock::now()) {
        break;
      }
      TBatch batch;
      std::swap(batch, batch_);
      if (!batch.events.empty() || batch.not_json > 0 || batch.unreadable > 0 ||
          NextRetry() <= Clock::now()) {
        Process(api, batch);
      }
      // Logged in anew by some cycle, the stream is still bound to the old token.
      if (session_lost_ || api.SessionGeneration() != stream_session_) {
        alive = false;
        lost_reason = "session ended";
      }
      std::lock_guard lock(mutex_);
      if (stopping_ || paused_) break;
    }
    stopped = Stopping();
    if (stopped) break;
    {
      std::lock_guard lock(mutex_);
      if (paused_) continue;
    }
    if (std::string why;
        alive && (!SessionAlive(api, &why) || api.SessionGeneration() != stream_session_)) {
      alive = false;
      lost_reason = why.empty() ? std::string("session ended") : why;
    }
    if (!alive) {
      Close(api);
      // A server that drops every connection at once still gets the back-off.
      if (Clock::now() - connected_at >= timings_.max_retry) retry = timings_.first_retry;
      SetState(false, "connection lost", " (" + lost_reason + "), reconnecting");
      stopped = Sleep(retry);
      retry = std::min(retry * 2, timings_.max_retry);
    }
  }
  Close(api);
  connected_ = false;
}

void TEventFollower::Connect(TDM_KivraAPI& api) {
  auto reg = common::TAPIRegistry::Create(common::ConfigKeyName, true);
  TBiostarLogin login = ReadBiostarLogin(*reg);
  if (std::string problem = BiostarLoginProblem(login); !problem.empty()) {
    const std::string prefix = "Configuration: ";
    throw TNotConfigured(problem.rfind(prefix, 0) == 0 ? problem.substr(prefix.size()) : problem);
  }
  const TStreamAddress address = StreamAddressOf(login.url);
  TResponse response;
  ConfigureClient(api, login, *reg);
  // A refusal met here first is the administrator's to hear of, as the cycles' are.
  try {
    cycles_.Sessions.Open(api, response, login);
  } catch (const std::exception& e) {
    cycles_.Events.BiostarOutcome(login.url, e.what());
    throw;
  }
  cycles_.Events.BiostarOutcome(login.url, "");
  session_open_ = true;
  cycles_.Sessions.LearnSessionLimit(api, login);
  {
    std::lock_guard lock(mutex_);
    queued_.clear();
    overflow_ = false;
  }
  batch_ = {};
  session_lost_ = false;
  api.EventsActivate(address.isHTTPS, address.host, address.port,
                     [this](std::unique_ptr<JsonValue> jv) {
                       if (!jv) {
                         ++batch_.not_json;
                         return;
                       }
                       TStreamEvent event;
                       try {
                         if (ReadStreamEvent(*jv, event)) {
                           batch_.events.push_back(event);
                           return;
                         }
                       } catch (const std::exception&) {
                       }
                       ++batch_.unreadable;
                     });
  stream_session_ = api.SessionGeneration();
}

void TEventFollower::Close(TDM_KivraAPI& api) {
  connected_ = false;
  try {
    api.EventsDeactivate();
  } catch (const std::exception&) {
  }
  if (session_open_) {
    session_open_ = false;
    try {
      TResponse response;
      cycles_.Sessions.Close(api, response);
    } catch (const std::exception&) {
    }
  }
  api.bs_session_id.clear();
}

bool TEventFollower::RunQueued(TDM_KivraAPI& api, std::string& lost_reason) {
  std::deque<std::function<void()>> tasks;
  bool overflow = false;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(queued_);
    overflow = overflow_;
  }
  for (auto& task : tasks) {
    try {
      task();
    } catch (const std::exception& e) {
      lost_reason = e.what();
    }
  }
  if (overflow) {
    lost_reason = "more than " + std::to_string(kMaxQueued) + " events waiting";
    return false;
  }
  if (!api.ipeWSC->Connected) {
    if (lost_reason.empty()) {
      lost_reason = api.ipeWSC->DisconnectReason.empty() ? std::string("closed by the server")
                                                         : api.ipeWSC->DisconnectReason;
    }
    return false;
  }
  return true;
}

bool TEventFollower::SessionAlive(TDM_KivraAPI& api, std::string* why) {
  try {
    TResponse response;
    api.getEventTypes(response);
    if (!response.ok && why != nullptr) {
      *why = "session ended" + (response.message.empty() ? "" : ": " + response.message);
    }
    return response.ok;
  } catch (const std::exception& e) {
    // Not an ended session: the check itself did not get through.
    if (why != nullptr)
      *why = "the session check failed: " + ClassifyBiostarFailure(e.what()).reason;
    return false;
  }
}

namespace {

// Marks the follower busy for a pause to wait on, and idle again however it ends.
class TBusy {
 public:
  TBusy(std::mutex& mutex, std::condition_variable& wake, bool& busy)
      : mutex_(mutex), wake_(wake), busy_(busy) {
    std::lock_guard lock(mutex_);
    busy_ = true;
  }
  ~TBusy() {
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
    wake_.notify_all();
  }
  TBusy(const TBusy&) = delete;
  TBusy& operator=(const TBusy&) = delete;

 private:
  std::mutex& mutex_;
  std::condition_variable& wake_;
  bool& busy_;
};

// Only such an answer is taken for a user that is gone; any other refusal is a failed read.
bool SaysUserMissing(const TResponse& response) {
  std::string message = platform::AsciiLower(response.message);
  return message.find("not found") != std::string::npos ||
         message.find("not exist") != std::string::npos;
}

}  // namespace

void TEventFollower::FullSynchronisation() {
  TBusy busy(mutex_, wake_, busy_);
  TDM_KivraAPI worker;
  worker.SetTimeouts(kConnectTimeout, kRequestTimeout);
  try {
    // A full run looks at every user: what waited for a retry is in it.
    if (cycles_.RefreshRun(worker, [this] { return Held(); })) retries_.clear();
  } catch (const std::exception& e) {
    log_(kPrefix + "ERROR: " + LogText(e.what()));
  }
  if (cycles_.PublishRequested.Requested() && request_publication_) request_publication_();
}

TEventFollower::TUserRead TEventFollower::SyncEventUser(TDM_KivraAPI& api,
                                                        const TSyncSettings& settings,
                                                        const std::string& id, std::string& why) {
  // Taken before the read: a scheduled run that gives this user the card
  // meanwhile is seen, and no second card is made.
  std::lock_guard cards(cycles_.SyncMutex);
  TResponse response;
  TUser full_user;
  const api_client::JsonValue* answer = nullptr;
  try {
    answer = api.getUser(response, full_user, id, PlateUserLoad());
  } catch (const platform::CancelledError&) {
    throw;
  } catch (const api_client::SessionEndedError&) {
    return TUserRead::SessionLost;
  } catch (const std::exception& e) {
    platform::Cancellation::ThrowIfRequested();
    why = e.what();
    return TUserRead::Failed;
  }
  if (!response.ok) {
    if (SaysUserMissing(response)) return TUserRead::Missing;
    // A refusal may also mean that the session is gone, and the events with it.
    if (!SessionAlive(api)) return TUserRead::SessionLost;
    why = response.message;
    return TUserRead::Failed;
  }
  if (full_user.UserId().empty()) {
    why = "the answer holds no user";
    return TUserRead::Failed;
  }
  try {
    cycles_.SyncUser(api, settings, response, full_user, answer);
  } catch (const api_client::SessionEndedError&) {
    return TUserRead::SessionLost;
  }
  return TUserRead::Synchronised;
}

void TEventFollower::Process(TDM_KivraAPI& api, const TBatch& batch) {
  if (batch.not_json > 0) {
    log_(kPrefix + std::to_string(batch.not_json) + " text(s) that are not JSON ignored");
  }
  if (batch.unreadable > 0) {
    log_(kPrefix + std::to_string(batch.unreadable) + " text(s) that are no event ignored");
  }
  std::unique_ptr<common::TAPIRegistry> reg;
  try {
    reg = common::TAPIRegistry::Create(common::ConfigKeyName, true);
  } catch (const std::exception& e) {
    log_(kPrefix + "ERROR: " + LogText(e.what()));
    return;
  }
  // Each user once, in the order of their first event.
  std::vector<std::string> users;
  std::set<std::string> seen;
  bool full = false;
  for (const auto& event : batch.events) {
    if (!EventTypeSelected(*reg, event.code)) continue;
    if (event.user_id.empty()) {
      full = true;
    } else if (seen.insert(event.user_id).second) {
      users.push_back(event.user_id);
    }
  }
  if (full) {
    FullSynchronisation();
    return;
  }
  // Reads that failed before and are due again, after this batch's own users.
  const auto now = Clock::now();
  for (const auto& [id, retry] : retries_) {
    if (retry.due <= now && seen.insert(id).second) users.push_back(id);
  }
  if (users.empty()) return;

  TBusy busy(mutex_, wake_, busy_);
  const TSyncSettings settings = cycles_.ReadSyncSettings(*reg);
  for (const auto& id : users) {
    // A stop or a pause ends the batch between users; what is left is caught
    // up with by the next full synchronisation.
    if (Held()) return;
    std::string why;
    TUserRead read = TUserRead::Failed;
    try {
      read = SyncEventUser(api, settings, id, why);
    } catch (const platform::CancelledError&) {
      return;
    } catch (const std::exception& e) {
      log_(kPrefix + "ERROR User " + LogText(id) + " -> " + LogText(e.what()));
    }
    switch (read) {
      case TUserRead::Synchronised:
        retries_.erase(id);
        break;
      case TUserRead::Missing:
        retries_.erase(id);
        log_(kPrefix + "User " + LogText(id) + " not in Biostar2");
        break;
      case TUserRead::SessionLost:
        session_lost_ = true;
        return;
      case TUserRead::Failed: {
        if (why.empty()) {  // logged above, and not read again
          retries_.erase(id);
          break;
        }
        TRetry& retry = retries_[id];
        ++retry.failures;
        auto wait = Backoff(retry.failures, timings_.first_retry, timings_.max_retry);
        if (retry.failures > 1 && wait >= timings_.max_retry) {
          log_(kPrefix + "User " + LogText(id) + " not read (" + LogText(why) +
               "), left to the next run");
          retries_.erase(id);
        } else {
          if (retry.failures == 1) {
            log_(kPrefix + "User " + LogText(id) + " not read (" + LogText(why) + "), retrying");
          }
          retry.due = Clock::now() + wait;
        }
        break;
      }
    }
  }
  if (request_publication_) request_publication_();
}
