// sc: the service control tool, in the syntax and with the output and exit
// codes of the Windows tool.
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/service_manager.h"
#include "platform/system_dir.h"
#include "platform/text.h"
#include "platform/version.h"
#include "sc_options.h"
#include "sc_usage.h"
#include "tools/help_switch.h"

namespace {

using platform::ServiceError;
using platform::ServiceManager;
using platform::ServiceState;
using platform::ServiceStatus;

// As an exit status this becomes 103, the low 8 bits of 1639 (6 * 256 + 103).
constexpr std::uint32_t kInvalidCommandLine = 1639;  // ERROR_INVALID_COMMAND_LINE

// The switch has no default, so compilers can warn when a new state is not handled. Paused leaves
// through the final return, which gives every path a result; a number outside the enumeration
// would also read as PAUSED.
const char* StateName(ServiceState state) {
  switch (state) {
    case ServiceState::Stopped:
      return "STOPPED";
    case ServiceState::StartPending:
      return "START_PENDING";
    case ServiceState::StopPending:
      return "STOP_PENDING";
    case ServiceState::Running:
      return "RUNNING";
    case ServiceState::ContinuePending:
      return "CONTINUE_PENDING";
    case ServiceState::PausePending:
      return "PAUSE_PENDING";
    case ServiceState::Paused:
      break;
  }
  return "PAUSED";
}

// Built like StateName. A service created with start= delayed-auto is shown as AUTO_START, because
// Create maps both words to Auto.
const char* StartTypeName(platform::StartType type) {
  switch (type) {
    case platform::StartType::Auto:
      return "AUTO_START";
    case platform::StartType::Demand:
      return "DEMAND_START";
    case platform::StartType::Disabled:
      break;
  }
  return "DISABLED";
}

// The number is hexadecimal without a prefix, so 16 prints as "10". Any type other than a plain
// own-process service gets the general WIN32 label.
std::string TypeText(std::uint32_t type) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%x", type);
  return std::string(buffer) +
         (type == platform::kServiceWin32OwnProcess ? "  WIN32_OWN_PROCESS " : "  WIN32 ");
}

void PrintStatus(const std::string& name, const std::string& display_name, const ServiceStatus& s,
                 bool extended) {
  std::printf("\nSERVICE_NAME: %s \n", platform::LogText(name).c_str());
  // Shown for one service too, so that an administrator sees which one it is.
  std::printf("DISPLAY_NAME: %s\n", platform::LogText(display_name).c_str());
  std::printf("        TYPE               : %s \n", TypeText(s.type).c_str());
  std::printf("        STATE              : %u  %s \n", static_cast<unsigned>(s.state),
              StateName(s.state));
  std::printf(
      "                                (%s, %s, %s)\n",
      (s.controls_accepted & platform::kServiceAcceptStop) ? "STOPPABLE" : "NOT_STOPPABLE",
      (s.controls_accepted & platform::kServiceAcceptPauseContinue) ? "PAUSABLE" : "NOT_PAUSABLE",
      (s.controls_accepted & platform::kServiceAcceptShutdown) ? "ACCEPTS_SHUTDOWN"
                                                               : "IGNORES_SHUTDOWN");
  std::printf("        WIN32_EXIT_CODE    : %u  (0x%x)\n", s.win32_exit_code, s.win32_exit_code);
  std::printf("        SERVICE_EXIT_CODE  : %u  (0x%x)\n", s.service_exit_code,
              s.service_exit_code);
  std::printf("        CHECKPOINT         : 0x%x\n", s.checkpoint);
  std::printf("        WAIT_HINT          : 0x%x\n", s.wait_hint);
  if (extended) {
    std::printf("        PID                : %d\n", static_cast<int>(s.pid));
    std::printf("        FLAGS              : \n");
  }
}

// The Windows code, as far as an exit status can carry it: the system keeps
// its low 8 bits (1060 reads as 36). The full code is in the output.
int ExitCode(std::uint32_t code) {
  // A code such as 1280 (5 * 256) has a zero low byte and would look like success to the caller's
  // shell, so it is turned into 1.
  int low = static_cast<int>(code & 0xFF);
  return low == 0 ? 1 : low;
}

// Prints the failure and returns the exit status in one step, so that handlers can write "return
// Failed(...)". The operation text names the step that failed, in the manner of the Windows tool.
int Failed(const std::string& operation, const ServiceError& e) {
  std::printf("[SC] %s FAILED %u:\n\n%s\n\n", operation.c_str(), e.code(),
              platform::LogText(e.what()).c_str());
  return ExitCode(e.code());
}

// For a wrong command line: the text is the same as for requested help, but the status is 103
// instead of 0.
int Usage() {
  std::fputs(sc_tool::UsageText().c_str(), stdout);
  return ExitCode(kInvalidCommandLine);
}

// All options are checked before the manager is called, so one unknown name or value means that no
// service is created. The keys are compared in lower case because ParseOptions has already folded
// them.
int Create(ServiceManager& manager, const std::string& name,
           const std::map<std::string, std::string>& options) {
  static const std::map<std::string, platform::StartType> kStartTypes = {
      {"auto", platform::StartType::Auto},
      {"delayed-auto", platform::StartType::Auto},
      {"demand", platform::StartType::Demand},
      {"disabled", platform::StartType::Disabled}};
  std::string binary_path;
  std::string display_name;
  platform::StartType start = platform::StartType::Demand;
  for (const auto& [key, value] : options) {
    if (key == "binpath") {
      binary_path = value;
    } else if (key == "displayname") {
      display_name = value;
    } else if (key == "start") {
      auto it = kStartTypes.find(platform::AsciiLower(value));
      if (it == kStartTypes.end()) return Usage();
      start = it->second;
    } else if (key == "type") {
      // type= and error= are accepted for compatibility with just one value each, which is checked
      // and not passed on.
      if (platform::AsciiLower(value) != "own") return Usage();
    } else if (key == "error") {
      if (platform::AsciiLower(value) != "normal") return Usage();
    } else {
      return Usage();
    }
  }
  // binPath is the one required option. This also catches an empty argument given after
  // "binPath=".
  if (binary_path.empty()) return Usage();
  try {
    manager.Create(name, display_name, binary_path, start);
  } catch (const ServiceError& e) {
    return Failed("CreateService", e);
  }
  std::printf("[SC] CreateService SUCCESS\n");
  return 0;
}

// The configuration is fetched completely before the first line is printed, so a failure never
// follows a SUCCESS heading.
int QueryConfig(ServiceManager& manager, const std::string& name) {
  platform::ServiceConfig config;
  try {
    config = manager.QueryConfig(name);
  } catch (const ServiceError& e) {
    return Failed("OpenService", e);
  }
  std::printf("[SC] QueryServiceConfig SUCCESS\n\n");
  std::printf("SERVICE_NAME: %s\n", platform::LogText(name).c_str());
  std::printf("        TYPE               : %s\n", TypeText(config.type).c_str());
  std::printf("        START_TYPE         : %u   %s\n", static_cast<unsigned>(config.start_type),
              StartTypeName(config.start_type));
  // 0 is IGNORE, 1 is NORMAL, and every other number reads as SEVERE.
  std::printf("        ERROR_CONTROL      : %u   %s\n", config.error_control,
              config.error_control == 0   ? "IGNORE"
              : config.error_control == 1 ? "NORMAL"
                                          : "SEVERE");
  std::printf("        BINARY_PATH_NAME   : %s\n", platform::LogText(config.binary_path).c_str());
  // The load order group, tag and dependencies are fixed text, not taken from config; they keep
  // the layout of the Windows output.
  std::printf("        LOAD_ORDER_GROUP   : \n");
  std::printf("        TAG                : 0\n");
  std::printf("        DISPLAY_NAME       : %s\n", platform::LogText(config.display_name).c_str());
  std::printf("        DEPENDENCIES       : \n");
  std::printf("        SERVICE_START_NAME : %s\n", platform::LogText(config.start_name).c_str());
  return 0;
}

// With no services at all, nothing is printed and the status is still 0.
int QueryAll(ServiceManager& manager, bool extended) {
  try {
    for (const auto& entry : manager.EnumServices()) {
      PrintStatus(entry.name, entry.display_name, entry.status, extended);
    }
  } catch (const ServiceError& e) {
    return Failed("EnumServicesStatus", e);
  }
  return 0;
}

int Run(const std::vector<std::string>& args) {
  if (args.empty() || kivra_tools::IsHelpSwitch(args[0])) {
    std::fputs(sc_tool::UsageText().c_str(), stdout);
    return 0;
  }
  std::string command = platform::AsciiLower(args[0]);
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!kivra_tools::IsHelpSwitch(args[i])) continue;
    std::string help = sc_tool::CommandUsageText(command);
    std::fputs((help.empty() ? sc_tool::UsageText() : help).c_str(), stdout);
    return 0;
  }
  try {
    platform::RunAsSystemDirOwner();
  } catch (const std::exception& e) {
    std::printf("[SC] %s\n", platform::LogText(e.what()).c_str());
    return 1;
  }
  ServiceManager manager;

  if ((command == "query" || command == "queryex") && args.size() == 1) {
    return QueryAll(manager, command == "queryex");
  }
  if (args.size() < 2) return Usage();
  const std::string& name = args[1];

  if (command == "create") {
    auto options = sc_tool::ParseOptions(args, 2);
    if (!options) return Usage();
    return Create(manager, name, *options);
  }
  if (args.size() > 2) return Usage();
  try {
    if (command == "query" || command == "queryex") {
      try {
        auto status = manager.QueryStatus(name);
        PrintStatus(name, manager.QueryConfig(name).display_name, status, command == "queryex");
      } catch (const ServiceError& e) {
        return Failed("EnumQueryServicesStatus:OpenService", e);
      }
      return 0;
    }
    if (command == "qc") return QueryConfig(manager, name);
    if (command == "start") {
      if (!manager.Exists(name)) throw ServiceError(platform::kErrorServiceDoesNotExist);
      try {
        auto status = manager.Start(name);
        PrintStatus(name, manager.QueryConfig(name).display_name, status, true);
      } catch (const ServiceError& e) {
        return Failed("StartService", e);
      }
      return 0;
    }
    if (command == "stop" || command == "pause" || command == "continue") {
      if (!manager.Exists(name)) throw ServiceError(platform::kErrorServiceDoesNotExist);
      try {
        auto status = command == "stop"    ? manager.Stop(name)
                      : command == "pause" ? manager.Pause(name)
                                           : manager.Continue(name);
        PrintStatus(name, manager.QueryConfig(name).display_name, status, false);
      } catch (const ServiceError& e) {
        return Failed("ControlService", e);
      }
      return 0;
    }
    if (command == "delete") {
      if (!manager.Exists(name)) throw ServiceError(platform::kErrorServiceDoesNotExist);
      try {
        manager.Delete(name);
      } catch (const ServiceError& e) {
        return Failed("DeleteService", e);
      }
      std::printf("[SC] DeleteService SUCCESS\n");
      return 0;
    }
  } catch (const ServiceError& e) {
    return Failed(command == "start" ? "StartService: OpenService" : "OpenService", e);
  } catch (const std::exception& e) {
    std::printf("[SC] %s\n", platform::LogText(e.what()).c_str());
    return 1;
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  if (platform::AsksForVersion(argc, argv)) return platform::PrintVersion("kivra-sc");
  // Whatever fails, sc ends with a message and a status, never with an abort.
  try {
    return Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::printf("[SC] %s\n", platform::LogText(e.what()).c_str());
  } catch (...) {
    std::printf("[SC] An unexpected error occurred.\n");
  }
  return 1;
}
