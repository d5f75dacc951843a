#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <functional>

class QWidget;

namespace settings {

// Every message box of the program goes through ShowMessage, so a test can read
// its text and answer it instead of a person clicking it.
enum class MessageKind { Information, Warning, Error, Confirmation };

QMessageBox::StandardButton ShowMessage(
    QWidget* parent, MessageKind kind, const QString& text,
    QMessageBox::StandardButtons buttons = QMessageBox::Ok,
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

// The title of every message box: the product's name.
QString MessageTitle();

// Test seam: when set, the handler is called instead of showing a modal box and
// its answer is returned as the user's choice.
using MessageHandler = std::function<QMessageBox::StandardButton(MessageKind, const QString& text,
                                                                 QMessageBox::StandardButtons)>;
void SetMessageHandler(MessageHandler handler);

}  // namespace settings
