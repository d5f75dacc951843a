#include <thread>

#include "platform/service_manager.h"

namespace platform {

std::string ServiceManager::ServicesKey() {
  return "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services";
}

bool ServiceManager::WaitForState(const std::string& name, ServiceState target,
                                  const std::function<void(std::chrono::milliseconds)>& sleep) {
  auto status = QueryStatus(name);
  while (status.state != target) {
    auto checkpoint = status.checkpoint;
    std::chrono::milliseconds hint(status.wait_hint == 0 ? 5000 : status.wait_hint);
    if (sleep) {
      sleep(hint);
    } else {
      std::this_thread::sleep_for(hint);
    }
    status = QueryStatus(name);
    if (status.state == target) break;
    if (status.checkpoint == checkpoint) return false;
  }
  return true;
}

}  // namespace platform
