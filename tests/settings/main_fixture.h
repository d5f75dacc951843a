#pragma once

// A settings program as it runs for real: its own system folder (registry
// store), a working folder holding DDBB.db, the Biostar2 simulator holding
// the administrator, and the main form created the way the program creates it.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QStringList>
#include <QTest>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "biostar_sim.h"
#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "common/Comuns.h"
#include "common/Crypt.h"
#include "common/DDBB.h"
#include "settings/AppConfig.h"
#include "settings/Main.h"
#include "settings/Messages.h"
#include "temp_dir.h"

namespace main_test {

inline const char* kSeed = R"({
  "logins": [{"login_id": "admin", "password": "Adm1n-pw", "user_id": "1", "name": "Administrator"}],
  "event_types": [
    {"code": "4096", "name": "VERIFY_SUCCESS"},
    {"code": "8192", "name": "ENROLL_SUCCESS"},
    {"code": "8448", "name": "ENROLL_FAIL"},
    {"code": "8704", "name": "UPDATE_SUCCESS"},
    {"code": "9216", "name": "DELETE_SUCCESS"},
    {"code": "10496", "name": "UPDATE_PARTIAL_SUCCESS"}
  ]
})";

// Collects every message box and answers it with OK.
class MessageLog {
 public:
  MessageLog() {
    settings::SetMessageHandler(
        [this](settings::MessageKind, const QString& text, QMessageBox::StandardButtons) {
          texts << text;
          return QMessageBox::Ok;
        });
  }
  ~MessageLog() { settings::SetMessageHandler({}); }
  MessageLog(const MessageLog&) = delete;
  MessageLog& operator=(const MessageLog&) = delete;

  QStringList texts;
};

class Program {
 public:
  // With `stored_login` the configuration already holds credentials the simulator accepts.
  explicit Program(bool stored_login = true) : previous_dir_(std::filesystem::current_path()) {
    std::filesystem::current_path(work_.path());
    common::InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0",
                            ">> Orvane Service >>", common::AppKind::Settings);
    if (stored_login) StoreLogin("Adm1n-pw");
    common::DM_Comuns = &comuns_;
    // The machine's own addresses stay out of the tests: only loopback is used.
    TFAppConfig::SetLocalAddressSource([] { return std::vector<std::string>{}; });
    Current() = this;
  }

  ~Program() {
    Current() = nullptr;
    form_.reset();
    if (ddbb_) ddbb_->desconnectar();
    common::dmDDBB = nullptr;
    common::DM_Comuns = nullptr;
    TFAppConfig::SetLocalAddressSource({});
    std::filesystem::current_path(previous_dir_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  void StoreLogin(const std::string& password) {
    Set("kivra-api-protocol", "http");
    Set("kivra-api-ip", "127.0.0.1");
    Set("kivra-api-port", biostar.port_text());
    Set("kivra-userid", "admin");
    Set("kivra-password",
        common::TCrypt::EncodePWDEx(password, common::TCrypt::SecurityKey(), 0, 5));
  }

  // The form as the program entry makes it; false when FormCreate gave up.
  bool Start() {
    ddbb_ = std::make_unique<common::TdmDDBB>();
    common::dmDDBB = ddbb_.get();
    form_ = std::make_unique<TFMain>();
    const bool ok = form_->FormCreate();
    if (ok) {
      form_->show();
      QCoreApplication::processEvents();
      WaitIdle();
    }
    return ok;
  }

  // Until the form's calls off the window's thread have ended and shown their outcome.
  bool WaitIdle(int limit_ms = 60000) {
    QElapsedTimer clock;
    clock.start();
    while ((form_->Busy() || form_->FAppConfig->LoginInProgress()) && clock.elapsed() < limit_ms) {
      QTest::qWait(5);
    }
    QCoreApplication::processEvents();
    return !form_->Busy();
  }

  // Closes the window as the user does and forgets the form.
  void Close() {
    form_->close();
    form_.reset();
    ddbb_.reset();
    common::dmDDBB = nullptr;
  }

  void OpenApplicationPage() {
    QTest::mouseClick(form_->FAppConfig->Btn_AccesAplicacio, Qt::LeftButton);
    QCoreApplication::processEvents();
    WaitIdle();
  }

  TFMain& form() { return *form_; }
  template <typename T>
  T* Find(const QString& name) {
    return form_->findChild<T*>(name);
  }

  static void Set(const std::string& name, const std::string& value) {
    common::TAPIRegistry::SetString(common::ConfigKeyName, name, value);
  }
  // The form writes the registry off the window's thread: these read it once it has.
  static std::string Get(const std::string& name) {
    Settle();
    return common::TAPIRegistry::GetString(common::ConfigKeyName, name);
  }
  static bool Exists(const std::string& name) {
    Settle();
    auto reg = common::TAPIRegistry::Create(common::ConfigKeyName, true);
    return reg->ValueExists(name);
  }
  static int GetInt(const std::string& name) {
    Settle();
    return common::TAPIRegistry::GetInteger(common::ConfigKeyName, name);
  }
  static void Settle() {
    Program* p = Current();
    if (p == nullptr || !p->form_) return;
    QElapsedTimer clock;
    clock.start();
    while (!p->form_->FAppConfig->RegistryWrites().Idle() && clock.elapsed() < 30000) {
      QTest::qWait(2);
    }
  }
  static Program*& Current() {
    static Program* current = nullptr;
    return current;
  }

  const std::filesystem::path& work_dir() const { return work_.path(); }

  kivra_test::ScopedSystemDir system;
  kivra_test::BiostarSim biostar{kSeed};
  MessageLog messages;

 private:
  std::filesystem::path previous_dir_;
  kivra_test::TempDir work_;
  common::TDM_Comuns comuns_;
  std::unique_ptr<common::TdmDDBB> ddbb_;
  std::unique_ptr<TFMain> form_;
};

}  // namespace main_test
