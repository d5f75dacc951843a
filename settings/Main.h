#pragma once

#include <QIcon>
#include <QList>
#include <QWidget>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/DDBB.h"
#include "settings/BackgroundQueue.h"
#include "settings/PageHost.h"

class QAction;
class QButtonGroup;
class QFrame;
class QLabel;
class QScrollArea;
class QSplitter;
class QStackedWidget;
class QTabWidget;
class QToolButton;
class TApplicationPage;
class TCameraTabs;
class TFAppConfig;

namespace api_client {
class TDM_KivraAPI;
}

// The main window: the configuration page (the frame with the entry gate) and
// the application page (TApplicationPage) with the cameras, the "Id. Header"
// rules, the Wiegand format and the event types.
class TFMain : public QWidget, private TApplicationPageHost {
  Q_OBJECT

 public:
  explicit TFMain(QWidget* parent = nullptr);
  ~TFMain() override;

  // The program's identity values (name, description, version, title).
  static void InitIdentity();

  // The default passwords of a new camera, set at build time.
  static std::string DefaultRestPassword();
  static std::string DefaultFtpPassword();

  // --- Controls (object names alike) ---
  QStackedWidget* TC = nullptr;
  QWidget* TI_config = nullptr;
  QWidget* TI_aplicacio = nullptr;  // the application page
  TFAppConfig* FAppConfig = nullptr;
  // The application page's controls (TI_aplicacio holds them).
  QFrame* R_aplicacio_header = nullptr;
  QLabel* L_aplicacio_header = nullptr;
  QToolButton* imgConfig = nullptr;
  QTabWidget* TC_Cameras = nullptr;
  QWidget* TI_Camera_Add = nullptr;
  QScrollArea* SB_ParamsConfigKivra = nullptr;
  QLabel* l_IdHeaderConversion = nullptr;
  QScrollArea* SB_IdHeaderConversion = nullptr;
  QSplitter* Splitter2 = nullptr;
  QLabel* l_WiegandFormats = nullptr;
  QScrollArea* SB_WiegandFormats = nullptr;
  QSplitter* Splitter1 = nullptr;
  QLabel* l_EventTypes = nullptr;
  QScrollArea* SB_EventTypes = nullptr;
  QButtonGroup* WiegandGroup = nullptr;
  // 0: "Add" (plus sign), 1: "Camera".
  QList<QIcon> ImageList;

  // --- Form handlers ---
  // False when the program must end (the configuration key cannot be written);
  // the reason has been shown.
  bool FormCreate();
  void FormClose();
  void FAppConfigBtn_AccesAplicacioClick();
  void imgConfigClick();

  // The menu of a camera tab (what a right click on the tab opens).
  QAction* CameraTabDeleteItem(int index) const;

  // No Biostar2 call, camera test or camera-table access is under way or
  // waiting to show its outcome.
  bool Busy() const;
  // The note beside a camera field: why its text is not what is stored.
  QLabel* CameraFieldNote(int id, const char* field) const;
  // The note beside a list's caption: why a row does not show what is stored.
  QLabel* ListNote(const QScrollArea* list) const;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildControls();
  // What the page and its parts are given (TApplicationPageHost).
  QWidget* PageWindow() override;
  TBackgroundQueue& CameraStore() override;
  TBackgroundQueue& CameraTests() override;
  int PageGeneration() const override;
  void ShowPageError(const std::string& text) override;
  void ShowPageNote(const QString& text) override;
  TRegistryWrites& PageRegistry() override;
  TBackgroundQueue& BiostarCalls() override;
  api_client::TDM_KivraAPI* BiostarSession() override;
  void ShowApplicationPage() override;
  void ShowConfigurationPage() override;

  TApplicationPage* page_ = nullptr;  // TI_aplicacio
  TCameraTabs* cameras_ = nullptr;    // owned by TC_Cameras
  // Every use of dmDDBB after the start runs here, in the order asked.
  TBackgroundQueue camera_store_{"Camera table"};
  TBackgroundQueue camera_tests_{"Camera tests"};
  bool closed_ = false;
};

extern TFMain* FMain;
