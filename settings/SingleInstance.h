#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/instance_lock.h"

class QFileSystemWatcher;
class QWidget;

// One settings program per machine: a lock held on a file in the machine state
// folder for as long as the program runs. A second start asks the first, through
// a file beside the lock, to bring its window to the front.
class TSingleInstance : public QObject {
  Q_OBJECT

 public:
  explicit TSingleInstance(const std::filesystem::path& state_dir, QObject* parent = nullptr);
  ~TSingleInstance() override;

  // True when this process holds the lock (or the folder cannot hold one: the
  // start-up then fails on the configuration key as it would anyway).
  bool Acquired() const { return Holds() || !usable_; }
  // The process that holds the lock, 0 when unknown.
  long Holder() const { return lock_file_ ? lock_file_->Holder() : 0; }
  // Asks the copy that holds the lock to show its window.
  void AskToRaise() const;
  // In the copy that holds the lock: a request from a second start shows `window`.
  void RaiseOnRequest(QWidget* window);

  static std::filesystem::path LockFile(const std::filesystem::path& state_dir);

 signals:
  void raiseRequested();

 private:
  bool Holds() const { return lock_file_ && lock_file_->Held(); }
  // True once for each request added to the file since the last call.
  bool NewRequest();

  std::filesystem::path lock_;
  std::filesystem::path request_;
  std::unique_ptr<platform::InstanceLock> lock_file_;
  bool usable_ = true;
  QFileSystemWatcher* watcher_ = nullptr;
  std::uintmax_t requests_size_ = 0;
};
