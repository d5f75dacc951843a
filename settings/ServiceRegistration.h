#pragma once

#include <string>

class QCoreApplication;

namespace platform {
class ServiceManager;
}

namespace settings {

// How the service panel registers and removes the service. On Linux it runs
// the sc tool as an administrator would type it; on Windows it gives the
// service control manager the same values itself (own process, automatic
// start, LocalSystem) and registers the service's event source, as the
// service's own INSTALL does. `application` going down cuts a running tool
// short.
void RegisterService(QCoreApplication* application, platform::ServiceManager& manager,
                     const std::string& name, const std::string& display_name,
                     const std::string& program);
void UnregisterService(QCoreApplication* application, platform::ServiceManager& manager,
                       const std::string& name);

// The service program the panel registers: the one in the current folder.
std::string ServiceProgramInCurrentFolder();

}  // namespace settings
