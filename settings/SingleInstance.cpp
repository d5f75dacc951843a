/*
 * Keeps a second copy of the program from running beside the first, by a non-blocking flock on a
 * file in the state folder. The winner writes its process id there and creates the request file; a
 * loser reads that id and may call AskToRaise, which appends to the request file. The winner's
 * watcher, set up by RaiseOnRequest, sees the change and shows the window.
 */
#include "settings/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QFileSystemWatcher>
#include <QWidget>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/system_dir.h"

TSingleInstance::TSingleInstance(const std::filesystem::path& state_dir, QObject* parent)
    : QObject(parent),
      lock_(LockFile(state_dir)),
      request_(state_dir / "Kivra_Orvane_Settings.raise") {
  try {
    platform::EnsurePrivateDir(state_dir);
  } catch (const std::exception&) {
    usable_ = false;
    return;
  }
  const int fd = ::open(lock_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    usable_ = false;
    return;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // One byte less than the buffer is read, so the text stays null-terminated for strtol.
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n > 0) holder_ = std::strtol(text, nullptr, 10);
    ::close(fd);
    return;
  }
  fd_ = fd;
  // Who holds it, for the second start's words; the lock itself is what counts.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_, 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(fd_, pid.data(), pid.size(), 0);
  }
  // The file must exist before RaiseOnRequest, since the watcher cannot watch a missing path.
  std::ofstream(request_, std::ios::trunc).flush();
}

TSingleInstance::~TSingleInstance() {
  if (fd_ >= 0) {
    std::error_code ignored;
    // Removed while the lock is still held, so the request file of a successor cannot be deleted.
    std::filesystem::remove(request_, ignored);
    ::close(fd_);  // releases the lock
  }
}

std::filesystem::path TSingleInstance::LockFile(const std::filesystem::path& state_dir) {
  return state_dir / "Kivra_Orvane_Settings.lock";
}

void TSingleInstance::AskToRaise() const {
  std::ofstream out(request_, std::ios::app);
  out << ::getpid() << "\n";
}

void TSingleInstance::RaiseOnRequest(QWidget* window) {
  if (fd_ < 0 || watcher_ != nullptr) return;
  watcher_ = new QFileSystemWatcher(this);
  watcher_->addPath(QString::fromStdString(request_.string()));
  connect(watcher_, &QFileSystemWatcher::fileChanged, this, [this, window] {
    // Some editors replace the file: watch it again.
    if (!watcher_->files().contains(QString::fromStdString(request_.string()))) {
      watcher_->addPath(QString::fromStdString(request_.string()));
    }
    if (window != nullptr) {
      window->showNormal();
      window->raise();
      window->activateWindow();
    }
    emit raiseRequested();
  });
}
