// The camera simulator, driven the way the service and the settings program drive a
// camera: FTP upload and HTTP requests through libcurl over loopback.
#include "camera_sim.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>
#include <vector>

namespace kivra_test {
namespace {

const std::string kBom = "\xEF\xBB\xBF";

struct Upload {
  std::string data;
  size_t offset = 0;
};

size_t ReadUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  size_t n = std::min(size * count, upload->data.size() - upload->offset);
  upload->data.copy(buffer, n, upload->offset);
  upload->offset += n;
  return n;
}

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void SetTimeouts(CURL* curl, long timeout_ms = 5000) {
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, 5L);
}

CURLcode FtpUpload(const CameraSim& camera, const std::string& user, const std::string& password,
                   const std::string& name, const std::string& bytes) {
  CURL* curl = curl_easy_init();
  Upload upload{bytes};
  std::string url = "ftp://127.0.0.1:" + camera.ftp_port_text() + "/" + name;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadUpload);
  curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
  SetTimeouts(curl);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return rc;
}

CURLcode FtpUpload(const CameraSim& camera, const std::string& name, const std::string& bytes) {
  return FtpUpload(camera, camera.ftp_user(), camera.ftp_password(), name, bytes);
}

struct HttpAnswer {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string body;
};

// No credentials at all when `user` is empty.
HttpAnswer Http(const CameraSim& camera, const std::string& method, const std::string& path,
                const std::string& user, const std::string& password, long timeout_ms = 5000) {
  CURL* curl = curl_easy_init();
  HttpAnswer answer;
  std::string url = "http://127.0.0.1:" + camera.http_port_text() + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (!user.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
  }
  curl_slist* headers = nullptr;
  if (method == "POST") {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{}");
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  SetTimeouts(curl, timeout_ms);
  answer.rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

HttpAnswer LoadWhiteList(const CameraSim& camera) {
  return Http(camera, "POST", "/WS/LoadWhiteList", camera.http_user(), camera.http_password());
}

HttpAnswer GetVersion(const CameraSim& camera) {
  return Http(camera, "GET", "/WS/GetVersion", camera.http_user(), camera.http_password());
}

TEST(CameraSim, LoadsExactlyTheFileUploadedLast) {
  CameraSim camera;
  const std::string first = kBom + "0000AAA,1\r\n1234ABC,65198\r\n5678DEF,65198\r\n9999ZZZ,7\r\n";
  ASSERT_EQ(FtpUpload(camera, "WhiteList.txt", first), CURLE_OK);

  auto answer = LoadWhiteList(camera);
  ASSERT_EQ(answer.rc, CURLE_OK);
  EXPECT_EQ(answer.status, 200) << answer.body;
  auto loads = camera.Loaded();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].file, "WhiteList.txt");
  EXPECT_EQ(loads[0].bytes, first);
  EXPECT_EQ(loads[0].lines,
            (std::vector<std::string>{"0000AAA,1", "1234ABC,65198", "5678DEF,65198", "9999ZZZ,7"}));
  EXPECT_TRUE(loads[0].well_formed) << loads[0].reason;
  EXPECT_EQ(loads[0].status, 200);
  EXPECT_EQ(loads[0].request_content_type, "application/json");
  EXPECT_EQ(loads[0].request_body, "{}");

  // A shorter store under the same name replaces the file; a later upload under another
  // name becomes the one loaded.
  const std::string second = kBom + "0000AAA,1\r\n";
  ASSERT_EQ(FtpUpload(camera, "WhiteList.txt", second), CURLE_OK);
  EXPECT_EQ(camera.UploadedFile("WhiteList.txt"), second);
  const std::string other = kBom +
                            "0000AAA,1\r\n\xC3\x91"
                            "AB12,\r\n,42\r\n";
  ASSERT_EQ(FtpUpload(camera, "Other.txt", other), CURLE_OK);
  EXPECT_EQ(LoadWhiteList(camera).status, 200);

  loads = camera.Loaded();
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[1].file, "Other.txt");
  EXPECT_EQ(loads[1].bytes, other);
  EXPECT_EQ(loads[1].lines, (std::vector<std::string>{"0000AAA,1",
                                                      "\xC3\x91"
                                                      "AB12,",
                                                      ",42"}));
  EXPECT_TRUE(loads[1].well_formed) << loads[1].reason;
  EXPECT_EQ(camera.Uploads(),
            (std::vector<std::string>{"WhiteList.txt", "WhiteList.txt", "Other.txt"}));
  EXPECT_EQ(camera.Calls().load_whitelist, 2);
}

TEST(CameraSim, FixedWhitelistNameIgnoresLaterTestUploads) {
  CameraSim::Options options;
  options.whitelist_name = "WhiteList.txt";
  CameraSim camera(options);
  const std::string list = kBom + "0000AAA,1\r\n1234ABC,65198\r\n";
  ASSERT_EQ(FtpUpload(camera, "WhiteList.txt", list), CURLE_OK);
  ASSERT_EQ(FtpUpload(camera, "WhiteList.txt.TEST", "2024-12-19 10:30:07\r\n"), CURLE_OK);

  EXPECT_EQ(LoadWhiteList(camera).status, 200);
  auto loads = camera.Loaded();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].file, "WhiteList.txt");
  EXPECT_EQ(loads[0].bytes, list);
}

TEST(CameraSim, RecordsWhyAFileIsMalformed) {
  struct Case {
    const char* label;
    std::string bytes;
    bool well_formed;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no byte-order mark", "0000AAA,1\r\n1234ABC,65198\r\n", false, "missing byte-order mark"},
      {"LF only", kBom + "0000AAA,1\n1234ABC,65198\n", false, "line 1 ended by LF without CR"},
      {"LF on a later line", kBom + "0000AAA,1\r\n1234ABC,65198\n", false,
       "line 2 ended by LF without CR"},
      {"CR only", kBom + "0000AAA,1\r1234ABC,65198\r", false, "line 1 ended by CR without LF"},
      {"last line unterminated", kBom + "0000AAA,1\r\n1234ABC,65198", false,
       "line 2 not ended by CR LF"},
      {"wrong first line", kBom + "1234ABC,65198\r\n", false, "first line is not \"0000AAA,1\""},
      {"byte-order mark only", kBom, false, "empty file"},
      {"no comma", kBom + "0000AAA,1\r\n1234ABC\r\n", false, "line 2 is not plate,card number"},
      {"letters in the card number", kBom + "0000AAA,1\r\n1234ABC,A1b\r\n", false,
       "line 2 is not plate,card number"},
      {"not UTF-8", kBom + "0000AAA,1\r\n\xFF\xFE,1\r\n", false, "not UTF-8"},
      {"empty plate and empty card number", kBom + "0000AAA,1\r\n,65198\r\n1234ABC,\r\n", true, ""},
  };
  CameraSim camera;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    ASSERT_EQ(FtpUpload(camera, "WhiteList.txt", cases[i].bytes), CURLE_OK);
    auto answer = LoadWhiteList(camera);
    EXPECT_EQ(answer.status, cases[i].well_formed ? 200 : 400) << answer.body;
    auto loads = camera.Loaded();
    ASSERT_EQ(loads.size(), i + 1);
    EXPECT_EQ(loads[i].bytes, cases[i].bytes);
    EXPECT_EQ(loads[i].well_formed, cases[i].well_formed);
    EXPECT_EQ(loads[i].reason.substr(0, cases[i].reason.size()), cases[i].reason);
    EXPECT_EQ(loads[i].reason.empty(), cases[i].well_formed) << loads[i].reason;
  }
}

TEST(CameraSim, LoadBeforeAnyUploadFails) {
  CameraSim camera;
  EXPECT_EQ(LoadWhiteList(camera).status, 404);
  auto loads = camera.Loaded();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_FALSE(loads[0].well_formed);
  EXPECT_EQ(loads[0].reason, "no file uploaded");
}

TEST(CameraSim, BasicAuthenticationGuardsBothCameraPaths) {
  CameraSim camera;
  ASSERT_EQ(FtpUpload(camera, "WhiteList.txt", kBom + "0000AAA,1\r\n"), CURLE_OK);
  struct Case {
    const char* label;
    std::string user;
    std::string password;
    long status;
  };
  const std::vector<Case> cases = {
      {"right credentials", camera.http_user(), camera.http_password(), 200},
      {"wrong password", camera.http_user(), camera.http_password() + "x", 401},
      {"wrong user", "Admin", camera.http_password(), 401},
      {"FTP credentials", camera.ftp_user(), camera.ftp_password(), 401},
      {"no credentials", "", "", 401},
  };
  int refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Http(camera, "GET", "/WS/GetVersion", c.user, c.password).status, c.status);
    EXPECT_EQ(Http(camera, "POST", "/WS/LoadWhiteList", c.user, c.password).status, c.status);
    if (c.status == 401) refused += 2;
  }
  // Only the authorised load request reached the file.
  EXPECT_EQ(camera.Loaded().size(), 1u);
  auto calls = camera.Calls();
  EXPECT_EQ(calls.load_whitelist, static_cast<int>(cases.size()));
  EXPECT_EQ(calls.get_version, static_cast<int>(cases.size()));
  EXPECT_EQ(calls.auth_failures, refused);
}

TEST(CameraSim, ForcedStatusAnswersEvenRightCredentials) {
  CameraSim camera;
  ASSERT_EQ(FtpUpload(camera, "WhiteList.txt", kBom + "0000AAA,1\r\n"), CURLE_OK);
  camera.SetHttpStatus(401);
  EXPECT_EQ(LoadWhiteList(camera).status, 401);
  EXPECT_EQ(GetVersion(camera).status, 401);
  EXPECT_TRUE(camera.Loaded().empty());

  camera.SetHttpStatus(0);
  EXPECT_EQ(LoadWhiteList(camera).status, 200);
  EXPECT_EQ(GetVersion(camera).status, 200);
  EXPECT_EQ(camera.Loaded().size(), 1u);
}

TEST(CameraSim, DelayedAnswerRunsIntoTheClientTimeout) {
  CameraSim camera;
  camera.SetHttpDelayMs(1500);
  auto answer =
      Http(camera, "GET", "/WS/GetVersion", camera.http_user(), camera.http_password(), 200);
  EXPECT_EQ(answer.rc, CURLE_OPERATION_TIMEDOUT);
  camera.SetHttpDelayMs(0);
  EXPECT_EQ(GetVersion(camera).status, 200);
}

TEST(CameraSim, RefuseLoginSwitchMakesFtpLoginsFail) {
  CameraSim camera;
  const std::string list = kBom + "0000AAA,1\r\n";
  EXPECT_EQ(FtpUpload(camera, camera.ftp_user(), camera.ftp_password() + "x", "Wrong.txt", list),
            CURLE_LOGIN_DENIED);

  camera.SetRefuseFtpLogin(true);
  EXPECT_EQ(FtpUpload(camera, "Refused.txt", list), CURLE_LOGIN_DENIED);
  camera.SetRefuseFtpLogin(false);
  EXPECT_EQ(FtpUpload(camera, "Accepted.txt", list), CURLE_OK);

  EXPECT_EQ(camera.Uploads(), std::vector<std::string>{"Accepted.txt"});
  EXPECT_FALSE(std::filesystem::exists(camera.dir() / "Refused.txt"));
  EXPECT_FALSE(std::filesystem::exists(camera.dir() / "Wrong.txt"));
  EXPECT_EQ(camera.UploadedFile("Accepted.txt"), list);
}

TEST(CameraSim, GetVersionAnswersUnitAndRestVersions) {
  CameraSim camera;
  auto answer = GetVersion(camera);
  ASSERT_EQ(answer.rc, CURLE_OK);
  ASSERT_EQ(answer.status, 200);
  rapidjson::Document doc;
  doc.Parse(answer.body.c_str());
  ASSERT_FALSE(doc.HasParseError()) << answer.body;
  ASSERT_TRUE(doc.IsObject()) << answer.body;
  ASSERT_TRUE(doc.HasMember("unit") && doc["unit"].IsObject()) << answer.body;
  ASSERT_TRUE(doc.HasMember("rest") && doc["rest"].IsObject()) << answer.body;
  EXPECT_TRUE(doc["unit"].HasMember("name") && doc["unit"]["name"].IsString());
  for (const char* member : {"major", "minor", "revision"}) {
    SCOPED_TRACE(member);
    EXPECT_TRUE(doc["unit"].HasMember(member) && doc["unit"][member].IsNumber());
    EXPECT_TRUE(doc["rest"].HasMember(member) && doc["rest"][member].IsNumber());
  }
  EXPECT_EQ(camera.Calls().get_version, 1);

  // A test of a broken camera can replace the answer with any text.
  camera.SetVersionBody("{\"unit\":{}}");
  answer = GetVersion(camera);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\"unit\":{}}");
}

TEST(CameraSim, TwoCamerasKeepTheirOwnFiles) {
  CameraSim a;
  CameraSim b;
  EXPECT_NE(a.ftp_port(), b.ftp_port());
  EXPECT_NE(a.http_port(), b.http_port());
  ASSERT_EQ(FtpUpload(a, "WhiteList.txt", kBom + "0000AAA,1\r\n"), CURLE_OK);
  EXPECT_EQ(LoadWhiteList(a).status, 200);
  EXPECT_EQ(LoadWhiteList(b).status, 404);
  EXPECT_TRUE(b.Uploads().empty());
  EXPECT_EQ(a.Loaded().size(), 1u);
}

}  // namespace
}  // namespace kivra_test
