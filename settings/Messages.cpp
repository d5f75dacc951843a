#include "settings/Messages.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QSpacerItem>
#include <utility>

#include "common/AppIdentity.h"

namespace settings {
namespace {

MessageHandler& Handler() {
  static MessageHandler handler;
  return handler;
}

QMessageBox::Icon IconFor(MessageKind kind) {
  switch (kind) {
    case MessageKind::Information:
      return QMessageBox::Information;
    case MessageKind::Warning:
      return QMessageBox::Warning;
    case MessageKind::Error:
      return QMessageBox::Critical;
    case MessageKind::Confirmation:
      return QMessageBox::Question;
  }
  return QMessageBox::NoIcon;
}

}  // namespace

QMessageBox::StandardButton ShowMessage(QWidget* parent, MessageKind kind, const QString& text,
                                        QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton defaultButton) {
  if (Handler()) return Handler()(kind, text, buttons);
  QMessageBox box(IconFor(kind), MessageTitle(), text, buttons, parent);
  // The box is at least as wide as its title, which the window manager would cut.
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
    const int title =
        QFontMetrics(QApplication::font("QWorkspaceTitleBar")).horizontalAdvance(box.windowTitle());
    grid->addItem(new QSpacerItem(title + 120, 0, QSizePolicy::Minimum, QSizePolicy::Expanding),
                  grid->rowCount(), 0, 1, grid->columnCount());
  }
  if (defaultButton != QMessageBox::NoButton) box.setDefaultButton(defaultButton);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

QString MessageTitle() {
  // The product's name, as the window's title gives it.
  return common::AppDescription.empty() ? QString("Kivra Orvane")
                                        : QString::fromStdString(common::AppDescription);
}

void SetMessageHandler(MessageHandler handler) { Handler() = std::move(handler); }

}  // namespace settings
