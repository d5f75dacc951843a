#pragma once

#include <QFrame>
#include <QList>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api_client/ServerTrust.h"
#include "settings/BackgroundQueue.h"
#include "settings/RegistryWrites.h"
#include "settings/ServicePanel.h"

class QAction;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QTabWidget;
class QTimeEdit;
class QVBoxLayout;
class TEditNumeric;

namespace api_client {
class TDM_KivraAPI;
}

namespace common {
class TAPIRegistry;
}

// Kept for hosts that want to be told; this program's host passes an empty one.
using TFAppConfig_AccesAplicacio = std::function<void(QObject* sender)>;

enum class TOpenDialog_File_or_Directory { OD_File, OD_Directory };

// The configuration key could not be opened for writing at start-up. Its text is
// the message the program shows before it ends.
class EMustRunAsAdministrator : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The configuration page: the Biostar2 connection and entry gate, the service
// panel, the settings rows and the button to the application page.
class TFAppConfig : public QFrame {
  Q_OBJECT

 public:
  explicit TFAppConfig(QWidget* parent = nullptr);
  ~TFAppConfig() override;

  // --- Controls, named as the form finds them (object names alike) ---
  QFrame* P_kivra_api = nullptr;  // property "Tag": 1 after a successful login, else 0
  QLabel* L_kivra_api_header = nullptr;
  QLabel* Label3 = nullptr;
  QFrame* R_http_https = nullptr;
  QButtonGroup* RB_http_https = nullptr;
  QRadioButton* RB_http = nullptr;
  QRadioButton* RB_https = nullptr;
  QLabel* L_kivra_api_url = nullptr;
  QLineEdit* E_kivra_api_ip = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  QLineEdit* E_kivra_api_port = nullptr;
  QLabel* L_kivra_userid = nullptr;
  QLineEdit* E_kivra_userid = nullptr;
  QLabel* L_kivra_password = nullptr;
  QLineEdit* E_kivra_password = nullptr;
  QAction* Btn_kivra_password = nullptr;  // trailing show/hide action of E_kivra_password
  QPushButton* btn_try_api_login = nullptr;
  TBusyIndicator* AIndicator_Login = nullptr;  // spins while a login is under way
  QLabel* L_kivra_api_reason = nullptr;        // why the last login failed
  QScrollArea* LB_components = nullptr;        // holds the settings rows
  TServicePanel* P_service = nullptr;          // the service panel, height 48
  QFrame* P_AccesAplicacio = nullptr;
  QPushButton* Btn_AccesAplicacio = nullptr;  // its click belongs to the host

  // --- Fields ---
  TFAppConfig_AccesAplicacio AccesAplicacio;
  // Created by Inicialitzar, freed by Tancar; the host's application page logs
  // in again through it with the values of the last attempt.
  std::unique_ptr<api_client::TDM_KivraAPI> gAPI;
  // Group panels of the settings rows, disabled while the service runs; owned
  // by the frame and deleted by Tancar.
  QList<QFrame*> panelSettings;

  // Every use of gAPI runs here, one call after another, off the window's thread.
  TBackgroundQueue& ApiQueue() { return api_queue_; }
  // Every change of the configuration key after the start is written here.
  TRegistryWrites& RegistryWrites() { return *writes_; }
  bool LoginInProgress() const { return login_busy_; }

  // --- Driven by the host ---
  // Throws EMustRunAsAdministrator when the configuration key cannot be used.
  bool Inicialitzar(QWidget* cform, bool activar_control_acces, int def_width, int def_height,
                    TFAppConfig_AccesAplicacio _AccesAplicacio = {});
  void VisualitzarSettings(bool activar_control_acces, bool show_components);
  // The field the administrator types into first: the user id when empty, else the password.
  void FocusFirstField();
  void GravarMidaFinestra(QWidget* cform);
  void Tancar(QWidget* cform);

  // --- Handlers and operations ---
  void btn_try_api_loginClick();
  // Returns true when the key was taken (Return runs the login).
  bool E_kivra_password_return(int key);
  // `sender` is a show/hide action or button whose parent is a line edit.
  void Btn_password_showClick(QObject* sender);
  // Refreshes the service panel; with a sender it also runs the panel's action.
  void Btn_ServiceClick(QObject* sender = nullptr);
  // The settings rows are not to be changed under a running service.
  void EnableSettingsRows(bool enabled);

  int ApiState() const;
  void SetApiState(int state);

  // First local IPv4 address of an interface that is up, "127.0.0.1" when none.
  static std::string AdrecaIPLocal();
  // Test seam: the list of local addresses AdrecaIPLocal takes the first of.
  using LocalAddressSource = std::function<std::vector<std::string>()>;
  static void SetLocalAddressSource(LocalAddressSource source);
  static std::vector<std::string> SystemLocalAddresses();

  // Login time-outs, chosen so a dead address cannot freeze the window for long.
  static constexpr int kLoginConnectTimeoutMs = 5000;
  static constexpr int kLoginTotalTimeoutMs = 15000;
  // How long closing waits for changes the registry store has not yet taken.
  static constexpr int kCloseWritesLimitMs = 10000;

  // --- Settings rows (SettingsRows.cpp) ---
  void TimerPeriodically_Afegir(const std::string& nom, const std::string& descripcio,
                                int def_repeat_each_hour, int def_repeat_each_minute);
  void TimerRepeatedly_Afegir(const std::string& nom, const std::string& descripcio,
                              int def_repeat_freq_hour, int def_repeat_freq_minute);
  QFrame* API_Panel(const std::string& descripcio, double h);
  void XData_Afegir(const std::string& nom, const std::string& descripcio,
                    const std::string& sub_url, int control_interval_seg, bool localhost);
  void XData_Afegir(const std::string& nom, const std::string& descripcio,
                    const std::string& sub_url, const std::string& database_type,
                    const std::string& database_name, int database_port, int control_interval_seg);
  void API_BasicAuthenticator(const std::string& nom, const std::string& descripcio,
                              const std::string& tipus, int doc_height, const std::string& doc_text,
                              const std::string& _url_key, const std::string& _url_desc,
                              const std::string& _username_key, const std::string& _username_desc,
                              const std::string& _password_key, const std::string& _password_desc);
  void API_OAuth2(const std::string& nom, const std::string& descripcio, const std::string& tipus);
  QTabWidget* API_Multi_OAuth2(const std::string& nom, const std::string& descripcio,
                               const std::string& tipus);
  void API_Multi_OAuth2_AddTTabItem(QTabWidget* tc, int n);
  void API_Multi_OAuth2_TabControlChange(QTabWidget* tc);
  QTabWidget* API_Multi_IPPort(const std::string& nom, const std::string& descripcio,
                               const std::string& tipus);
  void API_Multi_IPPort_AddTTabItem(QTabWidget* tc, int n);
  void API_Multi_IPPort_TabControlChange(QTabWidget* tc);
  void API_Field(const std::string& nom, const std::string& descripcio, const std::string& def);
  void API_FieldNumeric(const std::string& nom, const std::string& descripcio,
                        const std::string& def, int max_length);
  void API_FieldBool(const std::string& nom, const std::string& descripcio,
                     const std::string& text_checkbox, bool def);
  void API_OpenDialogField(const std::string& nom, const std::string& descripcio,
                           const std::string& def, TOpenDialog_File_or_Directory open_dialog);

  // Test seam for the path element: called instead of the file or folder dialog
  // with the kind and the current path; an empty answer means cancelled.
  using PathDialog =
      std::function<std::string(TOpenDialog_File_or_Directory kind, const std::string& current)>;
  static void SetPathDialog(PathDialog dialog);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildControls();
  void CreateClient();
  void ShowHeader(bool available);
  void ReadApiSettings(common::TAPIRegistry& reg);
  void RestoreGeometry(common::TAPIRegistry& reg, QWidget* cform, int def_width, int def_height);
  void PlaceRow(QWidget* row);

  // What a login is tried with, read from the panel when it starts.
  struct LoginValues {
    bool https = true;
    std::string ip, port, user, password;
  };
  struct LoginOutcome {
    bool ok = false;
    std::string reason;
    // The certificate the server presented when nothing trusts it.
    std::optional<api_client::TServerCertificate> untrusted;
  };
  LoginValues PanelValues() const;
  // The login with the values the panel held, on the Biostar2 calls' thread.
  static LoginOutcome ProvarLoginAPI(api_client::TDM_KivraAPI& api, const LoginValues& values);
  // Stores what a successful login used (on the Biostar2 calls' thread).
  static void GravarSettings(const LoginValues& values);
  void LoginFinished(const LoginValues& values, const LoginOutcome& outcome, bool startup);
  void SetLoginBusy(bool busy, const LoginValues& values);
  void CloseGate();
  void FitReason();

  // Row elements; each binds its control to one registry value by TagString.
  QTimeEdit* AddTimeElement(QWidget* panel, common::TAPIRegistry& reg,
                            const std::string& value_name, const std::string& label, int x, int y,
                            int w, int def_minutes, int min_minutes);
  QLineEdit* AddTextElement(QWidget* panel, common::TAPIRegistry& reg,
                            const std::string& value_name, const std::string& label, int x, int y,
                            int w, const std::string& def, bool password, int max_length = 0,
                            bool numeric = false);
  QCheckBox* AddCheckElement(QWidget* panel, common::TAPIRegistry& reg,
                             const std::string& value_name, const std::string& caption, int x,
                             int y, int w, bool def);
  QPushButton* AddPathElement(QWidget* panel, common::TAPIRegistry& reg,
                              const std::string& value_name, int x, int y, int w,
                              const std::string& def, TOpenDialog_File_or_Directory kind);
  QComboBox* AddChoiceElement(QWidget* panel, common::TAPIRegistry& reg,
                              const std::string& value_name, const std::string& label, int x, int y,
                              int w, const std::string& options);
  void TimeElementChange(QTimeEdit* editor);
  // The element shows what the store holds; its panel's note says why not.
  void FollowElement(QWidget* element, const std::optional<TRegistryWrites::Value>& stored,
                     std::function<void(const TRegistryWrites::Value&)> show);
  void SetElementNote(QWidget* element, const QString& note);
  QTabWidget* MultiTabControl(const std::string& nom, double h);
  void MultiTabControlChange(QTabWidget* tc, const std::string& entry_key,
                             void (TFAppConfig::*add_item)(QTabWidget*, int));

  TRegistryWrites* writes_ = nullptr;
  QWidget* rows_host_ = nullptr;
  bool service_running_ = false;  // as the service panel last reported it
  QVBoxLayout* rows_layout_ = nullptr;
  bool login_busy_ = false;
  bool startup_check_ = false;  // the automatic login of Inicialitzar is under way
  // Declared after gAPI: it stops (and so ends its use of gAPI) first.
  TBackgroundQueue api_queue_{"Biostar2 calls"};
};
