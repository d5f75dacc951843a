// The event-type rows of the application page.

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>

#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "settings/AppConfig.h"
#include "settings/FormControls.h"
#include "settings/Main.h"
#include "settings/RegistryWrites.h"

using namespace settings;

QFrame* TFMain::AddEventTypeRow(QScrollArea* owner, const std::string& code,
                                const std::string& name, bool checked, int height) {
  auto* row = new QFrame(owner->widget());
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
  if (l_EventTypes->buddy() == nullptr) l_EventTypes->setBuddy(check);
  layout->addWidget(check);
  layout->addWidget(code_edit);
  layout->addWidget(label, 1);
  FollowStoredValue(
      FAppConfig->RegistryWrites(), "event_type_" + code, check,
      TRegistryWrites::Value::Bool(checked),
      [check](const TRegistryWrites::Value& v) { check->setChecked(v.number != 0); },
      [this, check](const QString& note) { SetListNote(SB_EventTypes, check, note); });
  connect(check, &QCheckBox::toggled, this, [this, check] { EventTypeCheckChange(check); });
  AppendRow(owner, row);
  return row;
}

void TFMain::EventTypeCheckChange(QCheckBox* check) {
  FAppConfig->RegistryWrites().SetBool(S(check->parentWidget()->objectName()), check->isChecked());
}
