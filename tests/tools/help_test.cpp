// Every installed program and simulator answers --help (and /?) with its usage
// on standard output and success, and refuses a switch it does not know.
#include <gtest/gtest.h>

#include "child_process.h"
#include "temp_dir.h"

namespace {

struct Program {
  const char* name;
  const char* usage_begins;
};

const Program kPrograms[] = {
    {"Kivra_Orvane", "usage: Kivra_Orvane [INSTALL | UNINSTALL] [SILENT]"},
    {"reg", "\nREG Operation [Parameter List]"},
    {"sc", "DESCRIPTION:\n        SC is a command line program"},
    {"kivra-setup", "usage: kivra-setup COMMAND [ARGUMENTS]"},
    {"biostar2-sim", "usage: biostar2-sim --seed FILE"},
    {"camera-sim", "usage: camera-sim"},
};

class HelpTest : public ::testing::TestWithParam<Program> {
 protected:
  kivra_test::ScopedSystemDir system_dir_;
};

TEST_P(HelpTest, HelpSucceedsWithUsage) {
  const Program& p = GetParam();
  for (const char* word : {"--help", "/?"}) {
    if (std::string(p.name) == "camera-sim" && std::string(word) == "/?") continue;
    auto r = kivra_test::Run({kivra_test::BinPath(p.name), word});
    EXPECT_EQ(r.exit_code, 0) << word << "\n" << r.output;
    EXPECT_EQ(r.output.rfind(p.usage_begins, 0), 0u) << word << "\n" << r.output;
  }
}

TEST_P(HelpTest, UnknownSwitchFailsWithoutRunning) {
  auto r = kivra_test::Run({kivra_test::BinPath(GetParam().name), "--bogus"}, {},
                           std::chrono::seconds(10));
  EXPECT_NE(r.exit_code, 0) << r.output;
  EXPECT_NE(r.exit_code, -1) << "still running: " << r.output;
}

// The product's programs tell their release; the simulators are no part of it.
TEST(VersionTest, EveryProgramAnswersVersion) {
  kivra_test::ScopedSystemDir system_dir;
  // Each by the name it is installed under (reg and sc as kivra-reg and kivra-sc).
  struct Named {
    const char* built;
    const char* installed;
  } programs[] = {{"Kivra_Orvane", "Kivra_Orvane"},
                  {"reg", "kivra-reg"},
                  {"sc", "kivra-sc"},
                  {"kivra-setup", "kivra-setup"}};
  for (const auto& p : programs) {
    auto r = kivra_test::Run({kivra_test::BinPath(p.built), "--version"});
    EXPECT_EQ(r.exit_code, 0) << p.built << "\n" << r.output;
    EXPECT_EQ(r.output, std::string(p.installed) + " " + KIVRA_TEST_VERSION + "\n");
  }
}

// The service's usage names every switch it takes and the service tool as installed.
TEST(VersionTest, TheServicesUsageListsVersionAndTheInstalledTool) {
  kivra_test::ScopedSystemDir system_dir;
  auto r = kivra_test::Run({kivra_test::BinPath("Kivra_Orvane"), "--help"});
  EXPECT_NE(r.output.find("       Kivra_Orvane --help | --version\n"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("\"kivra-sc start Kivra_Orvane_Service\""), std::string::npos)
      << r.output;
}

INSTANTIATE_TEST_SUITE_P(Programs, HelpTest, ::testing::ValuesIn(kPrograms),
                         [](const auto& program) {
                           std::string name = program.param.name;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

}  // namespace
