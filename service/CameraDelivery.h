#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/DDBB.h"

struct sqlite3;

// A camera row as the publication reads it, passwords decoded.
struct TCameraAccess : common::TCameraRecord {
  // Changes whenever any field does, so an edited camera is sent the list again.
  std::string Fingerprint() const;
};

// The cameras the publication walks: rows 1, 2, ... up to the first missing or
// without address; passwords decoded.
std::vector<TCameraAccess> CameraRows(common::TdmDDBB& db);

// What one camera was last sent, and how its last attempts went.
struct TCameraDeliveryState {
  int camera_id = 0;
  std::string comm_ip;
  std::string fingerprint;           // of the camera's fields at its last success
  std::string digest;                // of the list it last loaded
  std::int64_t last_attempt_ms = 0;  // Unix time; 0 when never
  std::int64_t last_success_ms = 0;
  int failures = 0;  // in a row
  std::string last_error;
  // How its FTP server takes the list, learnt from its refusals (kept until its fields change).
  bool ftp_direct = false;   // it refused the temporary name or the rename
  bool ftp_active = false;   // it refused passive mode
  bool ftp_no_size = false;  // it told no size of a stored file (SIZE refused)
};

// The whitelist published last, as the cameras must hold it.
struct TPublicationRecord {
  std::string digest;
  int plates = 0;
  std::int64_t time_ms = 0;
  std::string dated_copy;  // empty when it could not be written
};

// Delivery bookkeeping in DDBB.db, in tables of its own beside the three the
// settings program knows; on its own connection to the file.
class TDeliveryStore {
 public:
  explicit TDeliveryStore(const std::string& db_file);
  ~TDeliveryStore();
  TDeliveryStore(const TDeliveryStore&) = delete;
  TDeliveryStore& operator=(const TDeliveryStore&) = delete;

  std::optional<TCameraDeliveryState> Camera(int camera_id);
  std::vector<TCameraDeliveryState> Cameras();
  void Save(const TCameraDeliveryState& state);

  std::optional<TPublicationRecord> Publication();
  void SavePublication(const TPublicationRecord& record);

  // Pairs of the published whitelist, and those of them the collection lacks.
  int PublishedCount();
  int RemovedCount();
  // Tells one collection from another, whatever order its rows came in.
  std::string CollectedDigest();

 private:
  sqlite3* db_ = nullptr;
};

// Hex SHA-256 of the list as the cameras receive it, one line after another.
std::string ListDigest(const std::vector<std::string>& list);
// Wait before the next attempt at a camera that failed `failures` times in a
// row: 10 s, doubling, at most 5 minutes.
std::chrono::milliseconds RetryDelay(int failures);
