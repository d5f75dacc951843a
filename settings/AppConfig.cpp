/*
 * Builds the settings window's frame and puts the Biostar2 login in front of it as a gate.
 * Inicialitzar fills the login panel from the registry and starts a first check; each later try
 * comes from the button, Return in the password field or an accepted trust offer. A try copies the
 * fields, runs ProvarLoginAPI on api_queue_ and comes back through LoginFinished, which colours
 * the header and opens or closes the gate. The outcome is kept as the "Tag" property of
 * P_kivra_api, read through ApiState. Tancar ends the sequence and must stop the queue before the
 * API client is destroyed.
 */
#include "settings/AppConfig.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>
#include <chrono>
#include <optional>
#include <utility>

#include "api_client/Kivra_API.h"
#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "common/Crypt.h"
#include "platform/host_address.h"
#include "platform/local_addresses.h"
#include "settings/FormControls.h"
#include "settings/LoginFailure.h"
#include "settings/ServerTrustOffer.h"
#include "settings/ServicePanel.h"
#include "settings/WindowGeometry.h"

namespace {

// Holds the replaceable source of local addresses, one for all instances. It is empty until
// SetLocalAddressSource fills it, and AdrecaIPLocal falls back to the system's list while it is.
TFAppConfig::LocalAddressSource& AddressSource() {
  static TFAppConfig::LocalAddressSource source;
  return source;
}

using settings::Q;

// Removes the first occurrence of `what`, ignoring case.
void RemoveFirst(std::string& text, const std::string& what) {
  // Searches and cuts in a QString, because std::string has no search that ignores case; a text
  // without `what` is left untouched.
  QString q = Q(text);
  const qsizetype at = q.indexOf(Q(what), 0, Qt::CaseInsensitive);
  if (at < 0) return;
  q.remove(at, Q(what).size());
  text = q.toStdString();
}

// `parent` owns the label. The size is fitted to the text once, here, so a longer text set later
// would need a new adjustSize.
QLabel* MakeLabel(QWidget* parent, const char* name, const char* text, int x, int y) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setObjectName(name);
  label->adjustSize();
  label->move(x, y);
  return label;
}

// The fixed geometry is only a starting point: BuildControls widens the port and password fields
// afterwards where the font needs it.
QLineEdit* MakeEdit(QWidget* parent, const char* name, int x, int y, int w, int h) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  edit->setGeometry(x, y, w, h);
  return edit;
}

}  // namespace

TFAppConfig::TFAppConfig(QWidget* parent) : QFrame(parent) {
  setObjectName("FAppConfig");
  resize(528, 572);
  writes_ = new TRegistryWrites(this);
  settings::InstallReturnClicks(this);
  BuildControls();
}

TFAppConfig::~TFAppConfig() = default;

// Stacks four blocks from top to bottom: the API panel, the scrolling rows, the service panel and
// the access button. They are all built once; VisualitzarSettings, CloseGate and LoginFinished
// then only show or hide them.
void TFAppConfig::BuildControls() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  P_kivra_api = new QFrame(this);
  P_kivra_api->setObjectName("P_kivra_api");
  // Taller than the design's 153: the reason of a failed login shows under the button.
  P_kivra_api->setFixedHeight(185);
  // 0 means no accepted login and 1 means the gate may open; ApiState and SetApiState are the
  // access to it.
  P_kivra_api->setProperty("Tag", 0);
  layout->addWidget(P_kivra_api);

  L_kivra_api_header = new QLabel("BIOSTAR2 API COMMUNICATION", P_kivra_api);
  L_kivra_api_header->setObjectName("L_kivra_api_header");
  L_kivra_api_header->setGeometry(16, 0, 512, 25);
  QFont bold = L_kivra_api_header->font();
  bold.setBold(true);
  L_kivra_api_header->setFont(bold);
  settings::SetTextColour(L_kivra_api_header, settings::kRed);

  Label3 = MakeLabel(P_kivra_api, "Label3", "Protoco&l", 18, 22);

  R_http_https = new QFrame(P_kivra_api);
  R_http_https->setObjectName("R_http_https");
  R_http_https->setGeometry(16, 40, 121, 22);
  R_http_https->setFrameShape(QFrame::Box);
  R_http_https->setStyleSheet("QFrame#R_http_https { border: 1px solid grey; }");
  auto* radios = new QHBoxLayout(R_http_https);
  radios->setContentsMargins(2, 0, 0, 0);
  radios->setSpacing(0);
  RB_http = new QRadioButton("HTTP", R_http_https);
  RB_http->setObjectName("RB_http");
  RB_http->setFixedWidth(57);
  RB_https = new QRadioButton("HTTPS", R_http_https);
  RB_https->setObjectName("RB_https");
  RB_http->setAccessibleName("Protocol HTTP");
  RB_https->setAccessibleName("Protocol HTTPS");
  // Both captions with room to spare at any scale: the frame never touches "HTTPS".
  RB_http->setFixedWidth(settings::FitWidth(RB_http, "HTTP", 57, 28));
  // Adds up the left margin of 2, the HTTP button, the caption "HTTPS" and 34 for the indicator
  // and spare room. With HTTP at 57 and a caption of 40 that is 133, so the frame grows past its
  // minimum of 121.
  R_http_https->setFixedWidth(std::max(
      121, 2 + RB_http->width() + RB_https->fontMetrics().horizontalAdvance("HTTPS") + 34));
  Label3->setBuddy(RB_https);
  radios->addWidget(RB_http);
  radios->addWidget(RB_https, 1);
  RB_http_https = new QButtonGroup(this);
  RB_http_https->setObjectName("RB_http_https");
  RB_http_https->addButton(RB_http);
  RB_http_https->addButton(RB_https);
  // HTTPS is the default and goes with port 443 below; ReadApiSettings replaces both when the gate
  // is in use.
  RB_https->setChecked(true);
  settings::TabStopsAtChecked(RB_http_https);

  L_kivra_api_url = MakeLabel(P_kivra_api, "L_kivra_api_url", "&IP", 152, 22);
  E_kivra_api_ip = MakeEdit(P_kivra_api, "E_kivra_api_ip", 152, 40, 105, 22);
  E_kivra_api_ip->setText("127.0.0.1");
  Label1 = new QLabel(":", P_kivra_api);
  Label1->setObjectName("Label1");
  Label1->setGeometry(257, 42, 8, 17);
  Label1->setAlignment(Qt::AlignCenter);
  Label1->setFont(bold);
  Label2 = MakeLabel(P_kivra_api, "Label2", "Po&rt", 264, 22);
  // Wide enough for a five-digit port (the design's 40 cuts one digit off).
  E_kivra_api_port = MakeEdit(P_kivra_api, "E_kivra_api_port", 265, 40, 40, 22);
  E_kivra_api_port->setFixedWidth(settings::FitWidth(E_kivra_api_port, "65535", 40, 14));
  E_kivra_api_port->setText("443");

  L_kivra_userid = MakeLabel(P_kivra_api, "L_kivra_userid", "&User Id.:", 16, 66);
  E_kivra_userid = MakeEdit(P_kivra_api, "E_kivra_userid", 16, 84, 129, 22);
  E_kivra_userid->setPlaceholderText("<Admin. 'Login Id'>");
  L_kivra_password = MakeLabel(P_kivra_api, "L_kivra_password", "Pass&word:", 152, 66);
  E_kivra_password = MakeEdit(P_kivra_api, "E_kivra_password", 152, 84, 153, 22);
  E_kivra_password->setPlaceholderText("<Admin. - 'Password'>");
  // The prompt and the show/hide button inside it both fit (the design's 153 cuts the prompt).
  E_kivra_password->setFixedWidth(
      settings::FitWidth(E_kivra_password, E_kivra_password->placeholderText(), 153, 22 + 16));
  E_kivra_password->setEchoMode(QLineEdit::Password);
  // Sends the field's key presses through eventFilter, where Return starts a login.
  E_kivra_password->installEventFilter(this);
  // The field must stay the action's parent: Btn_password_showClick finds the edit to toggle
  // through sender->parent().
  Btn_kivra_password = new QAction(E_kivra_password);
  Btn_kivra_password->setObjectName("Btn_kivra_password");
  Btn_kivra_password->setIcon(settings::PasswordEyeIcon());
  Btn_kivra_password->setText("Show or hide the password");
  E_kivra_password->addAction(Btn_kivra_password, QLineEdit::TrailingPosition);
  settings::MakeActionReachable(E_kivra_password, Btn_kivra_password);
  connect(Btn_kivra_password, &QAction::triggered, this,
          [this] { Btn_password_showClick(Btn_kivra_password); });

  L_kivra_api_url->setBuddy(E_kivra_api_ip);
  Label2->setBuddy(E_kivra_api_port);
  L_kivra_userid->setBuddy(E_kivra_userid);
  L_kivra_password->setBuddy(E_kivra_password);
  E_kivra_api_ip->setAccessibleName("Biostar2 IP");
  E_kivra_api_port->setAccessibleName("Biostar2 port");
  E_kivra_userid->setAccessibleName("User Id.");
  E_kivra_password->setAccessibleName("Password");
  btn_try_api_login = new QPushButton("&Try Biostar2 local API Login ", P_kivra_api);
  btn_try_api_login->setObjectName("btn_try_api_login");
  btn_try_api_login->setGeometry(16, 119, 289, 22);
  connect(btn_try_api_login, &QPushButton::clicked, this, [this] { btn_try_api_loginClick(); });
  AIndicator_Login = new TBusyIndicator(P_kivra_api);
  AIndicator_Login->setObjectName("AIndicator_Login");
  AIndicator_Login->setGeometry(310, 117, 26, 26);
  AIndicator_Login->setVisible(false);
  L_kivra_api_reason = new QLabel(P_kivra_api);
  L_kivra_api_reason->setObjectName("L_kivra_api_reason");
  // The top of 144 and the height of 38 are repeated in FitReason, where 144 + 38 + 3 gives the
  // panel's fixed height of 185. Change them together.
  L_kivra_api_reason->setGeometry(16, 144, 496, 38);
  L_kivra_api_reason->setWordWrap(true);
  L_kivra_api_reason->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  L_kivra_api_reason->setTextInteractionFlags(Qt::TextSelectableByMouse);

  LB_components = new QScrollArea(this);
  LB_components->setObjectName("LB_components");
  LB_components->setFrameShape(QFrame::NoFrame);
  LB_components->setFocusPolicy(Qt::NoFocus);
  LB_components->setAccessibleName("Settings");
  LB_components->setWidgetResizable(true);
  // Created without a parent because setWidget below hands it to the scroll area, which then owns
  // it.
  rows_host_ = new QWidget;
  rows_host_->setObjectName("LB_components_rows");
  rows_layout_ = new QVBoxLayout(rows_host_);
  rows_layout_->setContentsMargins(0, 0, 0, 0);
  rows_layout_->setSpacing(0);
  // The stretch takes the spare height, so rows placed ahead of it stay packed at the top.
  rows_layout_->addStretch(1);
  LB_components->setWidget(rows_host_);
  layout->addWidget(LB_components, 1);
  // Keeps the API panel at the top while the rows are hidden.
  layout->addStretch(0);

  P_service = new TServicePanel(this);
  // Settings can be edited only while the service is stopped: the rows are disabled as soon as it
  // reports running and enabled again when it stops.
  connect(P_service, &TServicePanel::serviceRunningChanged, this, [this](bool running) {
    service_running_ = running;
    EnableSettingsRows(!running);
  });
  layout->addWidget(P_service);

  P_AccesAplicacio = new QFrame(this);
  P_AccesAplicacio->setObjectName("P_AccesAplicacio");
  P_AccesAplicacio->setFixedHeight(36);
  auto* access = new QHBoxLayout(P_AccesAplicacio);
  access->setContentsMargins(16, 7, 0, 7);
  Btn_AccesAplicacio = new QPushButton(">> Aplicacio >>", P_AccesAplicacio);
  Btn_AccesAplicacio->setObjectName("Btn_AccesAplicacio");
  Btn_AccesAplicacio->setFixedWidth(289);
  access->addWidget(Btn_AccesAplicacio);
  access->addStretch(1);
  layout->addWidget(P_AccesAplicacio);
}

// Replaces any earlier client, so it must not run while a queued login still uses the old one. The
// two time-outs limit how long a login can keep the queue busy, and with it the wait in Tancar.
void TFAppConfig::CreateClient() {
  gAPI = std::make_unique<api_client::TDM_KivraAPI>();
  gAPI->SetTimeouts(std::chrono::milliseconds(kLoginConnectTimeoutMs),
                    std::chrono::milliseconds(kLoginTotalTimeoutMs));
}

// A missing property reads as 0, which counts as not logged in.
int TFAppConfig::ApiState() const { return P_kivra_api->property("Tag").toInt(); }

void TFAppConfig::SetApiState(int state) { P_kivra_api->setProperty("Tag", state); }

// Returns true when the settings are open at once, which is the case without access control. With
// it, the login is only queued here, so on a first call the state is still 0, the result is false
// and the gate is shown. A std::exception from the registry work reaches the caller as
// EMustRunAsAdministrator.
bool TFAppConfig::Inicialitzar(QWidget* cform, bool activar_control_acces, int def_width,
                               int def_height, TFAppConfig_AccesAplicacio _AccesAplicacio) {
  AccesAplicacio = std::move(_AccesAplicacio);
  if (cform != nullptr)
    cform->setWindowTitle(Q(common::AppDescription + " (" + common::AppVersion + ")"));
  // The title with a mnemonic on its first letter (Alt+O for ">> Orvane Service >>").
  QString title = Q(common::AppTitle).replace('&', "&&");
  // Ampersands are doubled before this, so one in the title is shown as text: "A&B" becomes
  // "&A&&B". A title without an ASCII letter gets no mnemonic.
  const qsizetype letter = title.indexOf(QRegularExpression("[A-Za-z]"));
  if (letter >= 0) title.insert(letter, '&');
  Btn_AccesAplicacio->setText(title);
  CreateClient();
  panelSettings.clear();

  try {
    std::unique_ptr<common::TAPIRegistry> reg =
        common::TAPIRegistry::Create(common::ConfigKeyName, true);
    // Comes before the login check, so the window gets its place whether or not access control is
    // on.
    RestoreGeometry(*reg, cform, def_width, def_height);
    if (activar_control_acces) {
      ReadApiSettings(*reg);
      // The check runs off the window's thread; its outcome colours the header later.
      startup_check_ = true;
      btn_try_api_loginClick();
      // Must follow the click above: the login has already copied the fields through PanelValues,
      // so emptying this one does not change the check under way.
      E_kivra_password->clear();
    } else {
      // Without access control no login is asked for, so the state is set as if one had succeeded.
      SetApiState(1);
      P_kivra_api->hide();
      if (common::HasService) Btn_ServiceClick(nullptr);
    }
    reg->CloseKey();
  } catch (const std::exception&) {
    throw EMustRunAsAdministrator("\"" + common::AppDescription +
                                  "\" must be executed as Administrator !");
  }

  const bool result = ApiState() == 1;
  if (!result) VisualitzarSettings(activar_control_acces, false);
  return result;
}

// Hands the stored values on as optionals: one that cannot be read stays empty, and the default
// size goes along for RestoreWindowGeometry to use.
void TFAppConfig::RestoreGeometry(common::TAPIRegistry& reg, QWidget* cform, int def_width,
                                  int def_height) {
  if (cform == nullptr) return;
  // Each value on its own: one unreadable value does not lose the others.
  auto read = [&reg](const char* name) -> std::optional<int> {
    try {
      return reg.ReadInteger(name);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  TStoredGeometry stored;
  stored.left = read("Left");
  stored.top = read("Top");
  stored.width = read("Width");
  stored.height = read("Height");
  // The state has a fallback of its own: unreadable becomes 0.
  stored.state = read("WindowState").value_or(0);
  RestoreWindowGeometry(cform, stored, QSize(def_width, def_height));
}

// Fills the panel from the registry, with a fallback for each missing value. The protocol is
// settled first because the default port depends on it.
void TFAppConfig::ReadApiSettings(common::TAPIRegistry& reg) {
  const std::string old_url = reg.ReadString("kivra-api-url");
  bool http = reg.ReadString("kivra-api-protocol") == "http";
  // A configuration made by hand may hold the address only: its scheme counts then.
  if (!reg.ValueExists("kivra-api-protocol")) {
    http = Q(old_url).trimmed().startsWith("http:", Qt::CaseInsensitive);
  }
  if (http) {
    RB_http->setChecked(true);
  } else {
    RB_https->setChecked(true);
  }

  std::string address = reg.ReadString("kivra-api-ip");
  if (address.empty() && !old_url.empty()) {
    std::string rest = old_url;
    RemoveFirst(rest, "https:");
    RemoveFirst(rest, "http:");
    RemoveFirst(rest, "api");
    std::erase(rest, '/');
    const auto colon = rest.find(':');
    if (colon != std::string::npos) {
      // Written to the registry, not to the field, because the port is read back from there a few
      // lines below.
      reg.WriteString("kivra-api-port", rest.substr(colon + 1));
      address = rest.substr(0, colon);
    } else {
      address = rest;
    }
  }
  E_kivra_api_ip->setText(Q(address.empty() ? AdrecaIPLocal() : address));

  std::string port = reg.ReadString("kivra-api-port");
  // Uses the radio button set above, so a configuration without a port gets the usual one for its
  // protocol.
  if (port.empty()) port = RB_http->isChecked() ? "80" : "443";
  E_kivra_api_port->setText(Q(port));

  const std::string user = reg.ReadString("kivra-userid");
  if (!user.empty()) E_kivra_userid->setText(Q(user));
  const std::string stored_password = reg.ReadString("kivra-password");
  if (!stored_password.empty()) {
    E_kivra_password->setText(Q(common::TCrypt::DecodeStored(stored_password)));
  }
}

// Shows either the gate or the settings. With the gate up everything else is hidden; otherwise the
// service panel needs HasService, and the rows need HasService or `show_components`.
void TFAppConfig::VisualitzarSettings(bool activar_control_acces, bool show_components) {
  if (activar_control_acces) {
    P_kivra_api->show();
    P_AccesAplicacio->hide();
    P_service->hide();
    LB_components->hide();
  } else {
    P_kivra_api->hide();
    P_AccesAplicacio->show();
    P_service->setVisible(common::HasService);
    LB_components->setVisible(show_components || common::HasService);
  }
}

void TFAppConfig::ShowHeader(bool available) {
  if (available) {
    L_kivra_api_header->setText("BIOSTAR2 API COMMUNICATION");
    settings::SetTextColour(L_kivra_api_header, settings::kGreen);
  } else {
    L_kivra_api_header->setText("BIOSTAR2 API COMMUNICATION - UNAVAILABLE");
    settings::SetTextColour(L_kivra_api_header, settings::kRed);
  }
}

// Copies the fields into plain strings, so the login works on a fixed set of values and touches no
// widget from the queue. The order must match the members of LoginValues.
TFAppConfig::LoginValues TFAppConfig::PanelValues() const {
  return {RB_https->isChecked(), E_kivra_api_ip->text().toStdString(),
          E_kivra_api_port->text().toStdString(), E_kivra_userid->text().toStdString(),
          E_kivra_password->text().toStdString()};
}

// Runs on the queue, so it uses only its arguments and the registry, and reports a std::exception
// as a failed outcome with a reason. Success means that the login worked and that its values were
// stored.
TFAppConfig::LoginOutcome TFAppConfig::ProvarLoginAPI(api_client::TDM_KivraAPI& api,
                                                      const LoginValues& values) {
  // Declared outside the try so that the handler can still read the server's message after Login
  // has thrown.
  api_client::TResponse response;
  try {
    // Read here, with the login: a store held by another program delays the login, not the window.
    std::string ca_file;
    try {
      ca_file = common::TAPIRegistry::Create(common::ConfigKeyName, true)
                    ->ReadString("kivra-api-ca-file");
    } catch (const std::exception& e) {
      return {false, std::string("The configuration cannot be read: ") + e.what(), {}};
    }
    // Must precede Login, which connects under the trust set here. Reading the file name on each
    // try lets a changed setting count without a restart.
    api.SetTrust({ca_file});
    api.Login(response, values.https, values.ip, values.port, values.user, values.password);
  } catch (const std::exception& e) {
    return {false,
            settings::LoginFailureReason({values.https, values.ip, values.port}, e.what(),
                                         response.message),
            api.UntrustedCertificate()};
  }
  // Values are stored only after they have logged in, so a mistyped password does not replace a
  // working one. If storing fails the try counts as failed and the gate stays closed.
  try {
    GravarSettings(values);
    return {true, {}, {}};
  } catch (const std::exception& e) {
    return {false, std::string("The connection could not be stored: ") + e.what(), {}};
  }
}

void TFAppConfig::btn_try_api_loginClick() {
  if (login_busy_) return;  // one login at a time; the button is disabled meanwhile
  if (!gAPI) CreateClient();
  const LoginValues values = PanelValues();
  // Takes the flag and resets it, so only the first login after Inicialitzar counts as the
  // start-up check.
  const bool startup = startup_check_;
  startup_check_ = false;
  // Closed before the login starts: the settings cannot be used on the strength of an earlier
  // success while a new try is under way.
  CloseGate();
  SetLoginBusy(true, values);
  // The queued work holds a bare pointer, so gAPI must outlive it; Tancar stops the queue before
  // it resets the client.
  api_client::TDM_KivraAPI* api = gAPI.get();
  api_queue_.Post(
      this, [api, values] { return ProvarLoginAPI(*api, values); },
      [this, values, startup](const LoginOutcome& outcome) {
        LoginFinished(values, outcome, startup);
      });
}

// The panel grows with the reason: a long one (TLS, with its details) is read whole.
void TFAppConfig::FitReason() {
  const int width = L_kivra_api_reason->width();
  // An empty reason needs no height, but the label keeps at least 38. A reason 60 high makes the
  // panel 144 + 60 + 3 = 207, while one of 38 or less leaves it at 185.
  const int needed =
      L_kivra_api_reason->text().isEmpty() ? 0 : L_kivra_api_reason->heightForWidth(width);
  const int height = std::max(38, needed);
  L_kivra_api_reason->resize(width, height);
  P_kivra_api->setFixedHeight(std::max(185, 144 + height + 3));
}

// Goes to the user field when it is empty, else to the password, the next thing to type.
void TFAppConfig::FocusFirstField() {
  QLineEdit* first = E_kivra_userid->text().isEmpty() ? E_kivra_userid : E_kivra_password;
  first->setFocus(Qt::OtherFocusReason);
}

// Hides what lies behind the gate and disables the access button; the API state itself is left as
// it was.
void TFAppConfig::CloseGate() {
  P_service->hide();
  LB_components->hide();
  P_AccesAplicacio->hide();
  Btn_AccesAplicacio->setEnabled(false);
}

// `values` matters only for the progress text, so it is ignored when `busy` is false. The text is
// not cleared at the end, because LoginFinished replaces it or empties it.
void TFAppConfig::SetLoginBusy(bool busy, const LoginValues& values) {
  login_busy_ = busy;
  btn_try_api_login->setEnabled(!busy);
  AIndicator_Login->setVisible(busy);
  AIndicator_Login->setEnabled(busy);
  if (busy) {
    QPalette palette = L_kivra_api_reason->palette();
    // Progress is drawn in the muted placeholder colour, so it does not look like the red reason
    // of a failure.
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    L_kivra_api_reason->setPalette(palette);
    L_kivra_api_reason->setText(Q("Logging in to " + values.ip + ":" + values.port + " ..."));
    FitReason();
  }
}

// Ends a try. The busy state goes first, because a retry at the end calls btn_try_api_loginClick,
// which returns at once while login_busy_ is set.
void TFAppConfig::LoginFinished(const LoginValues& values, const LoginOutcome& outcome,
                                bool startup) {
  SetLoginBusy(false, values);
  const std::string& reason = outcome.reason;
  const bool ok = outcome.ok;
  if (ok) {
    ShowHeader(true);
    SetApiState(1);
    L_kivra_api_reason->clear();
    FitReason();
    // The automatic check at start-up only colours the header: the gate stays.
    if (!startup) {
      if (common::HasService) P_service->show();
      LB_components->show();
      P_AccesAplicacio->show();
    }
    if (common::HasService) Btn_ServiceClick(nullptr);
  } else {
    // The header shows the outcome; the line under it says why.
    ShowHeader(false);
    SetApiState(0);
    settings::SetTextColour(L_kivra_api_reason, settings::kRed);
    L_kivra_api_reason->setText(Q(reason));
    FitReason();
    CloseGate();
  }
  // Undoes the disabling in CloseGate only when this try succeeded, since both branches above have
  // just set the state.
  Btn_AccesAplicacio->setEnabled(ApiState() == 1);
  if (startup) VisualitzarSettings(true, false);
  // Each new try follows a confirmation of the administrator's.
  if (!ok && settings::OfferServerTrust(this, outcome.untrusted)) btn_try_api_loginClick();
}

void TFAppConfig::GravarSettings(const LoginValues& values) {
  const std::string protocol = values.https ? "https" : "http";
  // Encode first: a password the key cannot carry must not leave half a record.
  const std::string encoded = common::TCrypt::EncodeStored(values.password);
  std::unique_ptr<common::TAPIRegistry> reg =
      common::TAPIRegistry::Create(common::ConfigKeyName, true);
  reg->WriteString("kivra-api-protocol", protocol);
  reg->WriteString("kivra-api-ip", values.ip);
  reg->WriteString("kivra-api-port", values.port);
  reg->WriteString("kivra-api-url",
                   protocol + "://" + platform::UrlHost(values.ip) + ":" + values.port + "/api/");
  reg->WriteString("kivra-userid", values.user);
  reg->WriteString("kivra-password", encoded);
  reg->CloseKey();
}

void TFAppConfig::GravarMidaFinestra(QWidget* cform) {
  if (cform == nullptr) return;
  // CurrentWindowGeometry has to fill all four optionals, as they are dereferenced below without a
  // test.
  const TStoredGeometry now = CurrentWindowGeometry(cform);
  std::unique_ptr<common::TAPIRegistry> reg =
      common::TAPIRegistry::Create(common::ConfigKeyName, true);
  reg->WriteInteger("WindowState", now.state);
  reg->WriteInteger("Left", *now.left);
  reg->WriteInteger("Top", *now.top);
  reg->WriteInteger("Width", *now.width);
  reg->WriteInteger("Height", *now.height);
  reg->CloseKey();
}

// Closes in a fixed order: logins stop, pending registry writes finish, the window's geometry is
// stored, and then the client and the rows are released. Nothing that still uses the client may
// run once it is reset.
void TFAppConfig::Tancar(QWidget* cform) {
  // A call under way ends within its time-outs; none starts after it.
  api_queue_.Stop();
  // What was changed is stored before the program ends, unless the store stays held.
  writes_->Finish(kCloseWritesLimitMs);
  try {
    GravarMidaFinestra(cform);
  } catch (const std::exception& e) {
    // Repeats the release done on the normal path, so a geometry that cannot be stored still frees
    // the client and the rows before the caller hears of it.
    gAPI.reset();
    qDeleteAll(panelSettings);
    panelSettings.clear();
    throw std::runtime_error(e.what());
  }
  gAPI.reset();
  // The list is emptied right after its panels are deleted, because EnableSettingsRows walks it
  // and would otherwise follow dangling pointers.
  qDeleteAll(panelSettings);
  panelSettings.clear();
}

// Returns true when the key was used. Qt::Key_Enter is the keypad's key, so both ways to confirm
// start a login.
bool TFAppConfig::E_kivra_password_return(int key) {
  if (key != Qt::Key_Return && key != Qt::Key_Enter) return false;
  btn_try_api_loginClick();
  return true;
}

bool TFAppConfig::eventFilter(QObject* watched, QEvent* event) {
  if (watched == E_kivra_password && event->type() == QEvent::KeyPress) {
    // Returning true consumes the key press, so the line edit does not handle it as well; other
    // keys pass through to it.
    if (E_kivra_password_return(static_cast<QKeyEvent*>(event)->key())) return true;
  }
  return QFrame::eventFilter(watched, event);
}

// Toggles the field that owns the action instead of a fixed one, so it serves any QLineEdit whose
// action is its child. A null sender or a different parent is ignored.
void TFAppConfig::Btn_password_showClick(QObject* sender) {
  if (sender == nullptr) return;
  auto* edit = qobject_cast<QLineEdit*>(sender->parent());
  if (edit == nullptr) return;
  edit->setEchoMode(edit->echoMode() == QLineEdit::Password ? QLineEdit::Normal
                                                            : QLineEdit::Password);
}

void TFAppConfig::Btn_ServiceClick(QObject* sender) { P_service->Btn_ServiceClick(sender); }

void TFAppConfig::EnableSettingsRows(bool enabled) {
  for (QFrame* panel : panelSettings) panel->setEnabled(enabled);
}

// Passing an empty source brings back the system's own addresses.
void TFAppConfig::SetLocalAddressSource(LocalAddressSource source) {
  AddressSource() = std::move(source);
}

std::vector<std::string> TFAppConfig::SystemLocalAddresses() {
  return platform::LocalIpv4Addresses();
}

// Takes the first address listed and falls back to loopback when there is none, so ReadApiSettings
// has something to show.
std::string TFAppConfig::AdrecaIPLocal() {
  const std::vector<std::string> addresses =
      AddressSource() ? AddressSource()() : SystemLocalAddresses();
  return addresses.empty() ? std::string("127.0.0.1") : addresses.front();
}

// The header declares Q_OBJECT; its moc output is built here.
#include "moc_AppConfig.cpp"
