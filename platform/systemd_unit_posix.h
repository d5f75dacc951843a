#pragma once

// Where systemd runs the service as a unit, systemd knows its state better
// than any record the service writes: a unit's sandbox may show the service
// another view of the system than the tools that ask.
#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/service_status_posix.h"

namespace platform {

struct SystemdUnitState {
  std::string active;  // ActiveState: active, activating, deactivating, inactive, failed...
  std::string sub;     // SubState: running, auto-restart, dead...
  pid_t main_pid = 0;
};

// The service unit this process runs as, when systemd started it; else empty.
std::string SystemdUnitOfSelf();
// The unit named by the last part of a /proc/<pid>/cgroup text, when it is a service.
std::string ServiceUnitOfCgroup(const std::string& cgroup_text);

// `systemctl show` of the unit, when systemd runs here and answers; else nullopt.
std::optional<SystemdUnitState> QuerySystemdUnit(const std::string& unit);
// Its answer's properties ("ActiveState=active" lines).
SystemdUnitState ParseSystemdShow(const std::string& text);

// The service's state as systemd tells it, with what the service itself reported
// (paused, the controls it accepts) where systemd runs the process that reported it.
ServiceStatus StatusFromSystemd(const StoredServiceStatus& record, const SystemdUnitState& unit);

}  // namespace platform
