// Built with another password key than the default one: what the settings
// program stores, in the real registry file and DDBB.db, the service's own
// reading decodes to the text typed, and the default key's build would not.

#include <sqlite3.h>

#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>
#include <memory>
#include <string>

#include "common/APIRegistry.h"
#include "common/Crypt.h"
#include "common/DDBB.h"
#include "main_fixture.h"
#include "platform/sqlite.h"
#include "service/CameraDelivery.h"
#include "service/ServiceCycles.h"

using main_test::Program;

namespace {

const std::string kDefaultKey = KIVRA_DEFAULT_SECURITY_KEY;

std::string CameraColumn(const Program& p, const std::string& column) {
  sqlite3* handle = nullptr;
  if (sqlite3_open((p.work_dir() / "DDBB.db").c_str(), &handle) != SQLITE_OK) return {};
  std::string value;
  {
    platform::sqlite::Statement q(handle, "select " + column + " from cameras where id=1;");
    if (q.Step()) value = q.Text(0);
  }
  sqlite3_close(handle);
  return value;
}

void Retype(Program& p, const QString& name, const QString& text) {
  auto* edit = p.Find<QLineEdit>(name);
  QVERIFY2(edit != nullptr, qPrintable(name));
  edit->setFocus();
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Backspace);
  QTest::keyClicks(edit, text);
  p.WaitIdle();
}

// The stored form is this build's: not the text, and not what the default key reads.
void CheckStoredWithThisKey(const std::string& stored, const std::string& typed) {
  QVERIFY(!stored.empty());
  QVERIFY(stored.find(typed) == std::string::npos);
  QCOMPARE(common::TCrypt::DecodePWDEx(stored, common::TCrypt::SecurityKey()), typed);
  QVERIFY(common::TCrypt::DecodePWDEx(stored, kDefaultKey) != typed);
}

}  // namespace

class OtherKeyTest : public QObject {
  Q_OBJECT

 private slots:
  void theBuildUsesTheOtherKey() {
    QVERIFY(common::TCrypt::SecurityKey() != kDefaultKey);
    QCOMPARE(common::TCrypt::SecurityKey(), std::string(KIVRA_SECURITY_KEY));
  }

  void biostarPasswordTypedInTheSettingsIsTheOneTheServiceLogsInWith() {
    Program p(false);
    QVERIFY(p.Start());
    TFAppConfig& c = *p.form().FAppConfig;
    c.RB_http->setChecked(true);
    c.E_kivra_api_ip->setText("127.0.0.1");
    c.E_kivra_api_port->setText(QString::fromStdString(p.biostar.port_text()));
    c.E_kivra_userid->setText("admin");
    c.E_kivra_password->setText("Adm1n-pw");
    c.btn_try_api_login->click();
    p.WaitIdle();
    QCOMPARE(c.ApiState(), 1);

    CheckStoredWithThisKey(Program::Get("kivra-password"), "Adm1n-pw");
    auto reg = common::TAPIRegistry::Create(common::ConfigKeyName, false);
    QCOMPARE(ReadBiostarLogin(*reg).password, std::string("Adm1n-pw"));
  }

  void cameraPasswordsTypedInTheirTabAreTheOnesTheServiceDelivers() {
    Program p;
    QVERIFY(p.Start());
    p.OpenApplicationPage();
    Retype(p, "comm_ip1", "127.0.0.1");
    Retype(p, "rest_password1", "r3st-Secret");
    Retype(p, "ftp_password1", "n3w-Secret");

    CheckStoredWithThisKey(CameraColumn(p, "rest_password"), "r3st-Secret");
    CheckStoredWithThisKey(CameraColumn(p, "ftp_password"), "n3w-Secret");
    common::TdmDDBB service_db;
    service_db.connectar((p.work_dir() / "DDBB.db").string());
    const auto cameras = CameraRows(service_db);
    service_db.desconnectar();
    QCOMPARE(cameras.size(), std::size_t{1});
    QCOMPARE(cameras[0].rest_password, std::string("r3st-Secret"));
    QCOMPARE(cameras[0].ftp_password, std::string("n3w-Secret"));
  }
};

QTEST_MAIN(OtherKeyTest)
#include "other_key_test.moc"
