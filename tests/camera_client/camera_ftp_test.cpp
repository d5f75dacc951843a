// The FTP upload against ProFTPD, a server nobody here wrote, configured by
// each test: what a camera's file holds after every kind of answer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "camera_client/CameraFtp.h"
#include "ftp_server.h"
#include "proftpd_server.h"
#include "vsftpd_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using kivra_test::ProFtpd;
using kivra_test::Vsftpd;

// A whitelist as the cameras get it: byte-order mark, CR LF after every line.
std::string List(int plates) {
  std::string body =
      "\xEF\xBB\xBF"
      "0000AAA,1\r\n";
  for (int i = 0; i < plates; ++i)
    body += std::to_string(1000 + i) + "ABC,6519" + std::to_string(i % 10) + "\r\n";
  return body;
}

#define SKIP_WITHOUT_PROFTPD() \
  if (std::string why = ProFtpd::Unavailable(); !why.empty()) GTEST_SKIP() << why

std::string Failure(const ProFtpd& ftp, const std::string& body, TFtpStoreOptions options = {},
                    const std::string& port = "") {
  try {
    TCameraFtp::Store(body, "127.0.0.1", port.empty() ? ftp.port_text() : port, ftp.user(),
                      ftp.password(), "WhiteList.txt", options);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

TEST(CameraFtpTest, ByteExactOverALongerListAtEveryFormOfTheAddress) {
  SKIP_WITHOUT_PROFTPD();
  ProFtpd ftp;
  for (const char* host : {"127.0.0.1", "::1", "[::1]"}) {
    SCOPED_TRACE(host);
    ftp.Put("WhiteList.txt", List(400));
    const std::string shorter = List(3);
    TFtpStoreResult r = TCameraFtp::Store(shorter, host, ftp.port_text(), ftp.user(),
                                          ftp.password(), "WhiteList.txt");
    EXPECT_EQ(kivra_test::ReadFile(ftp.home() / "WhiteList.txt"), shorter);
    EXPECT_EQ(r.way, TFtpStoreWay::Rename);
    EXPECT_TRUE(r.size_checked) << "ProFTPD answers SIZE";
    EXPECT_FALSE(r.active);
    EXPECT_FALSE(std::filesystem::exists(ftp.home() / TCameraFtp::TemporaryName("WhiteList.txt")));
  }
}

TEST(CameraFtpTest, ARefusedRenameFallsBackToTheDirectUploadAndSaysWhy) {
  SKIP_WITHOUT_PROFTPD();
  ProFtpd ftp({"<Limit RNFR RNTO>\n  DenyAll\n</Limit>\n"});
  ftp.Put("WhiteList.txt", List(50));
  const std::string list = List(7);
  TFtpStoreResult r = TCameraFtp::Store(list, "127.0.0.1", ftp.port_text(), ftp.user(),
                                        ftp.password(), "WhiteList.txt");
  EXPECT_EQ(r.way, TFtpStoreWay::Direct);
  EXPECT_EQ(r.direct_because.rfind("550 ", 0), 0u) << r.direct_because;
  EXPECT_TRUE(r.size_checked);
  EXPECT_EQ(kivra_test::ReadFile(ftp.home() / "WhiteList.txt"), list);
  EXPECT_FALSE(std::filesystem::exists(ftp.home() / TCameraFtp::TemporaryName("WhiteList.txt")))
      << "the temporary file is removed";

  // Told to go direct at once, it does not try the temporary name again.
  TFtpStoreResult remembered =
      TCameraFtp::Store(List(8), "127.0.0.1", ftp.port_text(), ftp.user(), ftp.password(),
                        "WhiteList.txt", {TFtpStoreWay::Direct, false});
  EXPECT_TRUE(remembered.direct_because.empty());
  EXPECT_EQ(kivra_test::ReadFile(ftp.home() / "WhiteList.txt"), List(8));
}

TEST(CameraFtpTest, TheServersOwnRefusalIsTheError) {
  SKIP_WITHOUT_PROFTPD();
  ProFtpd ftp;
  ftp.Put("WhiteList.txt", List(5));
  ftp.SetReadOnly(true);
  const std::string read_only = Failure(ftp, List(6));
  EXPECT_EQ(read_only.rfind("550 WhiteList.txt: Permission denied", 0), 0u) << read_only;
  EXPECT_EQ(kivra_test::ReadFile(ftp.home() / "WhiteList.txt"), List(5));
  ftp.SetReadOnly(false);

  try {
    TCameraFtp::Store(List(1), "127.0.0.1", ftp.port_text(), ftp.user(), "wrong", "WhiteList.txt");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "530 Login incorrect.") << "not the answer to QUIT";
  }
}

TEST(CameraFtpTest, AFullDiskLeavesThePreviousWholeListAndNamesTheRefusal) {
  SKIP_WITHOUT_PROFTPD();
  std::unique_ptr<ProFtpd> ftp;
  try {
    ftp = std::make_unique<ProFtpd>(ProFtpd::Options{"", 32});
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << e.what();
  }
  const std::string previous = List(300);  // about 5 KiB
  ftp->Put("WhiteList.txt", previous);
  const std::string larger = List(3000);  // about 50 KiB: more than is free
  const std::string error = Failure(*ftp, larger);
  // ProFTPD's own words for it: "451 Transfer aborted. Input/output error".
  EXPECT_TRUE(error.rfind("45", 0) == 0 || error.rfind("55", 0) == 0) << error;
  EXPECT_NE(error.find("Transfer aborted"), std::string::npos) << error;
  EXPECT_EQ(kivra_test::ReadFile(ftp->home() / "WhiteList.txt"), previous);
  EXPECT_FALSE(std::filesystem::exists(ftp->home() / TCameraFtp::TemporaryName("WhiteList.txt")))
      << "the part is removed, so the space is free again";

  // Once there is room the same list goes through whole.
  const std::string fits = List(600);
  EXPECT_NO_THROW(TCameraFtp::Store(fits, "127.0.0.1", ftp->port_text(), ftp->user(),
                                    ftp->password(), "WhiteList.txt"));
  EXPECT_EQ(kivra_test::ReadFile(ftp->home() / "WhiteList.txt"), fits);
}

TEST(CameraFtpTest, ARefusedPassiveModeFallsBackToActiveMode) {
  SKIP_WITHOUT_PROFTPD();
  ProFtpd ftp({"<Limit PASV EPSV>\n  DenyAll\n</Limit>\n"});
  const std::string list = List(4);
  TFtpStoreResult r = TCameraFtp::Store(list, "127.0.0.1", ftp.port_text(), ftp.user(),
                                        ftp.password(), "WhiteList.txt");
  EXPECT_TRUE(r.active);
  EXPECT_EQ(r.active_because.rfind("5", 0), 0u) << r.active_because;
  EXPECT_EQ(kivra_test::ReadFile(ftp.home() / "WhiteList.txt"), list);
}

TEST(CameraFtpTest, TheGreetingHasTheReplyTimeOutNotTheConnectTimeOut) {
  SKIP_WITHOUT_PROFTPD();
  ProFtpd ftp;
  {
    kivra_test::SlowGreetingRelay late(ftp.port(), std::chrono::seconds(6));
    const std::string list = List(2);
    EXPECT_NO_THROW(TCameraFtp::Store(list, "127.0.0.1", late.port_text(), ftp.user(),
                                      ftp.password(), "WhiteList.txt"));
    EXPECT_EQ(kivra_test::ReadFile(ftp.home() / "WhiteList.txt"), list);
  }
  kivra_test::SlowGreetingRelay silent(ftp.port(), std::chrono::seconds(15));
  const auto start = Clock::now();
  EXPECT_EQ(Failure(ftp, List(2), {}, silent.port_text()),
            "The FTP server gave no answer within 10 s (its greeting)");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(12));
}

// A server that tells no size of what it stored still gets the list, checked
// by its name in the folder's list; the caller learns why, once.
struct NoSizeCase {
  const char* server;
  std::string port, user, password;
  std::filesystem::path home;
  const char* answer;  // how the server's answer to SIZE begins
};

void ExpectStoredWithoutSize(const NoSizeCase& c) {
  SCOPED_TRACE(c.server);
  for (TFtpStoreWay way : {TFtpStoreWay::Rename, TFtpStoreWay::Direct}) {
    const std::string list = List(way == TFtpStoreWay::Rename ? 5 : 6);
    TFtpStoreResult r = TCameraFtp::Store(list, "127.0.0.1", c.port, c.user, c.password,
                                          "WhiteList.txt", {way, false});
    EXPECT_EQ(kivra_test::ReadFile(c.home / "WhiteList.txt"), list);
    EXPECT_FALSE(r.size_checked);
    EXPECT_EQ(r.no_size_because.rfind(c.answer, 0), 0u) << r.no_size_because;
    EXPECT_TRUE(r.direct_because.empty()) << r.direct_because;
  }
  // Remembered: SIZE is not asked again, and nothing more is told.
  TFtpStoreResult again = TCameraFtp::Store(List(7), "127.0.0.1", c.port, c.user, c.password,
                                            "WhiteList.txt", {TFtpStoreWay::Rename, false, true});
  EXPECT_TRUE(again.no_size_because.empty()) << again.no_size_because;
  EXPECT_EQ(kivra_test::ReadFile(c.home / "WhiteList.txt"), List(7));
}

TEST(CameraFtpTest, ARefusedSizeIsNoSizeCheckOnProFtpd) {
  SKIP_WITHOUT_PROFTPD();
  ProFtpd ftp({"<Limit SIZE>\n  DenyAll\n</Limit>\n"});
  ExpectStoredWithoutSize(
      {"proftpd", ftp.port_text(), ftp.user(), ftp.password(), ftp.home(), "550 "});
}

TEST(CameraFtpTest, ARefusedSizeIsNoSizeCheckOnVsftpd) {
  if (std::string why = Vsftpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  Vsftpd ftp({"cmds_denied=SIZE"});
  ExpectStoredWithoutSize(
      {"vsftpd", ftp.port_text(), ftp.user(), ftp.password(), ftp.home(), "550 "});
}

TEST(CameraFtpTest, ASizeThatIsNoNumberIsNoSizeCheck) {
  for (const char* answer : {"many", "12 bytes", "-3"}) {
    kivra_test::FtpServer ftp("camera", "s3cret", false, answer);
    ExpectStoredWithoutSize(
        {answer, ftp.port_text(), ftp.user(), ftp.password(), ftp.root(), "213 "});
  }
}

// pyftpdlib told to answer "226" and keep nothing: no Debian server does that on
// purpose, a full or broken camera does.
TEST(CameraFtpTest, AServerThatAcknowledgesButKeepsNothingFailsTheStore) {
  kivra_test::FtpServer ftp("camera", "s3cret", true);
  for (TFtpStoreWay way : {TFtpStoreWay::Rename, TFtpStoreWay::Direct}) {
    const std::string name = way == TFtpStoreWay::Rename
                                 ? TCameraFtp::TemporaryName("WhiteList.txt")
                                 : std::string("WhiteList.txt");
    try {
      TCameraFtp::Store(List(2), "127.0.0.1", ftp.port_text(), ftp.user(), ftp.password(),
                        "WhiteList.txt", {way, false});
      ADD_FAILURE() << "counted as stored";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(
                    "The FTP server does not have " + name + " after storing it: 550 ", 0),
                0u)
          << e.what();
    }
  }
  // Without asking SIZE the store is still checked by the folder's list.
  try {
    TCameraFtp::Store(List(2), "127.0.0.1", ftp.port_text(), ftp.user(), ftp.password(),
                      "WhiteList.txt", {TFtpStoreWay::Direct, false, true});
    ADD_FAILURE() << "counted as stored";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "The FTP server does not have WhiteList.txt after storing it: it is not in the "
                 "folder's list");
  }
}

// A listener whose queue is full: the kernel drops further SYNs, so a connect
// to it waits as one to a camera that is switched off does.
TEST(CameraFtpTest, AConnectionThatIsNeverAcceptedEndsAfterFiveSeconds) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  const auto start = Clock::now();
  std::string error;
  try {
    TCameraFtp::Store("x", "127.0.0.1", std::to_string(ntohs(addr.sin_port)), "u", "p", "a.txt");
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  const auto took = Clock::now() - start;
  for (int fd : fillers) ::close(fd);
  ::close(listener);
  EXPECT_NE(error.find("after 5000 ms: Connection timed out"), std::string::npos) << error;
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::milliseconds(6500));
}

}  // namespace
