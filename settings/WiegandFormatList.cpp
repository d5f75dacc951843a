// The Wiegand format list of the application page.

#include <QButtonGroup>
#include <QRadioButton>
#include <QScrollArea>

#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "settings/FormControls.h"
#include "settings/Main.h"

using namespace settings;

QRadioButton* TFMain::AddWiegandFormatRadio(QScrollArea* owner, const std::string& name, int id,
                                            int selected, int height) {
  auto* radio = new QRadioButton(Q(name), owner->widget());
  radio->setObjectName("wiegand_format_" + QString::number(id));
  radio->setProperty("Tag", id);
  radio->setFixedHeight(height);
  WiegandGroup->addButton(radio);
  radio->setChecked(id == selected);
  // Only the button that becomes checked writes: the value is always the choice shown.
  connect(radio, &QRadioButton::toggled, this, [this, radio](bool on) {
    if (on) WiegandFormatChange(radio);
  });
  AppendRow(owner, radio);
  return radio;
}

void TFMain::WiegandFormatChange(QRadioButton* radio) {
  Guard(this, [radio] {
    TAPIRegistry::SetInteger(ConfigKeyName, "wiegand_format", IntProperty(radio, "Tag"));
  });
}
