#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>
#include <atomic>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

// A thread of its own that runs jobs one after another, so the window never
// waits for a network or database call. Each job's result comes back to the
// thread of a context object (the window's), in the order the jobs were
// posted; a context deleted meanwhile gets nothing.
class TBackgroundQueue {
 public:
  explicit TBackgroundQueue(const QString& name);
  ~TBackgroundQueue();
  TBackgroundQueue(const TBackgroundQueue&) = delete;
  TBackgroundQueue& operator=(const TBackgroundQueue&) = delete;

  // `work` runs on the queue's thread and must not throw; `done` gets its
  // result on the context's thread.
  template <typename Work, typename Done>
  void Post(QObject* context, Work work, Done done) {
    using Result = std::invoke_result_t<Work&>;
    if (worker_ == nullptr) return;
    ++pending_;
    PostJob([this, context, work = std::move(work), done = std::move(done)]() mutable {
      if (stopping_) return;
      auto result = std::make_shared<Result>(work());
      QMetaObject::invokeMethod(
          context,
          [this, result, done]() mutable {
            --pending_;
            done(std::move(*result));
          },
          Qt::QueuedConnection);
    });
  }

  // Waits for the job under way; the jobs after it are dropped, or with
  // `finish_queued` run first (each within its own time limits).
  void Stop(bool finish_queued = false);
  // Nothing is queued, running, or waiting to hand its result over.
  bool Idle() const { return pending_ == 0; }

 private:
  void PostJob(std::function<void()> job);

  QThread thread_;
  QObject* worker_ = nullptr;  // lives in thread_
  std::atomic<int> pending_{0};
  std::atomic<bool> stopping_{false};
};
