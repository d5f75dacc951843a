// kivra-setup status against status files a service could leave: the exit code a
// monitoring system acts on and the summary line it shows.
#include <gtest/gtest.h>

#include <filesystem>

#include "child_process.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace {

constexpr const char* kHoldingCamera =
    R"({"id":1,"address":"192.0.2.1","holds_current_list":true,"last_attempt":"2026-01-02 10:00:00",
        "last_success":"2026-01-02 10:00:00","failures_in_a_row":0,"last_error":""})";
constexpr const char* kCameraBehind =
    R"({"id":2,"address":"192.0.2.2","holds_current_list":false,"last_attempt":"2026-01-02 10:00:00",
        "last_success":null,"failures_in_a_row":4,"last_error":"530 Login incorrect."})";

// A status file of a site, from its varying parts.
std::string StatusText(const std::string& ready, const std::string& sync_failed,
                       const std::string& sync_error, const std::string& held,
                       const std::string& cameras, const std::string& stream,
                       const std::string& errors = "0") {
  return R"j({"version":"V.2.1.0","started":"2026-01-02 09:00:00","ready":)j" + ready +
         R"j(,"not_ready":"\"Refresh\" NOT ready (Failed to get data for 'refresh-whitelist-timer-periodically-repetitions')",
  "synchronisation":{"start":"2026-01-02 10:00:00","end":"2026-01-02 10:00:01","users":3,
    "cards_created":0,"cards_assigned":0,"errors":)j" +
         errors + R"j(,"users_ok":0,"users_not_read":0,"failed":)j" + sync_failed +
         R"j(,"last_error":")j" + sync_error + R"j("},
  "publication":{"last_run":"2026-01-02 10:00:02","failed":false,"last_error":"",
    "time":"2026-01-02 10:00:02","plates":3,"digest":"ab12","dated_copy":"logs/WhiteList20260102100002.txt",
    "held":)j" +
         held +
         R"j(,"held_reason":"the new whitelist would remove 40 of the 40 published plates (limit 50%)"},
  "cameras":[)j" +
         cameras + R"j(],"event_stream":)j" + stream + R"j(,"next_run":"day 02 at 10:30"})j";
}

TEST(KivraSetupStatusTest, ExitCodesFollowTheMonitoringPluginConvention) {
  const std::string connected =
      R"({"state":"connected","detail":"","since":"2026-01-02 09:00:01"})";
  const std::string lost =
      R"({"state":"connection lost","detail":" (the stream ended), reconnecting","since":"2026-01-02 09:30:00"})";
  const std::string one = kHoldingCamera;
  const std::string two = one + "," + kCameraBehind;
  struct Case {
    const char* name;
    std::string status;  // empty: no file
    int exit_code;
    std::string summary;  // the first line begins so
  } cases[] = {
      {"AllHold", StatusText("true", "false", "", "false", one, connected), 0,
       "KIVRA OK - 1 camera holds the whitelist of 3 plates published 2026-01-02 10:00:02"},
      {"CameraBehind", StatusText("true", "false", "", "false", two, connected), 1,
       "KIVRA WARNING - camera 2 192.0.2.2 does not hold the current whitelist (4 failures in a "
       "row: 530 Login incorrect.)"},
      {"Held", StatusText("true", "false", "", "true", one, "null"), 1,
       "KIVRA WARNING - a new whitelist is held: the new whitelist would remove 40"},
      {"UsersFailed",
       StatusText("true", "false", R"(User 7 on \"putUser\" -> 7: User not found.)", "false", one,
                  connected, "3"),
       1,
       "KIVRA WARNING - 3 users failed in the last synchronisation (last: User 7 on \"putUser\" "
       "-> 7: User not found.)"},
      {"StreamDown", StatusText("true", "false", "", "false", one, lost), 1,
       "KIVRA WARNING - the event stream is down since 2026-01-02 09:30:00: (the stream ended)"},
      {"NoCameraHolds", StatusText("true", "false", "", "false", kCameraBehind, connected), 2,
       "KIVRA CRITICAL - no camera holds the current whitelist; camera 2"},
      {"NoCamera", StatusText("true", "false", "", "false", "", connected), 2,
       "KIVRA CRITICAL - no camera holds the whitelist: none is configured"},
      {"NotReady", StatusText("false", "false", "", "false", one, connected), 2,
       "KIVRA CRITICAL - not ready: \"Refresh\" NOT ready (Failed to get data for "
       "'refresh-whitelist-timer-periodically-repetitions')"},
      {"NotConfigured",
       StatusText("true", "true", R"(Configuration: \"kivra-userid\" is missing or empty)", "false",
                  one, connected),
       2, "KIVRA CRITICAL - not configured: Configuration: \"kivra-userid\" is missing or empty"},
      {"RunFailed", StatusText("true", "true", "Invalid Login", "false", two, connected), 2,
       "KIVRA CRITICAL - the last synchronisation failed: Invalid Login"},
      {"NotRunYet",
       R"({"version":"V.2.1.0","started":"2026-01-02 09:00:00","ready":null,"synchronisation":null,
           "publication":{"failed":false,"digest":"","held":false},"cameras":[],"event_stream":null})",
       3, "KIVRA UNKNOWN - the service has not run yet"},
      {"NoFile", "", 3, "KIVRA UNKNOWN - no status yet: "},
      {"HalfAFile", R"({"version":"V.2.1.0","sta)", 3, "KIVRA UNKNOWN - cannot read "},
  };
  for (const auto& c : cases) {
    kivra_test::TempDir folder;
    if (!c.status.empty()) kivra_test::WriteFile(folder.path() / "status.json", c.status);
    auto r = kivra_test::Run({kivra_test::BinPath("kivra-setup"), "status", folder.str()});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.output;
    EXPECT_EQ(r.output.rfind(c.summary, 0), 0u) << c.name << "\n" << r.output;
    EXPECT_EQ(r.output.find("\nKIVRA "), std::string::npos) << "one summary line\n" << r.output;
  }
}

// Before its first publication a service names no dated copy: the line says so
// with a dash, as for every other missing value.
TEST(KivraSetupStatusTest, NoPublicationYetShowsADashForEachMissingValue) {
  kivra_test::TempDir folder;
  kivra_test::WriteFile(folder.path() / "status.json",
                        R"({"version":"V.2.1.0","started":"2026-01-02 09:00:00","ready":true,
      "synchronisation":null,"publication":{"failed":false,"plates":0,"digest":"",
      "dated_copy":"","held":false},"cameras":[],"event_stream":null})");
  auto r = kivra_test::Run({kivra_test::BinPath("kivra-setup"), "status", folder.str()});
  EXPECT_NE(r.output.find("\nWhitelist: 0 plates published -, copy -\n"), std::string::npos)
      << r.output;
}

TEST(KivraSetupStatusTest, AFileThatExistsButCannotBeReadIsNotCalledMissing) {
  kivra_test::TempDir folder;
  // Root reads any file, whatever its mode: a folder and a link loop stand for it.
  std::filesystem::create_directory(folder.path() / "status.json");
  auto r = kivra_test::Run({kivra_test::BinPath("kivra-setup"), "status", folder.str()});
  EXPECT_EQ(r.exit_code, 3) << r.output;
  EXPECT_NE(r.output.find("cannot read " + folder.str() + "/status.json: Is a directory"),
            std::string::npos)
      << r.output;

  kivra_test::TempDir loop;
  std::filesystem::create_symlink(loop.path() / "status.json", loop.path() / "status.json");
  auto looped = kivra_test::Run({kivra_test::BinPath("kivra-setup"), "status", loop.str()});
  EXPECT_EQ(looped.exit_code, 3) << looped.output;
  EXPECT_EQ(looped.output.find("does not exist"), std::string::npos) << looped.output;
  EXPECT_NE(looped.output.find("cannot read"), std::string::npos) << looped.output;
}

// A monitor that reads JSON gets JSON, and the exit code status gives, whatever
// is wrong; a folder that is not there is named, not taken for "no status yet".
TEST(KivraSetupStatusTest, NoFileABadFileOrNoFolderAreUnknownInBothForms) {
  kivra_test::TempDir folder;
  std::filesystem::create_directory(folder.path() / "bad");
  kivra_test::WriteFile(folder.path() / "bad" / "status.json", "{not json");
  std::filesystem::create_directory(folder.path() / "empty");
  struct Case {
    const char* name;
    std::string arg;
    std::string summary;
  } cases[] = {
      {"no file", (folder.path() / "empty").string(),
       "no status yet: " + (folder.path() / "empty" / "status.json").string() + " does not exist"},
      {"bad file", (folder.path() / "bad").string(),
       "cannot read " + (folder.path() / "bad" / "status.json").string() + ": "},
      {"no folder", (folder.path() / "gone").string(),
       "the folder " + (folder.path() / "gone").string() + " does not exist"},
      {"no folder above the file", (folder.path() / "gone" / "status.json").string(),
       "the folder " + (folder.path() / "gone" / "status.json").string() + " does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = kivra_test::Run({kivra_test::BinPath("kivra-setup"), "status", c.arg});
    EXPECT_EQ(text.exit_code, 3);
    EXPECT_EQ(text.output.rfind("KIVRA UNKNOWN - " + c.summary, 0), 0u) << text.output;
    auto json = kivra_test::Run({kivra_test::BinPath("kivra-setup"), "status", "--json", c.arg});
    EXPECT_EQ(json.exit_code, 3);
    EXPECT_EQ(json.output.rfind("{\"kivra_status\":\"UNKNOWN\",\"reason\":\"" + c.summary, 0), 0u)
        << json.output;
  }
}

TEST(KivraSetupStatusTest, JsonPrintsTheFileAndKeepsTheExitCode) {
  kivra_test::TempDir folder;
  std::string text = StatusText("true", "false", "", "false",
                                std::string(kHoldingCamera) + "," + kCameraBehind, "null");
  kivra_test::WriteFile(folder.path() / "status.json", text);
  auto r = kivra_test::Run({kivra_test::BinPath("kivra-setup"), "status", "--json",
                            (folder.path() / "status.json").string()});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_EQ(r.output, text + "\n");
}

}  // namespace
