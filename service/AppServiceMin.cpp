#include "service/AppServiceMin.h"

#include <cstdio>
#include <stdexcept>

#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "common/Crypt.h"
#include "platform/path_text.h"
#include "platform/program_path.h"
#include "platform/system_dir.h"
#include "service/Backoff.h"
#include "service/TextFile.h"

namespace {

TGuardarLogThread* g_writer = nullptr;

// Lines end with CR LF whatever break the message carries.
std::string WithCrLf(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' || s[i] == '\n') {
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      out += "\r\n";
    } else {
      out += s[i];
    }
  }
  return out + "\r\n";
}

// The registry's "Failed to get data for 'name'" as an administrator reads it.
std::string ConfigurationProblem(const std::string& registry_error) {
  const std::string missing = "Failed to get data for '";
  if (registry_error.rfind(missing, 0) == 0 && registry_error.size() > missing.size() &&
      registry_error.back() == '\'') {
    return "not configured: \"" +
           registry_error.substr(missing.size(), registry_error.size() - missing.size() - 1) +
           "\" is missing";
  }
  return registry_error;
}

}  // namespace

void TGuardarFitxer::Guardar(const std::string& fitxer, const std::string& s) {
  // One write of the whole line: lines from two threads cannot interleave.
  file_.Append(fitxer, WithCrLf(DateTimeToStr(clock_->LocalNow()) + " - " + s));
}

TGuardarLogThread::TGuardarLogThread(std::string log_template, std::string error_template,
                                     std::shared_ptr<TClock> clock)
    : log_template_(std::move(log_template)),
      error_template_(std::move(error_template)),
      clock_(clock),
      gf(clock) {}

std::string TGuardarLogThread::LogFile() const {
  std::string file = log_template_;
  return file.replace(file.find("%s"), 2, FormatYYYYMMDD(clock_->LocalNow()));
}

void TGuardarLogThread::Write(const std::string& file_template, const std::string& s) {
  std::lock_guard lock(mutex_);
  std::string file = file_template;
  file.replace(file.find("%s"), 2, FormatYYYYMMDD(clock_->LocalNow()));
  try {
    gf.Guardar(file, s);
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
}

void TGuardarLogThread::GuardarLog(const std::string& s) { Write(log_template_, s); }
void TGuardarLogThread::GuardarError(const std::string& s) { Write(error_template_, s); }

TAppService::TAppService(void* towner, std::shared_ptr<TClock> clock)
    : AOwner(towner), clock_(std::move(clock)) {
  try {
    auto reg = common::TAPIRegistry::Create(common::ServiceName, true);
    reg->WriteString("Description", common::AppDescription + " - " + common::AppVersion);
    std::string image = reg->ReadString("ImagePath");
    if (!image.empty() && image.front() == '"') image.erase(0, 1);
    if (!image.empty() && image.back() == '"') image.pop_back();
    pathServei = platform::ProgramFolder(image);
    // Not registered (run by hand): the folder of the running program.
    if (pathServei.empty()) pathServei = platform::RunningProgramFolder();
    // Its files are 0640: the folder gives the world nothing either.
    platform::EnsureDir(platform::Utf8Path(pathServei + "logs"), 0750);
    delete g_writer;
    g_writer = new TGuardarLogThread(pathServei + "logs/log_%s.log",
                                     pathServei + "logs/error_%s.log", clock_);
    reg.reset();
    GuardarLog(common::ProgramName + ": Start - " + common::AppVersion + "\r\n");
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
}

TAppService::~TAppService() {
  timers_.clear();
  delete g_writer;
  g_writer = nullptr;
}

void TAppService::AfterInstall() {
  common::TAPIRegistry::Create(common::ServiceName, true)
      ->WriteString("Description", common::ProgramName + " - PRE-INSTAL");
}

TGuardarLogThread* TAppService::Writer() { return g_writer; }

void TAppService::GuardarLog(const std::string& s) {
  if (g_writer == nullptr) throw std::runtime_error("The log writer is not created");
  g_writer->GuardarLog(s);
}

void TAppService::GuardarError(const std::string& s) {
  if (g_writer == nullptr) throw std::runtime_error("The log writer is not created");
  g_writer->GuardarError(s);
}

std::uint32_t TAppService::Scaled(long long ms) const {
  long long scaled = ms / time_divisor_;
  return static_cast<std::uint32_t>(scaled < 1 ? 1 : scaled);
}

std::string NextRunLine(const std::string& tag_name, int day, int minut_seguent) {
  char text[64];
  std::snprintf(text, sizeof text, "\" day %.2d at %.2d:%.2d", day, minut_seguent / 60,
                minut_seguent % 60);
  return "Next \"" + tag_name + text;
}

namespace {

using std::chrono::minutes;

bool IsSlot(int minute_of_day, int start, int repetitions) {
  return minute_of_day >= start && (minute_of_day - start) % repetitions == 0;
}

TLocalMinute MinuteAfter(const TLocalMinute& m) {
  if (m.minute < 1439) return {m.year, m.month, m.day, m.minute + 1};
  TLocalMinute next = m.PlusDays(1);
  next.minute = 0;
  return next;
}

TLocalMinute LocalMinuteOf(TClock::time_point t) { return TLocalMinute::Of(TClock::ToLocal(t)); }

// The point in time of a local minute; in an hour the clock repeats, one of the two.
TClock::time_point PointOf(const TLocalMinute& m) {
  return TClock::FromLocal(m.year, m.month, m.day, m.minute / 60, m.minute % 60);
}

}  // namespace

TClock::time_point NextSlot(TClock::time_point from, int start, int repetitions) {
  // A stored value below 1 would never reach a next run.
  if (repetitions < 1) repetitions = 1;
  const auto base = std::chrono::floor<minutes>(from);
  TLocalMinute reached = LocalMinuteOf(base);
  // Two days and the longest clock change reach any slot.
  auto t = base;
  for (int i = 0; i < 3 * 1440; ++i) {
    t += minutes(1);
    const TLocalMinute local = LocalMinuteOf(t);
    if (local > reached) {
      // Minutes the clock skipped are reached together with this one.
      for (TLocalMinute m = MinuteAfter(reached);; m = MinuteAfter(m)) {
        if (IsSlot(m.minute, start, repetitions)) return t;
        if (m == local) break;
      }
      reached = local;
    } else if (IsSlot(local.minute, start, repetitions) && t - base >= minutes(repetitions)) {
      return t;
    }
  }
  return t;
}

namespace {

std::string NextRunKey(const std::string& nom) { return nom + "-timer-periodically-next-run"; }

// The next run of a registration without force, from what the configuration
// key holds: the point in time when it is there, else the day and start time.
TLocalMinute StoredNextRun(common::TAPIRegistry& reg, const std::string& nom, const TLocalTime& now,
                           int day, int start) {
  TLocalMinute next;
  try {
    if (reg.ValueExists(NextRunKey(nom)) &&
        TLocalMinute::Parse(reg.ReadString(NextRunKey(nom)), next) && next.day == day) {
      return next;
    }
  } catch (const std::exception&) {
  }
  next = TLocalMinute::Of(now);
  next.minute = start;
  if (day == now.day) return next;
  if (day == now.NextDayOfMonth()) return next.PlusDays(1);
  // A day already gone (or one that cannot be told): the run is due.
  return TLocalMinute::Of(now);
}

void SetNextRun(TTimerAppService& timer, TClock::time_point at) {
  timer.NextRunAt = at;
  timer.NextRun = LocalMinuteOf(at);
  timer.MinutSeguent = timer.NextRun.minute;
}

std::string ClockText(int minute_of_day) {
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d", minute_of_day / 60, minute_of_day % 60);
  return text;
}

}  // namespace

void TAppService::TimerPeriodically_Afegir(const std::string& nom,
                                           TEventExecute procedure_to_execute, int iniciar_seg,
                                           bool force_on_start_service) {
  timers_.push_back(std::make_unique<TTimerAppService>(AOwner, nom));
  TTimerAppService& timer = *timers_.back();
  timer.SetEnabled(false);
  timer.SetOnTimer([this, &timer] { PeriodicCheck(timer); });
  timer.OnTimerExecute = std::move(procedure_to_execute);
  timer.SetInterval(Scaled(static_cast<long long>(iniciar_seg) * 1000));

  auto reg = common::TAPIRegistry::Create(common::ConfigKeyName, true);
  timer.LastWall = clock_->Now();
  timer.LastSteady = clock_->Steady();
  timer.PlannedFrom = timer.LastWall;
  TLocalTime now = TClock::ToLocal(timer.LastWall);
  if (force_on_start_service) {
    timer.MinutSeguent = 0;
    timer.NextRunAt = std::chrono::floor<minutes>(timer.LastWall);
    timer.NextRun = TLocalMinute::Of(now);
    reg->WriteInteger(nom + "-timer-periodically-day", now.day);
    reg->WriteString(NextRunKey(nom), timer.NextRun.Text());
  } else {
    int start = reg->ReadInteger(nom + "-timer-periodically-start-time");
    int day;
    try {
      day = reg->ReadInteger(nom + "-timer-periodically-day");
    } catch (const std::exception&) {
      day = now.day;
      reg->WriteInteger(nom + "-timer-periodically-day", day);
    }
    timer.NextRun = StoredNextRun(*reg, nom, now, day, start);
    timer.NextRunAt = PointOf(timer.NextRun);
    timer.MinutSeguent = timer.NextRun.minute;
    GuardarLog(NextRunLine(timer.TagName, day, timer.MinutSeguent));
    if (OnNextRun) OnNextRun(timer.TagName, day, timer.MinutSeguent);
  }
  reg.reset();
  timer.SetEnabled(true);
}

void TAppService::StoreNextRun(TTimerAppService& timer, common::TAPIRegistry& reg) {
  const std::string& n = timer.TagName;
  timer.MinutSeguent = timer.NextRun.minute;
  reg.WriteInteger(n + "-timer-periodically-day", timer.NextRun.day);
  reg.WriteString(NextRunKey(n), timer.NextRun.Text());
  int stored_day = reg.ReadInteger(n + "-timer-periodically-day");
  GuardarLog(NextRunLine(n, stored_day, timer.MinutSeguent));
  if (OnNextRun) OnNextRun(n, stored_day, timer.MinutSeguent);
}

void TAppService::FollowClock(TTimerAppService& timer, common::TAPIRegistry& reg, int start,
                              int rep) {
  const auto wall = clock_->Now();
  const auto steady = clock_->Steady();
  const auto step = std::chrono::duration_cast<std::chrono::seconds>(
      (wall - timer.LastWall) -
      std::chrono::duration_cast<TClock::time_point::duration>(steady - timer.LastSteady));
  timer.LastWall = wall;
  timer.LastSteady = steady;
  if (step <= kClockStep && step >= -kClockStep) return;
  // After a step forward the next run, if passed, is simply due: once.
  TLocalTime now = TClock::ToLocal(wall);
  const bool back = step < std::chrono::seconds(0);
  GuardarLog("Clock " + std::string(back ? "set back by " : "set forward by ") +
             std::to_string(
                 std::chrono::duration_cast<std::chrono::minutes>(back ? -step : step).count()) +
             " min: now " + DateTimeToStr(now));
  if (back) timer.PlannedFrom = wall;
  if (back && timer.NextRunAt > wall) {
    SetNextRun(timer, NextSlot(wall, start, rep));
    timer.PlannedStart = start;
    timer.PlannedRep = rep;
    StoreNextRun(timer, reg);
  }
}

void TAppService::FollowSchedule(TTimerAppService& timer, common::TAPIRegistry& reg,
                                 const std::string& descr, int start, int rep) {
  if (timer.PlannedStart == start && timer.PlannedRep == rep) return;
  const bool known = timer.PlannedStart >= 0;
  timer.PlannedStart = start;
  timer.PlannedRep = rep;
  if (!known) {
    // Planned before this process knew the schedule (a stored next run): it
    // comes no later than the schedule as it stands now asks.
    const auto next = NextSlot(timer.LastWall, start, rep);
    timer.PlannedFrom = timer.LastWall;
    if (next >= timer.NextRunAt) return;
    SetNextRun(timer, next);
  } else {
    GuardarLog("\"" + descr + "\" schedule changed: from " + ClockText(start) + " every " +
               std::to_string(rep) + " min");
    SetNextRun(timer, NextSlot(timer.PlannedFrom, start, rep));
  }
  // A next run already passed is due at this check, which logs its successor.
  if (timer.NextRunAt > timer.LastWall) StoreNextRun(timer, reg);
}

void TAppService::WakeForRetry(TTimerAppService& timer, TClock::steady_point::duration left) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
  std::uint32_t check = Scaled(check_interval_ms_);
  timer.SetInterval(ms < 1 ? 1 : (ms < check ? static_cast<std::uint32_t>(ms) : check));
}

bool TAppService::LeftToOtherRun(TTimerAppService& timer, common::TAPIRegistry& reg,
                                 const std::string& descr, bool slot_due, int start, int rep) {
  using TOtherRun = TTimerAppService::TOtherRun;
  // After a failure the catch-up another cycle would make later is asked for now.
  const bool hasten = timer.Failures > 0 && !timer.Hastened;
  const TOtherRun other = timer.OtherRun ? timer.OtherRun(hasten) : TOtherRun::None;
  // What the run due now would do, a complete run begun since has done: the
  // slot reached (at most a check ago, or since this task began to wait) or
  // the incomplete run to be retried.
  auto since = timer.RunBegan;
  if (slot_due) {
    auto late = timer.LastWall - timer.NextRunAt;
    const auto check = std::chrono::milliseconds(Scaled(check_interval_ms_));
    if (late > check) late = check;
    since = timer.LastSteady - std::chrono::duration_cast<TClock::steady_point::duration>(late);
    if (timer.Waiting) since = std::min(since, timer.WaitFrom);
  }
  const auto wait = [&] {
    if (!timer.Waiting) timer.WaitFrom = timer.LastSteady;
    timer.Waiting = true;
    WakeForRetry(timer, kOtherRunLook / time_divisor_);
    return true;
  };
  // Not waited for in the run: the controls of the service are served meanwhile.
  if (other == TOtherRun::Running) return wait();
  if (timer.CompletedSince && timer.CompletedSince(since)) {
    GuardarLog("\"" + descr + "\" done by a run that began meanwhile");
    timer.Failures = 0;
    timer.Waiting = false;
    timer.Hastened = false;
    if (slot_due) {
      timer.PlannedFrom = timer.LastWall;
      timer.PlannedStart = start;
      timer.PlannedRep = rep;
      SetNextRun(timer, NextSlot(timer.LastWall, start, rep));
      StoreNextRun(timer, reg);
    }
    return true;
  }
  if (timer.Failures > 0 && other == TOtherRun::Coming &&
      (!timer.Waiting || timer.LastSteady < timer.WaitFrom + kCatchUpWait / time_divisor_)) {
    timer.Hastened = true;
    return wait();
  }
  timer.Waiting = false;
  timer.Hastened = false;
  return false;
}

void TAppService::PeriodicCheck(TTimerAppService& timer) {
  timer.SetEnabled(false);
  timer.SetInterval(Scaled(check_interval_ms_));
  // Whatever happens, the schedule goes on: the timer is enabled again.
  struct ReEnable {
    TTimerAppService& t;
    ~ReEnable() { t.SetEnabled(true); }
  } re_enable{timer};

  auto reg = common::TAPIRegistry::Create(common::ConfigKeyName, true);
  const std::string& n = timer.TagName;
  std::string descr;
  try {
    descr = reg->ReadString(n + "-timer-periodically-descripcio");
    int rep, start;
    try {
      rep = reg->ReadInteger(n + "-timer-periodically-repetitions");
      start = reg->ReadInteger(n + "-timer-periodically-start-time");
    } catch (const std::exception& e) {
      const std::string why = ConfigurationProblem(e.what());
      if (OnReadiness) OnReadiness(n, "\"" + descr + "\" NOT ready (" + why + ")");
      throw std::runtime_error(common::ServiceName + ": \"" + descr + "\" NOT ready (" + why +
                               ")." + "\r\n" + "  --> Execute \"" + common::ProgramName +
                               "_Settings\" to finish installation");
    }
    if (OnReadiness) OnReadiness(n, "");
    FollowClock(timer, *reg, start, rep);
    FollowSchedule(timer, *reg, descr, start, rep);
    // One reading of the clock: the next run follows the slot of this one.
    const auto now = timer.LastWall;
    const bool slot_due = now >= timer.NextRunAt;
    const bool retry_due = timer.Failures > 0 && timer.LastSteady >= timer.RetryAt;
    if (!slot_due && !retry_due) {
      if (timer.Failures > 0) WakeForRetry(timer, timer.RetryAt - timer.LastSteady);
      return;
    }
    if (LeftToOtherRun(timer, *reg, descr, slot_due, start, rep)) return;

    GuardarLog("************** " + descr + " ****************");
    const auto began = timer.LastSteady;
    if (timer.OnTimerExecute) timer.OnTimerExecute();
    if (timer.CompletedSince && !timer.CompletedSince(began)) {
      ++timer.Failures;
      timer.RunBegan = began;
      auto wait = Backoff(timer.Failures, kFirstRetry, kMostRetry);
      timer.RetryAt = clock_->Steady() + wait / time_divisor_;
      WakeForRetry(timer, wait / time_divisor_);
    } else {
      timer.Failures = 0;
    }
    timer.PlannedFrom = now;
    timer.PlannedStart = start;
    timer.PlannedRep = rep;
    SetNextRun(timer, NextSlot(now, start, rep));
    StoreNextRun(timer, *reg);
    GuardarLog("************ END. \"" + descr + "\" *************" + "\r\n");
  } catch (const std::exception& e) {
    GuardarLog(common::ServiceName + ": \"" + descr + "\" ERROR: " + e.what() + "\r\n");
  }
}

void TAppService::SetPaused(bool paused) {
  for (auto& timer : timers_) timer->SetEnabled(!paused);
  if (paused) return;
  // The clock may have been stepped while nothing looked: a step back is
  // followed now, a passed next run is due at the first check.
  for (auto& timer : timers_) {
    if (timer->NextRun.year == 0) continue;  // not a periodic task
    try {
      auto reg = common::TAPIRegistry::Create(common::ConfigKeyName, true);
      const std::string& n = timer->TagName;
      if (!reg->ValueExists(n + "-timer-periodically-start-time")) continue;
      FollowClock(*timer, *reg, reg->ReadInteger(n + "-timer-periodically-start-time"),
                  reg->ReadInteger(n + "-timer-periodically-repetitions"));
    } catch (const std::exception&) {
      // The next check reports what cannot be read.
    }
  }
}

void TAppService::TimerRepeatedly_Afegir(const std::string& nom, TEventExecute procedure_to_execute,
                                         int iniciar_seg) {
  timers_.push_back(std::make_unique<TTimerAppService>(AOwner, nom));
  TTimerAppService& timer = *timers_.back();
  timer.SetEnabled(false);
  timer.SetOnTimer([this, &timer] { RepeatedTick(timer); });
  timer.OnTimerExecute = std::move(procedure_to_execute);
  timer.SetInterval(Scaled(static_cast<long long>(iniciar_seg) * 1000));
  timer.SetEnabled(true);
}

void TAppService::RepeatedTick(TTimerAppService& timer) {
  timer.SetEnabled(false);
  int freq = 1;
  struct ReEnable {
    TAppService& app;
    TTimerAppService& t;
    int& freq;
    ~ReEnable() {
      t.SetInterval(app.Scaled(static_cast<long long>(freq) * 60000));
      t.SetEnabled(true);
    }
  } re_enable{*this, timer, freq};

  auto reg = common::TAPIRegistry::Create(common::ConfigKeyName, true);
  std::string descr = reg->ReadString(timer.TagName + "-timer-repeatedly-descripcio");
  try {
    freq = reg->ReadInteger(timer.TagName + "-timer-repeatedly-frequency");
    if (freq < 1) freq = 1;
    GuardarLog("************** " + descr + " ****************");
    if (timer.OnTimerExecute) timer.OnTimerExecute();
    GuardarLog("*********** END. \"" + descr + "\" **************" + "\r\n");
  } catch (const std::exception& e) {
    GuardarLog(common::ServiceName + ": \"" + descr + "\" ERROR: " + e.what() + "\r\n");
  }
}

void TAppService::API_BasicAuthenticator(const std::string& nom, std::string& url,
                                         std::string& basicAuthUsername,
                                         std::string& basicAuthPassword) {
  auto reg = common::TAPIRegistry::Create(common::ConfigKeyName, true);
  url = reg->ReadString(nom + "-api-url");
  basicAuthUsername = reg->ReadString(nom + "-api-basic-auth-username");
  basicAuthPassword =
      common::TCrypt::DecodeStored(reg->ReadString(nom + "-api-basic-auth-password"));
}
