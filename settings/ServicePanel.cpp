#include "settings/ServicePanel.h"

#include <QDeadlineTimer>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <array>
#include <optional>

#include "common/AppIdentity.h"
#include "settings/FormControls.h"
#include "settings/ServiceActions.h"

// The library is static: its pictures are registered by whoever shows them.
static void InitSettingsResources() { Q_INIT_RESOURCE(resources); }

namespace {

// The table is indexed by the numeric value of TServiceState, so its rows must keep the order of
// that enum: row 3 is ssRunning, "Running".
struct StateTexts {
  const char* status;
  const char* sentence;  // after AppName
};

// By TServiceState.
constexpr std::array<StateTexts, 7> kStateTexts = {{
    {"Stopped", " service has been stopped."},
    {"Start Pending", " service is pending to start."},
    {"Stop Pending", " service is pending to stop."},
    {"Running", " service has been started."},
    {"Continue Pending", " service is still pending."},
    {"Pause Pending", " service is pending to pause."},
    {"Paused", " service is paused."},
}};

// An edit used purely for display. It shows "---" until the first refresh, and its parent owns it.
QLineEdit* StateEdit(QWidget* parent, const char* name, const QRect& geometry) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  edit->setGeometry(geometry);
  edit->setReadOnly(true);
  edit->setEnabled(false);
  QFont font = edit->font();
  font.setPointSize(11);
  edit->setFont(font);
  edit->setText("---");
  return edit;
}

}  // namespace

// ---------------------------------------------------------------- TBusyIndicator

TBusyIndicator::TBusyIndicator(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
  timer_->setInterval(80);
  connect(timer_, &QTimer::timeout, this, [this] {
    // Twelve steps of 30 degrees at 80 ms each make one turn in 960 ms.
    angle_ = (angle_ + 30) % 360;
    update();
  });
}

bool TBusyIndicator::Spinning() const { return timer_->isActive(); }

// Called after each change of visibility or of the enabled state, so that a hidden or disabled
// indicator costs no timer events.
void TBusyIndicator::UpdateTimer() {
  if (isEnabled() && isVisible()) {
    timer_->start();
  } else {
    timer_->stop();
  }
}

void TBusyIndicator::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  UpdateTimer();
}

void TBusyIndicator::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  UpdateTimer();
}

void TBusyIndicator::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::EnabledChange) UpdateTimer();
}

void TBusyIndicator::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The margin keeps the 3 pixel pen inside the widget: at 38 by 38 the ring is 32 wide and starts
  // at 3.
  int side = qMin(width(), height()) - 6;
  QRectF ring((width() - side) / 2.0, (height() - side) / 2.0, side, side);
  painter.setPen(QPen(QColor(0, 0, 0, 40), 3));
  painter.drawEllipse(ring);
  // The arc is 100 degrees long. Its start angle is negated so that a growing angle_ turns it
  // clockwise.
  painter.setPen(QPen(palette().color(QPalette::Highlight), 3, Qt::SolidLine, Qt::RoundCap));
  // Qt counts sixteenths of a degree, counter-clockwise.
  painter.drawArc(ring, -angle_ * 16, 100 * 16);
}

// ---------------------------------------------------------------- TServicePanel

TServicePanel::TServicePanel(QWidget* parent) : QFrame(parent), refresh_timer_(new QTimer(this)) {
  InitSettingsResources();
  setObjectName("P_service");
  // The design's 48, and a line under the state for what a click did not do.
  setFixedHeight(66);
  refresh_timer_->setInterval(kRefreshIntervalMs);
  connect(refresh_timer_, &QTimer::timeout, this, [this] {
    if (!WorkerRunning() && !Reading()) Refresh();
  });

  Icon = new QLabel(this);
  Icon->setObjectName("Image_Service");
  Icon->setGeometry(15, 0, 50, 48);
  Icon->setAccessibleName("Service state");
  ShowPicture(kPictureUnknown);

  E_Service = StateEdit(this, "E_Service", QRect(64, 13, 225, 22));
  E_Service_Status = StateEdit(this, "E_Service_Status", QRect(296, 13, 97, 22));
  E_Service_Status->setAlignment(Qt::AlignCenter);

  Btn_Service = new QPushButton("---", this);
  Btn_Service->setObjectName("Btn_Service");
  Btn_Service->setGeometry(400, 13, 64, 22);
  QFont bold = Btn_Service->font();
  bold.setBold(true);
  Btn_Service->setFont(bold);
  connect(Btn_Service, &QPushButton::clicked, this, [this] { Btn_ServiceClick(Btn_Service); });

  // Made last so that it spins above the button it replaces while busy.
  AIndicator_ActualitzarServei = new TBusyIndicator(this);
  AIndicator_ActualitzarServei->setObjectName("AIndicator_ActualitzarServei");
  AIndicator_ActualitzarServei->setGeometry(413, 2, 38, 38);
  AIndicator_ActualitzarServei->setVisible(false);
  AIndicator_ActualitzarServei->setEnabled(false);

  L_Service_Note = new QLabel(this);
  L_Service_Note->setObjectName("L_Service_Note");
  L_Service_Note->setGeometry(64, 38, 400, 26);
  L_Service_Note->setWordWrap(true);
  L_Service_Note->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  QFont small = L_Service_Note->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  L_Service_Note->setFont(small);
  FitTexts();
}

// The design's places and widths, each grown where its longest text would be
// cut (at the design's 225 the sentence loses its beginning).
void TServicePanel::FitTexts() {
  const QString app =
      QString::fromStdString(common::AppName.empty() ? std::string("Orvane") : common::AppName);
  // The widest of each kind in the font it shows in.
  auto widest = [](const QWidget* w, const QStringList& texts) {
    QString out;
    for (const QString& t : texts) {
      if (w->fontMetrics().horizontalAdvance(t) > w->fontMetrics().horizontalAdvance(out)) out = t;
    }
    return out;
  };
  QStringList sentences = {app + " service not created."};
  QStringList states = {"Not Exist"};
  for (const auto& texts : kStateTexts) {
    sentences << app + texts.sentence;
    states << texts.status;
  }
  const QString sentence = widest(E_Service, sentences);
  const QString status = widest(E_Service_Status, states);
  constexpr int kGap = 7;
  constexpr int kEditPadding = 12;  // frame and text margins of an edit
  const int sentence_width = settings::FitWidth(E_Service, sentence, 225, kEditPadding);
  const int status_width = settings::FitWidth(E_Service_Status, status, 97, kEditPadding);
  const int button_width = settings::FitWidth(Btn_Service, "Create", 64, 16);
  E_Service->setGeometry(64, 13, sentence_width, 22);
  const int status_x = 64 + sentence_width + kGap;
  E_Service_Status->setGeometry(status_x, 13, status_width, 22);
  const int button_x = status_x + status_width + kGap;
  Btn_Service->setGeometry(button_x, 13, button_width, 22);
  AIndicator_ActualitzarServei->move(button_x + (button_width - 38) / 2, 2);
  L_Service_Note->setGeometry(64, 38, button_x + button_width - 64, 26);
  setMinimumWidth(button_x + button_width + 8);
}

void TServicePanel::showEvent(QShowEvent* event) {
  QFrame::showEvent(event);
  // The first timed refresh comes one full interval after showing; for the state at once, the
  // caller has to use Refresh().
  refresh_timer_->start();
}

void TServicePanel::hideEvent(QHideEvent* event) {
  QFrame::hideEvent(event);
  refresh_timer_->stop();
}

namespace {

// The action a caption promises.
QString ActionOfCaption(const QString& caption) {
  if (caption == "Start") return "start";
  if (caption == "Stop") return "stop";
  if (caption == "Create") return "create";
  if (caption == "Continue") return "continue";
  return {};
}

}  // namespace

void TServicePanel::Btn_ServiceClick(QObject* Sender) {
  const bool click = Sender != nullptr;
  if (click) {
    SetBusy(true);
    ++click_reads_;
  }
  ++reads_;
  state_reads_.Post(this, &TServicePanel::ReadState, [this, click](const StateReading& reading) {
    --reads_;
    if (click) --click_reads_;
    // A reading asked before the click does not end the click's busy state.
    if (!click && click_reads_ > 0) return;
    ShowState(reading, click);
  });
}

TServicePanel::StateReading TServicePanel::ReadState() {
  StateReading out;
  try {
    TServiceActions manager;
    manager.SetActive(true);
    try {
      out.state = static_cast<int>(manager.GetServiceByName(common::ServiceName)->State());
    } catch (const std::exception&) {
      // not installed
    }
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

void TServicePanel::SetBusy(bool busy) {
  AIndicator_ActualitzarServei->setVisible(busy);
  AIndicator_ActualitzarServei->setEnabled(busy);
  Btn_Service->setEnabled(!busy);
}

void TServicePanel::ShowState(const StateReading& reading, bool click) {
  if (WorkerRunning()) return;  // its end reads the state again
  SetBusy(false);
  const QString app = QString::fromStdString(common::AppName);
  if (!reading.error.empty()) {
    // Neither "not installed" nor any state: a click could only do the wrong thing.
    E_Service_Status->setText("Unknown");
    E_Service->setText(app + " service state cannot be read.");
    E_Service->setCursorPosition(0);
    Btn_Service->setEnabled(false);
    const QString why = QString::fromStdString(reading.error);
    L_Service_Note->setText(
        (why.contains("locked", Qt::CaseInsensitive) || why.contains("busy", Qt::CaseInsensitive)
             ? QString("The registry store is held by another program")
             : "The registry store cannot be read (" + why + ")") +
        "; read again every " + QString::number(kRefreshIntervalMs / 1000) + " s.");
    ShowPicture(kPictureUnknown);
    return;
  }
  if (L_Service_Note->text().startsWith("The registry store")) L_Service_Note->clear();

  const bool installed = reading.state.has_value();
  const auto current = static_cast<TServiceState>(reading.state.value_or(0));
  const TServiceState* state = installed ? &current : nullptr;
  // A click does what its caption said, or nothing: the state may have changed
  // since the panel showed it (someone else started the service).
  QString action;
  if (!state) {
    action = "create";
  } else if (*state == ssStopped) {
    action = "start";
  } else if (*state == ssRunning) {
    action = "stop";
  } else if (*state == ssPaused) {
    action = "continue";
  }
  if (click) {
    const QString promised = ActionOfCaption(Btn_Service->text());
    if (!action.isEmpty() && action == promised) {
      L_Service_Note->clear();
      StartWorker(action);
      return;
    }
    const QString now =
        state ? kStateTexts[static_cast<std::size_t>(*state)].status : QString("Not Exist");
    if (now == E_Service_Status->text()) {
      L_Service_Note->setText("Nothing done: the service is " + now +
                              "; try again once it has started or stopped.");
    } else {
      L_Service_Note->setText("Nothing done: the service is " + now +
                              " now, not as the panel showed it. The panel shows it again.");
    }
  }

  if (!state) {
    E_Service_Status->setText("Not Exist");
    E_Service->setText(app + " service not created.");
    E_Service->setCursorPosition(0);
    Btn_Service->setText("Create");
    ShowPicture(kPictureNotExist);
    emit serviceRunningChanged(false);
    return;
  }
  const auto& texts = kStateTexts[static_cast<std::size_t>(*state)];
  E_Service_Status->setText(texts.status);
  E_Service->setText(app + texts.sentence);
  E_Service->setCursorPosition(0);
  const bool running = *state == ssRunning;
  Btn_Service->setText(running ? "Stop" : *state == ssPaused ? "Continue" : "Start");
  // While a start or stop is pending a click could do nothing.
  Btn_Service->setEnabled(!action.isEmpty());
  ShowPicture(static_cast<int>(*state));
  emit serviceRunningChanged(running);
}

void TServicePanel::ShowPicture(int kind) {
  if (kind == picture_) return;
  picture_ = kind;
  // The picture is drawn at the size it is shown.
  QPixmap pixmap(":/images/service.png");
  const QSize size = pixmap.size();
  // The picture's badge (lower right) tells the state: its own green check is
  // drawn over for every state but running.
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const double sx = size.width() / 48.0;
  const double sy = size.height() / 48.0;
  painter.scale(sx, sy);
  const QPointF centre(38, 38);
  QColor fill;
  QString what;
  switch (kind) {
    case ssRunning:
      fill = QColor(0x2e, 0x7d, 0x32);
      what = "running";
      break;
    case ssStopped:
      fill = QColor(0x61, 0x61, 0x61);
      what = "stopped";
      break;
    case ssPaused:
      fill = QColor(0xef, 0x6c, 0x00);
      what = "paused";
      break;
    case kPictureNotExist:
      fill = QColor(0xc6, 0x28, 0x28);
      what = "not installed";
      break;
    case kPictureUnknown:
      fill = QColor(0x9e, 0x9e, 0x9e);
      what = "unknown";
      break;
    default:
      fill = QColor(0xef, 0x6c, 0x00);
      what = "pending";
      break;
  }
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawEllipse(centre, 9, 9);
  QPen mark(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(mark);
  painter.setBrush(Qt::NoBrush);
  if (kind == ssRunning) {
    painter.drawPolyline(QPolygonF({QPointF(34, 38), QPointF(37, 41), QPointF(42, 35)}));
  } else if (kind == ssStopped) {
    painter.setBrush(Qt::white);
    painter.setPen(Qt::NoPen);
    painter.drawRect(QRectF(34.5, 34.5, 7, 7));
  } else if (kind == ssPaused) {
    painter.drawLine(QPointF(36, 34.5), QPointF(36, 41.5));
    painter.drawLine(QPointF(40, 34.5), QPointF(40, 41.5));
  } else if (kind == kPictureNotExist) {
    painter.drawLine(QPointF(34.5, 34.5), QPointF(41.5, 41.5));
    painter.drawLine(QPointF(41.5, 34.5), QPointF(34.5, 41.5));
  } else if (kind == kPictureUnknown) {
    painter.drawLine(QPointF(34.5, 38), QPointF(41.5, 38));
  } else {
    painter.drawPoint(QPointF(34.5, 38));
    painter.drawPoint(QPointF(38, 38));
    painter.drawPoint(QPointF(41.5, 38));
  }
  painter.end();
  Icon->setPixmap(pixmap);
  Icon->setAccessibleDescription("Service " + what);
  Icon->setToolTip("Service " + what);
}

void TServicePanel::StartWorker(const QString& action) {
  SetBusy(true);
  auto* worker = new TThreadGestioServei(action, AIndicator_ActualitzarServei, Btn_Service);
  worker_ = worker;
  connect(worker, &TThreadGestioServei::OnTerminate, this, &TServicePanel::WorkerEnded);
}

void TServicePanel::WorkerEnded(TThreadGestioServei* worker) {
  last_worker_error_ = worker->ErrorText();
  worker_ = nullptr;  // it deletes itself later
  if (!last_worker_error_.isEmpty()) {
    const QString action = worker->accio;
    const QString verb = action == "start"      ? "Start"
                         : action == "stop"     ? "Stop"
                         : action == "continue" ? "Continue"
                                                : "Create";
    L_Service_Note->setText(verb + " failed: " + last_worker_error_);
  }
  Refresh();
}

// Blocks the calling thread without handling events, so WorkerEnded does not run during the wait.
// With no worker it returns true at once.
bool TServicePanel::WaitForWorker(unsigned long limit_ms) {
  TThreadGestioServei* worker = worker_.data();
  if (worker == nullptr) return true;
  return worker->wait(QDeadlineTimer(static_cast<qint64>(limit_ms)));
}
