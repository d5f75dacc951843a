#include "platform/registry_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "platform/sqlite.h"
#include "platform/system_dir.h"
#include "platform/text.h"

namespace platform {
namespace {

constexpr int kBusyTimeoutMs = 10000;

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS reg_keys(path TEXT PRIMARY KEY COLLATE NOCASE);"
    "CREATE TABLE IF NOT EXISTS reg_values("
    " key TEXT NOT NULL COLLATE NOCASE, name TEXT NOT NULL COLLATE NOCASE,"
    " type INTEGER NOT NULL, data, PRIMARY KEY(key, name));";

std::string ParentOf(const std::string& key) {
  auto pos = key.rfind('\\');
  return pos == std::string::npos ? std::string() : key.substr(0, pos);
}

}  // namespace

const std::string& RegistryStore::RootName() {
  static const std::string root = "HKEY_LOCAL_MACHINE";
  return root;
}

std::string NormaliseKeyPath(const std::string& path) {
  std::string cleaned;
  for (char c : path) {
    if (c == '/') c = '\\';
    if (c == '\\' && (cleaned.empty() || cleaned.back() == '\\')) continue;
    cleaned += c;
  }
  while (!cleaned.empty() && cleaned.back() == '\\') cleaned.pop_back();
  auto first = cleaned.find('\\');
  std::string root = AsciiUpper(cleaned.substr(0, first));
  if (root == "HKLM") root = RegistryStore::RootName();
  if (root != RegistryStore::RootName()) throw RegistryError("Invalid key name.");
  return first == std::string::npos ? root : root + cleaned.substr(first);
}

std::filesystem::path RegistryStore::FilePath() { return SystemDir() / "registry.db"; }

namespace {

// Opening the store costs far more than one read, and the service reads a value
// per user, so each thread keeps its last connection. SQLite sees other
// processes' changes at every transaction; a connection is never used across
// fork() or after its file was replaced.
struct CachedConnection {
  sqlite3* db = nullptr;
  std::filesystem::path file;
  bool writable = false;
  pid_t pid = 0;
  ino_t inode = 0;
  dev_t device = 0;

  // The reads made per value, kept prepared.
  sqlite::StatementCache statements;

  ~CachedConnection() { Drop(); }
  void Drop() {
    if (db != nullptr && pid == getpid()) {
      statements.Clear();
      sqlite::Close(db);
    }
    db = nullptr;
  }
};

thread_local CachedConnection t_connection;

bool SameFile(const std::filesystem::path& file, ino_t inode, dev_t device) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && st.st_ino == inode && st.st_dev == device;
}

sqlite3* CachedOpen(const std::filesystem::path& file, bool writable) {
  CachedConnection& c = t_connection;
  if (c.db != nullptr && c.pid == getpid() && c.file == file && (c.writable || !writable) &&
      SameFile(file, c.inode, c.device)) {
    return c.db;
  }
  if (c.pid != getpid()) c.db = nullptr;  // the parent's; leave it alone
  c.Drop();
  if (writable) EnsurePrivateDir(file.parent_path());
  sqlite3* db = sqlite::Open(file, writable, writable, kBusyTimeoutMs);
  try {
    if (writable) sqlite::Exec(db, kSchema);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) throw RegistryError("the store file vanished");
    c.db = db;
    c.file = file;
    c.writable = writable;
    c.pid = getpid();
    c.inode = st.st_ino;
    c.device = st.st_dev;
  } catch (...) {
    sqlite::Close(db);
    throw;
  }
  return db;
}

}  // namespace

RegistryStore::RegistryStore(Mode mode) : writable_(mode == Mode::ReadWrite) {
  auto file = FilePath();
  try {
    std::error_code ec;
    bool exists = std::filesystem::exists(file, ec);
    // A store we may not even look at is a refusal, not an empty store.
    if (ec && ec != std::errc::no_such_file_or_directory) throw std::system_error(ec);
    if (writable_ || exists) {
      db_ = CachedOpen(file, writable_);
    } else {
      // Nothing written yet: an empty store that is not kept.
      owned_ = sqlite::Open(":memory:", true, false, kBusyTimeoutMs);
      db_ = owned_;
      sqlite::Exec(db_, kSchema);
    }
  } catch (const std::exception& e) {
    if (owned_ != nullptr) sqlite::Close(owned_);
    owned_ = db_ = nullptr;
    throw RegistryError(std::string("Registry store ") + file.string() + ": " + e.what());
  }
}

sqlite::StatementCache* RegistryStore::Cache() {
  return db_ != nullptr && db_ == t_connection.db ? &t_connection.statements : nullptr;
}

RegistryStore::~RegistryStore() {
  if (owned_ != nullptr) sqlite::Close(owned_);
}

bool RegistryStore::KeyExists(const std::string& key) {
  auto path = NormaliseKeyPath(key);
  if (path == RootName()) return true;
  sqlite::Statement q(db_, "SELECT 1 FROM reg_keys WHERE path = ?1;", Cache());
  q.Bind(1, path);
  return q.Step();
}

void RegistryStore::CreateKey(const std::string& key) {
  auto path = NormaliseKeyPath(key);
  sqlite::Transaction tx(db_);
  sqlite::Statement insert(db_, "INSERT OR IGNORE INTO reg_keys(path) VALUES(?1);");
  for (auto p = path; p != RootName() && !p.empty(); p = ParentOf(p)) {
    insert.Reset();
    insert.Bind(1, p).Run();
  }
  tx.Commit();
}

bool RegistryStore::DeleteKey(const std::string& key) {
  auto path = NormaliseKeyPath(key);
  if (path == RootName()) throw RegistryError("Access is denied.");
  sqlite::Transaction tx(db_);
  // substr keeps "_" and "%" in key names from acting as patterns.
  const char* const under =
      "(path = ?1 OR upper(substr(path, 1, length(?1) + 1)) = upper(?1 || '\\'))";
  sqlite::Statement keys(db_, std::string("DELETE FROM reg_keys WHERE ") + under + ";");
  keys.Bind(1, path).Run();
  bool existed = sqlite3_changes(db_) > 0;
  sqlite::Statement values(
      db_,
      "DELETE FROM reg_values WHERE key = ?1 OR upper(substr(key, 1, length(?1) + 1)) = "
      "upper(?1 || '\\');");
  values.Bind(1, path).Run();
  tx.Commit();
  return existed;
}

std::vector<std::string> RegistryStore::KeysBelow(const std::string& key) {
  auto path = NormaliseKeyPath(key);
  // Everything below the key lies between "key\" and "key]" (the character
  // after the backslash) in the index: one range read, not a scan of all keys.
  sqlite::Statement q(db_,
                      "SELECT path FROM reg_keys WHERE path >= ?1 AND path < ?2 ORDER BY path;");
  q.Bind(1, path + "\\").Bind(2, path + "]");
  std::vector<std::string> paths;
  while (q.Step()) paths.push_back(q.Text(0));
  return paths;
}

std::vector<std::string> RegistryStore::SubKeys(const std::string& key) {
  std::size_t skip = NormaliseKeyPath(key).size() + 1;
  std::vector<std::string> names;
  for (auto& p : KeysBelow(key)) {
    if (p.size() > skip && p.find('\\', skip) == std::string::npos) names.push_back(p.substr(skip));
  }
  return names;
}

namespace {

RegistryValue ReadRow(const sqlite::Statement& q) {
  RegistryValue v;
  v.name = q.Text(0);
  v.type = static_cast<ValueType>(q.Int(1));
  if (v.type == ValueType::DWord) {
    v.dword = static_cast<std::uint32_t>(q.Int(2));
  } else {
    v.text = q.Text(2);
  }
  return v;
}

}  // namespace

std::optional<RegistryValue> RegistryStore::GetValue(const std::string& key,
                                                     const std::string& name) {
  sqlite::Statement q(db_, "SELECT name, type, data FROM reg_values WHERE key = ?1 AND name = ?2;",
                      Cache());
  q.Bind(1, NormaliseKeyPath(key)).Bind(2, name);
  if (!q.Step()) return std::nullopt;
  return ReadRow(q);
}

std::vector<RegistryValue> RegistryStore::Values(const std::string& key) {
  sqlite::Statement q(db_,
                      "SELECT name, type, data FROM reg_values WHERE key = ?1 ORDER BY rowid;");
  q.Bind(1, NormaliseKeyPath(key));
  std::vector<RegistryValue> values;
  while (q.Step()) values.push_back(ReadRow(q));
  return values;
}

std::vector<std::pair<std::string, RegistryValue>> RegistryStore::ValuesBelow(
    const std::string& key) {
  auto path = NormaliseKeyPath(key);
  sqlite::Statement q(db_,
                      "SELECT name, type, data, key FROM reg_values WHERE key = ?1 OR "
                      "(key >= ?2 AND key < ?3) ORDER BY rowid;");
  q.Bind(1, path).Bind(2, path + "\\").Bind(3, path + "]");
  std::vector<std::pair<std::string, RegistryValue>> values;
  while (q.Step()) values.emplace_back(q.Text(3), ReadRow(q));
  return values;
}

void RegistryStore::SetValue(const std::string& key, const RegistryValue& value) {
  auto path = NormaliseKeyPath(key);
  sqlite::Transaction tx(db_);
  if (path != RootName()) {
    sqlite::Statement exists(db_, "SELECT 1 FROM reg_keys WHERE path = ?1;");
    exists.Bind(1, path);
    if (!exists.Step())
      throw RegistryError("The system was unable to find the specified registry key or value.");
  }
  // An update keeps the name's first spelling, as Windows does.
  sqlite::Statement update(
      db_, "UPDATE reg_values SET type = ?3, data = ?4 WHERE key = ?1 AND name = ?2;");
  sqlite::Statement insert(db_,
                           "INSERT INTO reg_values(key, name, type, data) VALUES(?1, ?2, ?3, ?4);");
  for (auto* s : {&update, &insert}) {
    s->Bind(1, path).Bind(2, value.name).Bind(3, static_cast<std::int64_t>(value.type));
    if (value.type == ValueType::DWord) {
      s->Bind(4, static_cast<std::int64_t>(value.dword));
    } else {
      s->Bind(4, value.text);
    }
  }
  update.Run();
  if (sqlite3_changes(db_) == 0) insert.Run();
  tx.Commit();
}

bool RegistryStore::DeleteValue(const std::string& key, const std::string& name) {
  sqlite::Statement del(db_, "DELETE FROM reg_values WHERE key = ?1 AND name = ?2;");
  del.Bind(1, NormaliseKeyPath(key)).Bind(2, name).Run();
  return sqlite3_changes(db_) > 0;
}

}  // namespace platform
