/*
 * Turns a client's error text into a sentence for the administrator by searching it for known
 * phrases. The first match wins, so the order of the tests is part of the result. A text that
 * matches none is passed on behind "Login failed".
 */
#include "settings/LoginFailure.h"

#include <QString>

namespace settings {
namespace {

bool Has(const std::string& text, const char* part) {
  return QString::fromStdString(text).contains(QString::fromUtf8(part), Qt::CaseInsensitive);
}

}  // namespace

std::string LoginFailureReason(const LoginTarget& target, const std::string& error,
                               const std::string& server_message) {
  const std::string where = target.ip + ":" + target.port;
  // Compared whole and with case, unlike the phrase searches below.
  if (error == "Invalid Login") {
    return "Biostar2 refused the login" + (server_message.empty()
                                               ? std::string(": wrong user id or password")
                                               : ": " + server_message);
  }
  if (Has(error, "Couldn't connect") || Has(error, "Connection refused")) {
    return "Nothing is listening at " + where + " (connection refused)";
  }
  if (Has(error, "Could not resolve") || Has(error, "resolve host")) {
    return "The address " + target.ip + " cannot be resolved";
  }
  if (Has(error, "timed out") || Has(error, "timeout")) {
    return "No answer from " + where + " in time (" + error + ")";
  }
  // OpenSSL's words when the other side answers in plain HTTP.
  if (target.https && (Has(error, "wrong version number") || Has(error, "packet length too long") ||
                       Has(error, "unexpected eof"))) {
    return "The server at " + where + " does not speak HTTPS: choose HTTP";
  }
  if (!target.https && (Has(error, "Empty reply") || Has(error, "reset by peer") ||
                        Has(error, "HTTPProtocolError:400") || Has(error, "HTTPS port"))) {
    return "The server at " + where + " did not answer in HTTP: it may expect HTTPS";
  }
  // Must follow the protocol tests: for an HTTPS target, an error with both "SSL" and "wrong
  // version number" would otherwise be reported as a TLS failure.
  if (Has(error, "SSL") || Has(error, "TLS") || Has(error, "certificate")) {
    return "TLS failed with " + where + ": " + error;
  }
  // "HTTPProtocolError:400" gets here only for an HTTPS target, since with plain HTTP it was taken
  // above; other codes can get here with either.
  if (Has(error, "JSON") || Has(error, "HTTPProtocolError")) {
    return "The server at " + where + " did not answer as Biostar2 does (" + error + ")";
  }
  return "Login failed: " + error;
}

}  // namespace settings
