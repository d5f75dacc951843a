// The Wiegand format list of the application page.

#include "settings/WiegandFormatList.h"

#include <QButtonGroup>
#include <QLabel>
#include <QRadioButton>
#include <QScrollArea>

#include "settings/FormControls.h"
#include "settings/PageHost.h"
#include "settings/PageLists.h"
#include "settings/RegistryWrites.h"

using namespace settings;

TWiegandFormatList::TWiegandFormatList(TApplicationPageHost& host, QScrollArea* list,
                                       QLabel* caption, QLabel* note, QButtonGroup* group,
                                       QObject* parent)
    : QObject(parent), host_(host), list_(list), caption_(caption), note_(note), group_(group) {}

QRadioButton* TWiegandFormatList::AddWiegandFormatRadio(const std::string& name, int id,
                                                        int selected, int height) {
  auto* radio = new QRadioButton(Q(name), list_->widget());
  radio->setObjectName("wiegand_format_" + QString::number(id));
  radio->setProperty("Tag", id);
  radio->setFixedHeight(height);
  group_->addButton(radio);
  radio->setChecked(id == selected);
  TabStopsAtChecked(group_);
  radio->setAccessibleName(Q(name));
  if (id == -1) caption_->setBuddy(radio);
  FollowStoredValue(
      host_.PageRegistry(), "wiegand_format", radio,
      std::optional<TRegistryWrites::Value>(TRegistryWrites::Value::Integer(selected)),
      [radio](const TRegistryWrites::Value& v) {
        if (IntProperty(radio, "Tag") == v.number) radio->setChecked(true);
      },
      [this, radio](const QString& note) { SetListNote(list_, note_, radio, note); });
  // Only the button that becomes checked writes: the value is always the choice shown.
  connect(radio, &QRadioButton::toggled, this, [this, radio](bool on) {
    if (on) WiegandFormatChange(radio);
  });
  AppendRow(list_, radio);
  return radio;
}

void TWiegandFormatList::WiegandFormatChange(QRadioButton* radio) {
  host_.PageRegistry().SetInteger("wiegand_format", IntProperty(radio, "Tag"));
}
