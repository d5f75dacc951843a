#pragma once

#include <QLineEdit>

// The edit of numeric settings: typed characters other than the digits and
// Backspace never reach it. Keys without a character (arrows, Delete, Home,
// End) pass; pasted text is not filtered.
class TEditNumeric : public QLineEdit {
  Q_OBJECT

 public:
  explicit TEditNumeric(QWidget* parent = nullptr);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};
