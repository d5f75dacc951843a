/*
 * Lets overlapping cycles work on one Biostar2 login. Open joins the held session when the
 * connection is the same, or else logs in; members_ lists the clients on that session, and Close
 * or Abandon takes them off it. The last one to leave drops anchor_, so the next Open logs in
 * anew. One mutex guards this state and stays locked during the logins, logouts and the probe, so
 * these wait for one another.
 */
#include "service/BiostarSession.h"

#include "service/LogText.h"
#include "service/ServiceCycles.h"

using api_client::TDM_KivraAPI;
using api_client::TResponse;

const char* const kOneSessionLine =
    "Biostar2 allows one session per account (\"simultaneous access with the same account\" is "
    "off): each login ends the account's other sessions, so the service's cycles share one "
    "session; a login elsewhere with the same account ends it too";

void ConfigureClient(TDM_KivraAPI& api, const TBiostarLogin& login, common::TAPIRegistry& reg) {
  api_client::TClientRules rules = api.Rules();
  rules.proxy = login.proxy;
  rules.trust = {login.ca_file};
  rules.renew_session = true;
  api.Apply(rules);
  ApplyUsersMax(api, reg);
}

bool EndsOtherSessions(TDM_KivraAPI& api, const TBiostarLogin& login) {
  api_client::TClientRules rules = api.Rules();
  rules.renew_session = false;
  TDM_KivraAPI second;
  second.Apply(rules);
  TResponse response;
  second.Login(response, login.url, login.userid, login.password);
  // The first session asked without renewing it: its answer is the server's way.
  std::unique_ptr<TDM_KivraAPI> first = api.Connection();
  // Without renewal the ended session shows as code 10 instead of being replaced unseen.
  first->Apply(rules);
  TResponse asked;
  first->getEventTypes(asked);
  const bool ends = asked.code == "10";
  if (ends) {
    // The probe's own session ended the service's: one request renews it
    // (and ends the probe's).
    api.getEventTypes(asked);
  } else {
    second.Logout(response);
  }
  return ends;
}

namespace {

std::string ConnectionKey(const TBiostarLogin& login) {
  return login.url + '\n' + login.userid + '\n' + login.password + '\n' + login.proxy + '\n' +
         login.ca_file;
}

}  // namespace

void TBiostarSessions::Open(TDM_KivraAPI& api, TResponse& response, const TBiostarLogin& login) {
  std::lock_guard lock(mutex_);
  const std::string key = ConnectionKey(login);
  // An anchor counts only while a client is on it, and a change to any field of the key, even the
  // password, prevents joining.
  if (anchor_ && anchor_key_ == key && !members_.empty()) {
    const api_client::TClientRules mine = api.Rules();
    api.ShareSession(*anchor_);
    api_client::TClientRules rules = api.Rules();
    // Sharing brings the anchor's rules along, so the client's own time-outs are put back.
    rules.connect_timeout = mine.connect_timeout;
    rules.total_timeout = mine.total_timeout;
    api.Apply(rules);
    members_.insert(&api);
    response.ok = true;
    response.code = "0";
  } else {
    api.Login(response, login.url, login.userid, login.password);
    // With members on another connection, this client keeps a session of its own outside members_,
    // and Close logs it out directly.
    if (members_.empty()) {
      anchor_ = std::make_unique<TDM_KivraAPI>();
      anchor_->ShareSession(api);
      anchor_key_ = key;
      members_.insert(&api);
    }
  }
  std::string problem = api.PinnedCertificateProblem();
  // Logged only when the text changes, not at each Open.
  if (!problem.empty() && problem != pin_problem_) log_(problem);
  pin_problem_ = problem;
}

void TBiostarSessions::Close(TDM_KivraAPI& api, TResponse& response) {
  std::lock_guard lock(mutex_);
  if (members_.erase(&api) == 0) {
    api.Logout(response);
    return;
  }
  if (!members_.empty()) {
    api.LeaveSession();
    response.ok = true;
    response.code = "0";
    return;
  }
  // Dropped before the logout, so that a logout that throws leaves no ended session to join.
  anchor_.reset();
  try {
    api.Logout(response);
  } catch (...) {
    api.LeaveSession();
    throw;
  }
  api.LeaveSession();
}

void TBiostarSessions::Abandon(TDM_KivraAPI& api) {
  std::lock_guard lock(mutex_);
  if (members_.erase(&api) == 0) return;
  if (members_.empty()) anchor_.reset();
  api.LeaveSession();
}

void TBiostarSessions::LearnSessionLimit(TDM_KivraAPI& api, const TBiostarLogin& login) {
  {
    std::lock_guard lock(mutex_);
    if (learned_) return;
    // Set before the probe, so a failed probe is not repeated and a second caller returns at once.
    learned_ = true;
  }
  bool ends = false;
  try {
    std::lock_guard lock(mutex_);
    ends = EndsOtherSessions(api, login);
  } catch (const std::exception& e) {
    log_("Biostar2's sessions per account not learned: " + LogText(e.what()));
    return;
  }
  if (ends) log_(kOneSessionLine);
}

std::string TBiostarSessions::PinnedCertificateProblem() const {
  std::lock_guard lock(mutex_);
  return pin_problem_;
}
