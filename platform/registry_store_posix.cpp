#include "platform/registry_store_posix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "platform/registry_store_schema_posix.h"
#include "platform/sqlite.h"
#include "platform/system_dir.h"
#include "platform/text.h"

namespace platform {
namespace {

constexpr int kBusyTimeoutMs = 10000;

// The limits of the Windows registry, in characters.
constexpr std::size_t kMaxKeyName = 255;
constexpr std::size_t kMaxValueName = 16383;
constexpr std::size_t kMaxLevels = 512;
constexpr std::int64_t kRootId = 0;

std::size_t Characters(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// The names below the root of a normalised path.
std::vector<std::string> Names(const std::string& path) {
  std::vector<std::string> names;
  std::size_t at = path.find('\\');
  while (at != std::string::npos) {
    std::size_t next = path.find('\\', at + 1);
    names.push_back(path.substr(at + 1, next == std::string::npos ? next : next - at - 1));
    at = next;
  }
  return names;
}

// Sibling order: names compared as the store's NOCASE collation compares them.
bool NameBefore(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto fold = [](char c) {
      return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    };
    return fold(x) < fold(y);
  });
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
    if (writable) sqlite::Exec(db, registry_schema::kSchema);
    if (registry_schema::HasFormerTables(db)) {
      if (writable) {
        registry_schema::MigrateFormerTables(db);
      } else {
        // A reader moves a store of the former kind too, on a connection of its own.
        sqlite3* writer = sqlite::Open(file, true, false, kBusyTimeoutMs);
        try {
          sqlite::Exec(writer, registry_schema::kSchema);
          registry_schema::MigrateFormerTables(writer);
        } catch (...) {
          sqlite::Close(writer);
          throw;
        }
        sqlite::Close(writer);
      }
    }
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
      sqlite::Exec(db_, registry_schema::kSchema);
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

std::optional<std::int64_t> RegistryStore::FindKey(const std::string& key) {
  std::int64_t id = kRootId;
  const auto names = Names(NormaliseKeyPath(key));
  if (names.empty()) return id;
  sqlite::Statement q(db_, "SELECT id FROM reg_key WHERE parent = ?1 AND name = ?2;", Cache());
  for (const auto& name : names) {
    q.Reset();
    q.Bind(1, id).Bind(2, name);
    if (!q.Step()) return std::nullopt;
    id = q.Int(0);
  }
  return id;
}

bool RegistryStore::KeyExists(const std::string& key) { return FindKey(key).has_value(); }

void RegistryStore::CreateKey(const std::string& key) {
  const auto names = Names(NormaliseKeyPath(key));
  if (names.size() > kMaxLevels) throw RegistryError("Invalid key name.");
  for (const auto& name : names) {
    if (Characters(name) > kMaxKeyName) throw RegistryError("Invalid key name.");
  }
  sqlite::Transaction tx(db_);
  sqlite::Statement insert(db_, "INSERT OR IGNORE INTO reg_key(parent, name) VALUES(?1, ?2);");
  sqlite::Statement find(db_, "SELECT id FROM reg_key WHERE parent = ?1 AND name = ?2;");
  std::int64_t id = kRootId;
  for (const auto& name : names) {
    insert.Reset();
    insert.Bind(1, id).Bind(2, name).Run();
    find.Reset();
    find.Bind(1, id).Bind(2, name);
    if (!find.Step()) throw RegistryError("Cannot create the key " + key);
    id = find.Int(0);
  }
  tx.Commit();
}

namespace {

// The key of ?1 and every key below it. No walk yields more rows than the
// table holds: in a damaged store whose keys form a loop, it still ends.
const char* const kBelow =
    "WITH RECURSIVE below(id) AS (SELECT ?1 UNION ALL"
    " SELECT k.id FROM reg_key k JOIN below b ON k.parent = b.id"
    " LIMIT (SELECT count(*) + 1 FROM reg_key)) ";

}  // namespace

bool RegistryStore::DeleteKey(const std::string& key) {
  auto path = NormaliseKeyPath(key);
  if (path == RootName()) throw RegistryError("Access is denied.");
  sqlite::Transaction tx(db_);
  auto id = FindKey(path);
  if (!id) return false;
  sqlite::Statement values(db_, std::string(kBelow) + "DELETE FROM reg_value WHERE key IN below;");
  values.Bind(1, *id).Run();
  sqlite::Statement keys(db_, std::string(kBelow) + "DELETE FROM reg_key WHERE id IN below;");
  keys.Bind(1, *id).Run();
  tx.Commit();
  return true;
}

std::vector<std::string> RegistryStore::SubKeys(const std::string& key) {
  std::vector<std::string> names;
  auto id = FindKey(key);
  if (!id) return names;
  sqlite::Statement q(db_, "SELECT name FROM reg_key WHERE parent = ?1 ORDER BY name;");
  q.Bind(1, *id);
  while (q.Step()) names.push_back(q.Text(0));
  return names;
}

namespace {

RegistryValue ReadRow(const sqlite::Statement& q, int first) {
  RegistryValue v;
  v.name = q.Text(first);
  v.type = static_cast<ValueType>(q.Int(first + 1));
  if (v.type == ValueType::DWord) {
    v.dword = static_cast<std::uint32_t>(q.Int(first + 2));
  } else {
    v.text = q.Text(first + 2);
  }
  return v;
}

}  // namespace

void RegistryStore::Walk(const std::string& key, const KeyVisitor& visit) {
  auto top = FindKey(key);
  if (!top) return;
  // Two reads for the whole tree, then a walk with a stack of its own: a
  // read per key made large trees slow, and recursion made deep ones crash.
  std::unordered_map<std::int64_t, std::vector<std::pair<std::string, std::int64_t>>> children;
  // Each key's values with their rowids, to be put in the order they were made.
  std::unordered_map<std::int64_t, std::vector<std::pair<std::int64_t, RegistryValue>>> values;
  for (auto& v : Values(key)) values[*top].emplace_back(0, std::move(v));
  {
    sqlite::Statement q(db_,
                        "WITH RECURSIVE below(id, parent, name) AS ("
                        " SELECT id, parent, name FROM reg_key WHERE parent = ?1 UNION ALL"
                        " SELECT k.id, k.parent, k.name FROM reg_key k JOIN below b"
                        " ON k.parent = b.id LIMIT (SELECT count(*) FROM reg_key))"
                        " SELECT b.id, b.parent, b.name, v.rowid, v.name, v.type, v.data"
                        " FROM below b LEFT JOIN reg_value v ON v.key = b.id;");
    q.Bind(1, *top);
    std::int64_t last = -1;
    while (q.Step()) {
      std::int64_t id = q.Int(0);
      // A key comes once per value: only its first row names it.
      if (id != last) children[q.Int(1)].emplace_back(q.Text(2), id);
      last = id;
      if (!q.IsNull(3)) values[id].emplace_back(q.Int(3), ReadRow(q, 4));
    }
  }
  auto before = [](const auto& a, const auto& b) { return NameBefore(a.first, b.first); };
  for (auto& [parent, list] : children) {
    // The index hands siblings over in this order already; sorting is the fallback.
    if (!std::is_sorted(list.begin(), list.end(), before)) {
      std::sort(list.begin(), list.end(), before);
    }
  }
  std::vector<RegistryValue> ordered;
  std::vector<std::pair<std::string, std::int64_t>> stack{{NormaliseKeyPath(key), *top}};
  std::unordered_set<std::int64_t> seen;
  while (!stack.empty()) {
    auto [path, id] = std::move(stack.back());
    stack.pop_back();
    // Once each: keys of a damaged store may lead back to their own parents.
    if (!seen.insert(id).second) continue;
    ordered.clear();
    if (auto found = values.find(id); found != values.end()) {
      std::sort(found->second.begin(), found->second.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto& row : found->second) ordered.push_back(std::move(row.second));
    }
    visit(path, ordered);
    auto below = children.find(id);
    if (below == children.end()) continue;
    // Pushed last to first, so that the first subkey is visited next.
    for (auto it = below->second.rbegin(); it != below->second.rend(); ++it) {
      stack.emplace_back(path + "\\" + it->first, it->second);
    }
  }
}

std::optional<RegistryValue> RegistryStore::GetValue(const std::string& key,
                                                     const std::string& name) {
  auto id = FindKey(key);
  if (!id) return std::nullopt;
  sqlite::Statement q(db_, "SELECT name, type, data FROM reg_value WHERE key = ?1 AND name = ?2;",
                      Cache());
  q.Bind(1, *id).Bind(2, name);
  if (!q.Step()) return std::nullopt;
  return ReadRow(q, 0);
}

std::vector<RegistryValue> RegistryStore::Values(const std::string& key) {
  std::vector<RegistryValue> values;
  auto id = FindKey(key);
  if (!id) return values;
  sqlite::Statement q(db_, "SELECT name, type, data FROM reg_value WHERE key = ?1 ORDER BY rowid;");
  q.Bind(1, *id);
  while (q.Step()) values.push_back(ReadRow(q, 0));
  return values;
}

void RegistryStore::SetValue(const std::string& key, const RegistryValue& value) {
  if (Characters(value.name) > kMaxValueName) throw RegistryError("The parameter is incorrect.");
  sqlite::Transaction tx(db_);
  auto id = FindKey(key);
  if (!id)
    throw RegistryError("The system was unable to find the specified registry key or value.");
  // An update keeps the name's first spelling, as Windows does.
  sqlite::Statement update(
      db_, "UPDATE reg_value SET type = ?3, data = ?4 WHERE key = ?1 AND name = ?2;");
  sqlite::Statement insert(db_,
                           "INSERT INTO reg_value(key, name, type, data) VALUES(?1, ?2, ?3, ?4);");
  for (auto* s : {&update, &insert}) {
    s->Bind(1, *id).Bind(2, value.name).Bind(3, static_cast<std::int64_t>(value.type));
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
  auto id = FindKey(key);
  if (!id) return false;
  sqlite::Statement del(db_, "DELETE FROM reg_value WHERE key = ?1 AND name = ?2;");
  del.Bind(1, *id).Bind(2, name).Run();
  return sqlite3_changes(db_) > 0;
}

}  // namespace platform
