/*
 * Implements what both cycles share around a Biostar2 login and its reporting. LoginReported opens
 * the session and passes the outcome to the events, while WriteStatus saves the status for
 * monitoring. A set plan_ silences both the events and the status file.
 */
#include "service/CycleSite.h"

#include "service/CardSync.h"
#include "service/StatusReport.h"

namespace service {

TCycleSite::TCycleSite(api_client::TDM_KivraAPI& api, common::TDM_Comuns& comuns,
                       common::TdmDDBB& ddbb, LogFunction log, std::shared_ptr<TClock> clock)
    : api_(api),
      comuns_(comuns),
      ddbb_(ddbb),
      log_(std::move(log)),
      clock_(std::move(clock)),
      sessions_([this](const std::string& line) { log_(line); }) {}

void TCycleSite::WriteStatus(const TStatusReport& status) const {
  if (plan_ != nullptr) return;  // a dry run writes nothing
  if (folder_.empty()) return;   // before the service knows its folder
  try {
    status.Write(folder_);
  } catch (const std::exception&) {
    // A monitoring file that cannot be written must not stop the cycles.
  }
}

void TCycleSite::LoginReported(api_client::TDM_KivraAPI& api, api_client::TResponse& response,
                               const TBiostarLogin& login, TStatusReport& status) {
  try {
    sessions_.Open(api, response, login);
  } catch (const std::exception& e) {
    // The failure is recorded and then rethrown, so the caller still has to handle it.
    if (plan_ == nullptr) events_.BiostarOutcome(login.url, e.what());
    throw;
  }
  if (plan_ == nullptr) events_.BiostarOutcome(login.url, "");
  status.SetTrustProblem(sessions_.PinnedCertificateProblem());
}

void TCycleSite::TellRowsWithoutFields(bool lacking) {
  TellOnce(told_rows_without_fields_, lacking, kRowsWithoutFieldsLine, log_);
}

void TellOnce(std::atomic<bool>& told, bool lacking, const std::string& line,
              const TCycleSite::LogFunction& log) {
  // exchange stores the new state and returns the old one in a single step, so two threads cannot
  // both log. The calls true, true, false, true log at the first and the last.
  if (told.exchange(lacking) || !lacking) return;
  log(line);
}

}  // namespace service
