#pragma once

// Small helpers shared by the files of the main form.

#include <QColor>
#include <QIcon>
#include <QString>
#include <functional>
#include <string>

class QAction;
class QButtonGroup;
class QLineEdit;
class QObject;
class QWidget;

namespace settings {

inline const QColor kRed(0xFF, 0x00, 0x00);
inline const QColor kGreen(0x00, 0x80, 0x00);

inline QString Q(const std::string& text) { return QString::fromStdString(text); }
inline std::string S(const QString& text) { return text.toStdString(); }

void ShowError(QWidget* parent, const std::string& text);

// A handler must not let an exception into Qt's event loop; what no handler of
// the form catches is reported in a message box, as the program's default.
void Guard(QWidget* parent, const std::function<void()>& work);

void SetTextColour(QWidget* w, const QColor& colour);
void SetBold(QWidget* w);

// Rows are removed from their form at once, so lookups by name no longer find
// them, and deleted once Qt is done with the event that removed them.
void Discard(QWidget* w);

int IntProperty(const QObject* o, const char* name);

// An eye: the one look of every show/hide button inside a password edit.
QIcon PasswordEyeIcon();

// The button a line edit draws for `action` is reached by Tab and named for
// screen readers like the action's text.
void MakeActionReachable(QLineEdit* edit, QAction* action);

// Tab stops at the checked button of `group` only; the arrows move between them.
void TabStopsAtChecked(QButtonGroup* group);

// Return and Enter press a focused push or tool button, as Space does; lives
// as long as `owner`.
void InstallReturnClicks(QObject* owner);

// The design's width, or more when `text` in `w`'s font needs it (plus `padding`
// for frames, margins and buttons inside the control).
int FitWidth(const QWidget* w, const QString& text, int design, int padding = 0);

}  // namespace settings
