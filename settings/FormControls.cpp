#include "settings/FormControls.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPushButton>
#include <QToolButton>
#include <QVariant>
#include <QWidget>
#include <algorithm>
#include <exception>

#include "settings/Messages.h"

namespace settings {

void ShowError(QWidget* parent, const std::string& text) {
  ShowMessage(parent, MessageKind::Error, Q(text));
}

void Guard(QWidget* parent, const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    ShowError(parent, e.what());
  }
}

void SetTextColour(QWidget* w, const QColor& colour) {
  // Which role draws the text depends on the widget's class, so all three are set.
  QPalette p = w->palette();
  p.setColor(QPalette::ButtonText, colour);
  p.setColor(QPalette::WindowText, colour);
  p.setColor(QPalette::Text, colour);
  w->setPalette(p);
}

void SetBold(QWidget* w) {
  QFont f = w->font();
  f.setBold(true);
  w->setFont(f);
}

void Discard(QWidget* w) {
  w->hide();
  w->setParent(nullptr);
  w->deleteLater();
}

int IntProperty(const QObject* o, const char* name) { return o->property(name).toInt(); }

QIcon PasswordEyeIcon() {
  QPixmap pm(32, 32);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0x40, 0x40, 0x40), 2.5));
  QPainterPath lid;
  lid.moveTo(3, 16);
  lid.quadTo(16, 3, 29, 16);
  lid.quadTo(16, 29, 3, 16);
  p.drawPath(lid);
  p.setBrush(QColor(0x40, 0x40, 0x40));
  p.drawEllipse(QPointF(16, 16), 4.5, 4.5);
  return QIcon(pm);
}

void MakeActionReachable(QLineEdit* edit, QAction* action) {
  for (QToolButton* button : edit->findChildren<QToolButton*>(Qt::FindDirectChildrenOnly)) {
    if (button->defaultAction() != action) continue;
    button->setFocusPolicy(Qt::TabFocus);
    button->setAccessibleName(action->text());
    button->setToolTip(action->text());
    button->setObjectName(action->objectName() + "_button");
  }
}

namespace {

class ReturnClicks : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    if (key->modifiers() & ~Qt::KeypadModifier) return false;
    auto* button = qobject_cast<QAbstractButton*>(watched);
    if (button == nullptr || !button->hasFocus() || !button->isEnabled()) return false;
    if (qobject_cast<QPushButton*>(button) == nullptr &&
        qobject_cast<QToolButton*>(button) == nullptr) {
      return false;
    }
    button->click();
    return true;
  }
};

}  // namespace

void TabStopsAtChecked(QButtonGroup* group) {
  auto update = [group] {
    for (QAbstractButton* b : group->buttons()) {
      const bool stop = b->isChecked() || group->checkedButton() == nullptr;
      b->setFocusPolicy(stop ? Qt::StrongFocus : Qt::ClickFocus);
    }
  };
  // Called again for buttons added later: the group is followed once.
  if (!group->property("tabStops").toBool()) {
    group->setProperty("tabStops", true);
    QObject::connect(group, &QButtonGroup::buttonToggled, group, update);
  }
  update();
}

void InstallReturnClicks(QObject* owner) { qApp->installEventFilter(new ReturnClicks(owner)); }

int FitWidth(const QWidget* w, const QString& text, int design, int padding) {
  // With design 80 and padding 20, a text 70 wide gives 90; a text 50 wide leaves it at 80.
  return std::max(design, w->fontMetrics().horizontalAdvance(text) + padding);
}

}  // namespace settings
