#include "settings/ServiceActions.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QStandardPaths>
#include <QStringList>
#include <stdexcept>

#include "common/AppIdentity.h"
#include "platform/text.h"
#include "settings/ServicePanel.h"
#include "settings/ServiceRegistration.h"

namespace {

constexpr std::uint32_t SERVICE_INTERACTIVE_PROCESS = 0x100;
constexpr std::uint32_t SERVICE_WIN32 = 0x30;  // own or shared process

[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

TServiceState StateOf(platform::ServiceState state) {
  auto value = static_cast<std::uint32_t>(state);
  if (value < 1 || value > 7) Fail("Service State unknown");
  return static_cast<TServiceState>(value - 1);
}

platform::ServiceState PlatformState(TServiceState state) {
  return static_cast<platform::ServiceState>(static_cast<std::uint32_t>(state) + 1);
}

// Closes the service again whatever the operation ends with.
template <typename F>
void WithHandle(bool& handle, F&& body) {
  struct Close {
    bool& handle;
    ~Close() { handle = false; }
  } close{handle};
  body();
}

}  // namespace

// ---------------------------------------------------------------- TServiceInfo

TServiceInfo::TServiceInfo(TServiceActions* manager, int index, const platform::ServiceEntry& entry)
    : FIndex(index),
      FServiceActions(manager),
      FServiceStatus(entry.status),
      FServiceName(entry.name),
      FDisplayName(entry.display_name) {}

void TServiceInfo::OpenHandle() {
  if (!FServiceActions->Manager().Exists(FServiceName)) {
    throw platform::ServiceError(platform::kErrorServiceDoesNotExist);
  }
  FHandle = true;
}

void TServiceInfo::Query() {
  if (FHandle) {
    FServiceStatus = FServiceActions->Manager().QueryStatus(FServiceName);
    return;
  }
  OpenHandle();
  WithHandle(FHandle,
             [&] { FServiceStatus = FServiceActions->Manager().QueryStatus(FServiceName); });
}

TServiceState TServiceInfo::State() {
  if (FLive) Query();
  return StateOf(FServiceStatus.state);
}

TServiceAccepts TServiceInfo::Accepts() {
  if (FLive) Query();
  TServiceAccepts accepts;
  auto bits = FServiceStatus.controls_accepted;
  if (bits & platform::kServiceAcceptStop) accepts.insert(saStop);
  if (bits & platform::kServiceAcceptPauseContinue) accepts.insert(saPauseContinue);
  if (bits & platform::kServiceAcceptShutdown) accepts.insert(saShutdown);
  return accepts;
}

void TServiceInfo::WaitFor(TServiceState target) {
  bool reached = FServiceActions->Manager().WaitForState(FServiceName, PlatformState(target));
  FServiceStatus = FServiceActions->Manager().QueryStatus(FServiceName);
  if (!reached) Fail("Service did not react within timeframe given");
}

void TServiceInfo::ServiceStart(bool Wait) {
  OpenHandle();
  WithHandle(FHandle, [&] {
    FServiceStatus = FServiceActions->Manager().Start(FServiceName);
    if (Wait) WaitFor(ssRunning);
  });
}

void TServiceInfo::ServiceStop(bool Wait) {
  OpenHandle();
  WithHandle(FHandle, [&] {
    if (!Accepts().contains(saStop)) Fail("Service cannot be Stopped");
    FServiceStatus = FServiceActions->Manager().Stop(FServiceName);
    if (Wait) WaitFor(ssStopped);
  });
}

void TServiceInfo::ServicePause(bool Wait) {
  OpenHandle();
  WithHandle(FHandle, [&] {
    if (!Accepts().contains(saPauseContinue)) Fail("Service cannot be paused");
    FServiceStatus = FServiceActions->Manager().Pause(FServiceName);
    if (Wait) WaitFor(ssPaused);
  });
}

void TServiceInfo::ServiceContinue(bool Wait) {
  OpenHandle();
  WithHandle(FHandle, [&] {
    if (!Accepts().contains(saPauseContinue)) Fail("Service cannot be continued");
    FServiceStatus = FServiceActions->Manager().Continue(FServiceName);
    if (Wait) WaitFor(ssRunning);
  });
}

void TServiceInfo::SetState(TServiceState target) {
  if (target != ssRunning && target != ssPaused && target != ssStopped) {
    Fail("Cannot set a transitional state in TServiceInfo.");
  }
  if (!FLive) Query();
  switch (State()) {
    case ssStartPending:
    case ssContinuePending:
      WaitFor(ssRunning);
      break;
    case ssStopPending:
      WaitFor(ssStopped);
      break;
    case ssPausePending:
      WaitFor(ssPaused);
      break;
    default:
      break;
  }
  TServiceState now = State();
  if (target == ssRunning) {
    if (now == ssStopped) ServiceStart(true);
    if (now == ssPaused) ServiceContinue(true);
  } else if (target == ssPaused) {
    if (now == ssRunning) ServicePause(true);
    if (now == ssStopped) {
      ServiceStart(true);
      try {
        ServicePause(true);
      } catch (...) {
        try {
          ServiceStop(true);
        } catch (...) {
          // the pause's error is the one worth passing on
        }
        throw;
      }
    }
  } else if (now != ssStopped) {
    ServiceStop(true);
  }
}

void TServiceInfo::QueryConfig() {
  if (FConfigQueried && !FLive) return;
  auto config = FServiceActions->Manager().QueryConfig(FServiceName);
  if ((config.type & SERVICE_WIN32) == 0) Fail("Service is not a Win32 service");
  FOwnProcess = (config.type & platform::kServiceWin32OwnProcess) != 0;
  FInteractive = (config.type & SERVICE_INTERACTIVE_PROCESS) != 0;
  switch (config.start_type) {
    case platform::StartType::Auto:
      FStartType = ssAutomatic;
      break;
    case platform::StartType::Demand:
      FStartType = ssManual;
      break;
    case platform::StartType::Disabled:
      FStartType = ssDisabled;
      break;
    default:
      Fail("Service Start Type unknown");
  }
  FBinaryPath = config.binary_path;
  FUserName = config.start_name;
  FConfigQueried = true;
}

TServiceStartup TServiceInfo::StartType() {
  QueryConfig();
  return FStartType;
}

std::string TServiceInfo::BinaryPath() {
  QueryConfig();
  return FBinaryPath;
}

std::string TServiceInfo::UserName() {
  QueryConfig();
  return FUserName;
}

bool TServiceInfo::OwnProcess() {
  QueryConfig();
  return FOwnProcess;
}

bool TServiceInfo::Interactive() {
  QueryConfig();
  return FInteractive;
}

void TServiceInfo::SetStartType(TServiceStartup value) {
  if (StartType() == value) return;
  if (!FServiceActions->AllowLocking()) Fail("Locking of the service manager not allowed!");
  FServiceActions->Lock();
  try {
    FServiceActions->Manager().ChangeStartType(FServiceName,
                                               value == ssAutomatic ? platform::StartType::Auto
                                               : value == ssManual  ? platform::StartType::Demand
                                                                   : platform::StartType::Disabled);
  } catch (...) {
    FServiceActions->Unlock();
    throw;
  }
  FServiceActions->Unlock();
  FConfigQueried = false;
}

// The platform's manager keeps no dependencies between services.
int TServiceInfo::DependentCount() {
  FDependentsSearched = true;
  return static_cast<int>(FDependents.size());
}

TServiceInfo* TServiceInfo::GetDependent(int Index) {
  if (Index < 0 || Index >= DependentCount()) Fail("Index out of bounds");
  return FDependents[static_cast<std::size_t>(Index)];
}

// ------------------------------------------------------------- TServiceActions

TServiceActions::TServiceActions() = default;

TServiceActions::~TServiceActions() {
  try {
    SetActive(false);
  } catch (...) {
    // destructors never throw
  }
}

platform::ServiceManager& TServiceActions::Manager() {
  if (!FManager) Fail("BuildServicesList only works when active");
  return *FManager;
}

void TServiceActions::SetActive(bool value) {
  if (value == Active()) return;
  if (value) {
    // Only this computer's manager can be reached.
    if (!FMachineName.empty()) Fail("The RPC server is unavailable.");
    FManager = std::make_unique<platform::ServiceManager>();
    RebuildServicesList();
  } else {
    FServices.clear();
    if (FLock) Unlock();
    FManager.reset();
  }
}

void TServiceActions::SetMachineName(const std::string& value) {
  if (Active()) Fail("Cannot change machine name while active");
  FMachineName = value;
}

void TServiceActions::SetAllowLocking(bool value) {
  if (Active()) Fail("Cannot change allow locking while active");
  FAllowLocking = value;
}

void TServiceActions::Lock() { FLock = true; }
void TServiceActions::Unlock() { FLock = false; }

void TServiceActions::RebuildServicesList() {
  if (!Active()) Fail("BuildServicesList only works when active");
  FServices.clear();
  auto entries = FManager->EnumServices();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    FServices.push_back(std::make_unique<TServiceInfo>(this, static_cast<int>(i), entries[i]));
  }
}

TServiceInfo* TServiceActions::GetServiceByName(const std::string& Name) {
  std::string wanted = platform::AsciiLower(Name);
  for (const auto& service : FServices) {
    if (platform::AsciiLower(service->ServiceName()) == wanted) return service.get();
  }
  Fail("Service not found");
}

TServiceInfo* TServiceActions::GetService(int Index) {
  if (Index < 0 || Index >= ServiceCount()) Fail("Index out of bounds");
  return FServices[static_cast<std::size_t>(Index)].get();
}

void TServiceActions::CreateService(QCoreApplication* application, const std::string& service_name,
                                    const std::string& service_display_name,
                                    const std::string& path_and_file) {
  try {
    settings::RegisterService(application, Manager(), service_name, service_display_name,
                              path_and_file);
  } catch (const std::exception& e) {
    Fail(std::string("ERROR Creating Service !\r\n") + e.what());
  }
}

void TServiceActions::DeleteService(QCoreApplication* application,
                                    const std::string& service_name) {
  try {
    settings::UnregisterService(application, Manager(), service_name);
  } catch (const std::exception& e) {
    Fail(std::string("ERROR Deleting Service !\r\n") + e.what());
  }
}

QString FindServiceTool(const QString& program_dir) {
  // The build names the tool "sc"; the package installs it as "kivra-sc", so
  // that Debian's spreadsheet "sc" keeps its name.
  for (const char* name : {"sc", "kivra-sc"}) {
    QFileInfo beside(QDir(program_dir).filePath(name));
    if (beside.isFile() && beside.isExecutable()) return beside.absoluteFilePath();
  }
  QString installed = QStandardPaths::findExecutable("kivra-sc");
  return installed.isEmpty() ? QStandardPaths::findExecutable("sc") : installed;
}

// --------------------------------------------------------- TThreadGestioServei

TThreadGestioServei::TThreadGestioServei(const QString& t_accio, TBusyIndicator* t_ain,
                                         QPushButton* t_btn)
    : accio(t_accio), ain(t_ain), btn(t_btn) {
  // Queued to the creating thread, so a handler connected right after the
  // constructor never misses the end of even the quickest action.
  connect(this, &QThread::finished, this, &TThreadGestioServei::Ended, Qt::QueuedConnection);
  start();
}

TThreadGestioServei::~TThreadGestioServei() {
  requestInterruption();
  wait();
  // The worker's last write happens before the object goes.
  std::lock_guard lock(mutex_);
}

void TThreadGestioServei::Ended() {
  wait();
  emit OnTerminate(this);
  deleteLater();
}

QString TThreadGestioServei::ErrorText() const {
  std::lock_guard lock(mutex_);
  return error_text_;
}

void TThreadGestioServei::Execute() {
  QString action;
  {
    std::lock_guard lock(mutex_);
    action = accio;
  }
  QString error;
  try {
    TServiceActions manager;
    manager.SetActive(true);
    if (action == "start") {
      manager.GetServiceByName(common::ServiceName)->ServiceStart(true);
    } else if (action == "stop") {
      manager.GetServiceByName(common::ServiceName)->ServiceStop(true);
    } else if (action == "continue") {
      manager.GetServiceByName(common::ServiceName)->ServiceContinue(true);
    } else if (action == "create") {
      manager.CreateService(QCoreApplication::instance(), common::ServiceName,
                            common::ServiceDisplayName, settings::ServiceProgramInCurrentFolder());
    }
    manager.SetActive(false);
  } catch (const std::exception& e) {
    error = QString::fromStdString(e.what());
  } catch (...) {
    error = "Unknown error";
  }
  std::lock_guard lock(mutex_);
  error_text_ = error;
}
