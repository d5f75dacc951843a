#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/APIRegistry.h"
#include "platform/message_loop.h"
#include "service/Clock.h"
#include "service/TextFile.h"

using TEventExecute = std::function<void()>;

// A named task's timer; its ticks run in the thread that created it.
class TTimerAppService : public platform::TTimer {
 public:
  TTimerAppService(void* aowner, std::string nom) : AOwner(aowner), TagName(std::move(nom)) {}

  void* AOwner;
  std::string TagName;
  int MinutSeguent = 0;  // minute of the day at which a periodic task is next due
  TEventExecute OnTimerExecute;

  // What another cycle is doing that may stand for a run of this task.
  enum class TOtherRun {
    None,
    Running,  // a run of its own is in hand
    Coming,   // it will make one by itself soon (a stream catching up once it reconnects)
  };
  // Asked after each run of a periodic task and before a retry: true when a
  // run that went through the whole of its work began at or after `since`
  // (on the monotonic clock), this task's or another cycle's. A run that is
  // not complete is tried again soon, with a back-off, before its next slot.
  // Unset, every run counts as complete.
  std::function<bool(TClock::steady_point since)> CompletedSince;
  // With `hasten`, a run another cycle would make later by itself is asked
  // for now, and Coming is answered until that attempt is over.
  std::function<TOtherRun(bool hasten)> OtherRun;

  // When a periodic task is next due: the point in time, and its local minute.
  TClock::time_point NextRunAt{};
  TLocalMinute NextRun;
  // The schedule the next run was planned with (-1: not known yet, as after
  // a registration) and the time it was planned from.
  int PlannedStart = -1;
  int PlannedRep = -1;
  TClock::time_point PlannedFrom{};
  int Failures = 0;                 // incomplete runs in a row
  TClock::steady_point RunBegan{};  // of the last incomplete run
  TClock::steady_point RetryAt{};
  // Since when a due run waits for another cycle's; whether for one it asked for.
  bool Waiting = false;
  bool Hastened = false;
  TClock::steady_point WaitFrom{};
  // The two clocks at the last look, to tell a step of the wall clock from time passing.
  TClock::time_point LastWall{};
  TClock::steady_point LastSteady{};
};

// Appends time-stamped lines to a text file, kept open from one line to the next.
class TGuardarFitxer {
 public:
  explicit TGuardarFitxer(std::shared_ptr<TClock> clock) : clock_(std::move(clock)) {}
  virtual ~TGuardarFitxer() = default;
  // One line: date and time, " - ", `s`, CR LF, in one write. Appended, never
  // rewriting the file, so a process that dies mid-write cannot lose the day's log.
  void Guardar(const std::string& fitxer, const std::string& s);

 private:
  std::shared_ptr<TClock> clock_;
  TAppendedFile file_;
};

// The process-wide log writer. Writes run in the calling thread; writes from
// the two service threads are serialised so that lines never interleave.
class TGuardarLogThread {
 public:
  TGuardarLogThread(std::string log_template, std::string error_template,
                    std::shared_ptr<TClock> clock);
  virtual ~TGuardarLogThread() = default;

  void GuardarLog(const std::string& s);
  void GuardarError(const std::string& s);
  std::string LogFile() const;  // the file of today's log lines

 private:
  void Write(const std::string& file_template, const std::string& s);

  std::mutex mutex_;
  std::string log_template_;
  std::string error_template_;
  std::shared_ptr<TClock> clock_;
  TGuardarFitxer gf;
};

// The service's small runtime: its folder, its daily log, and named tasks run
// on timers whose schedule lives in the configuration key.
class TAppService {
 public:
  static constexpr int kDefaultCheckIntervalMs = 60000;

  // Writes "Description", finds the folder from "ImagePath", creates "logs"
  // and logs the start line. Raises on failure.
  explicit TAppService(void* towner, std::shared_ptr<TClock> clock = SystemClock());
  virtual ~TAppService();
  TAppService(const TAppService&) = delete;
  TAppService& operator=(const TAppService&) = delete;

  static void AfterInstall();

  void TimerPeriodically_Afegir(const std::string& nom, TEventExecute procedure_to_execute,
                                int iniciar_seg, bool force_on_start_service);
  void TimerRepeatedly_Afegir(const std::string& nom, TEventExecute procedure_to_execute,
                              int iniciar_seg);
  static void API_BasicAuthenticator(const std::string& nom, std::string& url,
                                     std::string& basicAuthUsername,
                                     std::string& basicAuthPassword);

  static void GuardarLog(const std::string& s);
  static void GuardarError(const std::string& s);
  static TGuardarLogThread* Writer();

  // One tick of each kind of task; the timers call these.
  void PeriodicCheck(TTimerAppService& timer);
  void RepeatedTick(TTimerAppService& timer);

  // Interval of the periodic checks after the first (one minute). Tests and
  // demos shorten it together with the first delay.
  void SetCheckIntervalMs(int ms) { check_interval_ms_ = ms; }
  // Divides every delay the scheduler waits; 1 in production.
  void SetTimeDivisor(int divisor) { time_divisor_ = divisor < 1 ? 1 : divisor; }

  const std::vector<std::unique_ptr<TTimerAppService>>& Timer_Control() const { return timers_; }
  // Holds every task timer while the service is paused; from their own thread
  // only. Continued, each periodic task's next run is looked at again.
  void SetPaused(bool paused);

  // A step of the wall clock larger than this, against the monotonic clock,
  // moves the next runs.
  static constexpr std::chrono::minutes kClockStep{2};
  // Retries of a failed run: 10 s, doubling, at most 5 minutes.
  static constexpr std::chrono::milliseconds kFirstRetry{10000};
  static constexpr std::chrono::milliseconds kMostRetry{300000};
  // After a failure a due run waits at most this long for the catch-up it
  // asked another cycle for (a connection attempt of the event stream).
  static constexpr std::chrono::milliseconds kCatchUpWait{60000};
  // How soon a task that waits for another cycle's run looks again.
  static constexpr std::chrono::milliseconds kOtherRunLook{1000};

  std::string pathServei;
  void* AOwner;
  // Told the day and minute of every next run the scheduler logs.
  std::function<void(const std::string& tag_name, int day, int minut_seguent)> OnNextRun;
  // Told at every check whether the task's schedule can run: empty when it can,
  // else the reason it is "NOT ready".
  std::function<void(const std::string& tag_name, const std::string& problem)> OnReadiness;

 private:
  std::uint32_t Scaled(long long ms) const;
  // Notices a step of the wall clock since the last look; after a step back a
  // next run beyond the new time becomes the first slot after it.
  void FollowClock(TTimerAppService& timer, common::TAPIRegistry& reg, int start, int rep);
  // Plans the next run again when the schedule was changed since it was planned.
  void FollowSchedule(TTimerAppService& timer, common::TAPIRegistry& reg, const std::string& descr,
                      int start, int rep);
  void StoreNextRun(TTimerAppService& timer, common::TAPIRegistry& reg);
  // The check after this one comes no later than `left` from now.
  void WakeForRetry(TTimerAppService& timer, TClock::steady_point::duration left);
  // True when the run due now waits, or is left out, for another cycle's run.
  bool LeftToOtherRun(TTimerAppService& timer, common::TAPIRegistry& reg, const std::string& descr,
                      bool slot_due, int start, int rep);

  std::shared_ptr<TClock> clock_;
  std::vector<std::unique_ptr<TTimerAppService>> timers_;
  int check_interval_ms_ = kDefaultCheckIntervalMs;
  int time_divisor_ = 1;
};

// The line that tells when a periodic task runs next.
std::string NextRunLine(const std::string& tag_name, int day, int minut_seguent);
// When the schedule is next due after the minute of `from`: every day at the
// start time and every `repetitions` minutes after it until midnight. The
// local time is followed as it passes: slots of an hour the clock skips are
// due when it has been skipped; in an hour it repeats, a slot comes again
// once a period has passed since `from`.
TClock::time_point NextSlot(TClock::time_point from, int start, int repetitions);
