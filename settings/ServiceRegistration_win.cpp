#include <QDir>

#include "common/AppIdentity.h"
#include "platform/event_log.h"
#include "platform/service_manager.h"
#include "settings/ServiceRegistration.h"

namespace settings {

void RegisterService(QCoreApplication* /*application*/, platform::ServiceManager& manager,
                     const std::string& name, const std::string& display_name,
                     const std::string& program) {
  // Quoted, as the service's own INSTALL writes it: a folder may hold blanks.
  manager.Create(name, display_name, "\"" + program + "\"", platform::StartType::Auto);
  // As INSTALL does: the Event Viewer reads the service's entries through the
  // message table of its program.
  platform::InstallEventSource(name, program);
}

void UnregisterService(QCoreApplication* /*application*/, platform::ServiceManager& manager,
                       const std::string& name) {
  manager.Delete(name);
  platform::UninstallEventSource(name);
}

std::string ServiceProgramInCurrentFolder() {
  const QString program =
      QDir::currentPath() + "/Kivra_" + QString::fromStdString(common::AppName) + ".exe";
  return QDir::toNativeSeparators(program).toStdString();
}

}  // namespace settings
