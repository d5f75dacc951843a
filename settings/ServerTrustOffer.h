#pragma once

#include <optional>

#include "api_client/ServerTrust.h"

class QWidget;

namespace settings {

// After a login that failed because the server's certificate is not trusted:
// shows the certificate (subject, issuer, validity, SHA-256 fingerprint) and
// offers the step of "kivra-setup trust-server". True when the administrator
// confirmed and the certificate is now the site's trusted one, so that a new
// login can follow; false when there was nothing to offer or it was declined.
bool OfferServerTrust(QWidget* parent,
                      const std::optional<api_client::TServerCertificate>& untrusted);

}  // namespace settings
