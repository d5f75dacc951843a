#pragma once

#include <sqlite3.h>

namespace platform::registry_schema {

// The store's tables: each key once, by its own name under its parent's id
// (0 is kHkeyLocalMachine), and each value under its key's id.
extern const char* const kSchema;

// True when the file still holds the former tables, where every key was kept
// under its full path and each of its ancestors under theirs.
bool HasFormerTables(sqlite3* db);

// Moves the former tables' keys and values into the current ones, in one
// transaction, keeping each name's spelling and the values' order; another
// process that migrated first leaves nothing to do.
void MigrateFormerTables(sqlite3* db);

}  // namespace platform::registry_schema
