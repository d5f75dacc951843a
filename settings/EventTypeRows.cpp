// The event-type rows of the application page.

#include "settings/EventTypeRows.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>

#include "settings/FormControls.h"
#include "settings/PageHost.h"
#include "settings/PageLists.h"
#include "settings/RegistryWrites.h"

using namespace settings;

TEventTypeRows::TEventTypeRows(TApplicationPageHost& host, QScrollArea* list, QLabel* caption,
                               QLabel* note, QObject* parent)
    : QObject(parent), host_(host), list_(list), caption_(caption), note_(note) {}

QFrame* TEventTypeRows::AddEventTypeRow(const std::string& code, const std::string& name,
                                        bool checked, int height) {
  auto* row = new QFrame(list_->widget());
  row->setObjectName(Q("event_type_" + code));
  row->setFixedHeight(height);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(10, 2, 0, 2);
  layout->setSpacing(10);
  auto* label = new QLabel(Q(name), row);
  auto* code_edit = new QLineEdit(Q(code), row);
  code_edit->setReadOnly(true);
  code_edit->setFixedWidth(100);
  code_edit->setAccessibleName("Code of " + Q(name));
  code_edit->setFocusPolicy(Qt::NoFocus);
  auto* check = new QCheckBox(row);
  check->setObjectName(Q("event_type_check_" + code));
  check->setFixedWidth(20);
  check->setChecked(checked);
  check->setAccessibleName(Q(name + " (" + code + ")"));
  label->setBuddy(check);
  if (caption_->buddy() == nullptr) caption_->setBuddy(check);
  layout->addWidget(check);
  layout->addWidget(code_edit);
  layout->addWidget(label, 1);
  FollowStoredValue(
      host_.PageRegistry(), "event_type_" + code, check, TRegistryWrites::Value::Bool(checked),
      [check](const TRegistryWrites::Value& v) { check->setChecked(v.number != 0); },
      [this, check](const QString& note) { SetListNote(list_, note_, check, note); });
  connect(check, &QCheckBox::toggled, this, [this, check] { EventTypeCheckChange(check); });
  AppendRow(list_, row);
  return row;
}

void TEventTypeRows::EventTypeCheckChange(QCheckBox* check) {
  host_.PageRegistry().SetBool(S(check->parentWidget()->objectName()), check->isChecked());
}
