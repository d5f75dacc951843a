// kivra_bench_reg: `reg query KEY /s` over large key trees, timed beside a plain
// listing of as many subkeys (`reg query KEY`) in the same run. See README.md.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.h"
#include "platform/registry_store_posix.h"
#include "temp_dir.h"

namespace {

// Fill walks this path in the reg_key table and main rebuilds tree names from it, so its parts
// stay separated by single backslashes.
const std::string kRoot = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench";

// The message belongs to SQLite, so it is copied before it is freed and only then thrown. "?"
// stands in when a failure comes without a text.
void Exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string text = error != nullptr ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error(text);
  }
}

// Keys below kRoot\<name>: key i sits under key i / width - 1 (or the top for
// the first `width`), each with one value; one transaction, so filling is quick.
void Fill(const std::string& name, int keys, int width) {
  // CreateKey makes the top through the store itself; the block ends the store object's life
  // before the same file is opened directly with sqlite3.
  const std::string top = kRoot + "\\" + name;
  {
    platform::RegistryStore store(platform::RegistryStore::Mode::ReadWrite);
    store.CreateKey(top);
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(platform::RegistryStore::FilePath().c_str(), &db) != SQLITE_OK) {
    throw std::runtime_error("cannot open the store");
  }
  // The top's id: its names walked down from the root (id 0).
  sqlite3_int64 top_id = 0;
  sqlite3_stmt* find = nullptr;
  sqlite3_prepare_v2(db, "SELECT id FROM reg_key WHERE parent = ?1 AND name = ?2;", -1, &find,
                     nullptr);
  // The walk starts at the first backslash, so the hive name is skipped and id 0 stands for it:
  // for tree N1000W4 the steps are SOFTWARE, Bench, N1000W4. The last step finds no further
  // backslash, and `at` becomes npos, which ends the loop.
  for (std::size_t at = top.find('\\'); at != std::string::npos;) {
    std::size_t next = top.find('\\', at + 1);
    std::string step = top.substr(at + 1, next == std::string::npos ? next : next - at - 1);
    sqlite3_reset(find);
    sqlite3_bind_int64(find, 1, top_id);
    sqlite3_bind_text(find, 2, step.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(find) != SQLITE_ROW) throw std::runtime_error("no key " + step);
    top_id = sqlite3_column_int64(find, 0);
    at = next;
  }
  sqlite3_finalize(find);
  Exec(db, "BEGIN;");
  sqlite3_stmt* key = nullptr;
  sqlite3_stmt* value = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO reg_key(parent, name) VALUES(?1, ?2);", -1, &key, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO reg_value(key, name, type, data) VALUES(?1, 'v', 1, 'x');",
                     -1, &value, nullptr);
  std::vector<sqlite3_int64> ids;
  for (int i = 0; i < keys; ++i) {
    // With width 4, keys 0 to 3 go under the top, 4 to 7 under key 0 (4 / 4 - 1) and 8 to 11 under
    // key 1. The parent's index is below i, so its id is already in `ids`.
    sqlite3_int64 parent = i < width ? top_id : ids[static_cast<std::size_t>(i / width - 1)];
    std::string child = "K" + std::to_string(i);
    sqlite3_reset(key);
    sqlite3_bind_int64(key, 1, parent);
    sqlite3_bind_text(key, 2, child.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(key);
    ids.push_back(sqlite3_last_insert_rowid(db));
    sqlite3_reset(value);
    sqlite3_bind_int64(value, 1, ids.back());
    sqlite3_step(value);
  }
  sqlite3_finalize(key);
  sqlite3_finalize(value);
  Exec(db, "COMMIT;");
  sqlite3_close(db);
}

// Times one whole run of the reg program, its start and the collecting of its output included. The
// line count is a lower bound that keeps a run which printed too little from passing as a fast
// one.
double Seconds(const std::vector<std::string>& args, std::size_t expect_lines) {
  std::vector<std::string> argv{kivra_test::BinPath("reg")};
  argv.insert(argv.end(), args.begin(), args.end());
  auto start = std::chrono::steady_clock::now();
  auto r = kivra_test::Run(argv, {}, std::chrono::minutes(10));
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto lines = static_cast<std::size_t>(std::count(r.output.begin(), r.output.end(), '\n'));
  if (r.exit_code != 0 || lines < expect_lines) {
    throw std::runtime_error("reg failed or printed too little: " + r.output.substr(0, 200));
  }
  return s;
}

// Sorts its own copy. An even count gives the upper of the two middle values (index 2 of 4), and
// the list must not be empty, which main ensures by keeping reps at 1 or more.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 3;
  std::vector<int> sizes = {1000, 4000, 16000};
  // Options are read as name and value pairs, so a last name without a value is ignored. --keys
  // replaces the three default sizes by one.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--reps") reps = std::max(1, std::atoi(argv[i + 1]));
    if (opt == "--keys") sizes = {std::max(1, std::atoi(argv[i + 1]))};
  }
  try {
    kivra_test::ScopedSystemDir system_dir;
    std::printf("%-8s %-22s %10s %12s %8s %14s\n", "keys", "tree", "/s (s)", "listing (s)", "ratio",
                "/s per key (us)");
    for (int keys : sizes) {
      struct Shape {
        const char* name;
        int width;
      } shapes[] = {{"flat (one level)", keys}, {"100 per key", 100}, {"4 per key (deep)", 4}};
      // The first shape is the flat tree, whose width equals the key count, so the first name
      // filled is the one the plain listing reads.
      std::string flat;
      std::vector<double> listing;
      for (const auto& shape : shapes) {
        std::string name = "N" + std::to_string(keys) + "W" + std::to_string(shape.width);
        Fill(name, keys, shape.width);
        if (flat.empty()) flat = kRoot + "\\" + name;
      }
      // Timing begins once all three trees of this size are filled, so the listing and the /s runs
      // read the same store.
      for (int r = 0; r < reps; ++r) listing.push_back(Seconds({"query", flat}, keys));
      double base = Median(listing);
      for (const auto& shape : shapes) {
        std::string key = kRoot + "\\N" + std::to_string(keys) + "W" + std::to_string(shape.width);
        std::vector<double> times;
        // Each key accounts for at least two lines, its own path and its one value, hence twice
        // the key count.
        for (int r = 0; r < reps; ++r) times.push_back(Seconds({"query", key, "/s"}, 2 * keys));
        double t = Median(times);
        // The last column is microseconds per key: 0.5 s over 1000 keys prints 500.0.
        std::printf("%-8d %-22s %10.3f %12.3f %8.2f %14.1f\n", keys, shape.name, t, base, t / base,
                    t / keys * 1e6);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kivra_bench_reg: %s\n", e.what());
    return 1;
  }
  return 0;
}
