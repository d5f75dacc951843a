#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QStringList>
#include <QThread>

#include "common/AppIdentity.h"
#include "settings/ServiceActions.h"
#include "settings/ServiceRegistration.h"

namespace settings {
namespace {

// Runs the sc tool with `arguments` until it ends, the application is going
// down or the time-out passes. Neither its exit code nor a failure to start is
// reported: the caller sees the outcome in the service list.
void RunServiceTool(QCoreApplication* application, const QStringList& arguments) {
  QString tool = FindServiceTool(QCoreApplication::applicationDirPath());
  if (tool.isEmpty()) return;
  QProcess process;
  process.setProgram(tool);
  process.setArguments(arguments);
  // Its report goes where ours goes, as the tool's own window would show it.
  process.setProcessChannelMode(QProcess::ForwardedChannels);
  process.start();
  if (!process.waitForStarted(5000)) return;
  QDeadlineTimer deadline(TServiceActions::kToolTimeout);
  while (!process.waitForFinished(100)) {
    if (process.state() == QProcess::NotRunning) return;
    bool terminating = (application != nullptr && QCoreApplication::closingDown()) ||
                       QThread::currentThread()->isInterruptionRequested();
    if (terminating || deadline.hasExpired()) {
      process.kill();
      process.waitForFinished(1000);
      return;
    }
  }
}

}  // namespace

void RegisterService(QCoreApplication* application, platform::ServiceManager& /*manager*/,
                     const std::string& name, const std::string& display_name,
                     const std::string& program) {
  RunServiceTool(application, {"CREATE", QString::fromStdString(name),
                               "binPath=" + QString::fromStdString(program), "start=auto",
                               "DisplayName=" + QString::fromStdString(display_name)});
}

void UnregisterService(QCoreApplication* application, platform::ServiceManager& /*manager*/,
                       const std::string& name) {
  RunServiceTool(application, {"DELETE", QString::fromStdString(name)});
}

std::string ServiceProgramInCurrentFolder() {
  return QDir::currentPath().toStdString() + "/Kivra_" + common::AppName;
}

}  // namespace settings
