#pragma once

class QWidget;

namespace api_client {
class TDM_KivraAPI;
}

namespace settings {

// After a login that failed because the server's certificate is not trusted:
// shows the certificate (subject, issuer, validity, SHA-256 fingerprint) and
// offers the step of "kivra-setup trust-server". True when the administrator
// confirmed and the certificate is now the site's trusted one, so that a new
// login can follow; false when there was nothing to offer or it was declined.
bool OfferServerTrust(QWidget* parent, const api_client::TDM_KivraAPI* api);

}  // namespace settings
