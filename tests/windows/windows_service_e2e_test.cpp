// The Windows service as a site runs it: the real Kivra_Orvane.exe and
// kivra-setup.exe under Wine, registered with Wine's own service manager,
// configured in Wine's own registry with Windows' reg, started and stopped with
// Windows' sc, against the simulators on this machine's loopback.
//
// Run by scripts/windows/test.sh, which names the Windows programs'
// folder (KIVRA_WINDOWS_BIN), the Wine prefix (WINEPREFIX, with its server kept
// alive) and the file where Wine's own processes write their debug output
// (KIVRA_WINE_LOG, the services started with +eventlog).
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "biostar_sim.h"
#include "camera_sim.h"
#include "child_process.h"
#include "common/Crypt.h"
#include "temp_dir.h"
#include "tls_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivra_test::ReadFile;
using kivra_test::RunResult;
using kivra_test::WaitUntil;

const std::string kService = "Kivra_Orvane_Service";
const std::string kServiceKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + kService;
const std::string kConfigKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Kivra_Orvane_CONF";
const std::string kEventSourceKey =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + kService;

const char* kSeed = R"({
  "logins": [{"login_id": "admin", "password": "Admin-Pa55", "user_id": "1", "name": "Administrator"}],
  "cards": [{"id": "12", "card_id": "777"}],
  "users": [
    {"user_id": "A1b", "name": "Anna Puig", "custom_fields": {"Matrícula": "1234ABC"}, "cards": [{"id": "12"}]},
    {"user_id": "7", "name": "Jordi Vila", "custom_fields": {"Matrícula": "5678DEF, 9999ZZZ"}},
    {"user_id": "EMP-42", "name": "Marta Soler", "custom_fields": {"Plate": "4242KLM"}},
    {"user_id": "88", "name": "Pau Roca", "custom_fields": {"Matrícula": ""}}
  ]
})";

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Wine's drive Z: is the Unix root.
std::string WindowsPath(const fs::path& path) {
  std::string text = "Z:" + path.string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

std::vector<std::string> WineArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/wine"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

RunResult Wine(const std::vector<std::string>& args) {
  return kivra_test::Run(WineArgv(args), {}, 60s);
}

RunResult WineWithInput(const std::vector<std::string>& args, const std::string& input) {
  return kivra_test::RunWithInput(WineArgv(args), input);
}

std::string ProcFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Processes of the service program in this stage's Wine prefix, as the Linux
// side sees Wine's processes (another prefix's on the machine are not ours).
int ServiceProcesses() {
  const std::string ours = std::string("WINEPREFIX=") + Env("WINEPREFIX") + '\0';
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ProcFile(entry.path() / "cmdline").find("Kivra_Orvane.exe") == std::string::npos) continue;
    if (('\0' + ProcFile(entry.path() / "environ")).find('\0' + ours) != std::string::npos) ++count;
  }
  return count;
}

// What a terminal shows without the control sequences Wine's console draws
// with (cursor moves in place of blanks, for one).
std::string WithoutControls(const std::string& shown) {
  std::string text;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] != '\x1b') {
      text += shown[i];
      continue;
    }
    if (i + 1 < shown.size() && shown[i + 1] == '[') {
      i += 2;
      while (i < shown.size() && (shown[i] < 0x40 || shown[i] > 0x7e)) ++i;
    } else if (i + 1 < shown.size() && shown[i + 1] == ']') {
      while (i < shown.size() && shown[i] != '\a') ++i;
    } else {
      ++i;
    }
  }
  return text;
}

// What a terminal shows, in the order it came, up to `limit`.
std::string ReadTerminal(int master, std::chrono::milliseconds limit,
                         const std::function<bool(const std::string&)>& enough) {
  std::string shown;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!enough(shown) && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{master, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // the program has ended and closed the terminal
    shown.append(buffer, static_cast<std::size_t>(n));
  }
  return shown;
}

// Runs a Windows program under Wine at a terminal of its own, as a person at a
// UTF-8 terminal does, types `typed` and Enter at its first prompt (unless
// `prompt` is empty), and returns everything the terminal showed.
std::string AtTerminal(const std::vector<std::string>& args, const std::string& prompt,
                       const std::string& typed) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    setenv("LC_ALL", "C.UTF-8", 1);
    std::vector<std::string> argv = WineArgv(args);
    std::vector<char*> raw;
    for (auto& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    _exit(127);
  }
  if (pid < 0) return "forkpty failed";
  // Typed once the prompt is there and Wine's console reads the terminal key
  // by key: before that the terminal itself would echo, and the console
  // drops what came when it takes the terminal over.
  std::string shown =
      prompt.empty() ? "" : ReadTerminal(master, 30s, [&](const std::string& so_far) {
        termios settings{};
        return WithoutControls(so_far).find(prompt) != std::string::npos &&
               tcgetattr(master, &settings) == 0 && (settings.c_lflag & ICANON) == 0;
      });
  const std::string line = typed + "\r";
  if (!prompt.empty() &&
      write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    shown += "[cannot type]";
  }
  // Until the program has ended (Wine's console may keep the terminal open a while).
  int status = 0;
  pid_t ended = 0;
  shown += ReadTerminal(master, 30s, [&](const std::string&) {
    ended = waitpid(pid, &status, WNOHANG);
    return ended != 0;
  });
  if (ended == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(master);
  return shown;
}

class WindowsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    windows_bin_ = Env("KIVRA_WINDOWS_BIN");
    ASSERT_FALSE(windows_bin_.empty()) << "KIVRA_WINDOWS_BIN names the Windows programs' folder";
    ASSERT_FALSE(Env("WINEPREFIX").empty()) << "WINEPREFIX names the Wine prefix of the stage";
    fs::create_directories(site_);
    fs::copy_file(windows_bin_ / "Kivra_Orvane.exe", site_ / "Kivra_Orvane.exe");
    fs::copy_file(windows_bin_ / "kivra-setup.exe", site_ / "kivra-setup.exe");
    // Whatever an earlier run left behind must not decide this one.
    Wine({"reg", "delete", kConfigKey, "/f"});
    fs::remove_all(MachineState());
    ASSERT_EQ(ServiceProcesses(), 0) << "a Kivra_Orvane.exe is already running";
  }

  void TearDown() override {
    if (installed_) {
      Wine({"sc", "stop", kService});
      WaitUntil([] { return ServiceProcesses() == 0; }, 30s, 200ms);
      Wine({Exe(), "UNINSTALL", "/SILENT"});
    }
    Wine({"reg", "delete", kConfigKey, "/f"});
  }

  std::string Query() { return Wine({"sc", "query", kService}).output; }
  // The owner and list of a file or a key ("MACHINE\\...") as Windows reads them back.
  std::string Access(const std::string& kind, const std::string& name) {
    auto r = Wine({WindowsPath(windows_bin_ / "kivra_show_access.exe"), kind, name});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return r.output.substr(0, r.output.find_first_of("\r\n"));
  }
  std::string Exe() const { return WindowsPath(site_ / "Kivra_Orvane.exe"); }
  // Pause and continue, which Wine's sc lacks.
  std::string Control() const { return WindowsPath(windows_bin_ / "kivra_service_control.exe"); }
  std::string Setup() const { return WindowsPath(site_ / "kivra-setup.exe"); }

  void SetText(const std::string& name, const std::string& value) {
    auto r = Wine({"reg", "add", kConfigKey, "/v", name, "/t", "REG_SZ", "/d", value, "/f"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  void SetNumber(const std::string& name, int value) {
    auto r = Wine({"reg", "add", kConfigKey, "/v", name, "/t", "REG_DWORD", "/d",
                   std::to_string(value), "/f"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }

  // The site as an administrator sets it up: the connection and schedule with
  // reg, the stored password and the camera with kivra-setup.
  void Configure(const kivra_test::BiostarSim& sim, const kivra_test::CameraSim& camera,
                 const std::string& password) {
    auto encoded = WineWithInput({Setup(), "encode-password"}, password + "\n");
    ASSERT_EQ(encoded.exit_code, 0) << encoded.output;
    std::string stored = encoded.output.substr(0, encoded.output.find_first_of("\r\n"));
    ASSERT_FALSE(stored.empty());
    ASSERT_NE(stored, password);
    SetText("kivra-api-url", sim.url());
    SetText("kivra-userid", "admin");
    SetText("kivra-password", stored);
    SetNumber("refresh-whitelist-timer-periodically-start-time", 0);
    SetNumber("refresh-whitelist-timer-periodically-repetitions", 30);
    SetText("refresh-whitelist-timer-periodically-descripcio", "Refresh Camera's Whitelist");
    SetNumber("wiegand_format", 1);
    SetText("IdHeader_1", "EMP");
    SetText("IdConversionNum_1", "9");
    auto added = WineWithInput(
        {Setup(), "add-camera", WindowsPath(site_ / "DDBB.db"), "--ip", "127.0.0.1", "--rest-port",
         camera.http_port_text(), "--rest-user", camera.http_user(), "--ftp-port",
         camera.ftp_port_text(), "--ftp-user", camera.ftp_user(), "--ftp-file", "WhiteList.txt"},
        camera.http_password() + "\n" + camera.ftp_password() + "\n");
    ASSERT_EQ(added.exit_code, 0) << added.output;
  }

  void Install() {
    auto r = Wine({Exe(), "INSTALL", "/SILENT"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    installed_ = true;
  }

  fs::path TodaysLog() const {
    std::time_t now = std::time(nullptr);
    char day[16];
    std::strftime(day, sizeof day, "%Y%m%d", std::localtime(&now));
    return site_ / "logs" / ("log_" + std::string(day) + ".log");
  }
  bool LogHas(const std::string& text) const {
    std::error_code ec;
    if (!fs::exists(TodaysLog(), ec)) return false;
    return ReadFile(TodaysLog()).find(text) != std::string::npos;
  }

  // Starts the installed service and waits for the manager to say it runs.
  void Start() {
    auto start = Wine({"sc", "start", kService});
    ASSERT_EQ(start.exit_code, 0) << start.output;
    ASSERT_TRUE(
        WaitUntil([&] { return Query().find(": 4  RUNNING") != std::string::npos; }, 30s, 200ms))
        << Query();
  }
  void Stop() {
    auto stop = Wine({"sc", "stop", kService});
    EXPECT_EQ(stop.exit_code, 0) << stop.output;
    EXPECT_TRUE(WaitUntil([] { return ServiceProcesses() == 0; }, 30s, 200ms));
  }
  std::string Log() const {
    std::error_code ec;
    return fs::exists(TodaysLog(), ec) ? ReadFile(TodaysLog()) : std::string();
  }
  int Count(const std::string& text) const {
    const std::string log = Log();
    int n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  // Ends every program of the prefix, then starts its server and service
  // manager again as the stage does, with `env` added: every service the
  // manager starts from then on has it too (it gets the manager's own
  // environment on the Linux side, and none of the caller's).
  static void RestartWine(std::vector<std::string> env) {
    kivra_test::Run({"/usr/bin/wineserver", "-k"});
    kivra_test::Run({"/usr/bin/wineserver", "-w"}, {}, 60s);
    kivra_test::Run({"/usr/bin/wineserver", "-p"});
    env.push_back("WINEDEBUG=-all,err+virtual,+eventlog");
    kivra_test::Run({"/bin/sh", "-c", "exec wineboot >>\"$KIVRA_WINE_LOG\" 2>&1"}, env, 60s);
  }

  // Writes the offset that makes libfaketime's wall clock read the given UTC time now.
  static void SetWallClock(const fs::path& offset_file, int y, int mo, int d, int h, int mi,
                           int sec) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    long long offset = static_cast<long long>(timegm(&tm)) - std::time(nullptr);
    std::ofstream(offset_file) << (offset < 0 ? "" : "+") << offset << "\n";
  }

  // The service's log of a day ("yyyymmdd" as its file is named), empty while there is none.
  std::string DayLog(const std::string& day) const {
    std::error_code ec;
    const fs::path file = site_ / "logs" / ("log_" + day + ".log");
    return fs::exists(file, ec) ? ReadFile(file) : std::string();
  }

  // %ProgramData%\Kivra_Orvane, as Linux sees Wine's drive C:.
  static fs::path MachineState() {
    return fs::path(Env("WINEPREFIX")) / "drive_c" / "ProgramData" / "Kivra_Orvane";
  }

  fs::path windows_bin_;
  kivra_test::TempDir dir_;
  fs::path site_ = dir_.path() / "site";
  bool installed_ = false;
};

TEST_F(WindowsServiceTest, InstalledStartedSynchronisesPublishesStopsAndUninstalls) {
  kivra_test::BiostarSim sim(kSeed);
  kivra_test::CameraSim camera;
  ASSERT_NO_FATAL_FAILURE(Configure(sim, camera, "Admin-Pa55"));

  // The configuration is in Wine's registry, where Windows' reg reads it.
  auto config = Wine({"reg", "query", kConfigKey});
  ASSERT_EQ(config.exit_code, 0) << config.output;
  EXPECT_NE(config.output.find(sim.url()), std::string::npos) << config.output;
  EXPECT_EQ(config.output.find("Admin-Pa55"), std::string::npos) << "password stored in the clear";

  ASSERT_NO_FATAL_FAILURE(Install());
  auto service = Wine({"reg", "query", kServiceKey});
  ASSERT_EQ(service.exit_code, 0) << service.output;
  EXPECT_NE(service.output.find("ImagePath"), std::string::npos) << service.output;
  EXPECT_NE(service.output.find("Kivra_Orvane.exe"), std::string::npos) << service.output;
  auto source = Wine({"reg", "query", kEventSourceKey});
  ASSERT_EQ(source.exit_code, 0) << "no event source registered: " << source.output;
  EXPECT_NE(source.output.find("EventMessageFile"), std::string::npos) << source.output;
  // The configuration (the password, reversible) for SYSTEM and Administrators
  // alone, as Wine keeps a key's list: exactly as given.
  const std::string key_access =
      Access("key", "MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kivra_Orvane_CONF");
  EXPECT_NE(key_access.find("D:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)"), std::string::npos) << key_access;
  // Wine shows a folder's list from its mode bits: the machine state folder
  // gives every user nothing, not even read.
  EXPECT_TRUE(fs::is_directory(MachineState()));
  const std::string state_access = Access("file", "C:\\ProgramData\\Kivra_Orvane");
  EXPECT_EQ(state_access.find(";;;WD)"), std::string::npos) << state_access;

  auto start = Wine({"sc", "start", kService});
  ASSERT_EQ(start.exit_code, 0) << start.output;
  EXPECT_TRUE(start.output.find("START_PENDING") != std::string::npos ||
              start.output.find("RUNNING") != std::string::npos)
      << start.output;
  EXPECT_TRUE(
      WaitUntil([&] { return Query().find(": 4  RUNNING") != std::string::npos; }, 30s, 200ms))
      << Query();
  EXPECT_EQ(ServiceProcesses(), 1);

  // The first run comes 10 s after the start, the publication after it.
  ASSERT_TRUE(WaitUntil([&] { return LogHas("END refresh-whitelist"); }, 60s, 200ms))
      << (fs::exists(TodaysLog()) ? ReadFile(TodaysLog()) : "no log at " + TodaysLog().string());
  ASSERT_TRUE(WaitUntil([&] { return !camera.Loaded().empty(); }, 30s, 200ms))
      << ReadFile(TodaysLog());

  EXPECT_EQ(sim.CardNumbersOf("A1b"), (std::vector<std::string>{"777", "65198"}));
  EXPECT_EQ(sim.CardNumbersOf("7"), (std::vector<std::string>{"7"}));
  EXPECT_EQ(sim.CardNumbersOf("EMP-42"), (std::vector<std::string>{"942"}));
  EXPECT_TRUE(sim.CardNumbersOf("88").empty());
  const auto load = camera.Loaded().back();
  EXPECT_TRUE(load.well_formed) << load.reason;
  EXPECT_EQ(load.lines, (std::vector<std::string>{"0000AAA,1", "1234ABC,65198", "5678DEF,7",
                                                  "9999ZZZ,7", "4242KLM,942"}));

  auto stop = Wine({"sc", "stop", kService});
  ASSERT_EQ(stop.exit_code, 0) << stop.output;
  // Stopped as the manager sees it, with no error, and the program has ended:
  // Wine's manager would not notice a process that ended without saying so.
  EXPECT_TRUE(
      WaitUntil([&] { return Query().find(": 1  STOPPED") != std::string::npos; }, 30s, 200ms))
      << Query();
  EXPECT_NE(Query().find("WIN32_EXIT_CODE    : 0 "), std::string::npos) << Query();
  ASSERT_TRUE(WaitUntil([] { return ServiceProcesses() == 0; }, 30s, 200ms));
  const std::string log = ReadFile(TodaysLog());
  EXPECT_EQ(log.find("Service failed"), std::string::npos) << log;

  auto removed = Wine({Exe(), "UNINSTALL", "/SILENT"});
  ASSERT_EQ(removed.exit_code, 0) << removed.output;
  installed_ = false;
  EXPECT_NE(Wine({"reg", "query", kServiceKey}).exit_code, 0);
  EXPECT_NE(Wine({"reg", "query", kEventSourceKey}).exit_code, 0);
  EXPECT_NE(Wine({"sc", "start", kService}).exit_code, 0);
  EXPECT_EQ(Query().find("RUNNING"), std::string::npos);
  // The site's configuration outlives the service's registration.
  EXPECT_EQ(Wine({"reg", "query", kConfigKey}).exit_code, 0);
}

// Wine keeps no event log: ReportEvent's entries appear only in Wine's debug
// output of the eventlog channel, which the stage sends to KIVRA_WINE_LOG.
TEST_F(WindowsServiceTest, RefusedLoginIsReportedToTheEventLog) {
  const std::string wine_log = Env("KIVRA_WINE_LOG");
  ASSERT_FALSE(wine_log.empty()) << "KIVRA_WINE_LOG names Wine's debug output";
  kivra_test::BiostarSim sim(kSeed);
  kivra_test::CameraSim camera;
  ASSERT_NO_FATAL_FAILURE(Configure(sim, camera, "Wrong-Pa55"));
  ASSERT_NO_FATAL_FAILURE(Install());
  const std::size_t before = fs::file_size(wine_log);
  auto start = Wine({"sc", "start", kService});
  ASSERT_EQ(start.exit_code, 0) << start.output;

  auto reported = [&] {
    std::ifstream in(wine_log, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(before));
    std::stringstream text;
    text << in.rdbuf();
    const std::string added = text.str();
    return added.find("eventlog:ReportEventW") != std::string::npos &&
           added.find("refused the login") != std::string::npos;
  };
  EXPECT_TRUE(WaitUntil(reported, 60s, 200ms)) << ReadFile(wine_log).substr(before);
  EXPECT_TRUE(sim.CardNumbersOf("7").empty());
}

// A machine state folder every user could write (made, say, by a user before
// the administrator installed) could hold a server certificate of theirs:
// INSTALL refuses it, names it and why, and registers nothing.
TEST_F(WindowsServiceTest, InstallRefusesAMachineStateFolderEveryUserMayWrite) {
  fs::remove_all(MachineState());
  fs::create_directories(MachineState());
  // How Wine shows Everyone's write: the mode bits.
  fs::permissions(MachineState(), fs::perms::all);
  auto r = Wine({Exe(), "INSTALL", "/SILENT"});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find("The machine state folder C:\\ProgramData\\Kivra_Orvane could have "
                          "been written by others"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("Everyone"), std::string::npos) << r.output;
  EXPECT_NE(Wine({"sc", "query", kService}).exit_code, 0) << "registered all the same";
  // Removed, it is made again with its own list.
  fs::remove_all(MachineState());
  ASSERT_NO_FATAL_FAILURE(Install());
  EXPECT_TRUE(fs::is_directory(MachineState()));
  EXPECT_EQ(fs::status(MachineState()).permissions() & fs::perms::others_all, fs::perms::none);
}

// A password typed at the console beyond ASCII is read as typed (the wide
// console calls, not the console's code page): its stored form reads back, on
// Linux, as exactly that password, as Biostar2 holds it. What the program
// writes to the console shows as written.
TEST_F(WindowsServiceTest, TheConsoleReadsAndShowsTextBeyondAscii) {
  const std::string password = "P\u00e4ssw\u00f6rd-\u00d8";
  const std::string shown = AtTerminal({Setup(), "encode-password"}, "Password:", password);
  // The stored form is the line of the output that decodes; the terminal also
  // shows the prompt and Wine's console control sequences, left out here.
  const std::string text = WithoutControls(shown);
  std::string decoded;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    const std::size_t start = line.find_last_of(' ');
    if (start != std::string::npos) line.erase(0, start + 1);
    if (line.size() > 20 && common::TCrypt::LooksEncoded(line, common::TCrypt::SecurityKey())) {
      decoded = common::TCrypt::DecodePWDEx(line, common::TCrypt::SecurityKey());
    }
  }
  EXPECT_EQ(decoded, password) << text;
  EXPECT_EQ(shown.find(password), std::string::npos) << "the password was shown: " << shown;

  // And what the program writes there beyond ASCII shows as it is.
  const std::string word = "\u00d8rvane-\u00e7";
  const std::string refused = WithoutControls(AtTerminal({Setup(), word}, "", ""));
  EXPECT_NE(refused.find("unknown command \"" + word + "\""), std::string::npos) << refused;
}

// Biostar2 refuses every login when the service starts: the first run and its
// retry fail, and once Biostar2 accepts again the change is on the camera
// within a minute, with the service's own timings.
TEST_F(WindowsServiceTest, RefusedLoginsAtTheStartAreCaughtUpWithOnceBiostar2AcceptsThem) {
  kivra_test::BiostarSim sim(kSeed);
  kivra_test::CameraSim camera;
  ASSERT_NO_FATAL_FAILURE(Configure(sim, camera, "Admin-Pa55"));
  kivra_test::BiostarFault refused;
  refused.count = 1000000;
  refused.status = 400;
  refused.body = R"({"Response":{"code":"101","message":"Failed to login"}})";
  refused.path_contains = "login";
  sim.InjectFault(refused);
  ASSERT_NO_FATAL_FAILURE(Install());
  ASSERT_NO_FATAL_FAILURE(Start());

  ASSERT_TRUE(WaitUntil(
      [&] { return Count("--> ERROR: TimerRefreshWhitelist: Invalid Login") >= 2; }, 45s, 200ms))
      << Log();
  EXPECT_TRUE(camera.Loaded().empty());
  sim.PutUser(R"({"user_id":"A1b","name":"Anna Puig","custom_fields":{"Matrícula":"5555XYZ"},)"
              R"("cards":[{"id":"12"}]})");
  sim.ClearFaults();
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto loads = camera.Loaded();
        return !loads.empty() && loads.back().bytes.find("5555XYZ,65198") != std::string::npos;
      },
      60s, 200ms))
      << Log();
  EXPECT_EQ(sim.CardNumbersOf("EMP-42"), (std::vector<std::string>{"942"}));
  Stop();
}

// Four readers side by side (the default) over HTTPS, to a Biostar2 whose
// certificate is its own and was trusted with kivra-setup trust-server: every
// user has a card after the first run, and no line names an error.
TEST_F(WindowsServiceTest, ParallelReadersOverHttpsWithAPinnedCertificate) {
  constexpr int kUsers = 24;
  kivra_test::BiostarSim sim(R"({"logins":[{"login_id":"admin","password":"Admin-Pa55"}],)"
                             R"("generate":{"users":24,"with_plate":true}})");
  kivra_test::CameraSim camera;
  kivra_test::TempDir certs;
  const std::string fingerprint = kivra_test::OpensslFingerprint(
      kivra_test::MakeCertificate(certs, "server", "/CN=biostar2-server", "IP:127.0.0.1"));
  kivra_test::TlsFront front(certs, "server", sim.port());
  ASSERT_NO_FATAL_FAILURE(Configure(sim, camera, "Admin-Pa55"));
  SetText("kivra-api-url", "https://127.0.0.1:" + front.port_text() + "/api/");
  auto trusted = Wine({Setup(), "trust-server", "--fingerprint", fingerprint});
  ASSERT_EQ(trusted.exit_code, 0) << trusted.output;
  EXPECT_TRUE(fs::exists(MachineState() / "trusted-server.pem"));
  ASSERT_NO_FATAL_FAILURE(Install());
  ASSERT_NO_FATAL_FAILURE(Start());

  ASSERT_TRUE(WaitUntil([&] { return Count("END refresh-whitelist: (1)") == 1; }, 60s, 200ms))
      << Log();
  EXPECT_EQ(Count("Modified Users -> OK=" + std::to_string(kUsers) + " / ERRORS=0"), 1) << Log();
  for (int i = 1; i <= kUsers; ++i) {
    EXPECT_EQ(sim.CardNumbersOf(std::to_string(i)).size(), 1u) << "user " << i << "\n" << Log();
  }
  EXPECT_TRUE(WaitUntil([&] { return !camera.Loaded().empty(); }, 30s, 200ms)) << Log();
  EXPECT_EQ(Count("ERROR ") + Count("ERROR:"), 0) << Log();
  Stop();
}

// libfaketime reaches Wine's clock, which reads the Linux one. The service run
// in the foreground, as from a console, with its wall clock at a month's end,
// stepped forward by two days, then back by an hour and a half.
TEST_F(WindowsServiceTest, AWallClockStepAcrossAMonthEndUnderFaketime) {
  const fs::path faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  if (!fs::exists(faketime)) GTEST_SKIP() << "libfaketime is not installed";
  kivra_test::BiostarSim sim(kSeed);
  kivra_test::CameraSim camera;
  ASSERT_NO_FATAL_FAILURE(Configure(sim, camera, "Admin-Pa55"));
  const fs::path offset_file = dir_.path() / "faketime.rc";
  auto set_wall = [&](int y, int mo, int d, int h, int mi, int sec) {
    SetWallClock(offset_file, y, mo, d, h, mi, sec);
  };
  auto log_of = [&](const std::string& day) { return DayLog(day); };
  // The line of `message` in that day's log, with its time stamp.
  auto line_of = [&](const std::string& day, const std::string& message) {
    const std::string log = log_of(day);
    const auto at = log.find(" - " + message);
    if (at == std::string::npos) return std::string();
    auto begin = log.rfind("\r\n", at);
    begin = begin == std::string::npos ? 0 : begin + 2;
    return log.substr(begin, log.find("\r\n", at) - begin);
  };

  set_wall(2027, 1, 31, 23, 59, 50);
  kivra_test::ChildProcess service(
      WineArgv({Exe()}), dir_.path() / "service.out",
      {"LD_PRELOAD=" + faketime.string(), "FAKETIME_TIMESTAMP_FILE=" + offset_file.string(),
       "FAKETIME_NO_CACHE=1", "FAKETIME_DONT_FAKE_MONOTONIC=1",
       // Files keep their real times: a Wine server started under shifted
       // file times takes the prefix for one to update.
       "NO_FAKE_STAT=1", "TZ=UTC", "KIVRA_SERVICE_TIME_DIVISOR=10"});
  // Started on 31 January: its first lines are in that day's log, with that date.
  ASSERT_TRUE(
      WaitUntil([&] { return !line_of("20270131", "Kivra_Orvane: Start").empty(); }, 60s, 200ms))
      << service.Output();
  EXPECT_NE(line_of("20270131", "Kivra_Orvane: Start").find("31/01/2027 23:59:"), std::string::npos)
      << log_of("20270131");
  ASSERT_TRUE(WaitUntil(
      [&] {
        return log_of("20270131").find("END refresh-whitelist") != std::string::npos ||
               log_of("20270201").find("END refresh-whitelist") != std::string::npos;
      },
      60s, 200ms))
      << log_of("20270131") << log_of("20270201") << service.Output();

  // Two days on at once: the slot that was missed runs, dated and filed on 2 February.
  set_wall(2027, 2, 2, 10, 5, 0);
  ASSERT_TRUE(WaitUntil(
      [&] { return log_of("20270202").find("END refresh-whitelist") != std::string::npos; }, 60s,
      200ms))
      << log_of("20270131") << log_of("20270201") << service.Output();
  EXPECT_NE(line_of("20270202", "END refresh-whitelist").find("02/02/2027 10:0"), std::string::npos)
      << log_of("20270202");
  EXPECT_EQ(sim.CardNumbersOf("7"), (std::vector<std::string>{"7"}));

  // A step back to 08:29:50 the same day: the 08:30 slot runs, and not before 08:30.
  auto has = [&](const std::string& text) {
    return log_of("20270202").find(text) != std::string::npos;
  };
  ASSERT_TRUE(
      WaitUntil([&] { return has("Next \"refresh-whitelist\" day 02 at 10:30"); }, 20s, 200ms))
      << log_of("20270202");
  set_wall(2027, 2, 2, 8, 29, 50);
  ASSERT_TRUE(
      WaitUntil([&] { return has("Next \"refresh-whitelist\" day 02 at 08:30"); }, 20s, 200ms))
      << log_of("20270202") << service.Output();
  ASSERT_TRUE(WaitUntil([&] { return has("02/02/2027 08:30:"); }, 40s, 200ms))
      << log_of("20270202") << service.Output();
  const std::string log = log_of("20270202");
  const auto back = log.find("day 02 at 08:30");
  const auto start = log.find(" - START refresh-whitelist", back);
  ASSERT_NE(start, std::string::npos) << log;
  const auto line = log.rfind("\r\n", start) + 2;
  EXPECT_NE(log.substr(line, start - line).find("02/02/2027 08:30:"), std::string::npos) << log;
  service.Stop(5s);
}

// The service on Wine's service manager with the wall clock of every program
// the manager starts moved by libfaketime, as a machine's clock moves: paused
// on the last evening of February, continued after midnight on 1 March, the
// slot missed meanwhile runs at once, dated and filed on 1 March.
TEST_F(WindowsServiceTest, APauseAcrossAMonthEndAndMidnightUnderFaketime) {
  const fs::path faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  if (!fs::exists(faketime)) GTEST_SKIP() << "libfaketime is not installed";
  kivra_test::BiostarSim sim(kSeed);
  kivra_test::CameraSim camera;
  ASSERT_NO_FATAL_FAILURE(Configure(sim, camera, "Admin-Pa55"));
  const fs::path offset_file = dir_.path() / "faketime.rc";
  auto set_wall = [&](int y, int mo, int d, int h, int mi, int sec) {
    SetWallClock(offset_file, y, mo, d, h, mi, sec);
  };
  auto log_of = [&](const std::string& day) { return DayLog(day); };
  set_wall(2027, 2, 28, 23, 57, 0);
  RestartWine({"LD_PRELOAD=" + faketime.string(), "FAKETIME_TIMESTAMP_FILE=" + offset_file.string(),
               "FAKETIME_NO_CACHE=1", "FAKETIME_DONT_FAKE_MONOTONIC=1", "NO_FAKE_STAT=1", "TZ=UTC",
               "KIVRA_SERVICE_TIME_DIVISOR=10"});
  // The prefix as the other tests know it, whatever happens here.
  struct Unfaked {
    ~Unfaked() { RestartWine({}); }
  } unfaked;
  ASSERT_NO_FATAL_FAILURE(Install());
  ASSERT_NO_FATAL_FAILURE(Start());

  ASSERT_TRUE(WaitUntil(
      [&] { return log_of("20270228").find("END refresh-whitelist: (1)") != std::string::npos; },
      60s, 200ms))
      << log_of("20270228");
  EXPECT_NE(log_of("20270228").find("Next \"refresh-whitelist\" day 01 at 00:00"),
            std::string::npos)
      << log_of("20270228");
  auto pause = Wine({Control(), "pause", kService});
  ASSERT_EQ(pause.exit_code, 0) << pause.output;
  ASSERT_TRUE(
      WaitUntil([&] { return Query().find(": 7  PAUSED") != std::string::npos; }, 10s, 200ms))
      << Query();

  // Midnight and the month's end pass while it is paused: nothing runs.
  set_wall(2027, 3, 1, 0, 20, 0);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(log_of("20270301").find("START refresh-whitelist"), std::string::npos)
      << log_of("20270301");
  auto resumed = Wine({Control(), "continue", kService});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.output;
  ASSERT_TRUE(WaitUntil(
      [&] { return log_of("20270301").find("END refresh-whitelist: (2)") != std::string::npos; },
      30s, 200ms))
      << log_of("20270228") << log_of("20270301");
  const std::string log = log_of("20270301");
  const auto start = log.find(" - START refresh-whitelist: (2)");
  ASSERT_NE(start, std::string::npos) << log;
  const auto end_of_last = log.rfind("\r\n", start);
  const auto line = end_of_last == std::string::npos ? 0 : end_of_last + 2;
  EXPECT_NE(log.substr(line, start - line).find("01/03/2027 00:2"), std::string::npos) << log;
  EXPECT_EQ(sim.CardNumbersOf("7"), (std::vector<std::string>{"7"}));
  Stop();
}

}  // namespace
