#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/message_loop.h"
#include "service/Clock.h"

using TEventExecute = std::function<void()>;

// A named task's timer; its ticks run in the thread that created it.
class TTimerAppService : public platform::TTimer {
 public:
  TTimerAppService(void* aowner, std::string nom) : AOwner(aowner), TagName(std::move(nom)) {}

  void* AOwner;
  std::string TagName;
  int MinutSeguent = 0;  // minute of the day at which a periodic task is next due
  TEventExecute OnTimerExecute;
};

// Appends time-stamped lines to a text file.
class TGuardarFitxer {
 public:
  explicit TGuardarFitxer(std::shared_ptr<TClock> clock) : clock_(std::move(clock)) {}
  virtual ~TGuardarFitxer() = default;
  // One line: date and time, " - ", `s`, CR LF. Appended, never rewriting the
  // file, so a process that dies mid-write cannot lose the day's log.
  void Guardar(const std::string& fitxer, const std::string& s);

 private:
  std::shared_ptr<TClock> clock_;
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
  // Holds every task timer while the service is paused; from their own thread only.
  void SetPaused(bool paused);

  std::string pathServei;
  void* AOwner;
  // Told the day and minute of every next run the scheduler logs.
  std::function<void(const std::string& tag_name, int day, int minut_seguent)> OnNextRun;
  // Told at every check whether the task's schedule can run: empty when it can,
  // else the reason it is "NOT ready".
  std::function<void(const std::string& tag_name, const std::string& problem)> OnReadiness;

 private:
  std::uint32_t Scaled(long long ms) const;

  std::shared_ptr<TClock> clock_;
  std::vector<std::unique_ptr<TTimerAppService>> timers_;
  int check_interval_ms_ = kDefaultCheckIntervalMs;
  int time_divisor_ = 1;
};

// The line that tells when a periodic task runs next.
std::string NextRunLine(const std::string& tag_name, int day, int minut_seguent);
// The minute offset from the start time of the next run: the first multiple of
// `repetitions` that reaches the elapsed minutes, or 1440 when none does.
int NextRunOffset(int now_min, int start, int repetitions);
