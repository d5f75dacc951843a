// The real Kivra_Orvane process, installed and started through the service
// manager in a temporary machine-state folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "biostar_sim.h"
#include "camera_sim.h"
#include "child_process.h"
#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "common/Crypt.h"
#include "common/DDBB.h"
#include "temp_dir.h"

namespace kivra_e2e {

using namespace std::chrono_literals;
using kivra_test::BinPath;
using kivra_test::ReadFile;
using kivra_test::WaitUntil;

inline const std::string kService = "Kivra_Orvane_Service";
// First run 1 s after start, a publication tick every second.
inline const std::vector<std::string> kFastTimers = {"KIVRA_SERVICE_TIME_DIVISOR=10"};

class ServiceE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0");
    std::filesystem::create_directories(site_);
    std::filesystem::copy_file(BinPath("Kivra_Orvane"), exe_);
  }
  void TearDown() override { Sc({"stop", kService}); }

  kivra_test::RunResult Sc(const std::vector<std::string>& args) {
    std::vector<std::string> argv{BinPath("sc")};
    argv.insert(argv.end(), args.begin(), args.end());
    return kivra_test::Run(argv, kFastTimers);
  }
  std::string State() { return Sc({"query", kService}).output; }
  bool IsStopped() { return State().find("STATE              : 1  STOPPED") != std::string::npos; }

  void Configure(const kivra_test::BiostarSim& sim, const std::string& password = "admin") {
    common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-api-url", sim.url());
    common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-userid", "admin");
    common::TAPIRegistry::SetString(
        common::ConfigKeyName, "kivra-password",
        common::TCrypt::EncodePWDEx(password, common::TCrypt::SecurityKey(), 0, 5));
    common::TAPIRegistry::SetInteger(common::ConfigKeyName,
                                     "refresh-whitelist-timer-periodically-start-time", 0);
    common::TAPIRegistry::SetInteger(common::ConfigKeyName,
                                     "refresh-whitelist-timer-periodically-repetitions", 30);
    common::TAPIRegistry::SetString(common::ConfigKeyName,
                                    "refresh-whitelist-timer-periodically-descripcio",
                                    "Refresh Camera's Whitelist");
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, "wiegand_format", 1);
  }
  void AddCamera(const kivra_test::CameraSim& camera, const std::string& ip) {
    common::TdmDDBB db;
    db.connectar((site_ / "DDBB.db").string());
    int id = 0;
    ASSERT_TRUE(db.AddCamera(id, ip, camera.http_port_text(), camera.http_user(),
                             camera.http_password(), camera.ftp_port_text(), camera.ftp_user(),
                             camera.ftp_password(), "WhiteList.txt"));
  }

  void Install() {
    auto r = kivra_test::Run({exe_.string(), "INSTALL"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  void Start() {
    auto r = Sc({"start", kService});
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  void Stop() {
    Sc({"stop", kService});
    ASSERT_TRUE(WaitUntil([&] { return IsStopped(); }, 30s)) << State();
  }

  std::string Log() {
    std::string text;
    if (!std::filesystem::exists(site_ / "logs")) return text;
    for (const auto& e : std::filesystem::directory_iterator(site_ / "logs")) {
      if (e.path().filename().string().rfind("log_", 0) == 0) text += ReadFile(e.path());
    }
    return text;
  }
  bool WaitForLog(const std::string& text, int times = 1, std::chrono::seconds timeout = 30s) {
    return WaitUntil(
        [&] {
          std::string log = Log();
          int n = 0;
          for (auto pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1))
            ++n;
          return n >= times;
        },
        timeout, 50ms);
  }
  std::vector<std::filesystem::path> DatedCopies() {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(site_ / "logs")) {
      if (e.path().filename().string().rfind("WhiteList", 0) == 0) files.push_back(e.path());
    }
    return files;
  }
  // Messages of the log in order, without time stamps.
  std::vector<std::string> Messages() {
    std::vector<std::string> messages;
    std::string log = Log();
    std::regex stamp(R"(^\d\d/\d\d/\d{4}( \d\d:\d\d:\d\d)? - )");
    std::size_t pos = 0;
    while (pos < log.size()) {
      auto end = log.find("\r\n", pos);
      std::string line = log.substr(pos, end - pos);
      messages.push_back(std::regex_replace(line, stamp, ""));
      pos = end + 2;
    }
    return messages;
  }

  kivra_test::ScopedSystemDir system_dir_;
  kivra_test::TempDir root_;
  std::filesystem::path site_ = root_.path() / "site";
  std::filesystem::path exe_ = site_ / "Kivra_Orvane";
};

}  // namespace kivra_e2e
