// The registry store held by another program (a second SQLite connection in
// an exclusive write transaction) while the administrator works: the window
// keeps answering, refused writes show the stored value and why, and what was
// typed is stored once the store is free.

#include <sqlite3.h>

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QTimeEdit>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <string>

#include "main_fixture.h"
#include "platform/registry_store_posix.h"
#include "settings/ServicePanel.h"

using main_test::Program;

namespace {

const std::string kRepeat = "refresh-whitelist-timer-periodically-repetitions";

// Another program's write transaction on the store: nobody else reads or writes it meanwhile.
class StoreLock {
 public:
  StoreLock() {
    const std::string file = platform::RegistryStore::FilePath().string();
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      error_ = sqlite3_errmsg(db_);
    }
  }
  ~StoreLock() { Release(); }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  bool Held() const { return error_.empty() && db_ != nullptr; }
  const std::string& Error() const { return error_; }
  void Release() {
    if (db_ == nullptr) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
  std::string error_;
};

// The longest time the window's thread went without running its events.
class Stall {
 public:
  Stall() {
    clock_.start();
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout,
                     [this] { worst_ = std::max(worst_, clock_.restart()); });
    timer_.start();
  }
  qint64 WorstMs() const { return worst_; }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 worst_ = 0;
};

// Logged in through the gate, as the administrator does: the service panel and the rows show.
void OpenFrame(Program& p) {
  TFAppConfig* frame = p.form().FAppConfig;
  frame->E_kivra_password->setText("Adm1n-pw");
  QTest::mouseClick(frame->btn_try_api_login, Qt::LeftButton);
  QVERIFY(p.WaitIdle());
  QVERIFY(frame->P_service->isVisible());
  QTRY_VERIFY(!frame->P_service->Reading());
}

}  // namespace

class RegistryLockTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { Q_INIT_RESOURCE(resources); }

  void aHeldStoreNeverHoldsTheWindowAndTheTypedValueIsStoredAfter() {
    Program p;
    QVERIFY(p.Start());
    OpenFrame(p);
    TFAppConfig* frame = p.form().FAppConfig;
    TServicePanel* panel = frame->P_service;
    auto* repeat = p.Find<QTimeEdit>(QString::fromStdString(kRepeat));
    QVERIFY(repeat != nullptr);
    QCOMPARE(Program::GetInt(kRepeat), 30);
    QLabel* note = nullptr;

    {
      StoreLock lock;
      QVERIFY2(lock.Held(), lock.Error().c_str());
      Stall stall;
      QElapsedTimer clock;
      clock.start();
      repeat->setFocus();
      repeat->setSelectedSection(QDateTimeEdit::MinuteSection);
      for (int i = 0; i < 3; ++i) {
        QTest::keyClick(repeat, Qt::Key_Up);
        QTest::qWait(300);
      }
      // Every key is taken at once, whatever the store does.
      QCOMPARE(repeat->time(), QTime(0, 33));
      QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));

      // Refused once the store's wait runs out: the stored value again, and why.
      QTRY_VERIFY_WITH_TIMEOUT(
          (note = frame->panelSettings.front()->findChild<QLabel*>("note")) != nullptr &&
              note->text().contains("Not stored"),
          20000);
      QVERIFY2(note->text().contains("held by another program"), qPrintable(note->text()));
      QCOMPARE(repeat->time(), QTime(0, 30));
      // The panel says it cannot read the state, and offers nothing meanwhile.
      QTRY_VERIFY_WITH_TIMEOUT(
          panel->L_Service_Note->text().startsWith("The registry store is held"), 20000);
      QCOMPARE(panel->E_Service_Status->text(), QString("Unknown"));
      QVERIFY(!panel->Btn_Service->isEnabled());
      // Keys pressed after the refusal count from what is shown.
      QTest::keyClick(repeat, Qt::Key_Up);
      QTest::keyClick(repeat, Qt::Key_Up);
      QCOMPARE(repeat->time(), QTime(0, 32));
      // The store was held for 12 s and more: the window never waited for it.
      QTest::qWait(static_cast<int>(std::max<qint64>(0, 12000 - clock.elapsed())));
      qInfo("longest time the window did not run its events: %lld ms", stall.WorstMs());
      QVERIFY2(stall.WorstMs() < 200,
               qPrintable("the window stalled " + QString::number(stall.WorstMs()) + " ms"));
    }

    QTRY_COMPARE_WITH_TIMEOUT(Program::GetInt(kRepeat), 32, 20000);
    QCOMPARE(repeat->time(), QTime(0, 32));
    QTRY_COMPARE(note->text(), QString());
    QTRY_VERIFY_WITH_TIMEOUT(panel->E_Service_Status->text() == "Not Exist", 10000);
    QCOMPARE(panel->L_Service_Note->text(), QString());
    QVERIFY(panel->Btn_Service->isEnabled());
    QVERIFY2(p.messages.texts.isEmpty(), qPrintable(p.messages.texts.join("\n")));
  }

  // On the application page: a rule, a check box and the Wiegand choice made
  // under the lock are all stored once it ends; no box is shown.
  void changesOnTheApplicationPageWaitForTheStore() {
    Program p;
    QVERIFY(p.Start());
    p.OpenApplicationPage();
    TFMain& f = p.form();
    auto* header = p.Find<QLineEdit>("IdHeader_1");
    auto* check = p.Find<QWidget>("event_type_8448")->findChild<QCheckBox*>();
    QVERIFY(!check->isChecked());
    {
      StoreLock lock;
      QVERIFY2(lock.Held(), lock.Error().c_str());
      Stall stall;
      header->setFocus();
      QTest::keyClicks(header, "K9");
      QTest::keyClick(header, Qt::Key_Return);
      QTest::mouseClick(check, Qt::LeftButton);
      QCOMPARE(header->text(), QString("K9"));
      QTRY_VERIFY_WITH_TIMEOUT(f.ListNote(f.SB_EventTypes)->text().contains("Not stored"), 20000);
      // The check box shows what is stored: unchecked.
      QVERIFY(!check->isChecked());
      QVERIFY(!f.ListNote(f.SB_EventTypes)->isHidden());
      QVERIFY(f.ListNote(f.SB_IdHeaderConversion)->text().contains("Not stored"));
      qInfo("longest time the window did not run its events: %lld ms", stall.WorstMs());
      QVERIFY2(stall.WorstMs() < 200,
               qPrintable("the window stalled " + QString::number(stall.WorstMs()) + " ms"));
    }
    QTRY_COMPARE_WITH_TIMEOUT(Program::Get("IdHeader_1"), std::string("K9"), 20000);
    QCOMPARE(Program::Get("IdConversionNum_1"), std::string("0"));
    QCOMPARE(Program::GetInt("event_type_8448"), 1);
    QTRY_VERIFY(check->isChecked());
    QTRY_VERIFY(f.ListNote(f.SB_EventTypes)->isHidden());
    QVERIFY2(p.messages.texts.isEmpty(), qPrintable(p.messages.texts.join("\n")));
  }
};

QTEST_MAIN(RegistryLockTest)
#include "registry_lock_test.moc"
