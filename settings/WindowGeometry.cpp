#include "settings/WindowGeometry.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QMargins>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QVariant>
#include <QWidget>
#include <QWindow>
#include <QWindowStateChangeEvent>
#include <algorithm>

namespace {

// How long a window manager is given to frame a new window.
constexpr int kFrameWaitMs = 3000;
// The frame of the window in its normal state, as first seen.
constexpr const char* kNormalFrame = "kivraNormalFrame";
// Set once a window is watched on its return from maximised.
constexpr const char* kReturnWatched = "kivraReturnWatched";

// Platforms that draw no frame: there the first placement is the last.
bool Frameless() {
  const QString platform = QGuiApplication::platformName();
  return platform == "offscreen" || platform == "minimal";
}

QMargins FrameMargins(const QWidget* window) {
  const QWindow* handle = window->windowHandle();
  return handle != nullptr ? handle->frameMargins() : QMargins();
}

Qt::WindowStates StateOf(int stored) {
  if (stored == 1) return Qt::WindowMinimized;
  if (stored == 2) return Qt::WindowMaximized;
  return Qt::WindowNoState;
}

// Where the frame goes: as stored, within the available screen.
QRect Target(const TStoredGeometry& stored, QSize default_client, const QMargins& frame) {
  const QSize extra(frame.left() + frame.right(), frame.top() + frame.bottom());
  int width = stored.width.value_or(default_client.width() + extra.width());
  int height = stored.height.value_or(default_client.height() + extra.height());
  int left = stored.left.value_or(0);
  int top = stored.top.value_or(0);

  QScreen* screen = QGuiApplication::screenAt(QPoint(left, top));
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  const QRect desktop = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
  // A window larger than the screen would put its title or its buttons out of reach.
  width = std::min(width, desktop.width());
  height = std::min(height, desktop.height());
  // Pulled back onto the screen, one axis at a time.
  if (left + width > desktop.x() + desktop.width()) {
    left = desktop.x();
  } else if (desktop.x() > left) {
    left = desktop.x();
  }
  if (top + height > desktop.y() + desktop.height()) {
    top = desktop.y();
  } else if (desktop.y() > top) {
    top = desktop.y();
  }
  return QRect(left, top, width, height);
}

QSize ClientSize(const QRect& target, const QMargins& frame) {
  return QSize(std::max(1, target.width() - frame.left() - frame.right()),
               std::max(1, target.height() - frame.top() - frame.bottom()));
}

void Place(QWidget* window, const QRect& target, const QMargins& frame) {
  window->resize(ClientSize(target, frame));
  QWindow* handle = window->windowHandle();
  if (frame.isNull() || handle == nullptr) {
    window->move(target.topLeft());
    return;
  }
  // The client's own place: a frame position would be taken for the client's
  // by a platform that did not know the frame when the window was first placed.
  handle->setPosition(target.topLeft() + QPoint(frame.left(), frame.top()));
}

// Places the window again once its frame is known, until it stays where it
// was put (a window manager may place a new window after the program did), then goes.
class FrameWatcher : public QObject {
 public:
  FrameWatcher(QWidget* window, const TStoredGeometry& stored, QSize default_client)
      : QObject(window), window_(window), stored_(stored), default_client_(default_client) {
    window->installEventFilter(this);
    timer_.setInterval(20);
    connect(&timer_, &QTimer::timeout, this, [this] { Check(); });
    if (window->isVisible()) Started();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == window_ && event->type() == QEvent::Show) Started();
    return QObject::eventFilter(watched, event);
  }

 private:
  void Started() {
    if (timer_.isActive()) return;
    clock_.start();
    timer_.start();
  }

  void Finish(bool restore_state = true) {
    timer_.stop();
    if (restore_state && stored_.state != 0) window_->setWindowState(StateOf(stored_.state));
    deleteLater();
  }

  void Check() {
    if (window_.isNull()) return;
    // Maximised or minimised meanwhile by the user: that is the place now.
    if (window_->windowState() &
        (Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen)) {
      Finish(false);
      return;
    }
    const QMargins frame = FrameMargins(window_);
    if (frame.isNull()) {
      // No frame in time: the first placement stands.
      if (clock_.elapsed() > kFrameWaitMs) Finish();
      return;
    }
    if (!placed_) {
      // Shown in the normal state until now: this is the frame a maximised window returns to.
      window_->setProperty(kNormalFrame, QVariant::fromValue(frame));
      target_ = Target(stored_, default_client_, frame);
      placed_ = true;
      steady_ = 0;
      Place(window_, target_, frame);
      return;
    }
    if (window_->frameGeometry() == target_) {
      // Seen there a few times in a row: the window manager has done its part.
      if (++steady_ >= 5) Finish();
      return;
    }
    steady_ = 0;
    if (clock_.elapsed() > 2 * kFrameWaitMs) {
      Finish();
      return;
    }
    Place(window_, target_, frame);
  }

  QPointer<QWidget> window_;
  TStoredGeometry stored_;
  QSize default_client_;
  QTimer timer_;
  QElapsedTimer clock_;
  bool placed_ = false;
  int steady_ = 0;
  QRect target_;
};

// Keeps a window that returns from maximised on the screen: a window manager
// may put it back where it was before it was placed, partly off the screen.
class ReturnWatcher : public QObject {
 public:
  explicit ReturnWatcher(QWidget* window) : QObject(window), window_(window) {
    window->installEventFilter(this);
    timer_.setInterval(50);
    connect(&timer_, &QTimer::timeout, this, [this] { Check(); });
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == window_ && event->type() == QEvent::WindowStateChange) {
      const auto* change = static_cast<QWindowStateChangeEvent*>(event);
      if ((change->oldState() & Qt::WindowMaximized) &&
          !(window_->windowState() & (Qt::WindowMaximized | Qt::WindowMinimized))) {
        clock_.start();
        timer_.start();
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  // The window manager restores in its own time: watched for a while.
  void Check() {
    if (window_.isNull() || clock_.elapsed() > kFrameWaitMs ||
        (window_->windowState() & Qt::WindowMaximized)) {
      timer_.stop();
      return;
    }
    QScreen* screen = window_->screen();
    if (screen == nullptr || FrameMargins(window_).isNull()) return;
    const QRect desktop = screen->availableGeometry();
    const QRect outer = window_->frameGeometry();
    if (desktop.contains(outer)) return;
    const int left =
        std::clamp(outer.x(), desktop.x(),
                   std::max(desktop.x(), desktop.x() + desktop.width() - outer.width()));
    const int top =
        std::clamp(outer.y(), desktop.y(),
                   std::max(desktop.y(), desktop.y() + desktop.height() - outer.height()));
    window_->move(left, top);
  }

  QPointer<QWidget> window_;
  QTimer timer_;
  QElapsedTimer clock_;
};

}  // namespace

void RestoreWindowGeometry(QWidget* window, const TStoredGeometry& stored, QSize default_client) {
  if (!window->property(kReturnWatched).toBool()) {
    window->setProperty(kReturnWatched, true);
    new ReturnWatcher(window);
  }
  const QMargins frame = FrameMargins(window);
  Place(window, Target(stored, default_client, frame), frame);
  if (!frame.isNull() || Frameless()) {
    window->setWindowState(StateOf(stored.state));
    return;
  }
  // Shown normal first, so the window manager frames it at its normal size;
  // the stored state follows once the frame is known.
  window->setWindowState(Qt::WindowNoState);
  new FrameWatcher(window, stored, default_client);
}

TStoredGeometry CurrentWindowGeometry(const QWidget* window) {
  TStoredGeometry out;
  const Qt::WindowStates states = window->windowState();
  out.state = (states & Qt::WindowMinimized) ? 1 : (states & Qt::WindowMaximized) ? 2 : 0;
  QRect outer = window->frameGeometry();
  const QRect normal = window->normalGeometry();
  if (out.state != 0 && normal.isValid()) {
    const QVariant seen = window->property(kNormalFrame);
    const QMargins frame = seen.isValid() ? seen.value<QMargins>() : FrameMargins(window);
    outer = normal.marginsAdded(frame);
  }
  out.left = outer.x();
  out.top = outer.y();
  out.width = outer.width();
  out.height = outer.height();
  return out;
}
