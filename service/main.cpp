// Kivra_Orvane: keeps Biostar2 cards and the cameras' plate whitelists in step.
#include <curl/curl.h>

#include "api_client/Kivra_API.h"
#include "common/Comuns.h"
#include "common/DDBB.h"
#include "platform/version.h"
#include "service/UService.h"

int main(int argc, char** argv) {
  if (platform::AsksForVersion(argc, argv)) return platform::PrintVersion("Kivra_Orvane");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The modules live until the process ends, in this order.
  static api_client::TDM_KivraAPI api;
  static common::TDM_Comuns comuns;
  static common::TdmDDBB ddbb;
  common::DM_Comuns = &comuns;
  common::dmDDBB = &ddbb;
  static TKivra_TemplateService_Service service(api, comuns, ddbb);
  Kivra_TemplateService_Service = &service;
  return service.Run(argc, argv);
}
