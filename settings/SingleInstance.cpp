#include "settings/SingleInstance.h"

#include <QFileSystemWatcher>
#include <QTimer>
#include <QWidget>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/system_dir.h"

namespace {

// The folder may have a name outside ASCII; Windows paths are UTF-16.
QString PathText(const std::filesystem::path& path) {
  return QString::fromStdU16String(path.u16string());
}

}  // namespace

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
  lock_file_ = std::make_unique<platform::InstanceLock>(lock_);
  if (!lock_file_->Usable()) {
    usable_ = false;
    return;
  }
  if (!lock_file_->Held()) return;
  std::ofstream(request_, std::ios::trunc).flush();
}

TSingleInstance::~TSingleInstance() {
  if (Holds()) {
    std::error_code ignored;
    std::filesystem::remove(request_, ignored);
  }
}

std::filesystem::path TSingleInstance::LockFile(const std::filesystem::path& state_dir) {
  return state_dir / "Kivra_Orvane_Settings.lock";
}

void TSingleInstance::AskToRaise() const {
  std::ofstream out(request_, std::ios::app);
  out << platform::CurrentProcessId() << "\n";
}

bool TSingleInstance::NewRequest() {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(request_, ec);
  if (ec || size == requests_size_) return false;
  requests_size_ = size;
  return size > 0;
}

void TSingleInstance::RaiseOnRequest(QWidget* window) {
  if (!Holds() || watcher_ != nullptr) return;
  requests_size_ = 0;
  NewRequest();
  auto raise = [this, window] {
    if (!NewRequest()) return;
    if (window != nullptr) {
      window->showNormal();
      window->raise();
      window->activateWindow();
    }
    emit raiseRequested();
  };
  watcher_ = new QFileSystemWatcher(this);
  watcher_->addPath(PathText(request_));
  connect(watcher_, &QFileSystemWatcher::fileChanged, this, [this, raise] {
    // Some editors replace the file: watch it again.
    if (!watcher_->files().contains(PathText(request_))) {
      watcher_->addPath(PathText(request_));
    }
    raise();
  });
  // A change notice can be lost (Wine loses one now and then): the file's
  // size is looked at every second as well.
  auto* poll = new QTimer(this);
  connect(poll, &QTimer::timeout, this, raise);
  poll->start(1000);
}
