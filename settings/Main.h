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

class QAbstractButton;
class QAction;
class QButtonGroup;
class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QSplitter;
class QStackedWidget;
class QTabWidget;
class QToolButton;
class QVBoxLayout;
class TCameraTabs;
class TFAppConfig;

namespace api_client {
class TDM_KivraAPI;
}

// The main window: the configuration page (the frame with the entry gate) and
// the application page with the cameras, the "Id. Header" rules, the Wiegand
// format and the event types. Every change on the application page is written
// at once; there is no save step.
class TFMain : public QWidget, private TPageHost {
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
  QWidget* TI_aplicacio = nullptr;
  TFAppConfig* FAppConfig = nullptr;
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

  // --- Application page ---
  void BuildApplicationPage();
  QFrame* AddIdHeaderRow(QScrollArea* owner, int n, const std::string& header, int number,
                         int height);
  // The row as the store holds it: `number` as stored text, marked when the
  // service cannot use it; `stored` false for a row not yet written.
  QFrame* AddIdHeaderRowText(QScrollArea* owner, int n, const std::string& header,
                             const std::string& number, int height, bool stored);
  void SetIdHeaderButtonsEnabled(int n, bool enabled);
  QFrame* AddEventTypeRow(QScrollArea* owner, const std::string& code, const std::string& name,
                          bool checked, int height);
  QRadioButton* AddWiegandFormatRadio(QScrollArea* owner, const std::string& name, int id,
                                      int selected, int height);
  void IdHeaderEditChange(QLineEdit* edit);
  void IdHeaderAddClick(QAbstractButton* button);
  void IdHeaderDeleteClick(QAbstractButton* button);
  void EventTypeCheckChange(QCheckBox* check);
  void WiegandFormatChange(QRadioButton* radio);

  // --- Camera tabs (TCameraTabs does the work) ---
  void AddCameraTab(QTabWidget* tabs, int id, const std::string& comm_ip,
                    const std::string& rest_port, const std::string& rest_username,
                    const std::string& rest_password, const std::string& ftp_port,
                    const std::string& ftp_username, const std::string& ftp_password,
                    const std::string& ftp_filename);
  QFrame* AddCameraGroup(QWidget* tab, const std::string& caption, int height);
  void AddCameraField(QFrame* panel, const std::string& value, const std::string& field,
                      const std::string& prompt, const std::string& caption, bool password);
  void TI_Camera_AddClick();
  void CameraFieldChange(QLineEdit* edit);
  void CameraPasswordChange(QLineEdit* edit);
  void CameraPasswordShowClick(QAction* action);
  void DeleteCameraClick(QAction* item);
  void b_ftp_test_Click(QPushButton* button);
  void b_rest_test_Click(QPushButton* button);
  [[noreturn]] static void RESTRequestHTTPProtocolError(long status);

  // The menu of a camera tab (what a right click on the tab opens).
  QAction* CameraTabDeleteItem(int index) const;
  TCameraTabs& CameraTabs() { return *cameras_; }

  // No Biostar2 call, camera test or camera-table access is under way or
  // waiting to show its outcome.
  bool Busy() const;
  // The note beside a camera field: why its text is not what is stored.
  QLabel* CameraFieldNote(int id, const char* field) const;
  // The note beside a list's caption: why a row does not show what is stored.
  QLabel* ListNote(const QScrollArea* list) const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildControls();
  QScrollArea* ListBox(const char* name, QWidget* parent);
  static QVBoxLayout* RowsOf(QScrollArea* owner);
  static void AppendRow(QScrollArea* owner, QWidget* row);
  void ClearRows(QScrollArea* owner);
  void ClearCameraTabs();
  void ApplyListHeights();
  int WiegandBoxHeight() const;
  void FitListsContent();
  // What the page's parts are given (TPageHost).
  QWidget* PageWindow() override;
  TBackgroundQueue& CameraStore() override;
  TBackgroundQueue& CameraTests() override;
  int PageGeneration() const override;
  void ShowPageError(const std::string& text) override;
  void ShowPageNote(const QString& text) override;

  // One camera as the table holds it, passwords decoded.
  struct CameraRecord {
    int id = 0;
    std::string comm_ip, rest_port, rest_username, rest_password, ftp_port, ftp_username,
        ftp_password, ftp_filename;
  };
  struct CameraList {
    std::vector<CameraRecord> cameras;
    std::string error;  // the table could not be read
  };
  void ShowCameras(const CameraList& list);
  // The rules as the store holds them.
  struct StoredRule {
    std::string header, number;  // number as its stored text
  };
  struct StoredRules {
    std::vector<StoredRule> rules;
    std::string error;  // the key could not be read
    int selected_format = 1;
    bool selected_missing = false;  // "wiegand_format" not readable: 1 is used and written
  };
  static StoredRules ReadRules();
  void ShowRules(const StoredRules& stored);
  int LastRule() const;
  void MarkRule(QWidget* row);
  void UpdateRuleButtons();
  // `row`'s note is `note` (none: only the list's note is shown again).
  void SetListNote(QScrollArea* list, QWidget* row, const QString& note);
  // What Biostar2 gave the page's lists, and what failed.
  struct BiostarLists {
    std::string login_error, event_types_error, wiegand_error;
    std::vector<std::pair<int, std::string>> event_types;      // code, name
    std::vector<std::pair<std::string, std::string>> wiegand;  // id text, name
    // From the configuration key, read on the same thread.
    std::vector<int> event_checks;  // per event type: 1, 0, or -1 when not readable
  };
  static BiostarLists FetchBiostarLists(api_client::TDM_KivraAPI* api);
  void ShowBiostarLists(const BiostarLists& lists);
  void SetListsBusy(bool busy);
  // The formats Biostar2 gave, once the stored choice is known too.
  void ShowWiegandFormats();
  std::optional<BiostarLists> lists_;   // of this build, shown once the choice is known
  std::optional<int> selected_format_;  // the stored choice, once read

  TCameraTabs* cameras_ = nullptr;  // owned by TC_Cameras
  int page_generation_ = 0;         // outcomes of an earlier build are dropped
  // Every use of dmDDBB after the start runs here, in the order asked.
  TBackgroundQueue camera_store_{"Camera table"};
  TBackgroundQueue camera_tests_{"Camera tests"};
  int wiegand_height_ = 84;  // restored before the list is laid out
  bool lists_laid_out_ = false;
  bool closed_ = false;
};

extern TFMain* FMain;
