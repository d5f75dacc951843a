#include "common/Comuns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "ftp_server.h"
#include "temp_dir.h"

namespace {

class CardNumberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0");
  }
  void Rule(int n, const std::string& header, const std::string& replacement) {
    common::TAPIRegistry::SetString(common::ConfigKeyName, "IdHeader_" + std::to_string(n), header);
    common::TAPIRegistry::SetString(common::ConfigKeyName, "IdConversionNum_" + std::to_string(n),
                                    replacement);
  }
  kivra_test::ScopedSystemDir system_dir_;
  common::TDM_Comuns comuns_;
};

TEST_F(CardNumberTest, WorkedExamples) {
  struct Case {
    const char* header;
    const char* replacement;
    const char* user_id;
    const char* card;
  } cases[] = {
      {"", "", "A1b", "65198"},          {"", "", "12-40", "1240"},
      {"EMP", "9", "EMP-42A", "94265"},  {"EMP", "9", "emp-42A", "1011091124265"},
      {"ABC", "7", "abcABC", "7656667"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user_id);
    Rule(1, c.header, c.replacement);
    EXPECT_EQ(comuns_.CardNumber(c.user_id), c.card);
  }
}

TEST_F(CardNumberTest, EdgeCases) {
  EXPECT_EQ(comuns_.CardNumber("\xC3\xB1-_ .\xC3\xA9"), "") << "nothing but non-ASCII and signs";
  Rule(1, "  \t", "1");
  Rule(2, "X", "5");
  EXPECT_EQ(comuns_.CardNumber("X1"), "881") << "list ends at the first blank header";
  Rule(1, " AB ", "");
  EXPECT_EQ(comuns_.CardNumber("AB-AB"), "6566") << "header trimmed, replaced once, empty text";
  Rule(1, "AB", "12");
  EXPECT_EQ(comuns_.CardNumber("xABy"), "12012121") << "AB replaced; no exact X in x12y";
}

TEST_F(CardNumberTest, RulesApplyInOrderOnTheResultOfEarlierRules) {
  Rule(1, "EMP", "Q");
  Rule(2, "Q", "9");
  EXPECT_EQ(comuns_.CardNumber("EMP7"), "97");
}

class SaveToFTPTest : public ::testing::Test {
 protected:
  kivra_test::FtpServer ftp_;
  common::TDM_Comuns comuns_;
};

TEST_F(SaveToFTPTest, UploadsBomAndCrLfLinesReplacingTheFile) {
  kivra_test::WriteFile(ftp_.root() / "WhiteList.txt", "an older and much longer whitelist\r\n");
  comuns_.SaveToFTP({"0000AAA,1", "1234ABC,65198"}, "127.0.0.1", ftp_.port_text(), ftp_.user(),
                    ftp_.password(), "WhiteList.txt");
  EXPECT_EQ(kivra_test::ReadFile(ftp_.root() / "WhiteList.txt"),
            "\xEF\xBB\xBF"
            "0000AAA,1\r\n1234ABC,65198\r\n");
}

TEST_F(SaveToFTPTest, NameWithUrlCharactersIsStoredWhole) {
  const std::string name = "white list#1?.txt";
  comuns_.SaveToFTP({"x"}, "127.0.0.1", ftp_.port_text(), ftp_.user(), ftp_.password(), name);
  EXPECT_EQ(kivra_test::ReadFile(ftp_.root() / name),
            "\xEF\xBB\xBF"
            "x\r\n");
}

TEST_F(SaveToFTPTest, WrongPasswordFailsWithServerMessageAndLeavesNoConnection) {
  try {
    comuns_.SaveToFTP({"x"}, "127.0.0.1", ftp_.port_text(), ftp_.user(), "wrong", "a.txt");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "530 Authentication failed.");
  }
  EXPECT_TRUE(
      kivra_test::WaitUntil([&] { return ftp_.OpenConnections() == 0; }, std::chrono::seconds(3)));
  EXPECT_FALSE(std::filesystem::exists(ftp_.root() / "a.txt"));
}

TEST_F(SaveToFTPTest, BadArgumentsFailBeforeConnecting) {
  struct Case {
    const char* port;
    std::string filename;
    const char* message;
  } cases[] = {
      {"abc", "a.txt", "'abc' is not a valid integer value"},
      {"", "a.txt", "'' is not a valid integer value"},
      {"70000", "a.txt", "Port out of range: 70000"},
      {nullptr, "a\r\nDELE b.txt", "Invalid file name: a\r\nDELE b.txt"},
      {nullptr, "../a.txt", "Invalid file name: ../a.txt"},
      {nullptr, "", "Invalid file name: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      comuns_.SaveToFTP({"x"}, "127.0.0.1", c.port ? c.port : ftp_.port_text(), ftp_.user(),
                        ftp_.password(), c.filename);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(ftp_.root()));
}

TEST(SaveToFTPFailureTest, RefusedConnectionAndBadHostReportTheTransfersMessage) {
  common::TDM_Comuns comuns;
  try {
    comuns.SaveToFTP({"x"}, "127.0.0.1", "1", "u", "p", "a.txt");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Failed to connect to 127.0.0.1 port 1"),
              std::string::npos)
        << e.what();
  }
  EXPECT_THROW(comuns.SaveToFTP({"x"}, "evil.host/../x@y", "21", "u", "p", "a.txt"),
               std::runtime_error);
}

}  // namespace
