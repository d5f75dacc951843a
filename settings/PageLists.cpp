#include "settings/PageLists.h"

#include <QLabel>
#include <QScrollArea>
#include <QStringList>
#include <QVBoxLayout>
#include <QVariant>
#include <QWidget>

namespace settings {

QVBoxLayout* RowsOf(QScrollArea* owner) {
  return static_cast<QVBoxLayout*>(owner->widget()->layout());
}

void AppendRow(QScrollArea* owner, QWidget* row) {
  row->setParent(owner->widget());
  RowsOf(owner)->addWidget(row);
  row->show();
}

void SetListNote(QScrollArea* list, QLabel* note, QWidget* row, const QString& text) {
  if (row != nullptr) {
    row->setProperty("storeNote", text);
    row->setAccessibleDescription(text);
  }
  QStringList lines;
  for (QWidget* w : list->widget()->findChildren<QWidget*>()) {
    for (const char* kind : {"storeNote", "ruleNote"}) {
      const QString line = w->property(kind).toString();
      if (!line.isEmpty() && !lines.contains(line)) lines << line;
    }
  }
  if (note == nullptr) return;
  note->setText(lines.join("\n"));
  note->setToolTip(note->text());
  note->setVisible(!lines.isEmpty());
}

}  // namespace settings
