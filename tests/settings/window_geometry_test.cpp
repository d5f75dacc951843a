// The window's size and place across starts, under a real X server (Xvfb) and
// a real window manager (openbox), both started here: only there does the
// window have a frame that is known only after it is shown.

#include <QApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QStandardPaths>
#include <QWindow>
#include <QtTest>
#include <memory>
#include <string>

#include "main_fixture.h"

using main_test::Program;

namespace {

QProcess* g_xvfb = nullptr;
QProcess* g_wm = nullptr;

// Starts Xvfb on a free display and openbox on it; the display's name, empty on failure.
QString StartDisplay(QString& why) {
  for (const char* tool : {"Xvfb", "openbox", "xprop", "xwininfo"}) {
    if (QStandardPaths::findExecutable(tool).isEmpty()) {
      why = QString(tool) + " is missing (apt-get install xvfb openbox x11-utils)";
      return {};
    }
  }
  g_xvfb = new QProcess;
  g_xvfb->start("Xvfb", {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
  if (!g_xvfb->waitForReadyRead(10000)) {
    why = "Xvfb did not start";
    return {};
  }
  const QString display = ":" + QString::fromLatin1(g_xvfb->readAllStandardOutput()).trimmed();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", display);
  g_wm = new QProcess;
  g_wm->setProcessEnvironment(env);
  g_wm->start("openbox", {"--sm-disable"});
  // Ready once it has announced itself on the root window.
  for (int i = 0; i < 200; ++i) {
    QProcess xprop;
    xprop.setProcessEnvironment(env);
    xprop.start("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"});
    xprop.waitForFinished(2000);
    if (xprop.readAllStandardOutput().contains("window id")) return display;
    QThread::msleep(50);
  }
  why = "openbox did not start";
  return {};
}

void StopDisplay() {
  for (QProcess* p : {g_wm, g_xvfb}) {
    if (p == nullptr) continue;
    p->terminate();
    if (!p->waitForFinished(5000)) p->kill();
    p->waitForFinished(2000);
    delete p;
  }
}

// Until the window manager has framed the window, the form has placed it again
// (it then keeps the frame it saw) and the window manager has carried that out:
// on a loaded machine the move can take longer than any fixed wait.
void WaitFramed(QWidget& window) {
  QTRY_VERIFY_WITH_TIMEOUT(
      window.windowHandle() != nullptr && !window.windowHandle()->frameMargins().isNull(), 5000);
  QTRY_VERIFY_WITH_TIMEOUT(window.property("kivraNormalFrame").isValid(), 5000);
  QRect last = window.frameGeometry();
  int steady = 0;
  for (int i = 0; i < 100 && steady < 4; ++i) {
    QTest::qWait(50);
    const QRect now = window.frameGeometry();
    steady = now == last ? steady + 1 : 0;
    last = now;
  }
}

QString Text(const QRect& r) {
  return QString("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

QRect Available() { return QGuiApplication::primaryScreen()->availableGeometry(); }

QString Tool(const QString& program, const QStringList& arguments) {
  QProcess tool;
  tool.start(program, arguments);
  tool.waitForFinished(5000);
  return QString::fromLatin1(tool.readAllStandardOutput());
}

// The frame as the X server has it: the client window's place less the
// extents the window manager announces for its frame.
QRect ServerFrame(const QWidget& window) {
  const QString id = QString::number(window.winId());
  const QString info = Tool("xwininfo", {"-id", id});
  auto field = [&info](const QString& name) {
    const QRegularExpression re(name + ":\\s+(-?\\d+)");
    return re.match(info).captured(1).toInt();
  };
  const QString extents = Tool("xprop", {"-id", id, "_NET_FRAME_EXTENTS"});
  const QRegularExpression numbers("(\\d+), (\\d+), (\\d+), (\\d+)");
  const auto m = numbers.match(extents);
  const int left = m.captured(1).toInt(), right = m.captured(2).toInt();
  const int top = m.captured(3).toInt(), bottom = m.captured(4).toInt();
  return QRect(field("Absolute upper-left X") - left, field("Absolute upper-left Y") - top,
               field("Width") + left + right, field("Height") + top + bottom);
}

}  // namespace

class WindowGeometryTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    Q_INIT_RESOURCE(resources);
    QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
  }

  void fiveStartsKeepTheSize() {
    Program p;
    QSize first;
    for (int start = 1; start <= 5; ++start) {
      QVERIFY(p.Start());
      WaitFramed(p.form());
      const QRect outer = p.form().frameGeometry();
      if (start == 1) first = outer.size();
      QVERIFY2(outer.size() == first, qPrintable(QString("start %1: %2x%3, first %4x%5")
                                                     .arg(start)
                                                     .arg(outer.width())
                                                     .arg(outer.height())
                                                     .arg(first.width())
                                                     .arg(first.height())));
      p.Close();
      QCOMPARE(Program::GetInt("Width"), first.width());
      QCOMPARE(Program::GetInt("Height"), first.height());
    }
    // The first start had no stored size: the design's client size.
    QVERIFY(first.width() >= 474 && first.height() >= 614);
  }

  // With nothing stored, the window manager's frame lies within the screen,
  // title bar included, start after start: as the X server sees it, not Qt.
  void firstStartsPutTheWholeFrameOnTheScreen() {
    const QRect available = Available();
    for (int start = 1; start <= 20; ++start) {
      Program p;
      QVERIFY(p.Start());
      WaitFramed(p.form());
      const QRect outer = ServerFrame(p.form());
      QVERIFY2(available.contains(outer), qPrintable(QString("start %1: frame %2 on %3")
                                                         .arg(start)
                                                         .arg(Text(outer))
                                                         .arg(Text(available))));
      QCOMPARE(outer, p.form().frameGeometry());
      p.Close();
    }
  }

  void aStoredSizeIsTheSizeTheWindowGets() {
    Program p;
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, "Left", 40);
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, "Top", 30);
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, "Width", 640);
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, "Height", 700);
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, "WindowState", 0);
    QVERIFY(p.Start());
    WaitFramed(p.form());
    QCOMPARE(p.form().frameGeometry(), QRect(40, 30, 640, 700));
  }

  void aMaximiseCycleKeepsTheWindowOnTheScreen() {
    Program p;
    QVERIFY(p.Start());
    WaitFramed(p.form());
    const QSize normal = p.form().frameGeometry().size();
    p.form().showMaximized();
    QTRY_VERIFY(p.form().isMaximized());
    QTest::qWait(300);
    p.Close();
    QCOMPARE(Program::GetInt("WindowState"), 2);
    QCOMPARE(Program::GetInt("Height"), normal.height());

    QVERIFY(p.Start());
    WaitFramed(p.form());
    QTRY_VERIFY(p.form().isMaximized());
    p.form().showNormal();
    QTRY_VERIFY(!p.form().isMaximized());
    // The window manager restores the frame in its own time, later on a loaded machine.
    QTRY_VERIFY2_WITH_TIMEOUT(
        Available().contains(p.form().frameGeometry()) && p.form().frameGeometry().size() == normal,
        qPrintable(Text(p.form().frameGeometry())), 10000);
    const QRect outer = p.form().frameGeometry();
    QVERIFY2(Available().contains(outer), qPrintable(Text(outer)));
    QCOMPARE(outer.size(), normal);
  }

  void aSizeLargerThanTheScreenIsCut() {
    Program p;
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, "Left", 0);
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, "Top", 0);
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, "Width", 640);
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, "Height", 5000);
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, "WindowState", 0);
    QVERIFY(p.Start());
    WaitFramed(p.form());
    const QRect outer = p.form().frameGeometry();
    QVERIFY2(Available().contains(outer), qPrintable(Text(outer)));
    // The button to the service's title is within reach.
    const QPoint button = p.form().FAppConfig->Btn_AccesAplicacio->mapToGlobal(QPoint(0, 0));
    QVERIFY(button.y() < Available().bottom());
  }
};

int main(int argc, char** argv) {
  QString why;
  const QString display = StartDisplay(why);
  if (display.isEmpty()) {
    StopDisplay();
    fprintf(stderr, "FAIL: %s\n", qPrintable(why));
    return 1;
  }
  qputenv("DISPLAY", display.toLatin1());
  qputenv("QT_QPA_PLATFORM", "xcb");
  int rc = 0;
  {
    QApplication app(argc, argv);
    WindowGeometryTest test;
    rc = QTest::qExec(&test, argc, argv);
  }
  StopDisplay();
  return rc;
}

#include "window_geometry_test.moc"
