#include "settings/ServerTrustOffer.h"

#include <QStringList>
#include <exception>

#include "api_client/Kivra_API.h"
#include "api_client/ServerTrust.h"
#include "settings/Messages.h"

namespace settings {

namespace {

// A fingerprint has no blank to break at: it is shown in lines of 16 bytes,
// so the box never cuts it.
QString FingerprintLines(const QString& fingerprint) {
  const QStringList bytes = fingerprint.split(':');
  if (bytes.size() <= 16) return fingerprint;
  QStringList lines;
  for (qsizetype i = 0; i < bytes.size(); i += 16) lines << bytes.mid(i, 16).join(':');
  return "\n" + lines.join(":\n");
}

}  // namespace

bool OfferServerTrust(QWidget* parent,
                      const std::optional<api_client::TServerCertificate>& untrusted) {
  if (!untrusted) return false;
  const api_client::TServerCertificate& cert = *untrusted;
  const QString text =
      QString(
          "The Biostar2 server presents a certificate this computer does not trust.\n\n"
          "Subject: %1\nIssuer: %2\nValid: from %3 to %4\nSHA-256: %5\n\n"
          "Trust exactly this certificate for this site? Compare its fingerprint with the one "
          "the server shows first. (The same step as \"kivra-setup trust-server\".)")
          .arg(QString::fromStdString(cert.Subject), QString::fromStdString(cert.Issuer),
               QString::fromStdString(cert.NotBefore), QString::fromStdString(cert.NotAfter),
               FingerprintLines(QString::fromStdString(cert.Fingerprint)));
  if (ShowMessage(parent, MessageKind::Confirmation, text, QMessageBox::Yes | QMessageBox::No,
                  QMessageBox::No) != QMessageBox::Yes) {
    return false;
  }
  try {
    api_client::StoreTrustedServer(cert);
  } catch (const std::exception& e) {
    ShowMessage(parent, MessageKind::Error, QString("ERROR trust-server: ") + e.what());
    return false;
  }
  return true;
}

}  // namespace settings
