/*
 * Widget helpers: error boxes for exceptions, colour and bold changes made on a copy of the
 * widget's palette or font, detaching before deferred deletion, and width fitting.
 */
#include "settings/FormControls.h"

#include <QFontMetrics>
#include <QPalette>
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

int FitWidth(const QWidget* w, const QString& text, int design, int padding) {
  // With design 80 and padding 20, a text 70 wide gives 90; a text 50 wide leaves it at 80.
  return std::max(design, w->fontMetrics().horizontalAdvance(text) + padding);
}

}  // namespace settings
