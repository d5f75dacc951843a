// What status.json tells between a start and the first publication: the list
// the cameras must hold is the one published before the stop, not none.
#include <filesystem>

#include "common/DDBB.h"
#include "platform/path_text.h"
#include "service/ServiceCycles.h"

void TKivraCycles::RestorePublishedStatus() {
  if (pathServei.empty()) return;
  const std::string db_file = pathServei + "DDBB.db";
  std::error_code ec;
  if (!std::filesystem::exists(platform::Utf8Path(db_file), ec)) return;
  try {
    TDeliveryStore store(db_file);
    auto published = store.Publication();
    if (!published) return;
    TPublicationReport report = Status.Publication();
    report.published = *published;
    Status.SetPublication(report);
    // The cameras as the publication walks them, each judged as it judges them.
    common::TdmDDBB db;
    db.connectar(db_file);
    std::vector<TCameraReport> cameras;
    for (const TCameraAccess& a : CameraRows(db)) {
      TCameraDeliveryState state = store.Camera(a.id).value_or(TCameraDeliveryState{});
      state.camera_id = a.id;
      state.comm_ip = a.comm_ip;
      bool holds = state.digest == published->digest && state.fingerprint == a.Fingerprint();
      cameras.push_back({state, holds});
    }
    db.desconnectar();
    Status.SetCameras(std::move(cameras));
  } catch (const std::exception&) {
    // The first publication tells it all again.
  }
}
