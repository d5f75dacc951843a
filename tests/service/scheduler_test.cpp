#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "service/AppServiceMin.h"
#include "temp_dir.h"

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0");
    common::TAPIRegistry::SetString(common::ServiceName, "ImagePath",
                                    "\"" + folder_.str() + "/bin/Kivra_Orvane\"");
  }

  void Schedule(int start, int rep) {
    common::TAPIRegistry::SetInteger(common::ConfigKeyName,
                                     "refresh-whitelist-timer-periodically-start-time", start);
    common::TAPIRegistry::SetInteger(common::ConfigKeyName,
                                     "refresh-whitelist-timer-periodically-repetitions", rep);
    common::TAPIRegistry::SetString(common::ConfigKeyName,
                                    "refresh-whitelist-timer-periodically-descripcio",
                                    "Refresh Camera's Whitelist");
  }
  std::unique_ptr<TAppService> Start(int y, int mo, int d, int h, int mi, bool force = true) {
    clock_->Set(TClock::FromLocal(y, mo, d, h, mi));
    auto app = std::make_unique<TAppService>(nullptr, clock_);
    app->TimerPeriodically_Afegir(
        "refresh-whitelist", [this] { Task(); }, 10, force);
    return app;
  }
  // One check at the given local time.
  void CheckAt(TAppService& app, int y, int mo, int d, int h, int mi) {
    clock_->Set(TClock::FromLocal(y, mo, d, h, mi, 10));
    app.PeriodicCheck(*app.Timer_Control().front());
  }
  int StoredDay() {
    return common::TAPIRegistry::GetInteger(common::ConfigKeyName,
                                            "refresh-whitelist-timer-periodically-day");
  }
  std::string LogText() {
    return kivra_test::ReadFile(folder_.path() / "bin" / "logs" /
                                ("log_" + FormatYYYYMMDD(clock_->LocalNow()) + ".log"));
  }

  virtual void Task() { ++runs_; }

  kivra_test::ScopedSystemDir system_dir_;
  kivra_test::TempDir folder_;
  std::shared_ptr<TFakeClock> clock_ = std::make_shared<TFakeClock>(TClock::time_point{});
  int runs_ = 0;
};

TEST_F(SchedulerTest, StartFindsFolderWritesDescriptionAndLogsStartLine) {
  auto app = Start(2024, 12, 19, 10, 7);
  EXPECT_EQ(app->pathServei, folder_.str() + "/bin/");
  EXPECT_TRUE(std::filesystem::is_directory(folder_.path() / "bin" / "logs"));
  EXPECT_EQ(common::TAPIRegistry::GetString(common::ServiceName, "Description"),
            "Orvane Service - Biostar2 - V.2.1.0");
  EXPECT_EQ(LogText(), "19/12/2024 10:07:00 - Kivra_Orvane: Start - V.2.1.0\r\n\r\n");
  EXPECT_EQ(StoredDay(), 19) << "a forced task is due today";

  TAppService::AfterInstall();
  EXPECT_EQ(common::TAPIRegistry::GetString(common::ServiceName, "Description"),
            "Kivra_Orvane - PRE-INSTAL");
}

TEST_F(SchedulerTest, WorkedDayEveryThirtyMinutes) {
  Schedule(0, 30);
  auto app = Start(2024, 12, 19, 10, 7);
  CheckAt(*app, 2024, 12, 19, 10, 7);
  EXPECT_EQ(runs_, 1) << "the forced first check runs";
  EXPECT_EQ(app->Timer_Control().front()->MinutSeguent, 630);
  CheckAt(*app, 2024, 12, 19, 10, 29);
  EXPECT_EQ(runs_, 1);
  CheckAt(*app, 2024, 12, 19, 10, 30);
  EXPECT_EQ(runs_, 2);
  EXPECT_EQ(app->Timer_Control().front()->MinutSeguent, 660);
  CheckAt(*app, 2024, 12, 19, 23, 30);
  EXPECT_EQ(runs_, 3);
  EXPECT_EQ(app->Timer_Control().front()->MinutSeguent, 0);
  EXPECT_EQ(StoredDay(), 20);
  CheckAt(*app, 2024, 12, 19, 23, 59);
  EXPECT_EQ(runs_, 3) << "not before midnight";
  CheckAt(*app, 2024, 12, 20, 0, 0);
  EXPECT_EQ(runs_, 4);

  std::string log = LogText();
  EXPECT_NE(log.find(" - ************** Refresh Camera's Whitelist ****************\r\n"),
            std::string::npos);
  EXPECT_NE(log.find(" - Next \"refresh-whitelist\" day 20 at 00:30\r\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find(" - ************ END. \"Refresh Camera's Whitelist\" *************\r\n\r\n"),
            std::string::npos);
}

TEST_F(SchedulerTest, ForcedRunBeforeTheStartTimeRunsAtTodaysStart) {
  Schedule(480, 60);
  auto app = Start(2024, 12, 19, 5, 0);
  CheckAt(*app, 2024, 12, 19, 5, 0);
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(app->Timer_Control().front()->MinutSeguent, 480);
  EXPECT_EQ(StoredDay(), 19);
  CheckAt(*app, 2024, 12, 19, 7, 59);
  EXPECT_EQ(runs_, 1);
  CheckAt(*app, 2024, 12, 19, 8, 0);
  EXPECT_EQ(runs_, 2);
  EXPECT_EQ(app->Timer_Control().front()->MinutSeguent, 540);
  CheckAt(*app, 2024, 12, 19, 23, 0);
  EXPECT_EQ(runs_, 3);
  EXPECT_EQ(app->Timer_Control().front()->MinutSeguent, 480) << "no slot before the start";
  EXPECT_EQ(StoredDay(), 20);
  CheckAt(*app, 2024, 12, 20, 7, 59);
  EXPECT_EQ(runs_, 3);
  CheckAt(*app, 2024, 12, 20, 8, 0);
  EXPECT_EQ(runs_, 4);
}

TEST_F(SchedulerTest, LateEveningAndLastDayOfMonth) {
  Schedule(59, 60);
  auto app = Start(2024, 4, 30, 22, 59);
  CheckAt(*app, 2024, 4, 30, 22, 59);
  EXPECT_EQ(app->Timer_Control().front()->MinutSeguent, 1439);
  EXPECT_EQ(StoredDay(), 30);
  CheckAt(*app, 2024, 4, 30, 23, 59);
  EXPECT_EQ(runs_, 2);
  EXPECT_EQ(app->Timer_Control().front()->MinutSeguent, 59);
  EXPECT_EQ(StoredDay(), 1) << "00:59 on the 1st";
  // Still the 30th, the last day of April: a stored day 1 means after midnight.
  CheckAt(*app, 2024, 4, 30, 23, 59);
  EXPECT_EQ(runs_, 2);
  CheckAt(*app, 2024, 5, 1, 0, 58);
  EXPECT_EQ(runs_, 2);
  CheckAt(*app, 2024, 5, 1, 0, 59);
  EXPECT_EQ(runs_, 3);
  EXPECT_NE(LogText().find("Next \"refresh-whitelist\" day 01 at 01:59"), std::string::npos);
}

class LongTaskTest : public SchedulerTest {
 protected:
  void Task() override {
    ++runs_;
    clock_->Advance(minutes(75));  // longer than the period
  }
};

TEST_F(LongTaskTest, RunLongerThanItsPeriodRunsOnceAfterwards) {
  Schedule(0, 30);
  auto app = Start(2024, 12, 19, 10, 0);
  CheckAt(*app, 2024, 12, 19, 10, 0);
  EXPECT_EQ(app->Timer_Control().front()->MinutSeguent, 630) << "from the time the run began";
  CheckAt(*app, 2024, 12, 19, 11, 16);
  EXPECT_EQ(runs_, 2);
  EXPECT_EQ(app->Timer_Control().front()->MinutSeguent, 690);
  CheckAt(*app, 2024, 12, 19, 11, 17);
  EXPECT_EQ(runs_, 2) << "missed slots are not run one by one";
}

TEST_F(SchedulerTest, NotReadyUntilTheScheduleExists) {
  auto app = Start(2024, 12, 19, 10, 7);
  CheckAt(*app, 2024, 12, 19, 10, 7);
  EXPECT_EQ(runs_, 0);
  EXPECT_NE(LogText().find(
                " - Kivra_Orvane_Service: \"\" ERROR: Kivra_Orvane_Service: \"\" NOT ready (not "
                "configured: \"refresh-whitelist-timer-periodically-repetitions\" is missing).\r\n"
                "  --> Execute \"Kivra_Orvane_Settings\" to finish installation\r\n\r\n"),
            std::string::npos)
      << LogText();
  Schedule(0, 30);
  CheckAt(*app, 2024, 12, 19, 10, 8);
  EXPECT_EQ(runs_, 1);
}

TEST_F(SchedulerTest, RegistrationWithoutForceLogsTheNextRun) {
  Schedule(600, 30);
  auto app = Start(2024, 12, 19, 9, 0, false);
  EXPECT_EQ(app->Timer_Control().front()->MinutSeguent, 600);
  EXPECT_NE(LogText().find(" - Next \"refresh-whitelist\" day 19 at 10:00\r\n"), std::string::npos);
  EXPECT_TRUE(app->Timer_Control().front()->Enabled());
}

TEST_F(SchedulerTest, ScheduleChangedWhileStoppedIsPlannedAgainAtTheFirstCheck) {
  // Stopped with its next run at 10:30; meanwhile every minute was set.
  common::TAPIRegistry::SetInteger(common::ConfigKeyName,
                                   "refresh-whitelist-timer-periodically-day", 19);
  common::TAPIRegistry::SetString(
      common::ConfigKeyName, "refresh-whitelist-timer-periodically-next-run", "2024-12-19 10:30");
  Schedule(0, 1);
  auto app = Start(2024, 12, 19, 10, 5, false);
  EXPECT_EQ(app->Timer_Control().front()->MinutSeguent, 630);
  CheckAt(*app, 2024, 12, 19, 10, 5);
  EXPECT_EQ(runs_, 0);
  EXPECT_EQ(app->Timer_Control().front()->NextRun.Text(), "2024-12-19 10:06");
  EXPECT_NE(LogText().find(" - Next \"refresh-whitelist\" day 19 at 10:06\r\n"), std::string::npos)
      << LogText();
  CheckAt(*app, 2024, 12, 19, 10, 6);
  EXPECT_EQ(runs_, 1);
  // A longer period set while stopped leaves an earlier stored run as it was.
  Schedule(0, 30);
  auto again = Start(2024, 12, 19, 10, 6, false);
  CheckAt(*again, 2024, 12, 19, 10, 6);
  EXPECT_EQ(again->Timer_Control().front()->NextRun.Text(), "2024-12-19 10:07");
  CheckAt(*again, 2024, 12, 19, 10, 7);
  EXPECT_EQ(runs_, 2);
  EXPECT_EQ(again->Timer_Control().front()->NextRun.Text(), "2024-12-19 10:30");
}

class FailingTaskTest : public SchedulerTest {
 protected:
  void Task() override {
    ++runs_;
    throw std::runtime_error("cameras unreachable");
  }
};

TEST_F(FailingTaskTest, TaskErrorIsLoggedAndTheTaskIsDueAgain) {
  Schedule(0, 30);
  auto app = Start(2024, 12, 19, 10, 7);
  CheckAt(*app, 2024, 12, 19, 10, 7);
  CheckAt(*app, 2024, 12, 19, 10, 8);
  EXPECT_EQ(runs_, 2);
  EXPECT_NE(LogText().find(" - Kivra_Orvane_Service: \"Refresh Camera's Whitelist\" ERROR: cameras "
                           "unreachable\r\n\r\n"),
            std::string::npos);
  EXPECT_TRUE(app->Timer_Control().front()->Enabled());
}

class LogWriterTest : public ::testing::Test {
 protected:
  kivra_test::TempDir dir_;
  std::shared_ptr<TFakeClock> clock_ =
      std::make_shared<TFakeClock>(TClock::FromLocal(2024, 12, 19, 10, 30, 7));
  TGuardarLogThread writer_{(dir_.path() / "log_%s.log").string(),
                            (dir_.path() / "error_%s.log").string(), clock_};
  std::filesystem::path file_ = dir_.path() / "log_20241219.log";
};

TEST_F(LogWriterTest, LineBytes) {
  writer_.GuardarLog("plain");
  writer_.GuardarLog("ends with a break\r\n");
  writer_.GuardarLog("two\nlines");
  clock_->Set(TClock::FromLocal(2024, 12, 20, 0, 0, 0));
  writer_.GuardarLog("midnight");
  writer_.GuardarError("an error");
  EXPECT_EQ(kivra_test::ReadFile(file_),
            "19/12/2024 10:30:07 - plain\r\n"
            "19/12/2024 10:30:07 - ends with a break\r\n\r\n"
            "19/12/2024 10:30:07 - two\r\nlines\r\n");
  EXPECT_EQ(kivra_test::ReadFile(dir_.path() / "log_20241220.log"), "20/12/2024 - midnight\r\n");
  EXPECT_EQ(kivra_test::ReadFile(dir_.path() / "error_20241220.log"), "20/12/2024 - an error\r\n");
}

TEST_F(LogWriterTest, AppendsToTheDaysFileWithoutRewritingIt) {
  kivra_test::WriteFile(file_, "earlier line\r\n");
  struct stat before {};
  stat(file_.c_str(), &before);
  writer_.GuardarLog("next");
  struct stat after {};
  stat(file_.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(kivra_test::ReadFile(file_), "earlier line\r\n19/12/2024 10:30:07 - next\r\n");
}

TEST_F(LogWriterTest, TwoThreadsNeverInterleave) {
  const std::string long_text(3000, 'x');
  auto writer = [&](char tag) {
    for (int i = 0; i < 300; ++i) writer_.GuardarLog(std::string(1, tag) + long_text);
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  std::string text = kivra_test::ReadFile(file_);
  std::size_t lines = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    auto end = text.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(pos, end - pos);
    ASSERT_TRUE(line == "19/12/2024 10:30:07 - a" + long_text ||
                line == "19/12/2024 10:30:07 - b" + long_text);
    ++lines;
    pos = end + 2;
  }
  EXPECT_EQ(lines, 600u);
}

// Between two lines the day's file is taken away or the day changes: the next
// line goes to the file the day's name then names, never to one nobody can find.
struct ReopenCase {
  const char* name;
  std::function<void(const std::filesystem::path& file, TFakeClock& clock)> between;
  const char* first_day;  // the file log_20241219.log afterwards
  const char* next_day;   // the file log_20241220.log afterwards; nullptr: none
};

TEST_F(LogWriterTest, TheKeptFileFollowsItsNameAndTheDay) {
  const std::vector<ReopenCase> cases = {
      {"removed by an administrator",
       [](const std::filesystem::path& f, TFakeClock&) { std::filesystem::remove(f); },
       "19/12/2024 10:30:07 - second\r\n", nullptr},
      {"moved away and replaced by an empty file",
       [](const std::filesystem::path& f, TFakeClock&) {
         std::filesystem::rename(f, f.string() + ".old");
         kivra_test::WriteFile(f, "");
       },
       "19/12/2024 10:30:07 - second\r\n", nullptr},
      {"the next day",
       [](const std::filesystem::path&, TFakeClock& clock) {
         clock.Set(TClock::FromLocal(2024, 12, 20, 0, 0, 1));
       },
       "19/12/2024 10:30:07 - first\r\n", "20/12/2024 00:00:01 - second\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kivra_test::TempDir dir;
    auto clock = std::make_shared<TFakeClock>(TClock::FromLocal(2024, 12, 19, 10, 30, 7));
    TGuardarLogThread writer((dir.path() / "log_%s.log").string(),
                             (dir.path() / "error_%s.log").string(), clock);
    const auto first_day = dir.path() / "log_20241219.log";
    const auto next_day = dir.path() / "log_20241220.log";
    writer.GuardarLog("first");
    c.between(first_day, *clock);
    writer.GuardarLog("second");
    EXPECT_EQ(kivra_test::ReadFile(first_day), c.first_day);
    EXPECT_EQ(std::filesystem::exists(next_day), c.next_day != nullptr);
    if (c.next_day != nullptr) {
      EXPECT_EQ(kivra_test::ReadFile(next_day), c.next_day);
    }
  }
}

TEST_F(LogWriterTest, LinesOfADayGoToTheOneFileKeptOpen) {
  writer_.GuardarLog("one");
  struct stat before {};
  ASSERT_EQ(stat(file_.c_str(), &before), 0);
  {
    // Another writer appends to the same file between the lines; nothing is lost.
    std::ofstream other(file_, std::ios::binary | std::ios::app);
    other << "another line\r\n";
  }
  writer_.GuardarLog("two");
  struct stat after {};
  ASSERT_EQ(stat(file_.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(kivra_test::ReadFile(file_),
            "19/12/2024 10:30:07 - one\r\nanother line\r\n19/12/2024 10:30:07 - two\r\n");
}

TEST_F(LogWriterTest, FailedWriteRaisesTheFileMessage) {
  TGuardarLogThread broken((dir_.path() / "missing" / "log_%s.log").string(), "", clock_);
  try {
    broken.GuardarLog("x");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos);
  }
}

}  // namespace

namespace {

// Sets the process's time zone for one test and puts the old one back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace

TEST(NextDayOfMonthTest, CalendarDays) {
  struct Case {
    int y, m, d, next;
  } cases[] = {{2025, 3, 29, 30}, {2025, 3, 31, 1},  {2024, 2, 28, 29},
               {2023, 2, 28, 1},  {2024, 12, 31, 1}, {2025, 10, 25, 26}};
  for (const auto& c : cases) {
    TLocalTime t;
    t.year = c.y, t.month = c.m, t.day = c.d;
    EXPECT_EQ(t.NextDayOfMonth(), c.next) << c.y << "-" << c.m << "-" << c.d;
  }
}

// Every day the start time and every period after it until midnight; before
// the start time, the start time of that day.
TEST(NextSlotTest, ScheduleTable) {
  ScopedTimeZone madrid("Europe/Madrid");
  struct Case {
    const char* name;
    int y, mo, d, h, mi;
    int later;  // minutes of real time after that local time
    int start, rep;
    const char* next;  // local
    int after;         // minutes of real time from the first
  } cases[] = {
      {"start 0: 10:07", 2024, 12, 19, 10, 7, 0, 0, 30, "2024-12-19 10:30", 23},
      {"start 0: 10:30", 2024, 12, 19, 10, 30, 0, 0, 30, "2024-12-19 11:00", 30},
      {"start 0: 23:30", 2024, 12, 19, 23, 30, 0, 0, 30, "2024-12-20 00:00", 30},
      {"start 0, a period that does not divide the day", 2024, 12, 19, 23, 50, 0, 0, 7,
       "2024-12-19 23:55", 5},
      {"and its last slot", 2024, 12, 19, 23, 55, 0, 0, 7, "2024-12-20 00:00", 5},
      {"start 0, a period longer than a day", 2024, 12, 19, 0, 0, 0, 0, 2000, "2024-12-20 00:00",
       1440},
      {"repetitions below 1 count as 1", 2024, 12, 19, 10, 0, 0, 0, 0, "2024-12-19 10:01", 1},
      {"08:00: started at 05:00", 2024, 12, 19, 5, 0, 0, 480, 60, "2024-12-19 08:00", 180},
      {"08:00: a minute before", 2024, 12, 19, 7, 59, 0, 480, 30, "2024-12-19 08:00", 1},
      {"08:00: 08:00", 2024, 12, 19, 8, 0, 0, 480, 30, "2024-12-19 08:30", 30},
      {"08:00: the last slot of the day", 2024, 12, 19, 23, 30, 0, 480, 30, "2024-12-20 08:00",
       510},
      {"08:00, every 90: 23:00", 2024, 12, 19, 23, 0, 0, 480, 90, "2024-12-20 08:00", 540},
      {"08:00: after midnight", 2024, 12, 20, 0, 0, 0, 480, 30, "2024-12-20 08:00", 480},
      {"23:59: in the morning", 2024, 12, 19, 10, 0, 0, 1439, 30, "2024-12-19 23:59", 839},
      {"23:59: 23:59", 2024, 12, 19, 23, 59, 0, 1439, 30, "2024-12-20 23:59", 1440},
      {"00:59 every 60: 22:59", 2024, 4, 30, 22, 59, 0, 59, 60, "2024-04-30 23:59", 60},
      {"00:59 every 60: 23:59 on the last of April", 2024, 4, 30, 23, 59, 0, 59, 60,
       "2024-05-01 00:59", 60},
      {"the end of a leap February", 2024, 2, 29, 23, 0, 0, 480, 60, "2024-03-01 08:00", 540},
      {"the end of a year", 2023, 12, 31, 23, 30, 0, 480, 60, "2024-01-01 08:00", 510},
      // Clocks go forward at 02:00 on 30 March 2025: 02:00 to 02:59 never come.
      {"forward: the slots of the hour skipped are due at 03:00", 2025, 3, 30, 1, 30, 0, 0, 30,
       "2025-03-30 03:00", 30},
      {"forward: a daily 02:30 comes at 03:00", 2025, 3, 30, 0, 0, 0, 150, 1440, "2025-03-30 03:00",
       120},
      {"forward: every 40, 02:00 skipped", 2025, 3, 30, 1, 20, 0, 0, 40, "2025-03-30 03:00", 40},
      {"forward: 08:00 start on the short day", 2025, 3, 30, 1, 0, 0, 480, 60, "2025-03-30 08:00",
       360},
      // Clocks go back at 03:00 on 26 October 2025: 02:00 to 02:59 come twice.
      {"back: before the change", 2025, 10, 26, 1, 30, 0, 0, 30, "2025-10-26 02:00", 30},
      {"back: the repeated hour keeps the period", 2025, 10, 26, 1, 30, 60, 0, 30,
       "2025-10-26 02:00", 30},
      {"back: its end", 2025, 10, 26, 3, 0, -1, 0, 30, "2025-10-26 03:00", 1},
      {"back: a daily 02:30 once", 2025, 10, 26, 1, 30, 60, 150, 1440, "2025-10-27 02:30", 1500},
      {"back: 23:30 on the long day", 2025, 10, 26, 23, 30, 0, 0, 30, "2025-10-27 00:00", 30},
  };
  for (const auto& c : cases) {
    auto from = TClock::FromLocal(c.y, c.mo, c.d, c.h, c.mi, 10) + minutes(c.later);
    auto next = NextSlot(from, c.start, c.rep);
    EXPECT_EQ(TLocalMinute::Of(TClock::ToLocal(next)).Text(), c.next) << c.name;
    EXPECT_EQ(std::chrono::duration_cast<minutes>(next - std::chrono::floor<minutes>(from)).count(),
              c.after)
        << c.name;
  }
}

TEST_F(SchedulerTest, ClockChangeNightsStoreTheNextCalendarDay) {
  ScopedTimeZone madrid("Europe/Madrid");
  Schedule(0, 30);
  struct Case {
    const char* name;
    int y, mo, d, h, mi;
    int stored_day;
  } cases[] = {
      {"23:30 before clocks go forward", 2025, 3, 29, 23, 30, 30},
      {"23:59 before clocks go forward", 2025, 3, 29, 23, 59, 30},
      {"23:30 on the short day", 2025, 3, 30, 23, 30, 31},
      {"23:30 before clocks go back", 2025, 10, 25, 23, 30, 26},
      {"23:30 on the long day", 2025, 10, 26, 23, 30, 27},
      {"an ordinary night", 2025, 6, 14, 23, 30, 15},
  };
  for (const auto& c : cases) {
    auto app = Start(c.y, c.mo, c.d, c.h, c.mi);
    CheckAt(*app, c.y, c.mo, c.d, c.h, c.mi);
    EXPECT_EQ(StoredDay(), c.stored_day) << c.name;
    EXPECT_EQ(app->Timer_Control().front()->MinutSeguent, 0) << c.name;
  }
}

namespace {

using namespace std::chrono_literals;

// The schedule as a site meets it over months: the wall clock stepped while
// the monotonic clock runs on, a pause, a run across midnight.
class ClockStepTest : public SchedulerTest {
 protected:
  void Task() override {
    ++runs_;
    clock_->Advance(task_takes_);
  }
  std::chrono::seconds task_takes_{0};
};

TEST_F(ClockStepTest, NextRunIsAPointInTime) {
  ScopedTimeZone madrid("Europe/Madrid");
  enum What { Pass, SetWall, Pause, Continue, Check, Reschedule };
  struct Step {
    What what;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0;  // SetWall: the new local time
    std::chrono::seconds span{0};             // Pass: time on both clocks
    int runs = 0;                             // Check: runs so far
    const char* next = "";                    // Check: the next run afterwards
    int start = 0, rep = 0;                   // Reschedule: the settings program's new values
  };
  auto reschedule = [](int start, int rep) {
    return Step{Reschedule, 0, 0, 0, 0, 0, seconds(0), 0, "", start, rep};
  };
  auto pass = [](std::chrono::seconds s) { return Step{Pass, 0, 0, 0, 0, 0, s}; };
  auto wall = [](int y, int mo, int d, int h, int mi) { return Step{SetWall, y, mo, d, h, mi}; };
  auto check = [](int runs, const char* next) {
    return Step{Check, 0, 0, 0, 0, 0, seconds(0), runs, next};
  };
  struct Case {
    const char* name;
    int start, rep;
    int y, mo, d, h, mi;  // service start, with the forced first run
    std::chrono::seconds task_takes;
    std::vector<Step> steps;
  } cases[] = {
      {"paused on 28 December, continued on 3 January",
       0,
       30,
       2025,
       12,
       28,
       10,
       7,
       seconds(0),
       {check(1, "2025-12-28 10:30"), Step{Pause}, pass(6 * 24h), Step{Continue}, pass(60s),
        check(2, "2026-01-03 10:30"), pass(60s), check(2, "2026-01-03 10:30")}},
      {"paused, and the wall clock set back meanwhile",
       0,
       30,
       2026,
       1,
       30,
       10,
       7,
       seconds(0),
       {check(1, "2026-01-30 10:30"), Step{Pause}, pass(60s), wall(2026, 1, 30, 7, 15),
        Step{Continue}, check(1, "2026-01-30 07:30"), pass(15min), check(2, "2026-01-30 08:00")}},
      {"wall clock stepped from 30 January to 2 February",
       0,
       30,
       2026,
       1,
       30,
       10,
       7,
       seconds(0),
       {check(1, "2026-01-30 10:30"), wall(2026, 2, 2, 10, 5), check(2, "2026-02-02 10:30"),
        pass(60s), check(2, "2026-02-02 10:30")}},
      {"wall clock stepped back to 08:29",
       0,
       30,
       2026,
       1,
       30,
       10,
       7,
       seconds(0),
       {check(1, "2026-01-30 10:30"), pass(600s), wall(2026, 1, 30, 8, 29),
        check(1, "2026-01-30 08:30"), pass(60s), check(2, "2026-01-30 09:00")}},
      {"a step back of a minute is no step",
       0,
       30,
       2026,
       1,
       30,
       10,
       7,
       seconds(0),
       {check(1, "2026-01-30 10:30"), pass(600s), wall(2026, 1, 30, 10, 16),
        check(1, "2026-01-30 10:30")}},
      {"a run from 23:59 that ends after midnight",
       0,
       30,
       2026,
       3,
       30,
       23,
       59,
       seconds(70),
       {check(1, "2026-03-31 00:00"), check(2, "2026-03-31 00:30")}},
      {"three days suspended",
       0,
       30,
       2026,
       3,
       27,
       10,
       7,
       seconds(0),
       {check(1, "2026-03-27 10:30"), wall(2026, 3, 30, 10, 8), check(2, "2026-03-30 10:30"),
        pass(60s), check(2, "2026-03-30 10:30")}},
      {"start 1439",
       1439,
       30,
       2026,
       4,
       30,
       23,
       59,
       seconds(0),
       {check(1, "2026-05-01 23:59"), pass(60s), check(1, "2026-05-01 23:59"),
        wall(2026, 5, 1, 0, 29), check(1, "2026-05-01 23:59"), wall(2026, 5, 1, 23, 59),
        check(2, "2026-05-02 23:59")}},
      {"a period longer than a day",
       600,
       2000,
       2026,
       12,
       31,
       12,
       0,
       seconds(0),
       {check(1, "2027-01-01 10:00"), wall(2026, 12, 31, 23, 0), check(1, "2027-01-01 10:00"),
        wall(2027, 1, 1, 10, 0), check(2, "2027-01-02 10:00")}},
      // A changed schedule is planned again at the next check, from the last run.
      {"repetitions 30 to 1",
       0,
       30,
       2026,
       1,
       30,
       10,
       0,
       seconds(0),
       {check(1, "2026-01-30 10:30"), pass(300s), reschedule(0, 1), check(2, "2026-01-30 10:06"),
        pass(60s), check(3, "2026-01-30 10:07")}},
      {"repetitions 1 to 30",
       0,
       1,
       2026,
       1,
       30,
       10,
       0,
       seconds(0),
       {check(1, "2026-01-30 10:01"), reschedule(0, 30), pass(60s), check(1, "2026-01-30 10:30"),
        pass(30min), check(2, "2026-01-30 11:00")}},
      {"start moved past the next run",
       0,
       30,
       2026,
       1,
       30,
       10,
       0,
       seconds(0),
       {check(1, "2026-01-30 10:30"), reschedule(720, 30), pass(60s),
        check(1, "2026-01-30 12:00")}},
      {"start moved back before the last run",
       720,
       60,
       2026,
       1,
       30,
       10,
       0,
       seconds(0),
       {check(1, "2026-01-30 12:00"), reschedule(0, 60), pass(60s), check(1, "2026-01-30 11:00"),
        pass(59min), check(2, "2026-01-30 12:00")}},
      {"repetitions 30 to 1 with the wall clock set back",
       0,
       30,
       2026,
       1,
       30,
       10,
       7,
       seconds(0),
       {check(1, "2026-01-30 10:30"), pass(120s), reschedule(0, 1), check(2, "2026-01-30 10:10"),
        wall(2026, 1, 30, 9, 0), check(2, "2026-01-30 09:01"), pass(60s),
        check(3, "2026-01-30 09:02")}},
      {"repetitions 1 to 30 after a step forward",
       0,
       1,
       2026,
       1,
       30,
       10,
       7,
       seconds(0),
       {check(1, "2026-01-30 10:08"), wall(2026, 1, 30, 12, 0), reschedule(0, 30),
        check(2, "2026-01-30 12:30")}},
      {"rescheduled while paused",
       0,
       30,
       2026,
       1,
       30,
       10,
       0,
       seconds(0),
       {check(1, "2026-01-30 10:30"), Step{Pause}, reschedule(0, 5), pass(120s), Step{Continue},
        check(1, "2026-01-30 10:05"), pass(3min), check(2, "2026-01-30 10:10")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runs_ = 0;
    task_takes_ = c.task_takes;
    Schedule(c.start, c.rep);
    clock_->Set(TClock::FromLocal(c.y, c.mo, c.d, c.h, c.mi, 10));
    auto app = std::make_unique<TAppService>(nullptr, clock_);
    app->TimerPeriodically_Afegir(
        "refresh-whitelist", [this] { Task(); }, 10, true);
    TTimerAppService& timer = *app->Timer_Control().front();
    int n = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE("step " + std::to_string(n++));
      switch (s.what) {
        case Pass:
          clock_->Advance(s.span);
          break;
        case SetWall:
          clock_->Set(TClock::FromLocal(s.y, s.mo, s.d, s.h, s.mi, 10));
          break;
        case Pause:
          app->SetPaused(true);
          break;
        case Continue:
          app->SetPaused(false);
          break;
        case Reschedule:
          Schedule(s.start, s.rep);
          break;
        case Check:
          app->PeriodicCheck(timer);
          EXPECT_EQ(runs_, s.runs);
          EXPECT_EQ(timer.NextRun.Text(), s.next);
          EXPECT_EQ(common::TAPIRegistry::GetString(
                        common::ConfigKeyName, "refresh-whitelist-timer-periodically-next-run"),
                    s.next);
          EXPECT_EQ(StoredDay(), std::stoi(std::string(s.next).substr(8, 2)));
          break;
      }
    }
  }
}

TEST_F(ClockStepTest, RunEndingAfterMidnightNamesTheNewDay) {
  Schedule(0, 30);
  task_takes_ = seconds(70);
  auto app = Start(2026, 3, 30, 23, 59);
  CheckAt(*app, 2026, 3, 30, 23, 59);
  EXPECT_NE(LogText().find(" - Next \"refresh-whitelist\" day 31 at 00:00\r\n"), std::string::npos)
      << LogText();
}

class FailingRunTest : public SchedulerTest {
 protected:
  void Task() override {
    ++runs_;
    failed_ = runs_ <= fail_first_;
    if (!failed_) Completed(clock_->Steady());
  }
  // A run of any cycle that went through its whole work, begun at `began`.
  void Completed(TClock::steady_point began) {
    complete_ = true;
    complete_began_ = began;
  }
  void Hook(TTimerAppService& timer) {
    timer.CompletedSince = [this](TClock::steady_point since) {
      return complete_ && complete_began_ >= since;
    };
    timer.OtherRun = [this](bool hasten) {
      if (hasten && other_ == TTimerAppService::TOtherRun::Coming) ++hastened_;
      return other_;
    };
  }
  int hastened_ = 0;
  int fail_first_ = 0;
  bool failed_ = false;
  bool complete_ = false;
  TClock::steady_point complete_began_{};
  TTimerAppService::TOtherRun other_ = TTimerAppService::TOtherRun::None;
};

TEST_F(FailingRunTest, FailedRunIsTriedAgainWithABackOff) {
  Schedule(0, 30);
  fail_first_ = 7;
  auto app = Start(2026, 6, 1, 10, 0);
  TTimerAppService& timer = *app->Timer_Control().front();
  Hook(timer);
  app->PeriodicCheck(timer);
  ASSERT_EQ(runs_, 1);
  // 10 s, 20 s, 40 s ... at most 5 minutes; a check before its time does not run.
  for (int wait : {10, 20, 40, 80, 160, 300}) {
    SCOPED_TRACE(wait);
    EXPECT_LE(timer.Interval(), static_cast<std::uint32_t>(wait * 1000));
    int before = runs_;
    clock_->Advance(seconds(wait - 1));
    app->PeriodicCheck(timer);
    EXPECT_EQ(runs_, before) << "too early";
    clock_->Advance(seconds(1));
    app->PeriodicCheck(timer);
    EXPECT_EQ(runs_, before + 1);
  }
  EXPECT_EQ(runs_, 7);
  clock_->Advance(seconds(300));
  app->PeriodicCheck(timer);
  EXPECT_EQ(runs_, 8) << "the last failure's retry";
  EXPECT_EQ(timer.Failures, 0);
  clock_->Advance(seconds(300));
  app->PeriodicCheck(timer);
  EXPECT_EQ(runs_, 8) << "a success waits for the next slot";
  EXPECT_EQ(timer.Interval(), 60000u);
}

}  // namespace

namespace {

// A run left incomplete is tried again, unless a complete run of another
// cycle (the event follower's catch-up) has done its work meanwhile: after
// an outage one full run, not two.
TEST_F(FailingRunTest, AnotherCyclesCompleteRunStandsForTheRetry) {
  using TOtherRun = TTimerAppService::TOtherRun;
  enum What { Pass, Other, OtherRan, Check };
  struct Step {
    What what;
    int secs = 0;                       // Pass: time; OtherRan: how long ago it began
    TOtherRun other = TOtherRun::None;  // Other
    int runs = 0;                       // Check: runs so far
    const char* next = "";              // Check: the next slot afterwards
  };
  auto pass = [](int secs) { return Step{Pass, secs}; };
  auto other = [](TOtherRun o) { return Step{Other, 0, o}; };
  auto ran = [](int ago) { return Step{OtherRan, ago}; };
  auto check = [](int runs, const char* next = "2026-06-01 10:30") {
    return Step{Check, 0, TOtherRun::None, runs, next};
  };
  struct Case {
    const char* name;
    int fail_first;
    std::vector<Step> steps;
    bool left_to_other;  // the log says a run was left to another cycle's
    int hastened = 0;    // times the coming catch-up was asked to come now
  } cases[] = {
      {"a complete run since the failure",
       1,
       {check(1), pass(5), ran(0), pass(5), check(1), pass(1800), check(2, "2026-06-01 11:00")},
       true},
      {"a run in hand when the retry is due is waited for",
       1,
       {check(1), pass(10), other(TOtherRun::Running), check(1), pass(20), other(TOtherRun::None),
        ran(15), check(1), pass(60), check(1)},
       true},
      {"a catch-up asked for is waited for, a minute at most",
       1,
       {check(1), pass(10), other(TOtherRun::Coming), check(1), pass(59), check(1), pass(1),
        check(2)},
       false,
       1},
      {"a catch-up coming, and made",
       1,
       {check(1), pass(10), other(TOtherRun::Coming), check(1), pass(5), other(TOtherRun::None),
        ran(3), check(1), pass(300), check(1)},
       true,
       1},
      {"a failed run is retried when nothing else runs",
       1,
       {check(1), pass(9), check(1), pass(1), check(2), pass(300), check(2)},
       false},
      {"a slot reached while another cycle's run began after it",
       0,
       {check(1), pass(1800), other(TOtherRun::Running), check(1), pass(20), other(TOtherRun::None),
        ran(20), check(1, "2026-06-01 11:00")},
       true},
      {"a slot with a catch-up coming and no failure runs at once",
       0,
       {check(1), pass(1800), other(TOtherRun::Coming), check(2, "2026-06-01 11:00")},
       false},
      {"a run begun before the slot does not stand for it",
       0,
       {check(1), pass(1790), ran(0), pass(10), check(2, "2026-06-01 11:00")},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runs_ = 0;
    complete_ = false;
    other_ = TOtherRun::None;
    hastened_ = 0;
    fail_first_ = c.fail_first;
    Schedule(0, 30);
    auto app = Start(2026, 6, 1, 10, 0);
    TTimerAppService& timer = *app->Timer_Control().front();
    Hook(timer);
    const std::size_t log_before = LogText().size();
    int n = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE("step " + std::to_string(n++));
      switch (s.what) {
        case Pass:
          clock_->Advance(seconds(s.secs));
          break;
        case Other:
          other_ = s.other;
          break;
        case OtherRan:
          Completed(clock_->Steady() - seconds(s.secs));
          break;
        case Check:
          app->PeriodicCheck(timer);
          EXPECT_EQ(runs_, s.runs);
          EXPECT_EQ(timer.NextRun.Text(), s.next);
          // Waiting for another cycle, the task looks again within a second.
          if (other_ != TOtherRun::None && runs_ == s.runs && timer.Waiting) {
            EXPECT_LE(timer.Interval(), 1000u);
          }
          break;
      }
    }
    EXPECT_EQ(LogText().find("\"Refresh Camera's Whitelist\" done by a run that began meanwhile",
                             log_before) != std::string::npos,
              c.left_to_other)
        << LogText();
    EXPECT_EQ(hastened_, c.hastened);
  }
}

}  // namespace
