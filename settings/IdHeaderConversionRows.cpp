// The "Id. Header" conversion rows of the application page.

#include <QAbstractButton>
#include <QFrame>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QToolButton>

#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "settings/FormControls.h"
#include "settings/Main.h"

using namespace settings;

// The number n is both the row's Tag and the suffix of its controls' names, and the edits' names
// are the registry value names. Only the last row keeps its buttons enabled, so rows come and go
// at the end and the numbers stay without gaps.
QFrame* TFMain::AddIdHeaderRow(QScrollArea* owner, int n, const std::string& header, int number,
                               int height) {
  const QString suffix = QString::number(n);
  auto* row = new QFrame(owner->widget());
  row->setObjectName("IdHeaderRow_" + suffix);
  row->setProperty("Tag", n);
  row->setFixedHeight(height);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto edit = [&](const QString& name, const QString& text) {
    auto* e = new QLineEdit(text, row);
    e->setObjectName(name);
    e->setFixedWidth(200);
    layout->addSpacing(10);
    layout->addWidget(e);
    return e;
  };
  QLineEdit* header_edit = edit("IdHeader_" + suffix, Q(header));
  QLineEdit* number_edit = edit("IdConversionNum_" + suffix, QString::number(number));
  number_edit->setMaxLength(2);
  // The pattern also matches an empty text, so editingFinished still fires for a cleared number;
  // with the limit of two characters the user can leave nothing or 0 to 99.
  number_edit->setValidator(
      new QRegularExpressionValidator(QRegularExpression("[0-9]*"), number_edit));

  auto button = [&](const QString& name, const QString& text, const QString& tip) {
    auto* b = new QToolButton(row);
    b->setObjectName(name);
    b->setText(text);
    b->setToolTip(tip);
    b->setFixedWidth(22);
    SetBold(b);
    layout->addWidget(b);
    return b;
  };
  QToolButton* add = button("IdAddButton_" + suffix, "+", "Add a rule");
  QToolButton* del =
      button("IdDeleteButton_" + suffix, QString::fromUtf8("\u2212"), "Delete the rule");
  layout->addStretch();

  // Bound after the texts are set, so building a row writes nothing; a change
  // counts once the user leaves or confirms the edit.
  for (QLineEdit* e : {header_edit, number_edit}) {
    connect(e, &QLineEdit::editingFinished, this, [this, e] {
      // Enter and the later loss of focus both emit editingFinished; the flag lets one change
      // through once. It is cleared before the write because an error box takes the focus and
      // could emit the signal again.
      if (!e->isModified()) return;
      e->setModified(false);
      IdHeaderEditChange(e);
    });
  }
  connect(add, &QToolButton::clicked, this, [this, add] { IdHeaderAddClick(add); });
  connect(del, &QToolButton::clicked, this, [this, del] { IdHeaderDeleteClick(del); });

  AppendRow(owner, row);
  if (n > 1) SetIdHeaderButtonsEnabled(n - 1, false);
  return row;
}

void TFMain::SetIdHeaderButtonsEnabled(int n, bool enabled) {
  const QString suffix = QString::number(n);
  for (const QString& name : {"IdAddButton_" + suffix, "IdDeleteButton_" + suffix}) {
    if (auto* b = findChild<QWidget*>(name)) b->setEnabled(enabled);
  }
}

void TFMain::IdHeaderEditChange(QLineEdit* edit) {
  Guard(this,
        [edit] { TAPIRegistry::SetString(ConfigKeyName, S(edit->objectName()), S(edit->text())); });
}

void TFMain::IdHeaderAddClick(QAbstractButton* button) {
  // The buttons are children of the row frame, which holds the number: from Tag 3 this locks row 3
  // and appends row 4, with an empty header and 0. Nothing is stored for the new row until one of
  // its edits is changed.
  const int a = IntProperty(button->parentWidget(), "Tag");
  SetIdHeaderButtonsEnabled(a, false);
  AddIdHeaderRow(SB_IdHeaderConversion, a + 1, "", 0, 25);
}

void TFMain::IdHeaderDeleteClick(QAbstractButton* button) {
  QWidget* row = button->parentWidget();
  const int a = IntProperty(row, "Tag");
  const QString suffix = QString::number(a);
  // Row 1 is emptied rather than removed, so an add button remains. setText clears the modified
  // flag and emits no editingFinished, so both values are written here explicitly.
  if (a == 1) {
    auto* header = findChild<QLineEdit*>("IdHeader_" + suffix);
    auto* number = findChild<QLineEdit*>("IdConversionNum_" + suffix);
    header->setText("");
    number->setText("0");
    IdHeaderEditChange(header);
    IdHeaderEditChange(number);
    return;
  }
  // An edit of the row may still hold the focus: losing it must not write the rule back.
  for (QLineEdit* edit : row->findChildren<QLineEdit*>()) edit->blockSignals(true);
  // Deleting row 3 makes row 2 the last one, so its buttons come back.
  SetIdHeaderButtonsEnabled(a - 1, true);
  Guard(this, [&suffix] {
    TAPIRegistry::DelValue(ConfigKeyName, S("IdHeader_" + suffix));
    TAPIRegistry::DelValue(ConfigKeyName, S("IdConversionNum_" + suffix));
  });
  Discard(row);
}
