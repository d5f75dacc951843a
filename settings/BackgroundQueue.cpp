#include "settings/BackgroundQueue.h"

TBackgroundQueue::TBackgroundQueue(const QString& name) {
  thread_.setObjectName(name);
  worker_ = new QObject;
  worker_->moveToThread(&thread_);
  thread_.start();
}

TBackgroundQueue::~TBackgroundQueue() { Stop(); }

void TBackgroundQueue::Stop(bool finish_queued) {
  if (worker_ == nullptr) return;
  if (finish_queued) {
    // Runs after every job queued before it.
    QMetaObject::invokeMethod(
        worker_, [this] { thread_.quit(); }, Qt::QueuedConnection);
  } else {
    stopping_ = true;
    thread_.quit();
  }
  thread_.wait();
  delete worker_;
  worker_ = nullptr;
}

void TBackgroundQueue::PostJob(std::function<void()> job) {
  if (worker_ == nullptr) return;
  QMetaObject::invokeMethod(worker_, std::move(job), Qt::QueuedConnection);
}
