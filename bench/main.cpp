// kivra_bench: the service's two cycles against the simulators, each timed beside
// a plain baseline measured in the same run. See README.md.

#include <malloc.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "biostar_sim.h"
#include "camera_sim.h"
#include "child_process.h"
#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "common/Crypt.h"
#include "loopback_listener.h"
#include "memory.h"
#include "plain.h"
#include "service/AppServiceMin.h"
#include "service/EventFollower.h"
#include "service/ServiceCycles.h"
#include "temp_dir.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Options {
  int reps = 3;
  int users = 10000;
  int plates_per_user = 10;
  int changes = 50;
  int latency_users = 100;
  // The large site: users, of which half have a plate, and the server's answer time.
  int large_users = 100000;
  int first_run_users = 10000;
  int server_latency_ms = 2;
  // The site of a million users, half of them with a plate and their card.
  int million_users = 1000000;
  // The latency at a large site: its users, its cameras and the changes timed.
  int latency_large_users = 100000;
  int latency_cameras = 50;
  int latency_large_changes = 10;
  int idle_seconds = 60;
  std::vector<std::string> only;  // groups of rows to run; empty: all
};

void Require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

double Time(const std::function<void()>& work) {
  auto start = SteadyClock::now();
  work();
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Thousands(long long n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string Ratio(double r) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", r);
  return text;
}

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Plate m of the simulator's generated users: four digits of m mod 10000, then
// three letters counting m / 10000 + 1 from AAA.
std::string GeneratedPlate(long long m) {
  std::string digits = std::to_string(m % 10000);
  long long k = m / 10000 + 1;
  return std::string(4 - digits.size(), '0') + digits + static_cast<char>('A' + k / 676 % 26) +
         static_cast<char>('A' + k / 26 % 26) + static_cast<char>('A' + k % 26);
}

// A folder like the service's own, with its "logs" folder and the service's log writer.
struct ServiceFolder {
  kivra_test::TempDir dir;
  std::string path = dir.str() + "/";
  TGuardarLogThread writer{path + "logs/log_%s.log", path + "logs/error_%s.log", SystemClock()};

  ServiceFolder() { std::filesystem::create_directories(dir.path() / "logs"); }

  // The camera simulator as the folder's one camera in DDBB.db.
  void AddCamera(const kivra_test::CameraSim& camera) const {
    common::TdmDDBB db;
    db.connectar(path + "DDBB.db");
    int id = 0;
    Require(db.AddCamera(id, "127.0.0.1", camera.http_port_text(), camera.http_user(),
                         camera.http_password(), camera.ftp_port_text(), camera.ftp_user(),
                         camera.ftp_password(), "WhiteList.txt"),
            "cannot add the camera");
  }

  // Every log file, in case a run crossed midnight.
  std::string Log() const {
    std::string text;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() / "logs")) {
      if (e.path().filename().string().rfind("log_", 0) == 0)
        text += kivra_test::ReadFile(e.path());
    }
    return text;
  }
};

// A service folder with the service's cycles on it, as the service would run them.
struct Site {
  ServiceFolder folder;
  api_client::TDM_KivraAPI api;
  common::TDM_Comuns comuns;
  common::TdmDDBB ddbb;
  std::vector<std::string> log;  // every line, beside the log files
  TKivraCycles cycles{api, comuns, ddbb, [this](const std::string& s) {
                        folder.writer.GuardarLog(s);
                        log.push_back(s);
                      }};
  Site() { cycles.pathServei = folder.path; }
};

struct Row {
  std::string name;
  std::vector<double> product;
  std::vector<double> baseline;
  std::string baseline_name;
  bool maximum = false;    // the row shows maxima, not medians
  std::string note = {};   // printed under the table, e.g. the requests counted
  std::string unit = "s";  // "s", or "/s" for a rate
};

// A moment that one thread waits for and another reports.
class Signal {
 public:
  void Mark() {
    {
      std::lock_guard lock(mutex_);
      at_ = SteadyClock::now();
      ++count_;
    }
    changed_.notify_all();
  }
  // The moment of the first mark after `seen` marks; throws after `limit`.
  SteadyClock::time_point WaitPast(int seen, std::chrono::seconds limit, const std::string& what) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return count_ > seen; })) {
      throw std::runtime_error("no " + what + " within " + std::to_string(limit.count()) + " s");
    }
    return at_;
  }
  int Count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  SteadyClock::time_point at_;
  int count_ = 0;
};

// Runs the publications that the follower asks for on a thread of their own,
// as the service's main thread does.
class Publisher {
 public:
  explicit Publisher(TKivraCycles& cycles) : cycles_(cycles), thread_([this] { Loop(); }) {}
  ~Publisher() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void Request() {
    {
      std::lock_guard lock(mutex_);
      requested_ = true;
      ++requests_;
    }
    wake_.notify_all();
  }
  int Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // When the first publication that started after more than `requests`
  // requests ended; throws after `limit`.
  SteadyClock::time_point WaitServed(int requests, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    if (!wake_.wait_for(lock, limit, [&] { return served_ > requests; })) {
      throw std::runtime_error("no publication within " + std::to_string(limit.count()) + " s");
    }
    return served_at_;
  }

 private:
  void Loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stop_ || requested_; });
      if (stop_) return;
      requested_ = false;
      const int serving = requests_;
      lock.unlock();
      try {
        cycles_.PublishRequested.Set(true);
        cycles_.Timer_ActualitzarWhiteListTimer();
      } catch (const std::exception& e) {
        std::cerr << "kivra_bench: publication: " << e.what() << "\n";
      }
      lock.lock();
      served_ = serving;
      served_at_ = SteadyClock::now();
      wake_.notify_all();
    }
  }

  TKivraCycles& cycles_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;
  bool stop_ = false;
  int requests_ = 0;
  int served_ = 0;  // the requests the last finished publication started after
  SteadyClock::time_point served_at_;
  std::thread thread_;
};

class Bench {
 public:
  explicit Bench(Options options) : o_(options) {
    common::InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0");
    common::FillPlateFieldNames();
  }

  std::vector<Row> Run() {
    const std::string users = Thousands(o_.users);
    const std::string gen =
        R"({"generate":{"users":)" + std::to_string(o_.users) + R"(,"with_plate":true)";
    const std::string holding = gen + R"(,"with_card":true}})";
    // Prefixed numbers are longer than any derived one, so no creation collides with them.
    const std::string lacking = gen + R"(,"with_card":true,"card_id_prefix":"7000000"}})";

    Row hold{"sync, " + users + " users, all hold their card",
             {},
             {},
             "libcurl: the same " + Thousands(o_.users + 3LL) + " requests"};
    Row lack{"sync, " + users + " users, all lack their card",
             {},
             {},
             "libcurl: the same " + Thousands(3LL * o_.users + 3) + " requests"};
    std::vector<Row> rows;
    // First, while the process has no threads: its runs are forked children.
    if (Wanted("million")) {
      for (auto& row : MillionUsers()) rows.push_back(std::move(row));
    }
    if (Wanted("sync")) {
      for (int rep = 0; rep < o_.reps; ++rep) {
        Progress("sync, cards held", rep);
        hold.product.push_back(ProductSync(holding, false));
        hold.baseline.push_back(PlainSync(holding, false));
        Progress("sync, cards lacking", rep);
        lack.product.push_back(ProductSync(lacking, true));
        lack.baseline.push_back(PlainSync(lacking, true));
      }
      rows.push_back(hold);
      rows.push_back(lack);
    }
    if (Wanted("sync") || Wanted("parallel")) rows.push_back(ParallelLoopback());
    if (Wanted("large")) {
      rows.push_back(LargeSiteUnchanged());
      rows.push_back(LargeSiteFirstRun());
    }
    if (Wanted("large") || Wanted("loopback")) rows.push_back(UnchangedLoopback());
    if (Wanted("cameras")) rows.push_back(ManyCameras());
    if (Wanted("publication")) {
      for (auto& row : Publication()) rows.push_back(std::move(row));
    }
    if (Wanted("latency")) {
      for (auto& row : Latency()) rows.push_back(std::move(row));
      for (auto& row : LargeLatency()) rows.push_back(std::move(row));
    }
    if (Wanted("idle")) rows.push_back(IdleWakeUps());
    return rows;
  }

 private:
  bool Wanted(const std::string& group) const {
    return o_.only.empty() || std::find(o_.only.begin(), o_.only.end(), group) != o_.only.end();
  }

  void Progress(const std::string& what, int rep) const {
    std::cerr << "  " << what << ", run " << rep + 1 << "/" << o_.reps << "\n";
  }

  static void Connect(const kivra_test::BiostarSim& sim) {
    common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-api-url", sim.url());
    common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-userid", "admin");
    common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-password",
                                    common::TCrypt::EncodeStored("admin"));
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, "wiegand_format", 1);
    // Defaults of every case unless it sets its own.
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, TKivraCycles::kParallelKey, 1);
    common::TAPIRegistry::DelValue(common::ConfigKeyName, TKivraCycles::kFullCheckKey);
    common::TAPIRegistry::DelValue(common::ConfigKeyName, TKivraCycles::kPageSizeKey);
  }

  // `plated` generated users (ids 1 ...) with a plate and their card, after
  // `users` - `plated` users without a plate (ids 1000000000 ...).
  static std::string HalfPlatedSeed(int users, int plated) {
    std::string seed = R"({"users":[)";
    seed.reserve(static_cast<std::size_t>(users - plated) * 48 + 200);
    for (int i = 0; i < users - plated; ++i) {
      if (i > 0) seed += ",";
      seed += R"({"user_id":")" + std::to_string(1000000000 + i) + R"(","name":"No plate"})";
    }
    return seed + R"(],"generate":{"users":)" + std::to_string(plated) +
           R"(,"with_plate":true,"with_card":true}})";
  }

  // Each run gets a fresh simulator: a run that creates cards changes its state.
  double ProductSync(const std::string& seed, bool lacking) const {
    kivra_test::BiostarSim sim(seed);
    Connect(sim);
    Site site;
    double seconds = Time([&] { site.cycles.TimerRefreshWhiteList(); });

    const std::string log = site.folder.Log();
    const std::string counters = "Modified Users -> OK=" + std::to_string(o_.users) + " / ERRORS=0";
    Require(log.find(counters) != std::string::npos, "sync did not log \"" + counters + "\"");
    Require(site.api.ConnectionsMade() == 1, "sync made more than one connection");
    if (lacking) {
      Require(Count(log, " -> Assigned Card: ") == static_cast<std::size_t>(o_.users),
              "sync did not assign every card");
      CheckCardCreated(sim);
    }
    return seconds;
  }

  double PlainSync(const std::string& seed, bool lacking) const {
    kivra_test::BiostarSim sim(seed);
    double seconds = Time([&] {
      if (lacking) {
        bench::SyncLackingCards(sim.url(), o_.users);
      } else {
        bench::SyncHoldingCards(sim.url(), o_.users);
      }
    });
    if (lacking) CheckCardCreated(sim);
    return seconds;
  }

  void CheckCardCreated(const kivra_test::BiostarSim& sim) const {
    const std::string last = std::to_string(o_.users);
    const auto cards = sim.CardNumbersOf(last);
    Require(cards.size() == 2 && cards[1] == last, "user " + last + " did not get its card");
  }

  // What a run one request at a time must take at least: its requests, each
  // answered `server_latency_ms` after it was sent.
  double SequentialFloor(long long requests) const {
    return static_cast<double>(requests) * o_.server_latency_ms / 1000.0;
  }

  // (a) A large site where nothing changed since the last run: the run reads the
  // listing and no user, against a run that reads every user with a plate.
  Row LargeSiteUnchanged() const {
    const int with_plate = o_.large_users / 2;
    // Half the users have no plate; the other half hold their card.
    std::string seed = R"({"users":[)";
    for (int i = 0; i < o_.large_users - with_plate; ++i) {
      if (i > 0) seed += ",";
      seed += R"({"user_id":")" + std::to_string(1000000 + i) + R"(","name":"No plate"})";
    }
    seed += R"(],"generate":{"users":)" + std::to_string(with_plate) +
            R"(,"with_plate":true,"with_card":true}})";
    kivra_test::BiostarSim sim(seed, o_.server_latency_ms);
    Connect(sim);
    Site site;
    // The full check that the measured runs follow, many users at once to be quick.
    std::cerr << "  large site: the full check before the unchanged runs\n";
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, TKivraCycles::kParallelKey,
                                     TKivraCycles::kParallelMaximum);
    site.cycles.TimerRefreshWhiteList();
    common::TAPIRegistry::DelValue(common::ConfigKeyName, TKivraCycles::kParallelKey);

    const long long part_requests = 3LL + with_plate;
    Row row{"sync, " + Thousands(o_.large_users) + " users, none changed, " +
                std::to_string(o_.server_latency_ms) + " ms server",
            {},
            {},
            "one at a time: " + Thousands(part_requests) + " requests x " +
                std::to_string(o_.server_latency_ms) + " ms"};
    std::size_t requests = 0;
    for (int rep = 0; rep < o_.reps; ++rep) {
      Progress("large site, nothing changed", rep);
      sim.ClearRequests();
      row.product.push_back(Time([&] { site.cycles.TimerRefreshWhiteList(); }));
      requests = sim.Requests().size();
      const std::string log = site.folder.Log();
      const std::string skipped = "Unchanged Users -> NOT read=" + std::to_string(with_plate);
      Require(Count(log, skipped) == static_cast<std::size_t>(rep + 1),
              "the unchanged run did not log \"" + skipped + "\"");
      row.baseline.push_back(SequentialFloor(part_requests));
    }
    row.note = "requests: " + Thousands(static_cast<long long>(requests)) + " against " +
               Thousands(part_requests) + " (ratio " +
               Ratio(static_cast<double>(requests) / static_cast<double>(part_requests)) + ")";
    return row;
  }

  // (b) A first run that creates and assigns every user's card, with the
  // default number of users at once, against the same requests one at a time.
  Row LargeSiteFirstRun() const {
    const int n = o_.first_run_users;
    const long long part_requests = 3LL + 3LL * n;
    Row row{"sync, first run, " + Thousands(n) + " cards to make, " +
                std::to_string(o_.server_latency_ms) + " ms server",
            {},
            {},
            "one at a time: " + Thousands(part_requests) + " requests x " +
                std::to_string(o_.server_latency_ms) + " ms"};
    std::size_t requests = 0;
    for (int rep = 0; rep < o_.reps; ++rep) {
      Progress("large site, first run", rep);
      kivra_test::BiostarSim sim(
          R"({"generate":{"users":)" + std::to_string(n) +
              R"(,"with_plate":true,"with_card":true,"card_id_prefix":"7000000"}})",
          o_.server_latency_ms);
      Connect(sim);
      common::TAPIRegistry::DelValue(common::ConfigKeyName, TKivraCycles::kParallelKey);
      Site site;
      row.product.push_back(Time([&] { site.cycles.TimerRefreshWhiteList(); }));
      const std::string log = site.folder.Log();
      const std::string counters = "Modified Users -> OK=" + std::to_string(n) + " / ERRORS=0";
      Require(log.find(counters) != std::string::npos,
              "the first run did not log \"" + counters + "\"");
      Require(Count(log, " -> Assigned Card: ") == static_cast<std::size_t>(n),
              "the first run did not assign every card");
      const auto cards = sim.CardNumbersOf(std::to_string(n));
      Require(cards.size() == 2 && cards[1] == std::to_string(n), "the last user lacks its card");
      requests = sim.Requests().size();
      row.baseline.push_back(SequentialFloor(part_requests));
    }
    row.note = "requests: " + Thousands(static_cast<long long>(requests)) + " against " +
               Thousands(part_requests);
    return row;
  }

  // (f) Every user read, the default users at once, on loopback: the client's
  // and the cycle's cost over raw libcurl making the same requests on as many
  // connections of one session.
  Row ParallelLoopback() const {
    const int n = o_.users;
    const std::string seed =
        R"({"generate":{"users":)" + std::to_string(n) + R"(,"with_plate":true,"with_card":true}})";
    Row row{"sync, " + Thousands(n) + " users, " + std::to_string(TKivraCycles::kParallelDefault) +
                " at once, loopback",
            {},
            {},
            "libcurl: the same " + Thousands(n + 3LL) + " requests on " +
                std::to_string(TKivraCycles::kParallelDefault) + " connections"};
    for (int rep = 0; rep < o_.reps; ++rep) {
      Progress("sync, 4 at once", rep);
      {
        kivra_test::BiostarSim sim(seed);
        Connect(sim);
        common::TAPIRegistry::DelValue(common::ConfigKeyName, TKivraCycles::kParallelKey);
        common::TAPIRegistry::SetInteger(common::ConfigKeyName, TKivraCycles::kFullCheckKey, 0);
        Site site;
        row.product.push_back(Time([&] { site.cycles.TimerRefreshWhiteList(); }));
        const std::string counters = "Modified Users -> OK=" + std::to_string(n) + " / ERRORS=0";
        Require(site.folder.Log().find(counters) != std::string::npos,
                "the run did not log \"" + counters + "\"");
        Require(sim.Requests().size() == static_cast<std::size_t>(n) + 3,
                "the run made " + std::to_string(sim.Requests().size()) + " requests");
      }
      {
        kivra_test::BiostarSim sim(seed);
        row.baseline.push_back(Time([&] {
          bench::SyncHoldingCardsParallel(sim.url(), n, n, api_client::kDefaultUsersPageSize,
                                          TKivraCycles::kParallelDefault);
        }));
      }
    }
    return row;
  }

  // The large site with nothing changed, on loopback: the run against a plain
  // fetch of its listing (the same pages).
  Row UnchangedLoopback() const {
    const int n = o_.large_users;
    kivra_test::BiostarSim sim(HalfPlatedSeed(n, n / 2));
    Connect(sim);
    Site site;
    std::cerr << "  large site on loopback: the full check before the unchanged runs\n";
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, TKivraCycles::kParallelKey,
                                     TKivraCycles::kParallelMaximum);
    site.cycles.TimerRefreshWhiteList();
    common::TAPIRegistry::DelValue(common::ConfigKeyName, TKivraCycles::kParallelKey);
    const auto pages = bench::ListingPaths(n, api_client::kDefaultUsersPageSize).size();
    Row row{"sync, " + Thousands(n) + " users, none changed, loopback",
            {},
            {},
            "libcurl: login, the same " + std::to_string(pages) + " listing pages, logout"};
    for (int rep = 0; rep < o_.reps; ++rep) {
      Progress("large site on loopback, nothing changed", rep);
      row.product.push_back(Time([&] { site.cycles.TimerRefreshWhiteList(); }));
      const std::string skipped = "Unchanged Users -> NOT read=" + std::to_string(n / 2);
      Require(Count(site.folder.Log(), skipped) == static_cast<std::size_t>(rep + 1),
              "the unchanged run did not log \"" + skipped + "\"");
      row.baseline.push_back(
          Time([&] { bench::FetchListing(sim.url(), n, api_client::kDefaultUsersPageSize); }));
    }
    return row;
  }

  // (e) A site of a million users, half of them with a plate: the first run
  // (every user with a plate read, 4 at once) and an unchanged one, each in a
  // child process of its own for its peak memory.
  std::vector<Row> MillionUsers() const {
    const int n = o_.million_users;
    const int plated = n / 2;
    std::cerr << "  a million users: starting the simulator\n";
    auto sim = std::make_unique<kivra_test::BiostarSim>(HalfPlatedSeed(n, plated));
    ::malloc_trim(0);
    Connect(*sim);
    common::TAPIRegistry::DelValue(common::ConfigKeyName, TKivraCycles::kParallelKey);
    ServiceFolder folder;
    auto run = [&] {
      api_client::TDM_KivraAPI api;
      common::TDM_Comuns comuns;
      common::TdmDDBB ddbb;
      TGuardarLogThread writer(folder.path + "logs/log_%s.log", folder.path + "logs/error_%s.log",
                               SystemClock());
      TKivraCycles cycles(api, comuns, ddbb, [&](const std::string& s) { writer.GuardarLog(s); });
      cycles.pathServei = folder.path;
      cycles.TimerRefreshWhiteList();
    };
    const bench::ChildRun empty = bench::RunInChild([] {});
    std::cerr << "  a million users: the first run\n";
    const bench::ChildRun first = bench::RunInChild(run);
    const std::string counters = "Modified Users -> OK=" + std::to_string(plated) + " / ERRORS=0";
    Require(Count(folder.Log(), counters) == 1, "the first run did not log \"" + counters + "\"");
    std::cerr << "  a million users: the unchanged run\n";
    const bench::ChildRun unchanged = bench::RunInChild(run);
    const std::string skipped = "Unchanged Users -> NOT read=" + std::to_string(plated);
    Require(Count(folder.Log(), skipped) == 1, "the unchanged run did not log \"" + skipped + "\"");
    std::cerr << "  a million users: the baselines\n";
    sim = std::make_unique<kivra_test::BiostarSim>(HalfPlatedSeed(n, plated));
    ::malloc_trim(0);
    const double raw_first = Time([&] {
      bench::SyncHoldingCardsParallel(sim->url(), plated, n, api_client::kDefaultUsersPageSize,
                                      TKivraCycles::kParallelDefault);
    });
    const double raw_listing =
        Time([&] { bench::FetchListing(sim->url(), n, api_client::kDefaultUsersPageSize); });
    auto mb = [](long long bytes) {
      char text[32];
      std::snprintf(text, sizeof text, "%.0f MB", static_cast<double>(bytes) / (1 << 20));
      return std::string(text);
    };
    const std::string name = "sync, " + Thousands(n) + " users, half with a plate, ";
    Row first_row{name + "first run",
                  {first.seconds},
                  {raw_first},
                  "libcurl: the same requests on " +
                      std::to_string(TKivraCycles::kParallelDefault) + " connections"};
    first_row.note = "peak resident size " + mb(first.peak) +
                     " (an empty child: " + mb(empty.peak) + "); one run";
    Row unchanged_row{name + "unchanged",
                      {unchanged.seconds},
                      {raw_listing},
                      "libcurl: login, the same listing pages, logout"};
    unchanged_row.note = "peak resident size " + mb(unchanged.peak) +
                         " (an empty child: " + mb(empty.peak) + "); one run";
    return {first_row, unchanged_row};
  }

  // (d) From a plate changed through the API to the end of the publication
  // that loads it on every camera, at a large site: the follower and a
  // publication on its request, as in the service. The floor: the event's push,
  // a plain fetch of the group listing and a plain upload and load of the
  // whole list to one camera.
  std::vector<Row> LargeLatency() const {
    const int n_users = o_.latency_large_users;
    const int n_cameras = o_.latency_cameras;
    std::cerr << "  latency at " << Thousands(n_users) << " users and " << n_cameras << " cameras, "
              << o_.latency_large_changes << " changes\n";
    kivra_test::BiostarSim sim(R"({"generate":{"users":)" + std::to_string(n_users) +
                               R"(,"with_plate":true,"with_card":true}})");
    Connect(sim);
    std::vector<std::unique_ptr<kivra_test::CameraSim>> cameras;
    for (int i = 0; i < n_cameras; ++i)
      cameras.push_back(std::make_unique<kivra_test::CameraSim>());
    const kivra_test::CameraSim& first_camera = *cameras.front();
    const bench::Camera plain_camera{"127.0.0.1",
                                     first_camera.ftp_port(),
                                     first_camera.ftp_user(),
                                     first_camera.ftp_password(),
                                     first_camera.http_port(),
                                     first_camera.http_user(),
                                     first_camera.http_password()};
    api_client::TDM_KivraAPI changer;
    api_client::TResponse r;
    changer.Login(r, sim.url(), "admin", "admin");
    auto plate_of = [](int i) {
      std::string digits = std::to_string(i % 10000);
      return "R" + std::string(4 - digits.size(), '0') + digits + "ZZ";
    };
    auto user_of = [n_users](int i) { return std::to_string((i * 7919) % n_users + 1); };
    // Every user's line, as the list holds them; a change replaces one.
    std::vector<std::string> lines;
    lines.reserve(static_cast<std::size_t>(n_users));
    for (int id = 1; id <= n_users; ++id) {
      lines.push_back(GeneratedPlate(id - 1) + "," + std::to_string(id));
    }

    std::vector<double> floor;
    {
      Signal pushed;
      api_client::TDM_KivraAPI watcher;
      watcher.Login(r, sim.url(), "admin", "admin");
      watcher.SetEventDispatcher([](std::function<void()> task) {
        try {
          task();
        } catch (const std::exception&) {
        }
      });
      watcher.EventsActivate(false, "127.0.0.1", sim.port_text(),
                             [&pushed](std::unique_ptr<api_client::JsonValue>) { pushed.Mark(); });
      for (int i = 0; i < o_.latency_large_changes; ++i) {
        const int seen = pushed.Count();
        const auto start = SteadyClock::now();
        ChangePlate(changer, user_of(i), plate_of(i));
        const auto arrived = pushed.WaitPast(seen, std::chrono::seconds(10), "event");
        lines[static_cast<std::size_t>(std::stoi(user_of(i)) - 1)] = plate_of(i) + "," + user_of(i);
        const auto plain = SteadyClock::now();
        bench::ListGroupPages(sim.url(), n_users, api_client::kDefaultUsersPageSize);
        bench::UploadAndLoad(plain_camera, lines);
        floor.push_back(std::chrono::duration<double>(arrived - start).count() +
                        std::chrono::duration<double>(SteadyClock::now() - plain).count());
      }
      watcher.EventsDeactivate();
    }

    std::vector<double> latency;
    {
      for (auto& camera : cameras) camera->Reset();
      ServiceFolder folder;
      for (int i = 0; i < n_cameras; ++i) {
        common::TdmDDBB db;
        db.connectar(folder.path + "DDBB.db");
        int id = 0;
        const auto& camera = *cameras[static_cast<std::size_t>(i)];
        Require(db.AddCamera(id, CameraAddress(i), camera.http_port_text(), camera.http_user(),
                             camera.http_password(), camera.ftp_port_text(), camera.ftp_user(),
                             camera.ftp_password(), "WhiteList.txt"),
                "cannot add camera " + std::to_string(i));
      }
      std::atomic<int> loaded{0};
      std::atomic<int> errors{0};
      api_client::TDM_KivraAPI api;
      common::TDM_Comuns comuns;
      common::TdmDDBB ddbb;
      TKivraCycles cycles(api, comuns, ddbb, [&](const std::string& s) {
        folder.writer.GuardarLog(s);
        if (s.find("\": WhiteList.txt loaded") != std::string::npos) ++loaded;
        if (s.find("ERROR") != std::string::npos) ++errors;
      });
      cycles.pathServei = folder.path;
      Publisher publisher(cycles);
      // The first publication, of the whole list, before any change is timed.
      publisher.Request();
      publisher.WaitServed(0, std::chrono::seconds(120));
      Require(loaded == n_cameras, "the first publication loaded " + std::to_string(loaded) +
                                       " cameras, not " + std::to_string(n_cameras));
      TEventFollower follower(
          cycles, [&folder](const std::string& s) { folder.writer.GuardarLog(s); },
          [&publisher] { publisher.Request(); });
      follower.Start();
      for (int i = 0; i < 500 && !follower.Connected(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      Require(follower.Connected(), "the follower did not connect");
      for (int i = 0; i < o_.latency_large_changes; ++i) {
        const int k = o_.latency_large_changes + i;
        const std::string plate = plate_of(k);
        const int asked = publisher.Requests();
        const int loads_before = loaded;
        const auto start = SteadyClock::now();
        ChangePlate(changer, user_of(i), plate);
        // The publication asked for after the change is the one that carries it.
        const auto end = publisher.WaitServed(asked, std::chrono::seconds(60));
        latency.push_back(std::chrono::duration<double>(end - start).count());
        Require(loaded - loads_before >= n_cameras,
                "a change reached " + std::to_string(loaded - loads_before) + " cameras, not " +
                    std::to_string(n_cameras));
        const std::string wanted = "\r\n" + plate + "," + user_of(i) + "\r\n";
        for (const auto* camera : {cameras.front().get(), cameras.back().get()}) {
          Require(camera->UploadedFile("WhiteList.txt").find(wanted) != std::string::npos,
                  "a camera's list lacks the change " + plate);
        }
      }
      follower.Stop();
      Require(errors == 0, "the runs logged an error:\n" + folder.Log());
    }
    changer.Logout(r);

    const std::string name = "latency, change to load, " + Thousands(n_users) + " users, " +
                             std::to_string(n_cameras) + " cameras";
    const std::string base = "floor: push + plain listing + plain upload and load to 1 camera";
    Row median{name + " (median)", latency, floor, base};
    Row maximum{name + " (max)", latency, floor, base, true};
    return {median, maximum};
  }

  // (g) The real service program, idle: connected to the event stream, its
  // first run and publication done. Its context switches over the window,
  // every thread's, against a thread that sleeps a second at a time.
  Row IdleWakeUps() const {
    std::cerr << "  idle service: " << o_.idle_seconds << " s\n";
    kivra_test::BiostarSim sim(R"({"generate":{"users":100,"with_plate":true,"with_card":true}})");
    Connect(sim);
    common::TAPIRegistry::SetInteger(common::ConfigKeyName,
                                     "refresh-whitelist-timer-periodically-start-time", 0);
    common::TAPIRegistry::SetInteger(common::ConfigKeyName,
                                     "refresh-whitelist-timer-periodically-repetitions", 1440);
    common::TAPIRegistry::SetString(common::ConfigKeyName,
                                    "refresh-whitelist-timer-periodically-descripcio",
                                    "Refresh Camera's Whitelist");
    kivra_test::TempDir site;
    const auto exe = site.path() / "Kivra_Orvane";
    std::filesystem::copy_file(kivra_test::BinPath("Kivra_Orvane"), exe);
    auto installed = kivra_test::Run({exe.string(), "INSTALL"});
    Require(installed.exit_code == 0, "cannot install the service: " + installed.output);
    kivra_test::ChildProcess service({exe.string()}, site.path() / "service.out");
    auto log = [&] {
      std::string text;
      if (!std::filesystem::exists(site.path() / "logs")) return text;
      for (const auto& e : std::filesystem::directory_iterator(site.path() / "logs")) {
        if (e.path().filename().string().rfind("log_", 0) == 0)
          text += kivra_test::ReadFile(e.path());
      }
      return text;
    };
    Require(kivra_test::WaitUntil(
                [&] {
                  const std::string text = log();
                  return text.find("END refresh-whitelist: (1)") != std::string::npos &&
                         text.find("Event-sync: connected") != std::string::npos;
                },
                std::chrono::seconds(60)),
            "the service did not start its run and the stream:\n" + log());
    // The publication the run asked for, at the next tick.
    std::this_thread::sleep_for(std::chrono::seconds(12));
    std::atomic<bool> stop{false};
    std::atomic<long long> sleeper_tid{0};
    std::thread sleeper([&] {
      sleeper_tid = static_cast<long long>(::gettid());
      while (!stop) std::this_thread::sleep_for(std::chrono::seconds(1));
    });
    while (sleeper_tid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string sleeper_status =
        "/proc/self/task/" + std::to_string(sleeper_tid.load()) + "/status";
    const long long service_before = ContextSwitches(service.pid());
    const long long sleeper_before = SwitchesOf(sleeper_status);
    const auto start = SteadyClock::now();
    std::this_thread::sleep_for(std::chrono::seconds(o_.idle_seconds));
    const long long service_after = ContextSwitches(service.pid());
    const long long sleeper_after = SwitchesOf(sleeper_status);
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    stop = true;
    sleeper.join();
    Require(service.Running(), "the service ended:\n" + log());
    service.Stop();
    Row row{"idle service, wake-ups per second over " + std::to_string(o_.idle_seconds) + " s",
            {static_cast<double>(service_after - service_before) / seconds},
            {static_cast<double>(sleeper_after - sleeper_before) / seconds},
            "a thread sleeping 1 s at a time"};
    row.unit = "/s";
    row.note = "context switches of every thread of the service: " +
               Thousands(service_after - service_before);
    return row;
  }

  static long long SwitchesOf(const std::string& status_file) {
    long long n = 0;
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      const std::string text = kivra_test::ReadFile(status_file);
      auto at = text.find(key);
      if (at != std::string::npos) n += std::atoll(text.c_str() + at + std::strlen(key));
    }
    return n;
  }

  // Context switches of every thread of process `pid` so far.
  static long long ContextSwitches(pid_t pid) {
    long long n = 0;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& e : std::filesystem::directory_iterator(tasks)) {
      try {
        n += SwitchesOf((e.path() / "status").string());
      } catch (const std::exception&) {
        // A thread that ended meanwhile.
      }
    }
    return n;
  }

  // One address written many ways (leading zeros), since each camera needs an address of its own.
  static std::string CameraAddress(int n) { return "127.0.0." + std::string(n, '0') + "1"; }

  // A folder whose DDBB.db lists these cameras; `silent` ones get a port that never answers.
  struct CameraSite : Site {
    void Add(int n, const kivra_test::CameraSim* camera, const kivra_test::SilentListener* silent) {
      common::TdmDDBB db;
      db.connectar(folder.path + "DDBB.db");
      int id = 0;
      bool added =
          camera != nullptr
              ? db.AddCamera(id, CameraAddress(n), camera->http_port_text(), camera->http_user(),
                             camera->http_password(), camera->ftp_port_text(), camera->ftp_user(),
                             camera->ftp_password(), "WhiteList.txt")
              : db.AddCamera(id, CameraAddress(n), silent->port_text(), "u", "p",
                             silent->port_text(), "u", "p", "WhiteList.txt");
      Require(added, "cannot add camera " + std::to_string(n));
    }
    double Publish(std::size_t errors_expected) {
      cycles.PublishRequested.Set(true);
      double seconds = Time([&] { cycles.Timer_ActualitzarWhiteListTimer(); });
      std::size_t errors = 0;
      for (const auto& line : log) errors += line.find("\" ERROR: ") != std::string::npos;
      Require(errors == errors_expected,
              std::to_string(errors) + " cameras failed, not " + std::to_string(errors_expected));
      return seconds;
    }
  };

  // (c) A publication to many cameras of which some never answer, against one
  // silent camera's time-outs plus one good camera's delivery.
  Row ManyCameras() const {
    const int total = 50;
    const int silent_count = 5;
    kivra_test::BiostarSim sim(R"({"generate":{"users":100,"with_plate":true}})");
    Connect(sim);
    std::cerr << "  cameras: starting " << total - silent_count << " camera simulators\n";
    std::vector<std::unique_ptr<kivra_test::CameraSim>> good;
    for (int i = 0; i < total - silent_count; ++i) {
      good.push_back(std::make_unique<kivra_test::CameraSim>());
    }
    std::vector<std::unique_ptr<kivra_test::SilentListener>> silent;
    for (int i = 0; i < silent_count; ++i) {
      silent.push_back(std::make_unique<kivra_test::SilentListener>());
    }
    Row row{"publication, " + std::to_string(total) + " cameras, " + std::to_string(silent_count) +
                " never answer",
            {},
            {},
            "1 silent camera's time-outs + 1 good camera's delivery"};
    for (int rep = 0; rep < o_.reps; ++rep) {
      Progress("cameras", rep);
      for (auto& camera : good) camera->Reset();
      {
        // Silent cameras spread over the walk: ids 1, 11, 21, 31, 41.
        CameraSite site;
        int next_good = 0;
        int next_silent = 0;
        for (int n = 0; n < total; ++n) {
          if (n % (total / silent_count) == 0) {
            site.Add(n, nullptr, silent[static_cast<std::size_t>(next_silent++)].get());
          } else {
            site.Add(n, good[static_cast<std::size_t>(next_good++)].get(), nullptr);
          }
        }
        row.product.push_back(site.Publish(static_cast<std::size_t>(silent_count)));
        for (const auto& camera : good) {
          Require(camera->Loaded().size() == 1, "a good camera did not load the whitelist");
        }
      }
      double baseline = 0;
      {
        CameraSite site;
        site.Add(0, nullptr, silent[0].get());
        baseline += site.Publish(1);
      }
      {
        good[0]->Reset();
        CameraSite site;
        site.Add(0, good[0].get(), nullptr);
        baseline += site.Publish(0);
      }
      row.baseline.push_back(baseline);
    }
    return row;
  }

  std::vector<std::pair<std::string, std::string>> ExpectedPairs() const {
    std::vector<std::pair<std::string, std::string>> pairs;
    long long m = 0;
    for (int id = 1; id <= o_.users; ++id) {
      for (int j = 0; j < o_.plates_per_user; ++j) {
        pairs.emplace_back(GeneratedPlate(m++), std::to_string(id));
      }
    }
    return pairs;
  }

  static void CheckLoaded(const kivra_test::CameraSim& camera, std::vector<std::string> expected) {
    auto loads = camera.Loaded();
    Require(loads.size() == 1, "the camera was asked " + std::to_string(loads.size()) +
                                   " times to load the whitelist, not once");
    Require(loads[0].well_formed, "the camera's whitelist is not well formed: " + loads[0].reason);
    auto lines = loads[0].lines;
    Require(!lines.empty() && lines[0] == "0000AAA,1", "the whitelist lacks its first line");
    lines.erase(lines.begin());
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    Require(lines == expected, "the camera's whitelist is not the users' plates");
  }

  std::vector<Row> Publication() const {
    const long long plates = static_cast<long long>(o_.users) * o_.plates_per_user;
    kivra_test::BiostarSim sim(R"({"generate":{"users":)" + std::to_string(o_.users) +
                               R"(,"with_plate":true,"plates_per_user":)" +
                               std::to_string(o_.plates_per_user) + "}}");
    Connect(sim);
    kivra_test::CameraSim camera;
    const auto pairs = ExpectedPairs();
    std::vector<std::string> lines;
    for (const auto& [plate, card] : pairs) lines.push_back(plate + "," + card);
    const bench::Camera plain_camera{"127.0.0.1",           camera.ftp_port(),  camera.ftp_user(),
                                     camera.ftp_password(), camera.http_port(), camera.http_user(),
                                     camera.http_password()};

    const std::string name = "publication, " + Thousands(plates) + " plates, 1 camera";
    Row insert{
        name, {}, {}, "SQLite: one-transaction insert of the " + Thousands(plates) + " pairs"};
    Row listing{name, {}, {}, "libcurl: login, GET of the group listing, logout"};
    Row whole{name, {}, {}, "plain: listing, parse, insert, file, FTP upload, load"};
    for (int rep = 0; rep < o_.reps; ++rep) {
      Progress("publication", rep);
      {
        // A fresh database each run, or the second run would find nothing changed.
        camera.Reset();
        Site site;
        site.folder.AddCamera(camera);
        site.cycles.PublishRequested.Set(true);

        double seconds = Time([&] { site.cycles.Timer_ActualitzarWhiteListTimer(); });

        Require(!site.cycles.PublishRequested.Requested(), "the publication did not complete");
        const std::string log = site.folder.Log();
        Require(log.find("ERROR") == std::string::npos, "the publication logged an error:\n" + log);
        CheckLoaded(camera, lines);
        insert.product.push_back(seconds);
        listing.product.push_back(seconds);
        whole.product.push_back(seconds);
      }
      {
        kivra_test::TempDir dir;
        insert.baseline.push_back(
            Time([&] { bench::InsertPairs(dir.str() + "/plain.db", pairs); }));
      }
      listing.baseline.push_back(Time([&] { bench::ListGroup(sim.url()); }));
      {
        camera.Reset();
        kivra_test::TempDir dir;
        std::size_t stored = 0;
        whole.baseline.push_back(Time(
            [&] { stored = bench::Publish(sim.url(), dir.str() + "/plain.db", plain_camera); }));
        Require(stored == pairs.size(), "the plain publication stored " + std::to_string(stored) +
                                            " pairs, not " + std::to_string(pairs.size()));
        CheckLoaded(camera, lines);
      }
    }
    return {insert, listing, whole};
  }

  static void ChangePlate(api_client::TDM_KivraAPI& api, const std::string& user_id,
                          const std::string& plate) {
    api_client::TResponse r;
    api.putUser(r, user_id,
                "{\"User\":{\"user_custom_fields\":[{\"custom_field\":{\"name\":\"Matr\xC3\xAD"
                "cula\"},\"item\":\"" +
                    plate + "\"}]}}");
    Require(r.ok, "the plate change was refused: " + r.message);
  }

  // From a plate changed through the API to the camera's load request, with
  // the service's event follower; the floor is the server pushing the event
  // plus one plain upload and load.
  std::vector<Row> Latency() const {
    std::cerr << "  latency, " << o_.changes << " changes\n";
    const int n_users = o_.latency_users;
    kivra_test::BiostarSim sim(R"({"generate":{"users":)" + std::to_string(n_users) +
                               R"(,"with_plate":true,"with_card":true}})");
    Connect(sim);
    kivra_test::CameraSim camera;
    const bench::Camera plain_camera{"127.0.0.1",           camera.ftp_port(),  camera.ftp_user(),
                                     camera.ftp_password(), camera.http_port(), camera.http_user(),
                                     camera.http_password()};
    api_client::TDM_KivraAPI changer;
    api_client::TResponse r;
    changer.Login(r, sim.url(), "admin", "admin");
    // The floor's changes and the product's are different plates, so each one is a change.
    auto plate_of = [](int i) {
      std::string digits = std::to_string(i % 10000);
      return "Q" + std::string(4 - digits.size(), '0') + digits + "ZZ";
    };
    auto user_of = [n_users](int i) { return std::to_string(i % n_users + 1); };

    // The floor: the event's push, seen by a stream of its own, then a plain upload and load.
    std::vector<double> floor;
    {
      Signal pushed;
      api_client::TDM_KivraAPI watcher;
      watcher.Login(r, sim.url(), "admin", "admin");
      // Run on the stream's own thread, so the time is the push and nothing else.
      watcher.SetEventDispatcher([](std::function<void()> task) {
        try {
          task();
        } catch (const std::exception&) {
        }
      });
      watcher.EventsActivate(false, "127.0.0.1", sim.port_text(),
                             [&pushed](std::unique_ptr<api_client::JsonValue>) { pushed.Mark(); });
      std::vector<std::string> lines;
      for (int i = 0; i < o_.changes; ++i) {
        const int seen = pushed.Count();
        const auto start = SteadyClock::now();
        ChangePlate(changer, user_of(i), plate_of(i));
        const auto arrived = pushed.WaitPast(seen, std::chrono::seconds(10), "event");
        lines = {plate_of(i) + "," + user_of(i)};
        const auto upload = SteadyClock::now();
        bench::UploadAndLoad(plain_camera, lines);
        floor.push_back(std::chrono::duration<double>(arrived - start).count() +
                        std::chrono::duration<double>(SteadyClock::now() - upload).count());
      }
      watcher.EventsDeactivate();
    }

    // The product: the follower and a publication on request, as in the service.
    std::vector<double> latency;
    {
      camera.Reset();
      ServiceFolder folder;
      folder.AddCamera(camera);
      Signal loaded;
      api_client::TDM_KivraAPI api;
      common::TDM_Comuns comuns;
      common::TdmDDBB ddbb;
      TKivraCycles cycles(api, comuns, ddbb, [&](const std::string& s) {
        folder.writer.GuardarLog(s);
        if (s == "Camera \"127.0.0.1\": WhiteList.txt loaded") loaded.Mark();
      });
      cycles.pathServei = folder.path;
      Publisher publisher(cycles);
      TEventFollower follower(
          cycles, [&folder](const std::string& s) { folder.writer.GuardarLog(s); },
          [&publisher] { publisher.Request(); });
      follower.Start();
      for (int i = 0; i < 500 && !follower.Connected(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      Require(follower.Connected(), "the follower did not connect");
      for (int i = 0; i < o_.changes; ++i) {
        const std::string plate = plate_of(o_.changes + i);
        const std::string wanted = plate + "," + user_of(i);
        int seen = loaded.Count();
        const auto start = SteadyClock::now();
        ChangePlate(changer, user_of(i), plate);
        // Only a load of a list that holds the change counts.
        while (true) {
          const auto at = loaded.WaitPast(seen, std::chrono::seconds(10), "load of " + wanted);
          seen = loaded.Count();
          const auto loads = camera.Loaded();
          if (!loads.empty() && std::find(loads.back().lines.begin(), loads.back().lines.end(),
                                          wanted) != loads.back().lines.end()) {
            latency.push_back(std::chrono::duration<double>(at - start).count());
            break;
          }
        }
      }
      follower.Stop();
      Require(folder.Log().find("ERROR") == std::string::npos,
              "the follower's runs logged an error:\n" + folder.Log());
    }
    changer.Logout(r);

    const std::string name = "latency, change to load, " + std::to_string(n_users) + " users";
    const std::string base = "floor: event push + plain upload and load";
    Row median{name + " (median)", latency, floor, base};
    Row maximum{name + " (max)", latency, floor, base, true};
    return {median, maximum};
  }

  Options o_;
};

std::string Seconds(double s, const std::string& unit = "s") {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f %s", s, unit.c_str());
  return text;
}

void Print(const std::vector<Row>& rows, const Options& o) {
  std::printf(
      "\nkivra_bench: %u cores, median of %d runs (latency: of %d changes); ratio = time / "
      "baseline\n\n",
      std::thread::hardware_concurrency(), o.reps, o.changes);
  std::printf("%-2s %-62s %11s %11s %7s  %s\n", "#", "case", "time", "baseline", "ratio",
              "baseline is");
  int n = 0;
  for (const auto& r : rows) {
    double t =
        r.maximum ? *std::max_element(r.product.begin(), r.product.end()) : Median(r.product);
    double b =
        r.maximum ? *std::max_element(r.baseline.begin(), r.baseline.end()) : Median(r.baseline);
    std::printf("%-2d %-62s %11s %11s %7.2f  %s\n", ++n, r.name.c_str(), Seconds(t, r.unit).c_str(),
                Seconds(b, r.unit).c_str(), t / b, r.baseline_name.c_str());
  }
  std::printf("\n");
  n = 0;
  for (const auto& r : rows) {
    ++n;
    if (!r.note.empty()) std::printf("%-2d %s\n", n, r.note.c_str());
  }
  std::printf("\nEvery run, in seconds (time | baseline):\n");
  n = 0;
  for (const auto& r : rows) {
    if (r.product.size() > static_cast<std::size_t>(o.reps)) {
      std::printf("%-2d (%zu changes, not listed)\n", ++n, r.product.size());
      continue;
    }
    std::string product, baseline;
    for (double s : r.product) product += " " + Seconds(s).substr(0, Seconds(s).size() - 2);
    for (double s : r.baseline) baseline += " " + Seconds(s).substr(0, Seconds(s).size() - 2);
    std::printf("%-2d%s |%s\n", ++n, product.c_str(), baseline.c_str());
  }
}

int PositiveArgument(const std::string& text) {
  int value = std::atoi(text.c_str());
  if (value <= 0) throw std::runtime_error("not a positive number: " + text);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options options;
    bool memory_only = false;
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      if (arg == "--reps" && i + 1 < argc) {
        options.reps = PositiveArgument(argv[++i]);
      } else if (arg == "--users" && i + 1 < argc) {
        options.users = PositiveArgument(argv[++i]);
      } else if (arg == "--large-users" && i + 1 < argc) {
        options.large_users = PositiveArgument(argv[++i]);
      } else if (arg == "--first-run-users" && i + 1 < argc) {
        options.first_run_users = PositiveArgument(argv[++i]);
      } else if (arg == "--changes" && i + 1 < argc) {
        options.changes = PositiveArgument(argv[++i]);
      } else if (arg == "--million-users" && i + 1 < argc) {
        options.million_users = PositiveArgument(argv[++i]);
      } else if (arg == "--latency-users" && i + 1 < argc) {
        options.latency_large_users = PositiveArgument(argv[++i]);
      } else if (arg == "--latency-cameras" && i + 1 < argc) {
        options.latency_cameras = PositiveArgument(argv[++i]);
      } else if (arg == "--latency-changes" && i + 1 < argc) {
        options.latency_large_changes = PositiveArgument(argv[++i]);
      } else if (arg == "--idle-seconds" && i + 1 < argc) {
        options.idle_seconds = PositiveArgument(argv[++i]);
      } else if (arg == "--only" && i + 1 < argc) {
        std::string list = argv[++i];
        for (std::size_t at = 0; at <= list.size();) {
          std::size_t comma = std::min(list.find(',', at), list.size());
          options.only.push_back(list.substr(at, comma - at));
          at = comma + 1;
        }
      } else if (arg == "--memory-only") {
        memory_only = true;
      } else {
        std::cerr << "usage: kivra_bench [--reps N] [--users N] [--changes N] [--large-users N]\n"
                     "                   [--first-run-users N] [--million-users N]\n"
                     "                   [--latency-users N] [--latency-cameras N]\n"
                     "                   [--latency-changes N] [--idle-seconds N]\n"
                     "                   [--only "
                     "million,sync,parallel,large,loopback,cameras,publication,\n"
                     "                   latency,idle]\n"
                     "                   [--memory-only]\n";
        return 2;
      }
    }
    // The registry of these runs lives in a temp folder, never the machine's.
    kivra_test::ScopedSystemDir registry;
    // First, while this process has no threads: the memory cases fork.
    if (options.only.empty()) bench::MemoryCases(options.users, options.plates_per_user);
    if (memory_only) return 0;
    Bench bench(options);
    auto rows = bench.Run();
    Print(rows, options);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "kivra_bench: " << e.what() << "\n";
    return 1;
  }
}
