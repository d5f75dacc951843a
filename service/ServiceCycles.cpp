/*
 * Builds the service's parts around one shared site_; synchronisation and publication also share
 * status_ and the publish_ flag.
 */
#include "service/ServiceCycles.h"

#include <utility>

namespace service {

// The clock is passed on without std::move because status_ still reads it.
TServiceCycles::TServiceCycles(api_client::TDM_KivraAPI& api, common::TDM_Comuns& comuns,
                               common::TdmDDBB& ddbb, LogFunction log,
                               std::shared_ptr<TClock> clock)
    : site_(api, comuns, ddbb, std::move(log), clock),
      status_(UnixMs(clock->Now())),
      guard_(site_),
      delivery_(site_, status_),
      sync_(site_, status_, publish_),
      publication_(site_, status_, publish_, guard_, delivery_) {}

}  // namespace service
