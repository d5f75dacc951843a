// The "Id. Header" conversion rows of the application page.

#include "settings/IdHeaderConversionRows.h"

#include <QAbstractButton>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QToolButton>

#include "api_client/Convert.h"
#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "settings/FormControls.h"
#include "settings/PageHost.h"
#include "settings/PageLists.h"
#include "settings/RegistryWrites.h"

using namespace settings;

namespace {

// What is wrong with a rule's number as the service would read it; empty when nothing.
QString NumberFault(const QString& text) {
  if (text.isEmpty()) return "it has no number";
  try {
    const int number = api_client::StrToInt(S(text));
    if (number >= 0 && number <= 99) return {};
  } catch (const std::exception&) {
    // Not a number at all: the same fault as one out of range.
  }
  return "its number \"" + text + "\" is not one of 0 to 99";
}

}  // namespace

TIdHeaderConversionRows::TIdHeaderConversionRows(TApplicationPageHost& host, QScrollArea* list,
                                                 QLabel* caption, QLabel* note, QObject* parent)
    : QObject(parent), host_(host), list_(list), caption_(caption), note_(note) {}

void TIdHeaderConversionRows::SetNote(QWidget* row, const QString& text) {
  SetListNote(list_, note_, row, text);
}

QFrame* TIdHeaderConversionRows::AddIdHeaderRow(int n, const std::string& header, int number,
                                                int height) {
  return AddIdHeaderRowText(n, header, std::to_string(number), height, true);
}

QFrame* TIdHeaderConversionRows::AddIdHeaderRowText(int n, const std::string& header,
                                                    const std::string& number, int height,
                                                    bool stored) {
  const QString suffix = QString::number(n);
  auto* row = new QFrame(list_->widget());
  row->setObjectName("IdHeaderRow_" + suffix);
  row->setProperty("Tag", n);
  row->setFixedHeight(height);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto edit = [&](const QString& name, const QString& text, const QString& accessible) {
    auto* e = new QLineEdit(row);
    e->setObjectName(name);
    e->setFixedWidth(200);
    e->setAccessibleName(accessible);
    layout->addSpacing(10);
    layout->addWidget(e);
    e->setText(text);
    return e;
  };
  QLineEdit* header_edit = edit("IdHeader_" + suffix, Q(header), "Id. Header of rule " + suffix);
  QLineEdit* number_edit =
      edit("IdConversionNum_" + suffix, QString(), "Conversion number of rule " + suffix);
  number_edit->setMaxLength(2);
  number_edit->setValidator(
      new QRegularExpressionValidator(QRegularExpression("[0-9]*"), number_edit));
  // A stored number longer than the edit takes is shown whole: it is to be seen and fixed.
  if (Q(number).size() > 2) number_edit->setMaxLength(static_cast<int>(Q(number).size()));
  number_edit->setText(Q(number));
  if (n == 1) caption_->setBuddy(header_edit);

  auto button = [&](const QString& name, const QString& text, const QString& tip) {
    auto* b = new QToolButton(row);
    b->setObjectName(name);
    b->setText(text);
    b->setToolTip(tip);
    b->setAccessibleName(tip);
    b->setFixedWidth(22);
    b->setFocusPolicy(Qt::StrongFocus);
    SetBold(b);
    layout->addWidget(b);
    return b;
  };
  QToolButton* add = button("IdAddButton_" + suffix, "+", "Add a rule after rule " + suffix);
  QToolButton* del =
      button("IdDeleteButton_" + suffix, QString::fromUtf8("\u2212"), "Delete rule " + suffix);
  layout->addStretch();

  // Bound after the texts are set, so building a row writes nothing; a change
  // counts once the user leaves or confirms the edit.
  TRegistryWrites& writes = host_.PageRegistry();
  for (QLineEdit* e : {header_edit, number_edit}) {
    connect(e, &QLineEdit::editingFinished, this, [this, e] {
      if (!e->isModified()) return;
      e->setModified(false);
      IdHeaderEditChange(e);
    });
    std::optional<TRegistryWrites::Value> known;
    if (stored) known = TRegistryWrites::Value::String(S(e->text()));
    FollowStoredValue(
        writes, S(e->objectName()), e, known,
        [this, e](const TRegistryWrites::Value& v) {
          if (v.kind == TRegistryWrites::Value::Kind::String && e->text() != Q(v.text)) {
            e->setText(Q(v.text));
            MarkRule(e->parentWidget());
          }
        },
        [this, e](const QString& note) { SetNote(e, note); });
  }
  connect(add, &QToolButton::clicked, this, [this, add] { IdHeaderAddClick(add); });
  connect(del, &QToolButton::clicked, this, [this, del] { IdHeaderDeleteClick(del); });

  AppendRow(list_, row);
  MarkRule(row);
  if (n > 1) SetIdHeaderButtonsEnabled(n - 1, false);
  UpdateRuleButtons();
  return row;
}

int TIdHeaderConversionRows::LastRule() const {
  int last = 0;
  for (QFrame* row :
       list_->widget()->findChildren<QFrame*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (row->objectName().startsWith("IdHeaderRow_"))
      last = std::max(last, IntProperty(row, "Tag"));
  }
  return last;
}

// A rule the service cannot use is marked, and can be deleted wherever it stands.
void TIdHeaderConversionRows::MarkRule(QWidget* row) {
  const QString suffix = QString::number(IntProperty(row, "Tag"));
  auto* header = row->findChild<QLineEdit*>("IdHeader_" + suffix);
  auto* number = row->findChild<QLineEdit*>("IdConversionNum_" + suffix);
  if (header == nullptr || number == nullptr) return;
  const QString fault = header->text().isEmpty() ? QString() : NumberFault(number->text());
  row->setProperty("broken", !fault.isEmpty());
  const QString text = fault.isEmpty() ? QString()
                                       : "Rule " + suffix + " is not used: " + fault +
                                             ". Type a number or delete the rule.";
  number->setStyleSheet(fault.isEmpty() ? QString() : "QLineEdit { border: 2px solid #FF0000; }");
  number->setToolTip(text);
  number->setProperty("ruleNote", text);
  SetNote(nullptr, {});
}

void TIdHeaderConversionRows::UpdateRuleButtons() {
  const int last = LastRule();
  for (int i = 1; i <= last; ++i) {
    const QString suffix = QString::number(i);
    auto* row = list_->widget()->findChild<QWidget*>("IdHeaderRow_" + suffix);
    const bool broken = row != nullptr && row->property("broken").toBool();
    if (auto* b = list_->findChild<QWidget*>("IdAddButton_" + suffix)) b->setEnabled(i == last);
    if (auto* b = list_->findChild<QWidget*>("IdDeleteButton_" + suffix))
      b->setEnabled(i == last || broken);
  }
}

void TIdHeaderConversionRows::SetIdHeaderButtonsEnabled(int n, bool enabled) {
  const QString suffix = QString::number(n);
  for (const QString& name : {"IdAddButton_" + suffix, "IdDeleteButton_" + suffix}) {
    if (auto* b = list_->findChild<QWidget*>(name)) b->setEnabled(enabled);
  }
}

// The row is stored whole: a header without its number is no rule the service can read.
void TIdHeaderConversionRows::IdHeaderEditChange(QLineEdit* edit) {
  QWidget* row = edit->parentWidget();
  const QString suffix = QString::number(IntProperty(row, "Tag"));
  TRegistryWrites& writes = host_.PageRegistry();
  for (const QString& name : {"IdHeader_" + suffix, "IdConversionNum_" + suffix}) {
    if (auto* e = row->findChild<QLineEdit*>(name)) writes.SetString(S(name), S(e->text()));
  }
  MarkRule(row);
  UpdateRuleButtons();
}

void TIdHeaderConversionRows::IdHeaderAddClick(QAbstractButton* button) {
  const int a = IntProperty(button->parentWidget(), "Tag");
  SetIdHeaderButtonsEnabled(a, false);
  AddIdHeaderRowText(a + 1, "", "0", 25, false);
  if (auto* header = list_->findChild<QLineEdit*>("IdHeader_" + QString::number(a + 1))) {
    header->setFocus(Qt::OtherFocusReason);
  }
}

void TIdHeaderConversionRows::IdHeaderDeleteClick(QAbstractButton* button) {
  QWidget* row = button->parentWidget();
  const int a = IntProperty(row, "Tag");
  const int last = LastRule();
  TRegistryWrites& writes = host_.PageRegistry();
  auto edits = [this](int i) {
    const QString suffix = QString::number(i);
    return std::make_pair(list_->findChild<QLineEdit*>("IdHeader_" + suffix),
                          list_->findChild<QLineEdit*>("IdConversionNum_" + suffix));
  };
  if (a == 1 && last == 1) {
    auto [header, number] = edits(1);
    header->setText("");
    number->setText("0");
    IdHeaderEditChange(header);
    return;
  }
  // A rule before the last one (a broken one): the rules after it move up one place.
  for (int i = a; i < last; ++i) {
    auto [header, number] = edits(i);
    auto [next_header, next_number] = edits(i + 1);
    {
      const QSignalBlocker quiet_header(header), quiet_number(number);
      header->setText(next_header->text());
      number->setMaxLength(std::max(2, static_cast<int>(next_number->text().size())));
      number->setText(next_number->text());
    }
    IdHeaderEditChange(header);
  }
  const QString suffix = QString::number(last);
  QWidget* gone = list_->widget()->findChild<QWidget*>("IdHeaderRow_" + suffix);
  // An edit of the row may still hold the focus: losing it must not write the rule back.
  for (QLineEdit* edit : gone->findChildren<QLineEdit*>()) edit->blockSignals(true);
  writes.Delete(S("IdHeader_" + suffix));
  writes.Delete(S("IdConversionNum_" + suffix));
  Discard(gone);
  UpdateRuleButtons();
  SetNote(nullptr, {});
}
