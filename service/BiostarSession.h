#pragma once
// How the service's cycles reach Biostar2: every client made with the stored
// connection's rules, and one session for the cycles that work at once, since
// a Biostar2 that allows one session per account ends the other sessions at
// each login.

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "api_client/Kivra_API.h"
#include "common/APIRegistry.h"

struct TBiostarLogin;

// Gives `api` every rule of the stored connection: proxy, trusted
// authorities, users maximum, and a session renewed once when Biostar2 ends
// it. The time-outs stay the client's own.
void ConfigureClient(api_client::TDM_KivraAPI& api, const TBiostarLogin& login,
                     common::TAPIRegistry& reg);

// Whether Biostar2 ends an account's other sessions at each login ("simultaneous
// access with the same account" off): a second login, then a request on the
// session of `api`, which must be logged in. `api` is on a live session again
// afterwards (logged in anew where the probe ended its session).
bool EndsOtherSessions(api_client::TDM_KivraAPI& api, const TBiostarLogin& login);

// What the administrator is told of a server that ends other sessions.
extern const char* const kOneSessionLine;

// The sessions of the cycles: a cycle that starts while another works on a
// session of the same connection works on that session too, and the last to
// end logs out. Cycles that do not overlap log in and out as each always has.
class TBiostarSessions {
 public:
  using LogFunction = std::function<void(const std::string&)>;

  // `log` gets the lines about the session: the stored certificate's dates, renewals.
  explicit TBiostarSessions(LogFunction log) : log_(std::move(log)) {}

  // Logs `api` in with `login` (failing as Login's URL overload fails), or
  // makes it one more connection of the session another cycle holds.
  void Open(api_client::TDM_KivraAPI& api, api_client::TResponse& response,
            const TBiostarLogin& login);
  // Ends `api`'s part: the last one out logs out (`response` is the logout's),
  // the others leave the session to it (`response.ok` true).
  void Close(api_client::TDM_KivraAPI& api, api_client::TResponse& response);
  // Ends `api`'s part without a logout, as a cycle that failed leaves its session.
  void Abandon(api_client::TDM_KivraAPI& api);
  // Once per process, on a logged-in `api` of this: learns whether Biostar2
  // ends other sessions at each login and logs it when it does.
  void LearnSessionLimit(api_client::TDM_KivraAPI& api, const TBiostarLogin& login);
  // Why the stored trusted certificate is outside its dates; empty when it is not.
  std::string PinnedCertificateProblem() const;

 private:
  LogFunction log_;
  mutable std::mutex mutex_;
  std::unique_ptr<api_client::TDM_KivraAPI> anchor_;   // the held session's rules and token
  std::string anchor_key_;                             // the connection it is of
  std::set<const api_client::TDM_KivraAPI*> members_;  // the clients on it
  bool learned_ = false;
  std::string pin_problem_;  // the last one logged
};

// A cycle's part in a session from its Open: Close logs out as the last one
// out does; a cycle that ends otherwise (an error) abandons it.
class TSessionHold {
 public:
  TSessionHold(TBiostarSessions& sessions, api_client::TDM_KivraAPI& api)
      : sessions_(sessions), api_(api) {}
  ~TSessionHold() {
    if (!closed_) sessions_.Abandon(api_);
  }
  TSessionHold(const TSessionHold&) = delete;
  TSessionHold& operator=(const TSessionHold&) = delete;
  void Close(api_client::TResponse& response) {
    closed_ = true;
    sessions_.Close(api_, response);
  }

 private:
  TBiostarSessions& sessions_;
  api_client::TDM_KivraAPI& api_;
  bool closed_ = false;
};
