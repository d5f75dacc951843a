#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "api_client/Kivra_API.h"
#include "common/Comuns.h"
#include "common/DDBB.h"
#include "platform/message_loop.h"
#include "platform/service_application.h"
#include "service/AppServiceMin.h"
#include "service/EventFollower.h"
#include "service/ServiceCycles.h"

// The service module: identity, the scheduler with the card synchronisation
// task (service thread) and the whitelist publication timer (main thread).
class TKivra_TemplateService_Service : public platform::TService {
 public:
  static constexpr std::uint32_t kPublicationIntervalMs = 10000;

  TKivra_TemplateService_Service(api_client::TDM_KivraAPI& api, common::TDM_Comuns& comuns,
                                 common::TdmDDBB& ddbb);
  ~TKivra_TemplateService_Service() override;

  std::string pathServei;

  void TimerRefreshWhiteList();
  void Timer_ActualitzarWhiteListTimer();
  // From any thread: a publication at once on the main thread, not at the next tick.
  void RequestPublication();
  [[noreturn]] static void RESTRequestHTTPProtocolError(long status);

  // KIVRA_SERVICE_TIME_DIVISOR shortens every wait of the schedule for demos
  // and tests; 1 (the default) in production.
  static int TimeDivisor();

 protected:
  void OnCreate() override;             // ServiceCreate
  void BeforeInstall() override;        // the site's access lists, before it is registered
  void AfterInstall() override;         // ServiceAfterInstall
  void Execute() override;              // ServiceExecute
  void OnStop(bool& stopped) override;  // ServiceStop
  void OnPause(bool& paused) override;
  void OnContinue(bool& continued) override;

 private:
  // What the other cycles do that may stand for a scheduled run; with
  // `hasten`, the follower tries to connect now. Service thread only.
  TTimerAppService::TOtherRun OtherRun(bool hasten);
  int hastened_at_ = -1;  // the follower's attempts when it was last asked
  std::unique_ptr<TAppService> app_;
  TKivraCycles cycles_;
  platform::TTimer Timer_ActualitzarWhiteList;
  std::shared_ptr<platform::MessageLoop> main_loop_;
  std::unique_ptr<TEventFollower> follower_;
  // Held by a publication run; a pause waits for it, so that paused means idle.
  std::mutex publication_;
  std::atomic<bool> held_{false};
  // Set once the service thread has given the cycles their folder.
  std::atomic<bool> cycles_ready_{false};
};

extern TKivra_TemplateService_Service* Kivra_TemplateService_Service;
