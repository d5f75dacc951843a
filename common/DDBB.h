#pragma once

#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace common {

// A row of the camera table, passwords decoded.
struct TCameraRecord {
  int id = 0;
  std::string comm_ip, rest_port, rest_username, rest_password, ftp_port, ftp_username,
      ftp_password, ftp_filename;
};

// The local database "DDBB.db": the cameras and the two whitelists (the one
// published last and the one being collected). One connection per instance;
// used from one thread at a time.
class TdmDDBB {
 public:
  TdmDDBB();
  ~TdmDDBB();
  TdmDDBB(const TdmDDBB&) = delete;
  TdmDDBB& operator=(const TdmDDBB&) = delete;

  // Opens (creating when missing) the file and its tables; raises with the database's message.
  void connectar(const std::string& bbdd);
  void desconnectar();
  bool Connected() const { return db_ != nullptr; }

  // The collection of a publication run is one transaction: a commit per insert
  // is far too slow for large whitelists.
  void StartTransaction();
  void Commit();
  void Rollback();
  bool InTransaction() const;

  bool ThereAreChanges();
  bool DeleteNew();
  // Publishes the collection; all or nothing, so a failure never leaves an empty whitelist.
  bool NewToDefault();
  bool AddNewRecord(const std::string& plate, const std::string& user_id);
  void GetWhiteList(std::vector<std::string>& wl);

  // The camera of the lowest id from `id` on; none when there is none. Raises
  // with the database's message.
  std::optional<TCameraRecord> GetCamera(int id);
  bool AddCamera(int& id, const std::string& comm_ip, const std::string& rest_port,
                 const std::string& rest_username, const std::string& rest_password,
                 const std::string& ftp_port, const std::string& ftp_username,
                 const std::string& ftp_password, const std::string& ftp_filename);
  bool UpgradeCameraField(int id, const std::string& field, const std::string& value);
  bool DeleteCamera(int id);

  // UpgradeCameraField that says what happened, for a caller that reports it.
  enum class CameraUpdate { Stored, Locked, Missing, Duplicate, Failed };
  struct CameraUpdateResult {
    CameraUpdate outcome = CameraUpdate::Failed;
    std::string message;  // the database's own words when Failed
  };
  CameraUpdateResult UpdateCameraField(int id, const std::string& field, const std::string& value);

 private:
  sqlite3* Db() const;
  bool ExecuteStatement(const std::string& sql);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* add_new_ = nullptr;  // kept prepared: called once per plate
};

extern TdmDDBB* dmDDBB;

}  // namespace common
