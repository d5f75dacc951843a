#pragma once

#include <memory>
#include <string>

#include "api_client/Kivra_API.h"
#include "common/Comuns.h"
#include "common/DDBB.h"
#include "service/CameraDelivery.h"
#include "service/CardSync.h"
#include "service/Clock.h"
#include "service/CycleSite.h"
#include "service/RemovalGuard.h"
#include "service/StatusReport.h"
#include "service/WhiteListPublication.h"

namespace service {

// The service's two cycles, the card synchronisation and the whitelist
// publication, made together with the parts they are given: the site, the
// publication request they share, the status report, the removal guard and
// the camera delivery.
class TServiceCycles {
 public:
  using LogFunction = TCycleSite::LogFunction;

  TServiceCycles(api_client::TDM_KivraAPI& api, common::TDM_Comuns& comuns, common::TdmDDBB& ddbb,
                 LogFunction log, std::shared_ptr<TClock> clock = SystemClock());
  TServiceCycles(const TServiceCycles&) = delete;
  TServiceCycles& operator=(const TServiceCycles&) = delete;

  TCycleSite& Site() { return site_; }
  TCardSync& Sync() { return sync_; }
  TWhiteListPublication& Publication() { return publication_; }
  // Set by the card synchronisation and the event follower, served by the publication.
  TPublishFlag& PublishRequested() { return publish_; }
  // What status.json shows; rewritten after every cycle.
  TStatusReport& Status() { return status_; }
  void WriteStatus() { site_.WriteStatus(status_); }

 private:
  TCycleSite site_;
  TStatusReport status_;
  TPublishFlag publish_;
  TRemovalGuard guard_;
  TCameraDelivery delivery_;
  TCardSync sync_;
  TWhiteListPublication publication_;
};

}  // namespace service
