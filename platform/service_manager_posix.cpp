/*
 * Carries out service control on Linux over two stores: the registry holds what a service is, and
 * its status file holds what is known of its process. Start, Create, Delete and SendControl hold
 * the status file's lock while they check and act, so that a service's own report, which takes the
 * same lock, cannot fall in between. Start launches a detached process and then polls the file
 * until that process has reported; the other controls send a signal and record the pending state.
 * Deleting a running service just sets a flag, which ReapIfDeleted acts on during later calls.
 */
#include "platform/service_manager_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/registry_store_posix.h"
#include "platform/system_dir.h"
#include "platform/systemd_unit_posix.h"
#include "platform/text.h"

namespace platform {
namespace {

// How long a started service has to report its own status.
constexpr std::chrono::seconds kStartTimeout{30};

// The registry store failing to open for writing is the manager refusing access.
template <typename F>
auto WithStore(RegistryStore::Mode mode, F&& body) {
  // The store is built inside the try but used outside it, so just a failure to open becomes
  // "access denied"; a RegistryError thrown by the body passes through unchanged. The store stays
  // open until the body has returned.
  std::optional<RegistryStore> store;
  try {
    store.emplace(mode);
  } catch (const RegistryError&) {
    throw ServiceError(kErrorAccessDenied);
  }
  return body(*store);
}

// Both values must be there: a key with ImagePath but no Type counts as no service, and callers
// answer 1060 for it.
bool IsService(RegistryStore& store, const std::string& key) {
  return store.KeyExists(key) && store.GetValue(key, "ImagePath") && store.GetValue(key, "Type");
}

// The flag counts when it is a nonzero DWORD; a missing value or one of another type means not
// marked.
bool MarkedForDelete(RegistryStore& store, const std::string& key) {
  auto flag = store.GetValue(key, "DeleteFlag");
  return flag && flag->type == ValueType::DWord && flag->dword != 0;
}

// A missing value and one of the wrong type both read as empty text, so callers need to handle
// just the empty case.
std::string TextValue(RegistryStore& store, const std::string& key, const std::string& name) {
  auto v = store.GetValue(key, name);
  return v && v->type == ValueType::String ? v->text : std::string();
}

std::uint32_t DWordValue(RegistryStore& store, const std::string& key, const std::string& name,
                         std::uint32_t fallback) {
  auto v = store.GetValue(key, name);
  return v && v->type == ValueType::DWord ? v->dword : fallback;
}

RegistryValue Text(const std::string& name, const std::string& text) {
  RegistryValue v;
  v.name = name;
  v.type = ValueType::String;
  v.text = text;
  return v;
}

RegistryValue DWord(const std::string& name, std::uint32_t value) {
  RegistryValue v;
  v.name = name;
  v.type = ValueType::DWord;
  v.dword = value;
  return v;
}

// Takes no lock itself: a caller that acts on the answer, as Start and Delete do, must already
// hold the status file's lock.
ServiceStatus ReadStatus(const std::string& name) {
  auto record = ServiceStatusFile(name).Read();
  // Without a record no process of this service has ever been noted, which is reported as exit
  // code 1077.
  if (!record) {
    ServiceStatus never;
    never.win32_exit_code = kErrorServiceNeverStarted;
    return never;
  }
  // For a service that runs in a systemd unit, systemd's answer comes first. If the unit cannot be
  // queried, the check of the recorded process below decides.
  if (!record->systemd_unit.empty()) {
    if (auto unit = QuerySystemdUnit(record->systemd_unit))
      return StatusFromSystemd(*record, *unit);
  }
  return EffectiveStatus(*record);
}

// A service marked for deletion goes once it has stopped; true when it went.
bool ReapIfDeleted(const std::string& name) {
  return WithStore(RegistryStore::Mode::ReadWrite, [&](RegistryStore& store) {
    auto key = ServiceManager::KeyOf(name);
    if (!store.KeyExists(key) || !MarkedForDelete(store, key)) return false;
    // The status is read under the lock, because Start checks and launches under the same one: the
    // service cannot come up between this check and the removal.
    ServiceStatusFile file(name);
    ServiceStatusFile::Lock lock(file);
    if (ReadStatus(name).state != ServiceState::Stopped) return false;
    store.DeleteKey(key);
    file.Remove();
    return true;
  });
}

// Translates the errno of a failed execve. Errors without a case of their own, such as E2BIG, come
// out as 1053.
std::uint32_t ErrorOfErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    case ENOEXEC:
      return kErrorBadExeFormat;
    default:
      break;
  }
  return kErrorServiceRequestTimeout;
}

// Continues after short writes and interrupted calls. It runs in forked children too, so it must
// keep to async-signal-safe calls.
bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// True only when all the bytes came. End of file gives false, and SpawnDetached relies on that to
// recognise a successful exec.
bool ReadAll(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Starts argv as a daemon: a grandchild in its own session with no terminal,
// standard streams on /dev/null, default signal handling, reparented away from
// us so that no zombie is left behind. Returns its pid or throws ServiceError.
pid_t SpawnDetached(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // Everything the children use is prepared here: after fork only
  // async-signal-safe calls are allowed in a threaded program.
  std::vector<char*> args;
  // The pointers lead into the caller's strings, which must stay unchanged until the forks are
  // done. The cast is there because execve takes char* const[]; it does not write to them.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // The first pipe brings back the grandchild's pid, the second the errno of a failed exec.
  // Close-on-exec matters for the second: a successful exec closes its write end, and the parent
  // reads end of file instead of an error.
  int pid_pipe[2];
  int err_pipe[2];
  if (pipe2(pid_pipe, O_CLOEXEC) != 0) throw ServiceError(kErrorAccessDenied);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(pid_pipe[0]);
    close(pid_pipe[1]);
    throw ServiceError(kErrorAccessDenied);
  }

  // Two forks: the middle process exits at once, so the daemon is no longer our child and we need
  // not wait for it.
  pid_t middle = fork();
  if (middle == 0) {
    close(pid_pipe[0]);
    close(err_pipe[0]);
    pid_t daemon = fork();
    if (daemon == 0) {
      // Cannot fail for being a group leader, since a freshly forked process is none.
      setsid();
      sigset_t none;
      sigemptyset(&none);
      // The signal mask survives exec. A signal blocked in the calling thread, SIGTERM for
      // instance, would otherwise stay blocked in the service and Stop would not reach it.
      sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      // Exec resets handlers but keeps ignored signals ignored, so each is set back to its
      // default. SIGKILL and SIGSTOP cannot be changed and are left out.
      for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
      }
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        // If the caller had a standard stream closed, open may have returned 0, 1 or 2; that
        // descriptor is then one of the streams and must stay open.
        if (null > STDERR_FILENO) close(null);
      }
      // Nothing of ours leaks into the service: the registry file, sockets...
      close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      if (chdir("/") != 0) {
        // "/" always exists; a failure here changes nothing the service relies on
      }
      // Returns only on failure. The path is used as given, with no search of PATH.
      execve(args[0], args.data(), envp.data());
      // Kept at once, because the write that follows may change errno.
      int error = errno;
      WriteAll(err_pipe[1], &error, sizeof error);
      // Ends without running exit handlers or flushing stdio buffers, which are copies of the
      // parent's and would be written twice.
      _exit(127);
    }
    // Sent even when the second fork failed: the parent then reads -1 and refuses it below.
    WriteAll(pid_pipe[1], &daemon, sizeof daemon);
    _exit(daemon > 0 ? 0 : 1);
  }
  // The parent must drop its own write ends, or the reads below would never see end of file and
  // would hang after a successful exec.
  close(pid_pipe[1]);
  close(err_pipe[1]);
  if (middle < 0) {
    close(pid_pipe[0]);
    close(err_pipe[0]);
    throw ServiceError(kErrorAccessDenied);
  }
  int status = 0;
  // Collects the middle process so that it leaves no zombie. Its exit status is not looked at; the
  // pipes tell what happened.
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t daemon = -1;
  bool got_pid = ReadAll(pid_pipe[0], &daemon, sizeof daemon);
  close(pid_pipe[0]);
  int exec_error = 0;
  // Waits until the daemon has either replaced itself or failed. A complete int means that exec
  // failed; end of file means that the program is running.
  bool exec_failed = ReadAll(err_pipe[0], &exec_error, sizeof exec_error);
  close(err_pipe[0]);
  if (!got_pid || daemon <= 0) throw ServiceError(kErrorAccessDenied);
  if (exec_failed) throw ServiceError(ErrorOfErrno(exec_error));
  return daemon;
}

// The system's locale as the service manager of a fresh boot would have it:
// the first of the system's locale files, never the caller's LANG or LC_*.
std::vector<std::string> SystemLocale() {
  for (const char* file : {"/etc/locale.conf", "/etc/default/locale"}) {
    std::ifstream in(file);
    // The first file that opens decides, even if it yields no entries; the second is read only
    // when the first cannot be opened.
    if (!in) continue;
    std::vector<std::string> entries;
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string name = line.substr(0, eq);
      std::string value = line.substr(eq + 1);
      // Strips one matching pair of quotes: LANG="C.UTF-8" gives C.UTF-8. The size check keeps a
      // lone quote from being taken for a pair.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      // The name must match from the start of the line, so "#LANG=C" and "export LANG=C" are both
      // passed over.
      bool locale_name = name == "LANG" || name == "LANGUAGE" || name.rfind("LC_", 0) == 0;
      // Refuses blanks and control characters. The cast keeps bytes above 127 from counting as
      // negative where char is signed.
      bool plain = std::all_of(value.begin(), value.end(),
                               [](char c) { return static_cast<unsigned char>(c) > ' '; });
      if (locale_name && plain && !value.empty()) entries.push_back(name + "=" + value);
    }
    return entries;
  }
  return {};
}

}  // namespace

// The system directory is made absolute because the daemon changes to "/" before it runs, where a
// relative path would lead elsewhere.
std::vector<std::string> ServiceEnvironment() {
  // As Windows' manager does, the service gets an environment of the manager's
  // making: whatever the caller's shell holds (a proxy, a library path) stays
  // there. The time zone is the system's because TZ is left unset.
  std::vector<std::string> env{
      "KIVRA_SYSTEM_DIR=" + std::filesystem::absolute(SystemDir()).string(),
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  for (auto& entry : SystemLocale()) env.push_back(std::move(entry));
  // Knobs of the demo and the test runs, harmless to pass on.
  for (const char* name : {"KIVRA_SERVICE_TIME_DIVISOR", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                           "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    // A variable that is not set here is left out rather than passed on empty.
    const char* value = std::getenv(name);
    if (value != nullptr) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

// Corrects a record by whether its process still lives, as a process that died could not write its
// own end. A record of Running with a dead process becomes stopped with 1067. One of StopPending
// with exit code 0 becomes stopped with 0, since that end was expected.
ServiceStatus EffectiveStatus(const StoredServiceStatus& record) {
  ServiceStatus s = record.status;
  if (s.state == ServiceState::Stopped) {
    // A stopped service has no process, and the recorded pid may belong to another one by now.
    s.pid = 0;
    return s;
  }
  if (record.process.Alive()) return s;
  ServiceStatus stopped;
  stopped.type = s.type;
  stopped.win32_exit_code =
      s.state == ServiceState::StopPending ? s.win32_exit_code : kErrorProcessAborted;
  stopped.service_exit_code = s.state == ServiceState::StopPending ? s.service_exit_code : 0;
  return stopped;
}

// Splits the command line into program and arguments. The text "/opt/a b/run" -m "two words", with
// its quotes, gives three entries: /opt/a b/run, -m and two words. Blank input gives an empty
// list, which Start answers with 2.
std::vector<std::string> ParseImagePath(const std::string& image_path) {
  std::vector<std::string> argv;
  std::size_t i = 0;
  const std::size_t n = image_path.size();
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (i < n && blank(image_path[i])) ++i;
  if (i == n) return argv;
  if (image_path[i] == '"') {
    auto close = image_path.find('"', i + 1);
    // Without a closing quote, all the rest is the program's path.
    if (close == std::string::npos) close = n;
    argv.push_back(image_path.substr(i + 1, close - i - 1));
    i = close == n ? n : close + 1;
  } else {
    std::string whole = image_path.substr(i);
    while (!whole.empty() && blank(whole.back())) whole.pop_back();
    struct stat st {};
    // An unquoted path may contain blanks: if the whole text names a regular file, as /opt/my
    // app/run might, it is the program and has no arguments. Otherwise the program ends at the
    // first blank.
    if (stat(whole.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return {whole};
    std::size_t end = i;
    while (end < n && !blank(image_path[end])) ++end;
    argv.push_back(image_path.substr(i, end - i));
    i = end;
  }
  while (i < n) {
    while (i < n && blank(image_path[i])) ++i;
    if (i == n) break;
    std::string arg;
    bool quoted = false;
    // A blank ends the argument only outside quotes. Quotes may open in mid-word, so a"b c"d
    // becomes the single argument ab cd.
    for (; i < n && (quoted || !blank(image_path[i])); ++i) {
      char c = image_path[i];
      // Only a backslash before a quote is special and yields a plain quote; other backslashes
      // stay, so a\b is kept whole.
      if (c == '\\' && i + 1 < n && image_path[i + 1] == '"') {
        arg += '"';
        ++i;
      } else if (c == '"') {
        quoted = !quoted;
      } else {
        arg += c;
      }
    }
    // Pushed even when empty, so that "" passes an empty argument.
    argv.push_back(arg);
  }
  return argv;
}

std::string ServiceManager::KeyOf(const std::string& name) {
  // Checked before the name becomes part of a key path, so a refused name never reaches the
  // registry.
  CheckServiceName(name);
  return ServicesKey() + "\\" + name;
}

bool ServiceManager::Exists(const std::string& name) {
  // Asking can itself finish a pending deletion. A service that is marked but still runs goes on
  // existing.
  if (ReapIfDeleted(name)) return false;
  return WithStore(RegistryStore::Mode::ReadOnly,
                   [&](RegistryStore& store) { return IsService(store, KeyOf(name)); });
}

std::vector<ServiceEntry> ServiceManager::EnumServices() {
  // The names are collected first and the store is closed again, because the calls in the loop
  // open it themselves.
  std::vector<std::string> names =
      WithStore(RegistryStore::Mode::ReadOnly, [&](RegistryStore& store) {
        return store.KeyExists(ServicesKey()) ? store.SubKeys(ServicesKey())
                                              : std::vector<std::string>{};
      });
  std::vector<ServiceEntry> entries;
  for (const auto& name : names) {
    try {
      if (!Exists(name)) continue;
      auto config = QueryConfig(name);
      entries.push_back({config.name, config.display_name, QueryStatus(name)});
    } catch (const ServiceError&) {
      // a key that is not a service, or one that went meanwhile
    }
  }
  return entries;
}

void ServiceManager::Create(const std::string& name, const std::string& display_name,
                            const std::string& binary_path, StartType start_type) {
  CheckServiceName(name);
  if (binary_path.empty()) throw ServiceError(kErrorInvalidParameter);
  // This call and EnumServices come before the lock below, since both can take status file locks
  // of their own through ReapIfDeleted.
  ReapIfDeleted(name);
  std::string shown = display_name.empty() ? name : display_name;
  auto others = EnumServices();
  // Taken before anything is written: a registration whose status file cannot
  // be made would be one that no delete can remove.
  ServiceStatusFile file(name);
  ServiceStatusFile::Lock lock(file);
  WithStore(RegistryStore::Mode::ReadWrite, [&](RegistryStore& store) {
    auto key = KeyOf(name);
    if (IsService(store, key)) {
      // A marked service still here after the reaping above has not stopped yet; its name is free
      // once it has.
      throw ServiceError(MarkedForDelete(store, key) ? kErrorServiceMarkedForDelete
                                                     : kErrorServiceExists);
    }
    for (const auto& other : others) {
      // Names are compared without regard to ASCII case, and display names against service names
      // too: with a service shown as "Mail Relay", a new one called "mail relay" is refused with
      // 1078.
      if (AsciiLower(other.display_name) == AsciiLower(shown) ||
          AsciiLower(other.name) == AsciiLower(shown) ||
          AsciiLower(other.display_name) == AsciiLower(name)) {
        throw ServiceError(kErrorDuplicateServiceName);
      }
    }
    store.CreateKey(key);
    store.SetValue(key, DWord("Type", kServiceWin32OwnProcess));
    store.SetValue(key, DWord("Start", static_cast<std::uint32_t>(start_type)));
    store.SetValue(key, DWord("ErrorControl", 1));
    store.SetValue(key, Text("ImagePath", binary_path));
    store.SetValue(key, Text("DisplayName", shown));
    store.SetValue(key, Text("ObjectName", "LocalSystem"));
    return 0;
  });
  // A record left by an earlier service of this name is not this one's.
  file.Remove();
}

void ServiceManager::ChangeStartType(const std::string& name, StartType start_type) {
  WithStore(RegistryStore::Mode::ReadWrite, [&](RegistryStore& store) {
    auto key = KeyOf(name);
    if (!IsService(store, key)) throw ServiceError(kErrorServiceDoesNotExist);
    // Changes just the stored value. A running process is not touched; Start reads the value the
    // next time.
    store.SetValue(key, DWord("Start", static_cast<std::uint32_t>(start_type)));
    return 0;
  });
}

void ServiceManager::Delete(const std::string& name) {
  // If the service went just now, an earlier Delete had already claimed it, so this caller is told
  // that it does not exist.
  if (ReapIfDeleted(name)) throw ServiceError(kErrorServiceDoesNotExist);
  WithStore(RegistryStore::Mode::ReadWrite, [&](RegistryStore& store) {
    auto key = KeyOf(name);
    if (!IsService(store, key)) throw ServiceError(kErrorServiceDoesNotExist);
    if (MarkedForDelete(store, key)) throw ServiceError(kErrorServiceMarkedForDelete);
    ServiceStatusFile file(name);
    ServiceStatusFile::Lock lock(file);
    // The lock is held across check and removal, so Start cannot launch a process for a key that
    // is about to go.
    if (ReadStatus(name).state == ServiceState::Stopped) {
      store.DeleteKey(key);
      file.Remove();
    } else {
      // Nothing watches for the service's end: the key stays until a later call, such as Exists or
      // Start, finds it stopped and reaps it.
      store.SetValue(key, DWord("DeleteFlag", 1));
    }
    return 0;
  });
}

ServiceStatus ServiceManager::Start(const std::string& name) {
  if (ReapIfDeleted(name)) throw ServiceError(kErrorServiceDoesNotExist);
  std::string image_path;
  WithStore(RegistryStore::Mode::ReadOnly, [&](RegistryStore& store) {
    auto key = KeyOf(name);
    if (!IsService(store, key)) throw ServiceError(kErrorServiceDoesNotExist);
    if (MarkedForDelete(store, key)) throw ServiceError(kErrorServiceMarkedForDelete);
    // A missing Start value counts as 3, on demand, and does not block the start.
    if (DWordValue(store, key, "Start", 3) == static_cast<std::uint32_t>(StartType::Disabled)) {
      throw ServiceError(kErrorServiceDisabled);
    }
    image_path = TextValue(store, key, "ImagePath");
    return 0;
  });
  auto argv = ParseImagePath(image_path);
  if (argv.empty() || argv[0].empty()) throw ServiceError(kErrorFileNotFound);

  ServiceStatusFile file(name);
  ProcessIdentity process;
  {
    // Held until the launch is recorded, so the service's first report
    // (which takes the same lock) always comes after ours.
    ServiceStatusFile::Lock lock(file);
    // Checked under the same lock as the launch, so of two callers starting at once the second
    // sees the first one's record and gets 1056.
    if (ReadStatus(name).state != ServiceState::Stopped) {
      throw ServiceError(kErrorServiceAlreadyRunning);
    }
    pid_t pid = SpawnDetached(argv, ServiceEnvironment());
    auto identity = ProcessIdentity::Of(pid);
    // The process may already be gone and leave nothing to look up; the record then gets an
    // identity made from the pid and the current boot.
    process = identity ? *identity : ProcessIdentity{pid, 0, ProcessIdentity::Self().boot_id, {}};
    // Read before or after the program replaced ours: its name is not yet known.
    process.command.clear();
    StoredServiceStatus record;
    record.status.state = ServiceState::StartPending;
    record.status.wait_hint = kStartWaitHintMs;
    record.status.pid = pid;
    record.process = process;
    file.Write(record);
  }

  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  for (;;) {
    // Read without the lock, which the service needs for its report. The pid must match, so a
    // report from another process does not count. The record comes before the check for life: a
    // service that reported and ended within one 10 ms pause still counts as started.
    auto record = file.Read();
    if (record && record->reported_by_service && record->process.pid == process.pid) {
      return EffectiveStatus(*record);
    }
    if (!process.Alive()) {
      // Gone before it reported: QueryStatus now shows it stopped with 1067.
      throw ServiceError(kErrorProcessAborted);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(process.pid, SIGKILL);
      throw ServiceError(kErrorServiceRequestTimeout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ServiceStatus ServiceManager::Stop(const std::string& name) {
  return SendControl(name, SIGTERM, ServiceState::StopPending, kServiceAcceptStop, kStopWaitHintMs);
}

ServiceStatus ServiceManager::Pause(const std::string& name) {
  return SendControl(name, SIGUSR1, ServiceState::PausePending, kServiceAcceptPauseContinue,
                     kPauseWaitHintMs);
}

ServiceStatus ServiceManager::Continue(const std::string& name) {
  return SendControl(name, SIGUSR2, ServiceState::ContinuePending, kServiceAcceptPauseContinue,
                     kPauseWaitHintMs);
}

ServiceStatus ServiceManager::SendControl(const std::string& name, int signal_number,
                                          ServiceState pending, std::uint32_t needed,
                                          std::uint32_t wait_hint) {
  // Asked before the lock is taken, because Exists may take it for a service marked for deletion.
  if (!Exists(name)) throw ServiceError(kErrorServiceDoesNotExist);
  ServiceStatusFile file(name);
  ServiceStatusFile::Lock lock(file);
  auto record = file.Read();
  if (!record) throw ServiceError(kErrorServiceNotActive);
  auto status = EffectiveStatus(*record);
  if (status.state == ServiceState::Stopped) throw ServiceError(kErrorServiceNotActive);
  // One control at a time: a second Stop right after the first finds the service stop pending and
  // gets 1061.
  if (status.state == ServiceState::StartPending || status.state == ServiceState::StopPending ||
      status.state == ServiceState::PausePending || status.state == ServiceState::ContinuePending) {
    throw ServiceError(kErrorServiceCannotAcceptCtrl);
  }
  // The service names the controls it takes in its own reports; one that it did not announce gets
  // 1052 and no signal is sent.
  if ((status.controls_accepted & needed) == 0) throw ServiceError(kErrorInvalidServiceControl);
  // Pausing a paused service, or continuing a running one, has nothing to do.
  if ((pending == ServiceState::PausePending && status.state == ServiceState::Paused) ||
      (pending == ServiceState::ContinuePending && status.state == ServiceState::Running)) {
    return status;
  }
  // The identity was checked just above under the lock; the pid is the service's.
  if (kill(record->process.pid, signal_number) != 0) {
    throw ServiceError(kErrorServiceNotActive);
  }
  // Written after the signal but still under the lock, so the service's answering report waits and
  // cannot be overwritten by this older state. Checkpoint 1 is the base: the service's next report
  // of the same pending state makes it 2.
  record->status.state = pending;
  record->status.checkpoint = 1;
  record->status.wait_hint = wait_hint;
  // A stopping service takes no further controls; a pause or continue leaves the accepted set as
  // it was.
  if (pending == ServiceState::StopPending) record->status.controls_accepted = 0;
  record->reported_by_service = false;
  file.Write(*record);
  return EffectiveStatus(*record);
}

ServiceStatus ServiceManager::QueryStatus(const std::string& name) {
  if (!Exists(name)) throw ServiceError(kErrorServiceDoesNotExist);
  return ReadStatus(name);
}

ServiceConfig ServiceManager::QueryConfig(const std::string& name) {
  return WithStore(RegistryStore::Mode::ReadOnly, [&](RegistryStore& store) {
    auto key = KeyOf(name);
    if (!IsService(store, key)) throw ServiceError(kErrorServiceDoesNotExist);
    ServiceConfig config;
    config.name = name;
    for (const auto& sub : store.SubKeys(ServicesKey())) {
      // Returns the name as it is spelled in the registry: asked for "KIVRA" where the key is
      // "Kivra", the result says "Kivra".
      if (AsciiLower(sub) == AsciiLower(name)) config.name = sub;
    }
    config.display_name = TextValue(store, key, "DisplayName");
    config.binary_path = TextValue(store, key, "ImagePath");
    auto start = DWordValue(store, key, "Start", 3);
    // Any number other than 2 and 4 reads as on demand, so an odd stored value never yields an
    // enum value that does not exist.
    config.start_type = start == 2   ? StartType::Auto
                        : start == 4 ? StartType::Disabled
                                     : StartType::Demand;
    config.type = DWordValue(store, key, "Type", kServiceWin32OwnProcess);
    config.error_control = DWordValue(store, key, "ErrorControl", 1);
    auto account = TextValue(store, key, "ObjectName");
    // An empty or missing account keeps the default, LocalSystem.
    if (!account.empty()) config.start_name = account;
    return config;
  });
}

}  // namespace platform
