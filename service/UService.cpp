#include "service/UService.h"

#include <cstdlib>
#include <string>

#include "common/AppIdentity.h"
#include "platform/cancellation.h"
#include "platform/program_path.h"
#include "service/SiteAccess.h"

TKivra_TemplateService_Service* Kivra_TemplateService_Service = nullptr;

namespace {

void LogThroughScheduler(const std::string& s) { TAppService::GuardarLog(s); }

}  // namespace

TKivra_TemplateService_Service::TKivra_TemplateService_Service(api_client::TDM_KivraAPI& api,
                                                               common::TDM_Comuns& comuns,
                                                               common::TdmDDBB& ddbb)
    : cycles_(api, comuns, ddbb, LogThroughScheduler) {
  Timer_ActualitzarWhiteList.SetInterval(kPublicationIntervalMs /
                                         static_cast<std::uint32_t>(TimeDivisor()));
  Timer_ActualitzarWhiteList.SetOnTimer([this] { Timer_ActualitzarWhiteListTimer(); });
  Timer_ActualitzarWhiteList.SetEnabled(true);
  main_loop_ = platform::MessageLoop::Current().Shared();
  Create();
}

TKivra_TemplateService_Service::~TKivra_TemplateService_Service() = default;

int TKivra_TemplateService_Service::TimeDivisor() {
  const char* text = std::getenv("KIVRA_SERVICE_TIME_DIVISOR");
  int divisor = text != nullptr ? std::atoi(text) : 1;
  return divisor < 1 ? 1 : (divisor > 1000 ? 1000 : divisor);
}

void TKivra_TemplateService_Service::OnCreate() {
  common::InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0");
  SetName(common::ServiceName);
  SetDisplayName(common::ServiceDisplayName);
  SetAllowPause(true);
}

void TKivra_TemplateService_Service::BeforeInstall() {
  ProtectSite(platform::RunningProgramFolder());
}

void TKivra_TemplateService_Service::AfterInstall() { TAppService::AfterInstall(); }

void TKivra_TemplateService_Service::Execute() {
  common::FillPlateFieldNames();
  // A failure here leaves Execute: the framework writes it to the event log.
  app_ = std::make_unique<TAppService>(this);
  app_->SetTimeDivisor(TimeDivisor());
  cycles_.SetTimeDivisor(TimeDivisor());
  app_->OnNextRun = [this](const std::string&, int day, int minute) {
    cycles_.Status.SetNextRun(day, minute);
  };
  app_->OnReadiness = [this](const std::string&, const std::string& problem) {
    if (cycles_.Status.SetReadiness(problem)) cycles_.WriteStatus();
  };
  try {
    app_->TimerPeriodically_Afegir(
        "refresh-whitelist", [this] { TimerRefreshWhiteList(); }, 10, true);
    // A run that could not reach Biostar2, or that a pause ended, is tried
    // again soon, not at the next slot; a full run of the event follower
    // meanwhile stands for it.
    TTimerAppService& refresh = *app_->Timer_Control().back();
    refresh.CompletedSince = [this](TClock::steady_point since) {
      return cycles_.CompleteRunSince(since);
    };
    refresh.OtherRun = [this](bool hasten) { return OtherRun(hasten); };
    pathServei = app_->pathServei;
    cycles_.pathServei = pathServei;
    cycles_.RestorePublishedStatus();
    cycles_ready_ = true;
    follower_ = std::make_unique<TEventFollower>(
        cycles_, LogThroughScheduler, [this] { RequestPublication(); },
        TEventFollower::TimingsFor(TimeDivisor()));
    follower_->Start();
    cycles_.WriteStatus();
  } catch (const std::exception& e) {
    TAppService::GuardarLog(common::ProgramName + ": ERROR on \"ServiceExecute: \"" + e.what() +
                            "\r\n");
  }
  while (!Terminated()) ProcessRequests(true);
  if (follower_) follower_->Stop();
  app_.reset();
}

void TKivra_TemplateService_Service::OnStop(bool& stopped) {
  stopped = true;
  // A run cut short by the stop has changed nothing that matters: the database
  // writes are transactions and a camera walk is finished after the next start.
  try {
    TAppService::GuardarLog("Service Stopped");
  } catch (...) {
  }
  // Ends at once, as the service has always done; nothing else is cleaned up.
  EndProcess(0);
}

void TKivra_TemplateService_Service::OnPause(bool& paused) {
  std::lock_guard lock(publication_);
  if (app_) app_->SetPaused(true);
  if (follower_) follower_->SetPaused(true);
  held_ = true;
  paused = true;
}

void TKivra_TemplateService_Service::OnContinue(bool& continued) {
  if (app_) app_->SetPaused(false);
  if (follower_) follower_->SetPaused(false);
  held_ = false;
  continued = true;
}

void TKivra_TemplateService_Service::TimerRefreshWhiteList() {
  // The pause control waits in this thread's queue: the run looks for it between users.
  cycles_.TimerRefreshWhiteList([this] { return PauseRequested(); });
}

TTimerAppService::TOtherRun TKivra_TemplateService_Service::OtherRun(bool hasten) {
  using TOtherRun = TTimerAppService::TOtherRun;
  if (cycles_.RunInProgress()) return TOtherRun::Running;
  if (!follower_) return TOtherRun::None;
  // The attempt asked for is over once connected and caught up, or failed.
  if (!hasten) return follower_->Attempts() == hastened_at_ ? TOtherRun::Coming : TOtherRun::None;
  if (follower_->Connected()) return TOtherRun::None;
  try {
    // Not connected but on: once connected it catches up with a full run.
    if (!EventSyncEnabled(*common::TAPIRegistry::Create(common::ConfigKeyName, true)))
      return TOtherRun::None;
  } catch (const std::exception&) {
    return TOtherRun::None;
  }
  hastened_at_ = follower_->Attempts();
  follower_->TryNow();
  return TOtherRun::Coming;
}

void TKivra_TemplateService_Service::Timer_ActualitzarWhiteListTimer() {
  std::lock_guard lock(publication_);
  // Paused or stopping: the request stays for the next tick.
  if (!cycles_ready_ || held_ || Terminated() || platform::Cancellation::Requested()) return;
  try {
    cycles_.Timer_ActualitzarWhiteListTimer();
  } catch (const platform::CancelledError&) {
  }
}

void TKivra_TemplateService_Service::RequestPublication() {
  // Errors leave the task as they leave a tick: to the event log.
  main_loop_->Post([this] {
    cycles_.PublishRequested.Set(true);
    Timer_ActualitzarWhiteListTimer();
  });
}

void TKivra_TemplateService_Service::RESTRequestHTTPProtocolError(long status) {
  TKivraCycles::RESTRequestHTTPProtocolError(status);
}
