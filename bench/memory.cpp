#include "memory.h"

#include <malloc.h>
#include <rapidjson/reader.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api_client/Json.h"
#include "api_client/Kivra_API_CustomTypes.h"
#include "biostar_sim.h"
#include "camera_sim.h"
#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "common/Crypt.h"
#include "plain.h"
#include "service/AppServiceMin.h"
#include "service/ServiceCycles.h"
#include "temp_dir.h"

namespace bench {

namespace {

// The JSON tree the client built before its values became views: every node
// holds its own text and its own vectors. Kept as the baseline.
struct FormerValue;
struct FormerValue {
  int kind = 0;
  std::string scalar;
  std::vector<std::pair<std::string, FormerValue>> members;
  std::vector<FormerValue> items;
};

class FormerBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, FormerBuilder> {
 public:
  FormerValue root;
  bool Null() { return Put(FormerValue{}); }
  bool Bool(bool b) { return Put(FormerValue{b ? 2 : 1, {}, {}, {}}); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return Put(FormerValue{3, std::string(s, n), {}, {}});
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return Put(FormerValue{4, std::string(s, n), {}, {}});
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    key_.assign(s, n);
    return true;
  }
  bool StartObject() { return Open(FormerValue{6, {}, {}, {}}); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(FormerValue{5, {}, {}, {}}); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

 private:
  FormerValue* Place(FormerValue v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    FormerValue* top = stack_.back();
    if (top->kind == 6) {
      top->members.emplace_back(std::move(key_), std::move(v));
      return &top->members.back().second;
    }
    top->items.push_back(std::move(v));
    return &top->items.back();
  }
  bool Put(FormerValue v) {
    Place(std::move(v));
    return true;
  }
  bool Open(FormerValue v) {
    stack_.push_back(Place(std::move(v)));
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }
  std::vector<FormerValue*> stack_;
  std::string key_;
};

void ParseFormer(const std::string& text) {
  FormerBuilder builder;
  rapidjson::Reader reader;
  rapidjson::StringStream stream(text.c_str());
  constexpr unsigned kFlags =
      rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;
  if (reader.Parse<kFlags>(stream, builder).IsError()) throw std::runtime_error("former parse");
}

// Peak resident size of a child that runs `work`, in bytes.
long long PeakOfChild(const std::function<void()>& work) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    try {
      work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "memory case: %s\n", e.what());
      ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("a memory case failed");
  }
  return static_cast<long long>(usage.ru_maxrss) * 1024;
}

// A listing of `users` rows shaped like Biostar2's, built to its exact size.
std::string UserListing(int users) {
  auto row = [](int i) {
    std::string id = std::to_string(1000000 + i);
    return R"({"user_id":")" + id + R"(","name":"User )" + id + R"(","gender":"0","email":"u)" +
           id +
           R"(@example.com","photo_exists":"false","pin_exists":"false","password_exists":"false",)"
           R"("updated_count":"3","last_modified":"1700000000000","start_datetime":"2001-01-01T00:00:00.00Z",)"
           R"("expiry_datetime":"2030-12-31T23:59:00.00Z","security_level":"0","display_duration":"0",)"
           R"("display_count":"0","inherited":"true","user_group_id":{"id":"1","name":"All Users"},)"
           R"("disabled":"false","expired":"false","idx_last_modified":"1",)"
           R"("fingerprint_template_count":"0","face_count":"0","card_count":"1",)"
           R"("access_groups":[],"user_custom_fields":[{"item":")" +
           std::to_string(1000 + i % 9000) +
           R"(ABC, 5678DEF","custom_field":{"id":"1","name":"Matricula"}}],)"
           R"("cards":[{"id":")" +
           std::to_string(i + 1) + R"(","card_id":")" + id + R"("}]})";
  };
  std::size_t size = 0;
  const std::string head =
      R"({"UserCollection":{"total":")" + std::to_string(users) + R"(","rows":[)";
  const std::string tail = R"(]},"Response":{"code":"0","link":"","message":"Success"}})";
  size = head.size() + tail.size();
  for (int i = 0; i < users; ++i) size += row(i).size() + 1;
  std::string text;
  text.reserve(size);
  text += head;
  for (int i = 0; i < users; ++i) {
    if (i != 0) text += ',';
    text += row(i);
  }
  text += tail;
  return text;
}

// A login answer padded to `bytes` with an array of zeros: the worst case per byte.
std::string ZerosAnswer(std::size_t bytes) {
  const std::string head = R"({"Response":{"code":"0"},"User":[0)";
  std::string text;
  text.reserve(bytes + 4);
  text += head;
  while (text.size() + 4 < bytes) text += ",0";
  text += "]}";
  return text;
}

void LoadRows(const api_client::JsonValue& answer) {
  api_client::TUsers users;
  if (const api_client::JsonValue* rows = answer.FindValue("UserCollection.rows")) {
    for (const api_client::JsonValue& row : rows->Items())
      users.user.emplace_back().Load(row, false);
  }
}

}  // namespace

ChildRun RunInChild(const std::function<void()>& work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(pipe_fds[0]);
    auto start = std::chrono::steady_clock::now();
    try {
      work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child run: %s\n", e.what());
      ::_exit(2);
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (::write(pipe_fds[1], &seconds, sizeof seconds) != sizeof seconds) ::_exit(3);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  ChildRun run;
  if (::read(pipe_fds[0], &run.seconds, sizeof run.seconds) != sizeof run.seconds) run.seconds = 0;
  ::close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("a run in a child process failed");
  }
  run.peak = static_cast<long long>(usage.ru_maxrss) * 1024;
  return run;
}

namespace {

struct MemoryRow {
  std::string name;
  long long body = 0;
  long long peak = 0;
  long long baseline = 0;
  std::string baseline_name;
};

double Mb(long long bytes) { return static_cast<double>(bytes) / (1 << 20); }

}  // namespace

void MemoryCases(int users, int plates_per_user) {
  const long long empty = PeakOfChild([] {});
  std::vector<MemoryRow> rows;

  const int listing_users = 100000;
  const long long listing_size = static_cast<long long>(UserListing(listing_users).size());
  {
    MemoryRow r{"parse a " + std::to_string(listing_users) + "-user listing", listing_size, 0, 0,
                "the same text parsed by the former tree"};
    r.peak = PeakOfChild([&] {
               std::string body = UserListing(listing_users);
               api_client::JsonValue doc = api_client::ParseJson(body);
               (void)doc.FindValue("UserCollection.total");
             }) -
             empty;
    r.baseline = PeakOfChild([&] {
                   std::string body = UserListing(listing_users);
                   ParseFormer(body);
                 }) -
                 empty;
    rows.push_back(r);
  }
  {
    MemoryRow r{"parse it and load every row as TUser", listing_size, 0, 0,
                "the text alone (no parse)"};
    r.peak = PeakOfChild([&] {
               std::string body = UserListing(listing_users);
               LoadRows(api_client::ParseJson(body));
             }) -
             empty;
    r.baseline = PeakOfChild([&] { std::string body = UserListing(listing_users); }) - empty;
    rows.push_back(r);
  }
  {
    const std::size_t bytes = 80u << 20;
    MemoryRow r{"parse an 80 MB login answer of zeros", static_cast<long long>(bytes), 0, 0,
                "the former tree on 8 MB of it, times 10"};
    r.peak = PeakOfChild([&] {
               std::string body = ZerosAnswer(bytes);
               api_client::JsonValue doc = api_client::ParseJson(body);
               for (const auto& m : doc.Members()) {
                 if (m.name == "Response") (void)m.value.Get("code");
               }
             }) -
             empty;
    r.baseline = (PeakOfChild([&] { ParseFormer(ZerosAnswer(bytes / 10)); }) - empty) * 10;
    rows.push_back(r);
  }
  {
    // The publication's own listing, as the simulator serves it.
    kivra_test::BiostarSim sim(R"({"generate":{"users":)" + std::to_string(users) +
                               R"(,"with_plate":true,"plates_per_user":)" +
                               std::to_string(plates_per_user) + "}}");
    std::string listing = ListGroup(sim.url());
    MemoryRow r{"parse the publication's listing (" + std::to_string(users) + " users)",
                static_cast<long long>(listing.size()), 0, 0, "the former tree"};
    r.peak = PeakOfChild([&] { LoadRows(api_client::ParseJson(listing)); }) - empty;
    r.baseline = PeakOfChild([&] { ParseFormer(listing); }) - empty;
    rows.push_back(r);
  }

  {
    // The whole publication, run in a child, against the simulator and a camera.
    common::InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0");
    common::FillPlateFieldNames();
    kivra_test::BiostarSim sim(R"({"generate":{"users":)" + std::to_string(users) +
                               R"(,"with_plate":true,"plates_per_user":)" +
                               std::to_string(plates_per_user) + "}}");
    common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-api-url", sim.url());
    common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-userid", "admin");
    common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-password",
                                    common::TCrypt::EncodeStored("admin"));
    kivra_test::CameraSim camera;
    kivra_test::TempDir dir;
    const std::string path = dir.str() + "/";
    std::filesystem::create_directories(dir.path() / "logs");
    {
      common::TdmDDBB db;
      db.connectar(path + "DDBB.db");
      int id = 0;
      if (!db.AddCamera(id, "127.0.0.1", camera.http_port_text(), camera.http_user(),
                        camera.http_password(), camera.ftp_port_text(), camera.ftp_user(),
                        camera.ftp_password(), "WhiteList.txt")) {
        throw std::runtime_error("cannot add the camera");
      }
    }
    const long long plates = static_cast<long long>(users) * plates_per_user;
    MemoryRow r{"publication over " + std::to_string(plates) + " plates",
                static_cast<long long>(ListGroup(sim.url()).size()), 0, 0,
                "the plain publication (RapidJSON document)"};
    r.peak = PeakOfChild([&] {
               TGuardarLogThread writer(path + "logs/log_%s.log", path + "logs/error_%s.log",
                                        SystemClock());
               api_client::TDM_KivraAPI api;
               common::TDM_Comuns comuns;
               common::TdmDDBB ddbb;
               TKivraCycles cycles(api, comuns, ddbb,
                                   [&writer](const std::string& s) { writer.GuardarLog(s); });
               cycles.pathServei = path;
               cycles.PublishRequested.Set(true);
               cycles.Timer_ActualitzarWhiteListTimer();
               if (cycles.PublishRequested.Requested()) {
                 throw std::runtime_error("the publication did not complete");
               }
             }) -
             empty;
    auto loads = camera.Loaded();
    if (loads.size() != 1 || !loads[0].well_formed) {
      throw std::runtime_error("the publication did not load the camera");
    }
    camera.Reset();
    const Camera plain{"127.0.0.1",           camera.ftp_port(),  camera.ftp_user(),
                       camera.ftp_password(), camera.http_port(), camera.http_user(),
                       camera.http_password()};
    r.baseline = PeakOfChild([&] { Publish(sim.url(), dir.str() + "/plain.db", plain); }) - empty;
    rows.push_back(r);
  }

  {
    // Hostile answers: what a synchronisation run costs whatever the rows hold.
    // The answers are built, handed to the simulator and freed before the
    // children fork, and each case is measured over a child forked just then.
    common::InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0");
    common::FillPlateFieldNames();
    auto sync_run = [](const kivra_test::BiostarSim& sim, const std::string& expect) {
      common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-api-url", sim.url());
      common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-userid", "admin");
      common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-password",
                                      common::TCrypt::EncodeStored("admin"));
      common::TAPIRegistry::SetInteger(common::ConfigKeyName, "wiegand_format", 1);
      kivra_test::TempDir dir;
      std::vector<std::string> log;
      api_client::TDM_KivraAPI api;
      common::TDM_Comuns comuns;
      common::TdmDDBB ddbb;
      TKivraCycles cycles(api, comuns, ddbb, [&log](const std::string& s) { log.push_back(s); });
      cycles.pathServei = dir.str() + "/";
      cycles.TimerRefreshWhiteList();
      bool seen = false;
      for (const auto& line : log) seen = seen || line.find(expect) != std::string::npos;
      if (!seen) {
        std::string lines;
        for (const auto& line : log) lines += "\n  " + line;
        throw std::runtime_error("the run did not log: " + expect + "; it logged:" + lines);
      }
    };
    // The least any client holds: the same answer fetched by plain libcurl.
    auto plain_get = [](const kivra_test::BiostarSim& sim, const std::string& path) {
      PlainHttp http(sim.url());
      http.Login("admin", "admin");
      http.Get(path);
      if (http.body().empty()) throw std::runtime_error("no answer");
    };
    auto hostile = [&](const std::string& name, std::string body, const std::string& seed,
                       const std::string& path, const std::string& expect) {
      kivra_test::BiostarSim sim(seed);
      kivra_test::BiostarFault fault;
      fault.body = std::move(body);
      fault.path_contains = path;
      fault.method = "GET";
      fault.count = 2;
      sim.InjectFault(fault);
      MemoryRow r{name, static_cast<long long>(fault.body->size()), 0, 0,
                  "plain libcurl fetching the same answer"};
      fault.body.reset();
      ::malloc_trim(0);
      const long long here = PeakOfChild([] {});
      r.peak = PeakOfChild([&] { sync_run(sim, expect); }) - here;
      r.baseline = PeakOfChild([&] { plain_get(sim, path); }) - here;
      rows.push_back(r);
    };
    {
      const std::size_t count = (100u << 20) / 3;
      std::string body =
          R"({"UserCollection":{"total":")" + std::to_string(count) + R"(","rows":[)";
      body.reserve(count * 3 + 200);
      for (std::size_t i = 0; i < count; ++i) body += i == 0 ? "{}" : ",{}";
      body += R"(]},"Response":{"code":"0","message":"Success"}})";
      hostile("a run over a 100 MB listing of {} rows", std::move(body), "{}", "users?",
              "more than the \"users-max\"");
    }
    {
      std::string list;
      for (int i = 1; i <= 1000000; ++i) {
        list += (i == 1 ? "" : ",") + std::string(R"({"id":")") + std::to_string(i) +
                R"(","card_id":")" + std::to_string(100000000 + i) + R"("})";
      }
      hostile("a run over a user with 1,000,000 cards",
              R"({"User":{"user_id":"7","cards":[)" + list + R"(]},"Response":{"code":"0"}})",
              R"({"users":[{"user_id":"7","name":"U","custom_fields":{"Plate":"9999ZZZ"}}]})",
              "users/7", "User 7 -> New Plate-Card: 7");
    }
  }

  std::printf("\nkivra_bench memory: peak resident size of a child process over an empty one\n\n");
  std::printf("%-2s %-44s %9s %9s %7s %9s %7s  %s\n", "#", "case", "body MB", "peak MB", "peak/N",
              "base MB", "base/N", "baseline is");
  int n = 0;
  for (const auto& r : rows) {
    std::printf("%-2d %-44s %9.1f %9.1f %7.2f %9.1f %7.2f  %s\n", ++n, r.name.c_str(), Mb(r.body),
                Mb(r.peak), static_cast<double>(r.peak) / static_cast<double>(r.body),
                Mb(r.baseline), static_cast<double>(r.baseline) / static_cast<double>(r.body),
                r.baseline_name.c_str());
  }
  std::fflush(stdout);
}

}  // namespace bench
