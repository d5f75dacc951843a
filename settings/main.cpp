#include "settings/Main.h"

#include <QApplication>
#include <exception>
#include <iostream>
#include <memory>

#include "common/Comuns.h"
#include "common/DDBB.h"
#include "platform/system_dir.h"
#include "platform/text.h"
#include "settings/Messages.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  Q_INIT_RESOURCE(resources);
  QApplication::setApplicationName("Kivra_Orvane_Settings");
  QApplication::setWindowIcon(QIcon(":/images/kivra-orvane.svg"));

  // Started by root, the program goes on as the service account, as the tools
  // do, so that DDBB.db and the registry stay files the service can open. The
  // switch comes after the display is open: the account may not read root's
  // display credentials.
  try {
    platform::RunAsSystemDirOwner();
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << platform::LogText(e.what()) << "\n";
    settings::ShowMessage(nullptr, settings::MessageKind::Error, QString::fromStdString(e.what()));
    return 1;
  }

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
