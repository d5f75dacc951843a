// The Wiegand format list of the application page.

#include <QButtonGroup>
#include <QLabel>
#include <QRadioButton>
#include <QScrollArea>

#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "settings/AppConfig.h"
#include "settings/FormControls.h"
#include "settings/Main.h"
#include "settings/RegistryWrites.h"

using namespace settings;

QRadioButton* TFMain::AddWiegandFormatRadio(QScrollArea* owner, const std::string& name, int id,
                                            int selected, int height) {
  auto* radio = new QRadioButton(Q(name), owner->widget());
  radio->setObjectName("wiegand_format_" + QString::number(id));
  radio->setProperty("Tag", id);
  radio->setFixedHeight(height);
  WiegandGroup->addButton(radio);
  radio->setChecked(id == selected);
  TabStopsAtChecked(WiegandGroup);
  radio->setAccessibleName(Q(name));
  if (id == -1) l_WiegandFormats->setBuddy(radio);
  FollowStoredValue(
      FAppConfig->RegistryWrites(), "wiegand_format", radio,
      std::optional<TRegistryWrites::Value>(TRegistryWrites::Value::Integer(selected)),
      [radio](const TRegistryWrites::Value& v) {
        if (IntProperty(radio, "Tag") == v.number) radio->setChecked(true);
      },
      [this, radio](const QString& note) { SetListNote(SB_WiegandFormats, radio, note); });
  // Only the button that becomes checked writes: the value is always the choice shown.
  connect(radio, &QRadioButton::toggled, this, [this, radio](bool on) {
    if (on) WiegandFormatChange(radio);
  });
  AppendRow(owner, radio);
  return radio;
}

void TFMain::WiegandFormatChange(QRadioButton* radio) {
  FAppConfig->RegistryWrites().SetInteger("wiegand_format", IntProperty(radio, "Tag"));
}
