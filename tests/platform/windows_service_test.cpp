// The service manager and the service application on the system's own service
// control manager, with the test service program beside this one.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "platform/service_manager.h"
#include "platform/service_manager_win.h"
#include "platform/text_win.h"

namespace {

using platform::ServiceError;
using platform::ServiceManager;
using platform::ServiceState;
using platform::TRegistry;
using Clock = std::chrono::steady_clock;

const std::string kName = "KivraTestService";
const std::string kServiceKey = "\\SYSTEM\\CurrentControlSet\\Services\\KivraTestService";
const std::string kEventSourceKey =
    "\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\KivraTestService";

std::filesystem::path OwnFolder() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(path).parent_path();
}

std::filesystem::path ServiceProgram() { return OwnFolder() / "kivra_test_service.exe"; }
std::filesystem::path ServiceLog() { return OwnFolder() / "test_service.log"; }

struct Finished {
  DWORD exit_code = 0;
  std::string output;
};

// Runs the test service program with `arguments`, its output in a file.
Finished RunProgram(const std::wstring& arguments) {
  auto output = OwnFolder() / ("test_service_output_" + std::to_string(GetCurrentProcessId()));
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE file = CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = file;
  startup.hStdError = file;
  std::wstring command = L"\"" + ServiceProgram().wstring() + L"\" " + arguments;
  PROCESS_INFORMATION process{};
  Finished finished;
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    ADD_FAILURE() << "cannot start " << ServiceProgram().string() << ": " << GetLastError();
    CloseHandle(file);
    return finished;
  }
  CloseHandle(file);
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
  GetExitCodeProcess(process.hProcess, &finished.exit_code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  std::ifstream in(output, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  finished.output = text.str();
  in.close();
  std::filesystem::remove(output);
  return finished;
}

// Starts the test service program from this console without waiting for it.
HANDLE StartInForeground() {
  std::wstring command = L"\"" + ServiceProgram().wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return nullptr;
  }
  CloseHandle(process.hThread);
  return process.hProcess;
}

std::string ReadLog() {
  std::ifstream in(ServiceLog(), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Wine's service manager keeps no recovery actions: it takes them and forgets
// them, refuses the flag for an exit with an error, and answers a query with
// ERROR_INVALID_LEVEL.
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// What INSTALL /SILENT prints: nothing, or under Wine that no restart is set.
bool QuietInstall(const std::string& output) {
  if (!UnderWine()) return output.empty();
  return output.rfind("Warning: no restart after a failure is set: ", 0) == 0 &&
         output.find('\n') == output.size() - 1;
}

std::uint32_t CodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const ServiceError& e) {
    return e.code();
  }
  return 0;
}

// Each test installs the test service the way an administrator does and
// leaves no trace of it.
class WindowsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RemoveService();
    std::filesystem::remove(ServiceLog());
  }
  void TearDown() override {
    RemoveService();
    EXPECT_FALSE(manager_.Exists(kName));
  }

  void RemoveService() {
    if (!manager_.Exists(kName)) return;
    try {
      if (manager_.QueryStatus(kName).state != ServiceState::Stopped) {
        manager_.Stop(kName);
        manager_.WaitForState(kName, ServiceState::Stopped);
      }
    } catch (const ServiceError&) {
      // stopped meanwhile
    }
    manager_.Delete(kName);
    for (int i = 0; i < 100 && manager_.Exists(kName); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  void Install(const std::string& mode = "") {
    auto installed = RunProgram(L"INSTALL /SILENT");
    ASSERT_EQ(installed.exit_code, 0u) << installed.output;
    EXPECT_TRUE(QuietInstall(installed.output)) << installed.output;
    if (!mode.empty()) {
      TRegistry reg;
      ASSERT_TRUE(reg.OpenKey(kServiceKey, false)) << reg.LastError();
      reg.WriteString("TestMode", mode);
    }
  }

  // Every status the manager reports until `target`, polled closely.
  std::vector<platform::ServiceStatus> StatusesUntil(ServiceState target,
                                                     std::chrono::seconds limit) {
    std::vector<platform::ServiceStatus> seen;
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto status = manager_.QueryStatus(kName);
      if (seen.empty() || seen.back().state != status.state ||
          seen.back().checkpoint != status.checkpoint) {
        seen.push_back(status);
      }
      if (status.state == target) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return seen;
  }

  ServiceManager manager_;
};

TEST_F(WindowsServiceTest, InstallRegistersServiceAndEventSourceAndUninstallRemovesBoth) {
  auto installed = RunProgram(L"INSTALL");
  ASSERT_EQ(installed.exit_code, 0u) << installed.output;
  EXPECT_NE(installed.output.find("Service installed successfully"), std::string::npos);

  auto config = manager_.QueryConfig("kivratestservice");
  EXPECT_EQ(config.name, kName);
  EXPECT_EQ(config.display_name, "Kivra Test Service");
  EXPECT_EQ(config.binary_path, "\"" + platform::Narrow(ServiceProgram().wstring()) + "\"");
  EXPECT_EQ(config.start_type, platform::StartType::Auto);
  EXPECT_EQ(config.type, platform::kServiceWin32OwnProcess);
  EXPECT_EQ(config.start_name, "LocalSystem");
  auto status = manager_.QueryStatus(kName);
  EXPECT_EQ(status.state, ServiceState::Stopped);

  TRegistry source(platform::kKeyRead);
  ASSERT_TRUE(source.OpenKeyReadOnly(kEventSourceKey)) << source.LastError();
  EXPECT_EQ(source.ReadString("EventMessageFile"), platform::Narrow(ServiceProgram().wstring()));
  EXPECT_EQ(source.ReadInteger("TypesSupported"), 7);
  source.CloseKey();

  bool listed = false;
  for (const auto& entry : manager_.EnumServices()) listed |= entry.name == kName;
  EXPECT_TRUE(listed);

  // A second registration is refused, by the program and by the manager.
  auto again = RunProgram(L"/install /silent");
  EXPECT_EQ(again.exit_code, 1u);
  EXPECT_NE(again.output.find("failed to install with error: \"" +
                              platform::WindowsErrorMessage(platform::kErrorServiceExists)),
            std::string::npos)
      << again.output;
  EXPECT_EQ(CodeOf([&] { manager_.Create(kName, "", "\"C:\\x.exe\""); }),
            platform::kErrorServiceExists);

  auto removed = RunProgram(L"-UNINSTALL");
  ASSERT_EQ(removed.exit_code, 0u) << removed.output;
  EXPECT_NE(removed.output.find("Service uninstalled successfully"), std::string::npos);
  EXPECT_FALSE(manager_.Exists(kName));
  EXPECT_FALSE(TRegistry(platform::kKeyRead).KeyExists(kEventSourceKey));

  auto twice = RunProgram(L"UNINSTALL /SILENT");
  EXPECT_EQ(twice.exit_code, 1u);
  EXPECT_NE(twice.output.find(platform::WindowsErrorMessage(platform::kErrorServiceDoesNotExist)),
            std::string::npos)
      << twice.output;
}

// After a crash or an exit with an error the manager restarts the service
// after 30 s, every time, counting failures afresh after a day.
TEST_F(WindowsServiceTest, InstallAsksForARestartAfterEveryFailure) {
  ASSERT_NO_FATAL_FAILURE(Install());
  if (UnderWine()) {
    EXPECT_EQ(CodeOf([] { platform::QueryRecoveryActions(kName); }),
              static_cast<std::uint32_t>(ERROR_INVALID_LEVEL));
    GTEST_SKIP() << "Wine's service manager keeps no recovery actions";
  }
  const auto actions = platform::QueryRecoveryActions(kName);
  EXPECT_EQ(actions.restarts,
            (std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(30))));
  EXPECT_EQ(actions.reset_period, std::chrono::hours(24));
  EXPECT_TRUE(actions.on_error_exit);
}

TEST_F(WindowsServiceTest, MissingServiceIs1060ForEveryCall) {
  const std::string missing = "KivraNoSuchService";
  EXPECT_FALSE(manager_.Exists(missing));
  std::function<void()> calls[] = {
      [&] { manager_.Start(missing); },       [&] { manager_.Stop(missing); },
      [&] { manager_.Pause(missing); },       [&] { manager_.Continue(missing); },
      [&] { manager_.QueryStatus(missing); }, [&] { manager_.QueryConfig(missing); },
      [&] { manager_.Delete(missing); },
  };
  for (const auto& call : calls) EXPECT_EQ(CodeOf(call), platform::kErrorServiceDoesNotExist);
  // The system's own text (Wine words some of them apart from Windows).
  try {
    manager_.QueryStatus(missing);
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.what(), platform::WindowsErrorMessage(platform::kErrorServiceDoesNotExist));
    EXPECT_NE(std::string(e.what()), "Error 1060.");
    EXPECT_NE(std::string(e.what()).back(), '\n');
  }
}

TEST_F(WindowsServiceTest, StartRunsTheServiceAndStopEndsItWithItsExitCode) {
  Install();
  auto started_at = Clock::now();
  auto first = manager_.Start(kName);
  EXPECT_TRUE(first.state == ServiceState::StartPending || first.state == ServiceState::Running)
      << static_cast<int>(first.state);
  if (first.state == ServiceState::StartPending) {
    EXPECT_GE(first.checkpoint, 1u);
    EXPECT_EQ(first.wait_hint, 2000u);
    EXPECT_EQ(first.controls_accepted, 0u);
  }
  ASSERT_TRUE(manager_.WaitForState(kName, ServiceState::Running, [](std::chrono::milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }));
  auto running_after = Clock::now() - started_at;
  auto running = manager_.QueryStatus(kName);
  EXPECT_EQ(running.state, ServiceState::Running);
  EXPECT_EQ(running.controls_accepted,
            platform::kServiceAcceptStop | platform::kServiceAcceptShutdown);
  EXPECT_EQ(running.checkpoint, 0u);
  EXPECT_NE(running.pid, 0);
  EXPECT_EQ(CodeOf([&] { manager_.Start(kName); }), platform::kErrorServiceAlreadyRunning);
  // Not accepted by a service that does not allow pausing.
  EXPECT_EQ(CodeOf([&] { manager_.Pause(kName); }), platform::kErrorInvalidServiceControl);

  // A second copy from a console must not run beside it.
  auto second = RunProgram(L"");
  EXPECT_EQ(second.exit_code, 1u);
  EXPECT_NE(
      second.output.find(platform::WindowsErrorMessage(platform::kErrorServiceAlreadyRunning)),
      std::string::npos)
      << second.output;

  auto stopped_at = Clock::now();
  auto stopping = manager_.Stop(kName);
  EXPECT_TRUE(stopping.state == ServiceState::StopPending ||
              stopping.state == ServiceState::Stopped);
  auto seen = StatusesUntil(ServiceState::Stopped, std::chrono::seconds(20));
  auto stopped_after = Clock::now() - stopped_at;
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().state, ServiceState::Stopped);
  EXPECT_EQ(seen.back().win32_exit_code, 0u);
  EXPECT_EQ(CodeOf([&] { manager_.Stop(kName); }), platform::kErrorServiceNotActive);

  auto log = ReadLog();
  EXPECT_NE(log.find("create mode="), std::string::npos) << log;
  EXPECT_NE(log.find("execute thread=service"), std::string::npos) << log;
  EXPECT_NE(log.find("service-timer thread=service"), std::string::npos) << log;
  EXPECT_NE(log.find("stop thread=service"), std::string::npos) << log;
  EXPECT_NE(log.find("execute end"), std::string::npos) << log;
  std::printf("[ figures  ] to RUNNING %lld ms, to STOPPED %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(running_after).count()),
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(stopped_after).count()));
}

TEST_F(WindowsServiceTest, ServiceStartedWhileACopyRunsFromAConsoleStopsWith1056) {
  Install();
  HANDLE console = StartInForeground();
  ASSERT_NE(console, nullptr);
  for (int i = 0; i < 400 && ReadLog().find("execute thread=service") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(ReadLog().find("execute thread=service"), std::string::npos) << ReadLog();

  // Windows returns once the service has connected; Wine's manager answers
  // 1053 for a service that stops while it starts. Either way the service
  // says why it stopped.
  std::uint32_t refused = CodeOf([&] { manager_.Start(kName); });
  EXPECT_TRUE(refused == 0 || refused == platform::kErrorServiceRequestTimeout) << refused;
  auto seen = StatusesUntil(ServiceState::Stopped, std::chrono::seconds(20));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().state, ServiceState::Stopped);
  EXPECT_EQ(seen.back().win32_exit_code, platform::kErrorServiceAlreadyRunning);
  // The console's copy runs on, untouched.
  EXPECT_EQ(WaitForSingleObject(console, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  TerminateProcess(console, 0);
  WaitForSingleObject(console, 10000);
  CloseHandle(console);
}

TEST_F(WindowsServiceTest, PauseAndContinueGoThroughTheirPendingStates) {
  Install("pausable");
  manager_.Start(kName);
  ASSERT_TRUE(manager_.WaitForState(kName, ServiceState::Running));
  auto running = manager_.QueryStatus(kName);
  EXPECT_EQ(running.controls_accepted, platform::kServiceAcceptStop |
                                           platform::kServiceAcceptShutdown |
                                           platform::kServiceAcceptPauseContinue);

  auto pausing = manager_.Pause(kName);
  EXPECT_TRUE(pausing.state == ServiceState::PausePending || pausing.state == ServiceState::Paused)
      << static_cast<int>(pausing.state);
  if (pausing.state == ServiceState::PausePending) {
    EXPECT_GE(pausing.checkpoint, 1u);
    EXPECT_EQ(pausing.wait_hint, 2000u);
  }
  ASSERT_TRUE(manager_.WaitForState(kName, ServiceState::Paused));
  // Pausing a paused service has nothing to do.
  EXPECT_EQ(manager_.Pause(kName).state, ServiceState::Paused);

  auto continuing = manager_.Continue(kName);
  EXPECT_TRUE(continuing.state == ServiceState::ContinuePending ||
              continuing.state == ServiceState::Running)
      << static_cast<int>(continuing.state);
  ASSERT_TRUE(manager_.WaitForState(kName, ServiceState::Running));
  EXPECT_EQ(manager_.Continue(kName).state, ServiceState::Running);

  manager_.Stop(kName);
  ASSERT_TRUE(manager_.WaitForState(kName, ServiceState::Stopped));
  auto log = ReadLog();
  EXPECT_NE(log.find("pause thread=service"), std::string::npos) << log;
  EXPECT_NE(log.find("continue thread=service"), std::string::npos) << log;
}

TEST_F(WindowsServiceTest, ExecuteThatThrowsStopsWithException1064) {
  Install("execute-throws");
  manager_.Start(kName);
  auto seen = StatusesUntil(ServiceState::Stopped, std::chrono::seconds(20));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().state, ServiceState::Stopped);
  EXPECT_EQ(seen.back().win32_exit_code, platform::kErrorExceptionInService);
}

TEST_F(WindowsServiceTest, StuckServiceThreadStopsWithinTheGraceWithMovingCheckpoints) {
  Install("stuck-execute");
  manager_.Start(kName);
  ASSERT_TRUE(manager_.WaitForState(kName, ServiceState::Running));
  auto stopped_at = Clock::now();
  manager_.Stop(kName);
  auto seen = StatusesUntil(ServiceState::Stopped, std::chrono::seconds(20));
  auto took = Clock::now() - stopped_at;
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().state, ServiceState::Stopped);
  std::vector<std::uint32_t> checkpoints;
  for (const auto& status : seen) {
    if (status.state == ServiceState::StopPending) checkpoints.push_back(status.checkpoint);
  }
  // The stop control takes its 2 s of grace and says so every half second.
  ASSERT_GE(checkpoints.size(), 3u);
  for (std::size_t i = 1; i < checkpoints.size(); ++i) {
    EXPECT_GT(checkpoints[i], checkpoints[i - 1]);
  }
  EXPECT_LT(took, std::chrono::seconds(10));
  // The stop handler ran without the service thread, which never came back.
  auto log = ReadLog();
  EXPECT_NE(log.find("stop thread="), std::string::npos) << log;
  EXPECT_EQ(log.find("execute end"), std::string::npos) << log;
}

// A stop handler that ends the process at once, as the real service's does,
// through EndProcess: the manager hears "stopped" first. (A bare _Exit there
// leaves Wine's manager stop pending for ever: it does not notice the process end.)
TEST_F(WindowsServiceTest, StopHandlerThatEndsTheProcessAtOnceStillLeavesItStopped) {
  Install("end-in-stop");
  manager_.Start(kName);
  ASSERT_TRUE(manager_.WaitForState(kName, ServiceState::Running));
  manager_.Stop(kName);
  auto seen = StatusesUntil(ServiceState::Stopped, std::chrono::seconds(20));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().state, ServiceState::Stopped);
  EXPECT_EQ(seen.back().win32_exit_code, 0u);
  EXPECT_EQ(ReadLog().find("execute end"), std::string::npos) << ReadLog();
  // Stopped for the manager too: it starts again.
  manager_.Start(kName);
  EXPECT_TRUE(manager_.WaitForState(kName, ServiceState::Running));
}

TEST_F(WindowsServiceTest, DeletingARunningServiceMarksItAndItGoesWhenStopped) {
  Install();
  manager_.Start(kName);
  ASSERT_TRUE(manager_.WaitForState(kName, ServiceState::Running));
  manager_.Delete(kName);
  EXPECT_EQ(CodeOf([&] { manager_.Delete(kName); }), platform::kErrorServiceMarkedForDelete);
  manager_.Stop(kName);
  for (int i = 0; i < 200 && manager_.Exists(kName); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(manager_.Exists(kName));
}

// The newest entries of the Application log from `source`, as Windows keeps them.
std::vector<std::wstring> LoggedStrings(const std::wstring& source) {
  std::vector<std::wstring> found;
  HANDLE log = OpenEventLogW(nullptr, L"Application");
  if (log == nullptr) return found;
  std::vector<BYTE> buffer(64 * 1024);
  DWORD read = 0;
  DWORD needed = 0;
  while (ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buffer.data(),
                       static_cast<DWORD>(buffer.size()), &read, &needed) &&
         found.size() < 50) {
    for (DWORD offset = 0; offset < read;) {
      const auto* record = reinterpret_cast<const EVENTLOGRECORD*>(buffer.data() + offset);
      const auto* name = reinterpret_cast<const wchar_t*>(record + 1);
      if (source == name && record->NumStrings > 0) {
        found.emplace_back(
            reinterpret_cast<const wchar_t*>(buffer.data() + offset + record->StringOffset));
      }
      offset += record->Length;
    }
  }
  CloseEventLog(log);
  return found;
}

TEST_F(WindowsServiceTest, ProgramCarriesOneMessagePerLevelThatIsTheEntrysText) {
  HMODULE program = LoadLibraryExW(ServiceProgram().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(program, nullptr);
  for (DWORD id : {0xC0000001u, 0x80000002u, 0x40000003u}) {
    SCOPED_TRACE(id);
    const wchar_t* text = L"caf\u00e9, 100%";
    DWORD_PTR arguments[] = {reinterpret_cast<DWORD_PTR>(text)};
    wchar_t formatted[256] = {};
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                  program, id, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                  formatted, 256, reinterpret_cast<va_list*>(arguments));
    ASSERT_NE(length, 0u) << GetLastError();
    std::wstring message(formatted, length);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) {
      message.pop_back();
    }
    EXPECT_EQ(message, text);
  }
  FreeLibrary(program);
}

// Wine keeps no entries (it prints each one to its debug output, which
// event_log_wine.cmake checks from outside); Windows keeps them.
TEST_F(WindowsServiceTest, AFailureOfTheServiceReachesTheApplicationLog) {
  if (UnderWine()) GTEST_SKIP() << "Wine keeps no event log: see Platform.WineEventLog";
  Install("execute-throws");
  auto run = RunProgram(L"");
  EXPECT_EQ(run.exit_code, 1u) << run.output;
  auto entries = LoggedStrings(L"KivraTestService");
  EXPECT_NE(
      std::find(entries.begin(), entries.end(), L"Service failed on execute: execute exploded"),
      entries.end());
}

}  // namespace
