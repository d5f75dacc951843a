// What the settings program does the same on every system through its
// platform seams: one copy per state folder, its pictures, and the service
// registration of its service panel (the sc tool on Linux, the service
// control manager itself on Windows).

#include <QDir>
#include <QIcon>
#include <QPixmap>
#include <QSignalSpy>
#include <QtTest>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "common/AppIdentity.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "settings/ServiceRegistration.h"
#include "settings/SingleInstance.h"

namespace {

// A fresh folder, removed with what it holds. Not QTemporaryDir: in this
// program under Wine it crashed in Qt's random generator.
class TempFolder {
 public:
  TempFolder() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("kivra-settings-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& fs() const { return path_; }
  QString path() const { return QString::fromStdU16String(path_.u16string()); }

 private:
  std::filesystem::path path_;
};

[[maybe_unused]] const std::string kEventSource =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

// Points KIVRA_SYSTEM_DIR at `dir` while it lives.
class SystemDirAt {
 public:
  explicit SystemDirAt(const QString& dir) : previous_(qgetenv("KIVRA_SYSTEM_DIR")) {
    qputenv("KIVRA_SYSTEM_DIR", QDir::toNativeSeparators(dir).toUtf8());
  }
  ~SystemDirAt() { qputenv("KIVRA_SYSTEM_DIR", previous_); }
  SystemDirAt(const SystemDirAt&) = delete;
  SystemDirAt& operator=(const SystemDirAt&) = delete;

 private:
  QByteArray previous_;
};

}  // namespace

class PortableTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    Q_INIT_RESOURCE(resources);
    common::InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0",
                            ">> Orvane Service >>", common::AppKind::Settings);
  }

  void oneCopyPerStateFolderAndASecondStartRaisesTheFirst() {
    TempFolder dir;
    auto first = std::make_unique<TSingleInstance>(dir.fs());
    QVERIFY(first->Acquired());
    QSignalSpy raised(first.get(), &TSingleInstance::raiseRequested);
    first->RaiseOnRequest(nullptr);

    {
      TSingleInstance second(dir.fs());
      QVERIFY(!second.Acquired());
      QCOMPARE(second.Holder(), static_cast<long>(QCoreApplication::applicationPid()));
      second.AskToRaise();
      QTRY_VERIFY_WITH_TIMEOUT(raised.count() >= 1, 10000);
    }

    first.reset();
    TSingleInstance after(dir.fs());
    QVERIFY2(after.Acquired(), "the lock goes with the copy that held it");
  }

  void picturesAreWholeAtTheirSize_data() {
    QTest::addColumn<QString>("resource");
    QTest::addColumn<QSize>("size");
    QTest::newRow("add") << ":/images/add.png" << QSize(32, 32);
    QTest::newRow("camera") << ":/images/camera.png" << QSize(32, 32);
    QTest::newRow("config") << ":/images/config.png" << QSize(38, 38);
    QTest::newRow("service") << ":/images/service.png" << QSize(49, 47);
    QTest::newRow("window icon") << ":/images/kivra-orvane.png" << QSize(256, 256);
  }
  void picturesAreWholeAtTheirSize() {
    QFETCH(QString, resource);
    QFETCH(QSize, size);
    const QPixmap pixmap(resource);
    QVERIFY2(!pixmap.isNull(), qPrintable(resource));
    QCOMPARE(pixmap.size(), size);
    // Drawn, not blank: a good part of every picture is opaque.
    const QImage image = pixmap.toImage();
    int opaque = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) opaque += qAlpha(image.pixel(x, y)) == 255 ? 1 : 0;
    }
    QVERIFY2(opaque * 5 > size.width() * size.height(), qPrintable(QString::number(opaque)));
    QVERIFY(!QIcon(resource).pixmap(16, 16).isNull());
  }

  void theServiceProgramIsTheOneInTheCurrentFolder() {
    TempFolder dir;
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    const QString program = QString::fromStdString(settings::ServiceProgramInCurrentFolder());
    QDir::setCurrent(previous);
#ifdef _WIN32
    QCOMPARE(program, QDir::toNativeSeparators(dir.path() + "/Kivra_Orvane.exe"));
#else
    QCOMPARE(program, dir.path() + "/Kivra_Orvane");
#endif
  }

  void thePanelsCreateRegistersAnAutomaticServiceAndDeleteRemovesIt() {
    TempFolder system;
    SystemDirAt at(system.path());
    const std::string name = "Kivra_Settings_Register_Test";
    // A folder with a blank, as under Program Files.
    const std::string program =
        QDir::toNativeSeparators(system.path() + "/Site Folder/Kivra_Orvane").toStdString();
    platform::ServiceManager manager;
    if (manager.Exists(name))
      settings::UnregisterService(QCoreApplication::instance(), manager, name);

    settings::RegisterService(QCoreApplication::instance(), manager, name, "Register Test",
                              program);
    QVERIFY(manager.Exists(name));
    const platform::ServiceConfig config = manager.QueryConfig(name);
    QCOMPARE(config.display_name, std::string("Register Test"));
    QCOMPARE(config.start_type, platform::StartType::Auto);
    QCOMPARE(config.start_name, std::string("LocalSystem"));
#ifdef _WIN32
    QCOMPARE(config.binary_path, "\"" + program + "\"");
    // The event source, as INSTALL registers it.
    {
      platform::TRegistry registry(platform::kKeyRead);
      registry.SetRootKey(platform::kHkeyLocalMachine);
      QVERIFY(registry.OpenKeyReadOnly(kEventSource + name));
      QCOMPARE(registry.ReadString("EventMessageFile"), program);
    }
#else
    QCOMPARE(config.binary_path, program);
#endif
    QCOMPARE(manager.QueryStatus(name).state, platform::ServiceState::Stopped);

    settings::UnregisterService(QCoreApplication::instance(), manager, name);
    QVERIFY(!manager.Exists(name));
#ifdef _WIN32
    platform::TRegistry registry(platform::kKeyRead);
    registry.SetRootKey(platform::kHkeyLocalMachine);
    QVERIFY(!registry.KeyExists(kEventSource + name));
#endif
  }
};

QTEST_MAIN(PortableTest)
#include "portable_test.moc"
