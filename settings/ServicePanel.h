#pragma once

#include <QFrame>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>
#include <string>

#include "settings/BackgroundQueue.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class TThreadGestioServei;

// A spinning arc, turning only while it is both enabled and visible.
class TBusyIndicator : public QWidget {
  Q_OBJECT

 public:
  explicit TBusyIndicator(QWidget* parent = nullptr);
  bool Spinning() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void UpdateTimer();

  QTimer* timer_;
  int angle_ = 0;
};

// The service panel at the bottom of the configuration frame: the service's
// state, and a button that installs, starts or stops it on a worker thread.
class TServicePanel : public QFrame {
  Q_OBJECT

 public:
  explicit TServicePanel(QWidget* parent = nullptr);

  // Without a sender, refreshes the panel; with one (the button's click), also
  // hands the action for the current state to a worker. The state is read off
  // the window's thread: the panel shows it when the reading ends.
  void Btn_ServiceClick(QObject* Sender);
  void Refresh() { Btn_ServiceClick(nullptr); }
  // A reading of the state is under way or waiting to be shown.
  bool Reading() const { return reads_ > 0; }

  // What the last worker failed with; empty when it succeeded. No message
  // box shows it: the refresh after the worker shows the outcome.
  QString LastWorkerError() const { return last_worker_error_; }

  // Closing waits for an action under way, at most `limit`; false when it still runs.
  bool WaitForWorker(unsigned long limit_ms);
  bool WorkerRunning() const { return !worker_.isNull(); }

  // How often the shown state is read again while the panel is visible.
  static constexpr int kRefreshIntervalMs = 2000;

  QLabel* Icon;
  QLineEdit* E_Service;
  QLineEdit* E_Service_Status;
  QPushButton* Btn_Service;
  TBusyIndicator* AIndicator_ActualitzarServei;
  QLabel* L_Service_Note;  // what the last click did not do, or why an action failed

 signals:
  // After every refresh: true exactly while the service runs, when the
  // settings rows must not be edited.
  void serviceRunningChanged(bool running);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  // What one reading of the manager gave.
  struct StateReading {
    std::optional<int> state;  // a TServiceState; none: not installed
    std::string error;         // the manager could not be read at all
  };
  static StateReading ReadState();
  // Pictures beside the states of TServiceState.
  static constexpr int kPictureNotExist = 7;
  static constexpr int kPictureUnknown = 8;
  void ShowState(const StateReading& reading, bool click);
  void SetBusy(bool busy);
  void ShowPicture(int kind);
  void FitTexts();
  void StartWorker(const QString& action);
  void WorkerEnded(TThreadGestioServei* worker);

  QString last_worker_error_;
  QPointer<TThreadGestioServei> worker_;
  QTimer* refresh_timer_;
  int reads_ = 0;
  int click_reads_ = 0;
  int picture_ = -1;
  TBackgroundQueue state_reads_{"Service state"};
};
