#include "platform/registry_store_schema_posix.h"

#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/sqlite.h"
#include "platform/text.h"

namespace platform::registry_schema {

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS reg_key("
    " id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name TEXT NOT NULL COLLATE NOCASE,"
    " UNIQUE(parent, name));"
    "CREATE TABLE IF NOT EXISTS reg_value("
    " key INTEGER NOT NULL, name TEXT NOT NULL COLLATE NOCASE, type INTEGER NOT NULL, data,"
    " PRIMARY KEY(key, name));";

bool HasFormerTables(sqlite3* db) {
  sqlite::Statement q(db,
                      "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'reg_keys';");
  return q.Step();
}

void MigrateFormerTables(sqlite3* db) {
  sqlite::Transaction tx(db);
  if (!HasFormerTables(db)) return;
  sqlite::Exec(db, kSchema);
  sqlite::Exec(db,
               "CREATE TABLE IF NOT EXISTS reg_values(key TEXT, name TEXT, type INTEGER, data);");

  // In a block: no statement may be pending when the former tables are dropped.
  {
    // Keys by their paths in capitals, as the former tables compared them.
    std::unordered_map<std::string, std::int64_t> ids;
    const std::string root = "HKEY_LOCAL_MACHINE";
    ids[root] = 0;
    sqlite::Statement insert(db, "INSERT OR IGNORE INTO reg_key(parent, name) VALUES(?1, ?2);");
    sqlite::Statement find(db, "SELECT id FROM reg_key WHERE parent = ?1 AND name = ?2;");
    // Makes the key of `path` (and any parent the former table lacked); its id.
    auto make = [&](const std::string& path, auto& self) -> std::int64_t {
      std::string upper = AsciiUpper(path);
      if (auto known = ids.find(upper); known != ids.end()) return known->second;
      auto cut = path.rfind('\\');
      std::int64_t parent = cut == std::string::npos ? 0 : self(path.substr(0, cut), self);
      std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
      insert.Reset();
      insert.Bind(1, parent).Bind(2, name).Run();
      find.Reset();
      find.Bind(1, parent).Bind(2, name);
      if (!find.Step()) throw sqlite::Error("cannot move the key " + path);
      std::int64_t id = find.Int(0);
      ids.emplace(std::move(upper), id);
      return id;
    };
    {
      // Shorter paths first: a parent is made before its subkeys.
      sqlite::Statement keys(db, "SELECT path FROM reg_keys ORDER BY length(path), rowid;");
      while (keys.Step()) make(keys.Text(0), make);
    }
    {
      sqlite::Statement values(db, "SELECT key, name, type, data FROM reg_values ORDER BY rowid;");
      sqlite::Statement put(db,
                            "INSERT OR REPLACE INTO reg_value(key, name, type, data) "
                            "VALUES(?1, ?2, ?3, ?4);");
      while (values.Step()) {
        put.Reset();
        put.Bind(1, make(values.Text(0), make)).Bind(2, values.Text(1)).Bind(3, values.Int(2));
        if (values.Type(3) == SQLITE_INTEGER) {
          put.Bind(4, values.Int(3));
        } else {
          put.Bind(4, values.Text(3));
        }
        put.Run();
      }
    }
  }
  sqlite::Exec(db, "DROP TABLE reg_values; DROP TABLE reg_keys;");
  tx.Commit();
}

}  // namespace platform::registry_schema
