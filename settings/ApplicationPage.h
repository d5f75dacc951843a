#pragma once

#include <QIcon>
#include <QList>
#include <QWidget>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/DDBB.h"
#include "settings/PageHost.h"

class QButtonGroup;
class QFrame;
class QLabel;
class QScrollArea;
class QSplitter;
class QTabWidget;
class QToolButton;
class TCameraTabs;
class TEventTypeRows;
class TIdHeaderConversionRows;
class TWiegandFormatList;

// The application page: the cameras, the "Id. Header" rules, the Wiegand
// format and the event types. Every change is written at once; there is no
// save step. It works through the host it is given.
class TApplicationPage : public QWidget {
 public:
  // `images`: 0 "Add" (plus sign), 1 "Camera".
  TApplicationPage(TApplicationPageHost& host, const QList<QIcon>& images, QWidget* parent);

  // --- Controls (object names alike) ---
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

  // Reads the page again from the camera table, the configuration key and Biostar2.
  void BuildApplicationPage();
  TCameraTabs& CameraTabs() { return *cameras_; }
  // Counts the page's builds: an outcome of an earlier one is dropped.
  int Generation() const { return generation_; }
  // The note beside a list's caption: why a row does not show what is stored.
  QLabel* ListNote(const QScrollArea* list) const;
  // The inside height of the Wiegand list, as the user last left it.
  int WiegandHeight() const { return wiegand_height_; }
  void SetWiegandHeight(int height);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildControls(const QList<QIcon>& images);
  QScrollArea* ListBox(const char* name, QWidget* parent);
  void ClearRows(QScrollArea* owner);
  void ClearCameraTabs();
  void ApplyListHeights();
  int WiegandBoxHeight() const;
  void FitListsContent();

  struct CameraList {
    std::vector<common::TCameraRecord> cameras;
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

  TApplicationPageHost& host_;
  TCameraTabs* cameras_ = nullptr;  // owned by TC_Cameras
  // The lists, owned by the page.
  TIdHeaderConversionRows* id_rules_ = nullptr;
  TWiegandFormatList* wiegand_formats_ = nullptr;
  TEventTypeRows* event_types_ = nullptr;
  int generation_ = 0;       // outcomes of an earlier build are dropped
  int wiegand_height_ = 84;  // restored before the list is laid out
};
