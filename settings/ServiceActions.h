#pragma once

#include <QPointer>
#include <QString>
#include <QThread>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/service_manager.h"

class QCoreApplication;
class QPushButton;
class TBusyIndicator;
class TServiceActions;

enum TServiceState {
  ssStopped,
  ssStartPending,
  ssStopPending,
  ssRunning,
  ssContinuePending,
  ssPausePending,
  ssPaused
};
enum TServiceAccept { saStop, saPauseContinue, saShutdown };
using TServiceAccepts = std::set<TServiceAccept>;
enum TServiceStartup { ssAutomatic, ssManual, ssDisabled };

// One service of the manager's list. Reads return what the enumeration (or the
// last query) gave unless Live is set.
class TServiceInfo {
 public:
  TServiceInfo(TServiceActions* manager, int index, const platform::ServiceEntry& entry);

  const std::string& ServiceName() const { return FServiceName; }
  const std::string& DisplayName() const { return FDisplayName; }
  int Index() const { return FIndex; }

  TServiceState State();
  void SetState(TServiceState target);
  bool Live() const { return FLive; }
  void SetLive(bool live) { FLive = live; }
  TServiceAccepts Accepts();

  TServiceStartup StartType();
  void SetStartType(TServiceStartup value);
  std::string BinaryPath();
  std::string UserName();
  bool OwnProcess();
  bool Interactive();

  int DependentCount();
  TServiceInfo* GetDependent(int Index);

  void ServiceStart(bool Wait);
  void ServiceStop(bool Wait);
  void ServicePause(bool Wait);
  void ServiceContinue(bool Wait);

 private:
  void Query();
  void WaitFor(TServiceState target);
  void QueryConfig();
  // Held for one operation; the platform's manager has no handles, so this
  // only checks that the service is still there.
  void OpenHandle();
  void CloseHandle() { FHandle = false; }

  int FIndex;
  TServiceActions* FServiceActions;
  bool FHandle = false;
  platform::ServiceStatus FServiceStatus;
  std::string FServiceName;
  std::string FDisplayName;
  bool FDependentsSearched = false;
  std::vector<TServiceInfo*> FDependents;
  bool FLive = false;
  bool FConfigQueried = false;
  bool FOwnProcess = false;
  bool FInteractive = false;
  TServiceStartup FStartType = ssManual;
  std::string FBinaryPath;
  std::string FUserName;
};

// A connection to the service control manager with the services it listed
// when it was activated.
class TServiceActions {
 public:
  TServiceActions();
  ~TServiceActions();
  TServiceActions(const TServiceActions&) = delete;
  TServiceActions& operator=(const TServiceActions&) = delete;

  bool Active() const { return FManager != nullptr; }
  void SetActive(bool value);
  int ServiceCount() const { return static_cast<int>(FServices.size()); }
  const std::string& MachineName() const { return FMachineName; }
  void SetMachineName(const std::string& value);
  bool AllowLocking() const { return FAllowLocking; }
  void SetAllowLocking(bool value);
  bool Locked() const { return FLock; }

  void RebuildServicesList();
  TServiceInfo* GetServiceByName(const std::string& Name);
  TServiceInfo* GetService(int Index);

  // Registers the service through the sc tool and waits for the tool to end.
  void CreateService(QCoreApplication* application, const std::string& service_name,
                     const std::string& service_display_name, const std::string& path_and_file);
  void DeleteService(QCoreApplication* application, const std::string& service_name);

  platform::ServiceManager& Manager();
  void Lock();
  void Unlock();

  // Longest wait for the sc tool before it is killed.
  static constexpr std::chrono::milliseconds kToolTimeout{60000};

 private:
  std::unique_ptr<platform::ServiceManager> FManager;
  bool FLock = false;
  std::string FMachineName;
  std::vector<std::unique_ptr<TServiceInfo>> FServices;
  bool FAllowLocking = false;
};

// The sc tool: the one beside the program (in `program_dir`) first, then the
// first on the search path; empty when there is none.
QString FindServiceTool(const QString& program_dir);

// Performs one action on the service ("start", "stop" or "create") on its own
// thread; it starts when created. OnTerminate arrives on the creating thread
// after the action, whatever its outcome; the object deletes itself after it.
class TThreadGestioServei final : public QThread {
  Q_OBJECT

 public:
  TThreadGestioServei(const QString& t_accio, TBusyIndicator* t_ain, QPushButton* t_btn);
  ~TThreadGestioServei() override;

  QString accio;
  QPointer<TBusyIndicator> ain;
  QPointer<QPushButton> btn;
  QString TagString;

  // Empty after a successful action; read it once OnTerminate has arrived.
  QString ErrorText() const;

 signals:
  void OnTerminate(TThreadGestioServei* worker);

 protected:
  void run() override { Execute(); }

 private:
  void Execute();
  void Ended();

  // The hand-over between the two threads, also visible to thread checkers.
  mutable std::mutex mutex_;
  QString error_text_;
};
