// The event-type rows of the application page.

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>

#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "settings/FormControls.h"
#include "settings/Main.h"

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
  auto* check = new QCheckBox(row);
  check->setFixedWidth(20);
  check->setChecked(checked);
  layout->addWidget(check);
  layout->addWidget(code_edit);
  layout->addWidget(label, 1);
  connect(check, &QCheckBox::toggled, this, [this, check] { EventTypeCheckChange(check); });
  AppendRow(owner, row);
  return row;
}

void TFMain::EventTypeCheckChange(QCheckBox* check) {
  Guard(this, [check] {
    TAPIRegistry::SetBool(ConfigKeyName, S(check->parentWidget()->objectName()),
                          check->isChecked());
  });
}
