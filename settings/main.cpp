#include "settings/Main.h"

#include <QApplication>
#include <exception>
#include <iostream>
#include <memory>

#include "common/AppIdentity.h"
#include "common/Comuns.h"
#include "common/DDBB.h"
#include "platform/parent_console.h"
#include "platform/system_dir.h"
#include "platform/text.h"
#include "settings/CommandLine.h"
#include "settings/Messages.h"
#include "settings/RootEnvironment.h"
#include "settings/SingleInstance.h"

namespace {

// A second start: the first copy comes to the front, which is what was asked
// for; the second ends at once.
int AlreadyOpen(const TSingleInstance& instance) {
  instance.AskToRaise();
  std::cerr << common::ProgramName << " is already open on this machine"
            << (instance.Holder() > 0 ? " (process " + std::to_string(instance.Holder()) + ")"
                                      : std::string())
            << ": its window has been brought to the front.\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::UseParentConsole();
  if (auto answered = settings::AnswerCommandLine(argc, argv, std::cout, std::cerr))
    return *answered;

  const bool root = settings::ConfineRootEnvironment();
  QApplication app(argc, argv);
  Q_INIT_RESOURCE(resources);
  QApplication::setApplicationName("Kivra_Orvane_Settings");
  QApplication::setWindowIcon(QIcon(":/images/kivra-orvane.png"));
  TFMain::InitIdentity();

  // Started by root, the program goes on as the service account, as the tools
  // do, so that DDBB.db and the registry stay files the service can open. The
  // switch comes after the display is open: the account may not read root's
  // display credentials.
  try {
    platform::RunAsSystemDirOwner();
    // The switch names the account's home again: the account controls it.
    if (root) settings::ConfineEnvironmentToSystemPlaces();
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << platform::LogText(e.what()) << "\n";
    settings::ShowMessage(nullptr, settings::MessageKind::Error, QString::fromStdString(e.what()));
    return 1;
  }
  // After the switch: the lock file is the account's, like everything in the folder.
  TSingleInstance instance(platform::SystemDir());
  if (!instance.Acquired()) return AlreadyOpen(instance);

  auto comuns = std::make_unique<common::TDM_Comuns>();
  common::DM_Comuns = comuns.get();
  auto ddbb = std::make_unique<common::TdmDDBB>();
  common::dmDDBB = ddbb.get();
  int rc = 1;
  try {
    TFMain form;
    if (form.FormCreate()) {
      instance.RaiseOnRequest(&form);
      form.show();
      rc = QApplication::exec();
    }
  } catch (const std::exception& e) {
    settings::ShowMessage(nullptr, settings::MessageKind::Error, QString::fromStdString(e.what()));
  }
  common::dmDDBB = nullptr;
  common::DM_Comuns = nullptr;
  return rc;
}
