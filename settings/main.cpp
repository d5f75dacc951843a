#include "settings/Main.h"

#include <QApplication>
#include <exception>
#include <memory>

#include "common/Comuns.h"
#include "common/DDBB.h"
#include "settings/Messages.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  Q_INIT_RESOURCE(resources);
  QApplication::setApplicationName("Kivra_Orvane_Settings");
  QApplication::setWindowIcon(QIcon(":/images/kivra-orvane.svg"));

  auto comuns = std::make_unique<TDM_Comuns>();
  DM_Comuns = comuns.get();
  auto ddbb = std::make_unique<TdmDDBB>();
  dmDDBB = ddbb.get();
  int rc = 1;
  try {
    TFMain form;
    if (form.FormCreate()) {
      form.show();
      rc = QApplication::exec();
    }
  } catch (const std::exception& e) {
    settings::ShowMessage(nullptr, settings::MessageKind::Error, QString::fromStdString(e.what()));
  }
  dmDDBB = nullptr;
  DM_Comuns = nullptr;
  return rc;
}
