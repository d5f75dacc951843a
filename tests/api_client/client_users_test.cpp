/*
 * Runs the client's user calls against a simulated server and checks both the records handed back
 * and the exact requests that arrived. Most tests log in, may plant a fault matched by part of the
 * path, make a call on api_ and then read the last recorded request. Where a call takes a
 * TResponse, a refusal sets r.ok to false, while a failed exchange or an unreadable value throws
 * ApiError. The raw CR/LF tests point a fresh client at a one-connection socket listener instead
 * of the simulator.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api_client/Kivra_API.h"
#include "biostar_sim.h"
#include "client_fixture.h"

namespace {

using namespace client_test;

// --- Users ---

TEST_F(ClientTest, UserListingWithEmptyParametersAsksForAllUsers) {
  LoginAdmin();
  TResponse r;
  TUsers users;
  // Empty parameters still leave the question mark in the path. The returned pointer is told apart
  // from a refusal by comparing its address with the shared EmptyAnswer().
  const JsonValue* answer = api_.getUsersParamsList(r, users, "");
  EXPECT_EQ(LastRequest().path, "/api/users?");
  ASSERT_TRUE(r.ok);
  EXPECT_NE(answer, &api_.EmptyAnswer());
  ASSERT_EQ(users.user.size(), 3u);
  EXPECT_EQ(users.user[0].UserId(), "65");
  ASSERT_EQ(users.user[0].CampsAfegits.size(), 1u);
  EXPECT_EQ(users.user[0].CampsAfegits[0].Id(), "Matrícula");
  EXPECT_EQ(users.user[0].CampsAfegits[0].Name(), "1234ABC");
}

TEST_F(ClientTest, UserListingWithTotalZeroAddsNoUser) {
  LoginAdmin();
  // Total and rows disagree: total is 0 while one row is present. The listing goes by the total,
  // so user 9 must not appear.
  Fault(200, R"({"UserCollection":{"total":"0","rows":[{"user_id":"9"}]},"Response":{"code":"0"}})",
        "users");
  TResponse r;
  TUsers users;
  api_.getUsersParamsList(r, users, "");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(users.user.empty());
}

TEST_F(ClientTest, RefusedUserListingReturnsTheEmptyAnswer) {
  TResponse r;
  TUsers users;
  api_.url = sim_.url();  // no session: the server refuses
  // Addresses are compared, not contents. The type of the third argument picks the listing: an int
  // asks for a group, a std::string searches by text.
  EXPECT_EQ(api_.getUsersParamsList(r, users, ""), &api_.EmptyAnswer());
  EXPECT_EQ(api_.getUsersList(r, users, 1), &api_.EmptyAnswer());
  EXPECT_EQ(api_.getUsersList(r, users, std::string("Anna")), &api_.EmptyAnswer());
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(users.user.empty());
  EXPECT_TRUE(api_.EmptyAnswer().IsObject());
  EXPECT_TRUE(api_.EmptyAnswer().Members().empty());
}

TEST_F(ClientTest, UserListingErrorsCarryAddressAnswerAndCause) {
  LoginAdmin();
  TResponse r;
  TUsers users;
  Fault(500, "{}", "users");
  try {
    api_.getUsersParamsList(r, users, "limit=5");
    FAIL();
  } catch (const ApiError& e) {
    // The message is address, line break, answer, line break, cause. For an HTTP error the answer
    // part is empty, which leaves two line breaks side by side.
    EXPECT_EQ(std::string(e.what()), sim_.url() + "users?limit=5\r\n\r\nHTTPProtocolError:500");
  }
  const std::string bad =
      R"({"UserCollection":{"total":"2","rows":[{"user_id":"9"},{"card_count":"x"}]},"Response":{"code":"0"}})";
  Fault(200, bad, "users");
  try {
    api_.getUsersParamsList(r, users, "");
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_EQ(std::string(e.what()), sim_.url() + "users?\r\n" + ParseJson(bad).ToJson() +
                                         "\r\n'x' is not a valid integer value");
  }
  // The count is 2, not 1: the second user was already in the list when its card_count "x" failed
  // to convert. A caller that catches the error must expect a partly filled list.
  ASSERT_EQ(users.user.size(), 2u) << "users appended before the error stay";
  EXPECT_EQ(users.user[0].UserId(), "9");
}

TEST_F(ClientTest, GroupListingAsksForTheGroupAndPrefixesErrorsWithOne) {
  LoginAdmin();
  TResponse r;
  TUsers users;
  api_.getUsersList(r, users, 1002);
  EXPECT_EQ(LastRequest().path, "/api/users?limit=0&group_id=1002");
  ASSERT_EQ(users.user.size(), 1u);
  EXPECT_EQ(users.user[0].UserId(), "66");

  Fault(500, "{}", "users");
  try {
    api_.getUsersList(r, users, 1);
    FAIL();
  } catch (const ApiError& e) {
    // Group listings put "1" before the cause and leave out the address, unlike the parameter
    // listing.
    EXPECT_STREQ(e.what(), "1HTTPProtocolError:500");
  }
  EXPECT_EQ(LastRequest().path, "/api/users?limit=0&group_id=1");
}

// One user at a time: the listing's own errors keep their forms, the visitor's
// pass through as they were raised, and a refusal hands over nobody.
TEST_F(ClientTest, ListingsOneUserAtATimeKeepTheErrorsApart) {
  LoginAdmin();
  TResponse r;
  TUserLoad what;
  std::vector<std::string> seen;
  api_.getUsersEach(r, 1002, what, [&](TUser& user) { seen.push_back(user.UserId()); });
  EXPECT_EQ(seen, std::vector<std::string>{"66"});

  // The comparison below is exact, so a prefix or address added to the visitor's text would show.
  auto mine = [](TUser&) { throw std::runtime_error("the visitor's own"); };
  for (bool group : {true, false}) {
    SCOPED_TRACE(group ? "group" : "parameters");
    try {
      if (group) {
        api_.getUsersEach(r, 1002, what, mine);
      } else {
        api_.getUsersParamsEach(r, "", what, mine);
      }
      // ADD_FAILURE lets the loop go on to the second listing, whereas FAIL would return from the
      // test.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "the visitor's own");
    }
  }
  Fault(500, "{}", "users");
  try {
    api_.getUsersEach(r, 1, what, [&](TUser&) { ADD_FAILURE() << "a user of a refusal"; });
    ADD_FAILURE() << "no error";
  } catch (const ApiError& e) {
    EXPECT_STREQ(e.what(), "1HTTPProtocolError:500");
  }
}

TEST_F(ClientTest, SearchListingSendsItsBody) {
  LoginAdmin();
  TResponse r;
  TUsers users;
  api_.getUsersList(r, users, std::string("bern\"at"));
  BiostarRequest q = LastRequest();
  EXPECT_EQ(q.method + " " + q.path, "POST /api/v2/users/search");
  // Parsing and rewriting the body evens out spacing, but member order still counts.
  EXPECT_EQ(ParseJson(q.body).ToJson(),
            R"({"limit":0,"search_text":"bern\"at","user_group_id":"1","order_by":"name:false"})");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(users.user.empty());
  api_.getUsersList(r, users, std::string("bern"));
  ASSERT_EQ(users.user.size(), 1u);
  EXPECT_EQ(users.user[0].Name(), "Bernat Roca");
}

TEST_F(ClientTest, GetUserLoadsTheRecordWithCardsAndFields) {
  LoginAdmin();
  TResponse r;
  TUser anna;
  api_.getUser(r, anna, "65");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(anna.Name(), "Anna Puig");
  EXPECT_EQ(anna.Email(), "anna@example.com");
  ASSERT_EQ(anna.Cards.size(), 1u);
  EXPECT_EQ(anna.Cards[0].Id(), "12");
  EXPECT_EQ(anna.Cards[0].CardId(), "777");
  ASSERT_EQ(anna.CampsAfegits.size(), 1u);
  EXPECT_EQ(DateToISO8601(anna.StartDatetime()), "2001-01-01T00:00:00.000Z");

  TUser unknown;
  unknown.SetName("unchanged");
  api_.getUser(r, unknown, "404404");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(unknown.Name(), "unchanged");
  EXPECT_TRUE(unknown.Cards.empty());
}

// When a 404 body holds its own code and message, as with code 30, those are reported. An HTML
// page or an empty body falls back to code 404 and the text HTTPProtocolError:404.
TEST_F(ClientTest, NotFoundForAUserIsARefusalWhateverItsBody) {
  LoginAdmin();
  struct Case {
    const char* body;
    const char* code;
    const char* message;
  };
  for (const Case& c :
       {Case{R"({"Response":{"code":"30","message":"User not found."}})", "30", "User not found."},
        Case{"<html>Not Found</html>", "404", "HTTPProtocolError:404"},
        Case{"", "404", "HTTPProtocolError:404"}}) {
    for (const char* method : {"GET", "PUT"}) {
      BiostarFault fault;
      fault.status = 404;
      fault.body = c.body;
      fault.path_contains = "users/65";
      fault.method = method;
      sim_.InjectFault(fault);
      TResponse r;
      r.message = "earlier";
      TUser anna;
      if (std::string(method) == "GET") {
        api_.getUser(r, anna, "65");
      } else {
        api_.putUser(r, "65", R"({"User":{"name":"x"}})");
      }
      EXPECT_FALSE(r.ok) << method << " " << c.body;
      EXPECT_EQ(r.code, c.code) << method << " " << c.body;
      EXPECT_EQ(r.message, c.message) << method << " " << c.body;
      EXPECT_TRUE(anna.Cards.empty());
    }
  }
  // Other requests keep failing on 404, and other statuses on users still fail.
  BiostarFault cards;
  cards.status = 404;
  cards.path_contains = "cards";
  sim_.InjectFault(cards);
  TResponse r;
  std::int32_t total = 0;
  EXPECT_THROW(api_.getCards(r, total, 0, 200), ApiError);
  BiostarFault server;
  server.status = 500;
  server.path_contains = "users/65";
  sim_.InjectFault(server);
  TUser anna;
  EXPECT_THROW(api_.getUser(r, anna, "65"), ApiError);
}

// For an update, a success status with an empty or blank body counts as accepted, and the code is
// filled in as "0". The same empty body with status 400 throws.
TEST_F(ClientTest, UpdateAnsweredWithAnEmptyBodyIsAccepted) {
  LoginAdmin();
  struct Case {
    int status;
    const char* body;
    bool accepted;
  };
  for (const Case& c :
       {Case{200, "", true}, Case{204, "", true}, Case{200, " \r\n", true}, Case{400, "", false}}) {
    BiostarFault fault;
    fault.status = c.status;
    fault.body = c.body;
    fault.path_contains = "users/65";
    fault.method = "PUT";
    fault.apply = true;
    sim_.InjectFault(fault);
    TResponse r;
    if (c.accepted) {
      api_.putUser(r, "65", "name", "Anna P");
      EXPECT_TRUE(r.ok) << c.status;
      EXPECT_EQ(r.code, "0");
    } else {
      EXPECT_THROW(api_.putUser(r, "65", "name", "Anna P"), ApiError) << "a refusal says why";
    }
  }
  // Reading a user with an empty body is still no answer.
  BiostarFault empty;
  empty.body = "";
  empty.path_contains = "users/65";
  empty.method = "GET";
  sim_.InjectFault(empty);
  TResponse r;
  TUser anna;
  EXPECT_THROW(api_.getUser(r, anna, "65"), ApiError);
}

TEST_F(ClientTest, GetUserAsTextReturnsTheUserObjectOrFails) {
  LoginAdmin();
  // This overload returns the user object itself as JSON text, so user_id sits at the top level.
  // It takes no TResponse, so a refusal is reported by throwing.
  JsonValue user = ParseJson(api_.getUser("66"));
  EXPECT_EQ(user.Get("user_id")->Text(), "66");
  EXPECT_EQ(user.FindValue("user_group_id.id")->Text(), "1002");
  try {
    api_.getUser("404404");
    FAIL();
  } catch (const ApiError& e) {
    std::string message = e.what();
    ASSERT_EQ(message.rfind("ERROR: JSON->", 0), 0u) << message;
    // The prefix "ERROR: JSON->" is 13 characters long, so what follows it is the server's answer.
    JsonValue answer = ParseJson(message.substr(13));
    EXPECT_NE(answer.FindValue("Response.code")->Text(), "0");
  }
}

// An id that would change the request if pasted in unescaped, with the path the server must
// receive. The name becomes part of the test name, so keep it to letters, digits and underscores.
struct HostileId {
  const char* name;
  const char* user_id;
  const char* path;

  friend void PrintTo(const HostileId& c, std::ostream* os) { *os << c.name; }
};

class HostileUserIdTest : public ClientTest, public ::testing::WithParamInterface<HostileId> {};

TEST_P(HostileUserIdTest, StaysInsideItsPathSegment) {
  LoginAdmin();
  TResponse r;
  TUser user;
  try {
    api_.getUser(r, user, GetParam().user_id);
    EXPECT_FALSE(r.ok) << "no such user";
  } catch (const ApiError& e) {
    // A path the server does not serve is an error status; either way no user.
    EXPECT_STREQ(e.what(), "HTTPProtocolError:404");
  }
  EXPECT_EQ(user.UserId(), "");
  auto requests = Requests();
  // The login is not in this list, so one entry means the id did not split off a second request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, GetParam().path);
  EXPECT_FALSE(requests[0].Header("X-Injected").has_value());
}

// Letters, digits and the hyphen pass unchanged; the other characters here are percent-encoded,
// dots included. In "6 5%41" the blank becomes %20 and the percent sign %25, giving 6%205%2541,
// which decodes to the original text and not to "6 5A".
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileUserIdTest,
    ::testing::Values(
        HostileId{"Slash", "65/../../sim/state", "/api/users/65%2F%2E%2E%2F%2E%2E%2Fsim%2Fstate"},
        HostileId{"DotDot", "..", "/api/users/%2E%2E"},
        HostileId{"CrLfHeader", "65\r\nX-Injected: 1", "/api/users/65%0D%0AX-Injected%3A%201"},
        HostileId{"QueryAndFragment", "65?x=1#y", "/api/users/65%3Fx%3D1%23y"},
        HostileId{"PercentAndBlank", "6 5%41", "/api/users/6%205%2541"}),
    [](const auto& p) { return std::string(p.param.name); });

// Accepts one connection on 127.0.0.1 and keeps the raw bytes of the request
// head, so a test sees exactly what went on the wire.
class RawHttpCapture {
 public:
  RawHttpCapture() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so the system picks a free one and getsockname
    // reads back which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    // The thread starts only after listen has succeeded, so a client can connect as soon as the
    // constructor returns.
    thread_ = std::thread([this] {
      int c = accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // The head may arrive split over several reads, so the blank line that ends it is searched
      // for in everything received so far.
      while (head_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head_.append(buf, static_cast<std::size_t>(n));
      }
      const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      // The minus one drops the string's terminating zero, which is not part of the two announced
      // body bytes.
      send(c, answer, sizeof answer - 1, 0);
      close(c);
    });
  }
  ~RawHttpCapture() {
    if (thread_.joinable()) {
      // The thread is still joinable when Head() was not called, and it may be waiting in accept.
      // The shutdown wakes it; otherwise the join could block for ever.
      shutdown(listener_, SHUT_RDWR);
      thread_.join();
    }
    close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/"; }
  // Waits for the exchange to end.
  std::string Head() {
    // Call this once, after a request was made: without a client it blocks, and joining a second
    // time throws. The join also makes the thread's writes to head_ visible here.
    thread_.join();
    return head_;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string head_;
};

struct CrLfCase {
  const char* name;
  bool put;

  friend void PrintTo(const CrLfCase& c, std::ostream* os) { *os << c.name; }
};

class CrLfUserIdTest : public ::testing::TestWithParam<CrLfCase> {};

TEST_P(CrLfUserIdTest, CannotAddAHeader) {
  RawHttpCapture capture;
  TDM_KivraAPI api;
  api.SetTimeouts(std::chrono::seconds(2), std::chrono::seconds(5));
  api.url = capture.url();
  TResponse r;
  // Sent raw, this id would end the request line, add a header, close the head and begin a second
  // request for /api/logout.
  const std::string id = "65\r\nX-Injected: 1\r\n\r\nGET /api/logout HTTP/1.1";
  if (GetParam().put) {
    api.putUser(r, id, R"({"User":{}})");
  } else {
    TUser user;
    api.getUser(r, user, id);
  }
  std::string head = capture.Head();
  std::string first_line = head.substr(0, head.find("\r\n"));
  EXPECT_EQ(first_line, std::string(GetParam().put ? "PUT" : "GET") +
                            " /api/users/65%0D%0AX-Injected%3A%201%0D%0A%0D%0AGET%20%2Fapi%2Flogout"
                            "%20HTTP%2F1%2E1 HTTP/1.1");
  // The colon matters: the encoded id in the first line reads X-Injected%3A, so it does not match
  // here.
  EXPECT_EQ(head.find("X-Injected:"), std::string::npos) << head;
}

INSTANTIATE_TEST_SUITE_P(Cases, CrLfUserIdTest,
                         ::testing::Values(CrLfCase{"GetUser", false}, CrLfCase{"PutUser", true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ClientTest, DeleteUserIdCannotAddMoreIds) {
  LoginAdmin();
  TResponse r;
  // Here the id is a query value. Unescaped, the & would start a second id parameter naming user
  // 66; as %26 and %3D it stays inside one value.
  api_.delUser(r, "65&id=66");
  EXPECT_EQ(LastRequest().path, "/api/users?id=65%26id%3D66");
  api_.delUser(r, "65\r\nX-Injected: 1");
  EXPECT_EQ(LastRequest().path, "/api/users?id=65%0D%0AX-Injected%3A%201");
  EXPECT_FALSE(LastRequest().Header("X-Injected").has_value());
  TUser still;
  api_.getUser(r, still, "66");
  EXPECT_TRUE(r.ok) << "user 66 must still exist";
  api_.delUser(r, "66");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(LastRequest().method + " " + LastRequest().path, "DELETE /api/users?id=66");
}

TEST_F(ClientTest, ParametersKeepTheirQueryButCannotBreakTheRequest) {
  LoginAdmin();
  TResponse r;
  TUsers users;
  // The caller passes a ready-made query, so &, = and an existing %41 go through untouched.
  // Encoding the percent sign again would turn %41 into %2541.
  api_.getUsersParams(r, "limit=1&offset=0&x=%41");
  EXPECT_EQ(LastRequest().path, "/api/users?limit=1&offset=0&x=%41");
  // CR, LF, the blank and # are still encoded, since they would end the request line or cut the
  // query short.
  api_.getUsersParams(r, "limit=1\r\nX-Injected: 1#frag");
  EXPECT_EQ(LastRequest().path, "/api/users?limit=1%0D%0AX-Injected:%201%23frag");
  EXPECT_FALSE(LastRequest().Header("X-Injected").has_value());
}

TEST_F(ClientTest, AddUserOfANewRecordSendsTheDefaults) {
  LoginAdmin();
  TResponse r;
  TUser user;
  user.SetUserId("70");
  user.SetName("Dani.Vila");
  // An address made only of blanks counts as none, so the body has no email member, while the
  // unset phone is sent as an empty text.
  user.SetEmail("   ");
  user.UserGroup.SetId("1");
  api_.addUser(r, user);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(LastRequest().method + " " + LastRequest().path, "POST /api/users");
  // The group id is written as a bare number and the dot in the name turns into a blank. Dates
  // that were not set go out as 2001-01-01, at 00:00 for the start and 23:59 for the expiry.
  EXPECT_EQ(ParseJson(LastRequest().body).ToJson(),
            R"({"User":{"user_id":"70","name":"Dani Vila","phone":"","user_group_id":{"id":1},)"
            R"("disabled":"false","start_datetime":"2001-01-01T00:00:00.000Z",)"
            R"("expiry_datetime":"2001-01-01T23:59:00.000Z"}})");
  EXPECT_EQ(user.Name(), "Dani Vila");
  EXPECT_EQ(DateToISO8601(user.ExpiryDatetime()), "2001-01-01T23:59:00.000Z");
}

TEST_F(ClientTest, AddUserSendsEmailAndCardsInOrder) {
  LoginAdmin();
  TResponse r;
  TUser user;
  user.SetUserId("71");
  user.SetEmail(" e@x.com ");
  user.UserGroup.SetId("1002");
  user.SetStartDatetime(EncodeDateTime(2040, 1, 2, 3, 4, 5, 678));
  // Ids 20 and 12 are out of numeric order, so the last check shows that cards are sent in list
  // order, unsorted.
  user.Cards.emplace_back().SetId("20");
  user.Cards.emplace_back().SetId("12");
  api_.addUser(r, user);
  JsonValue sent = ParseJson(LastRequest().body);
  EXPECT_EQ(sent.FindValue("User.email")->Text(), " e@x.com ");
  EXPECT_EQ(sent.FindValue("User.start_datetime")->Text(), "2040-01-02T03:04:05.678Z")
      << "no upper limit when adding";
  EXPECT_EQ(sent.FindValue("User.cards")->ToJson(), R"([{"id":"20"},{"id":"12"}])");
}

TEST_F(ClientTest, AddUserRefusesAGroupIdThatIsNotANumber) {
  LoginAdmin();
  TResponse r;
  TUser user;
  user.SetUserId("72");
  // The group id goes into the body without quotes, so this text would close its object and add an
  // admin member.
  user.UserGroup.SetId("1},\"admin\":{\"id\":1");
  EXPECT_THROW(api_.addUser(r, user), ApiError);
  EXPECT_TRUE(Requests().empty()) << "nothing is sent";
}

TEST_F(ClientTest, PutUserFlagsClampDatesAndFilterFields) {
  LoginAdmin();
  TResponse r;
  TUser user;
  user.SetUserId("65");
  user.SetName("A.n'n\"a");
  user.SetPhoneNumber("+34 600-11 12");
  // Both dates lie outside the range an update keeps: 2035 is pulled back to 2030-12-31 and 1999
  // is raised to 2001-01-01.
  user.SetStartDatetime(EncodeDateTime(2035, 6, 1, 10, 0, 0, 0));
  user.SetExpiryDatetime(EncodeDateTime(1999, 6, 1));

  // The seven flags choose the members sent. The calls in this test show the first as name, the
  // third as phone, the sixth as start and the seventh as expiry. The phone loses its blanks and
  // hyphen on the way out.
  api_.putUser(r, user, false, false, true, false, false, false, false);
  EXPECT_EQ(LastRequest().method + " " + LastRequest().path, "PUT /api/users/65");
  EXPECT_EQ(LastRequest().body, R"({"User":{"phone":"+346001112"}})");
  EXPECT_EQ(DateToISO8601(user.StartDatetime()), "2030-12-31T00:00:00.000Z")
      << "changed even without its flag";
  EXPECT_EQ(DateToISO8601(user.ExpiryDatetime()), "2001-01-01T23:59:00.000Z");
  // The caller's name is cleaned too, although its flag was off: dot, apostrophe and quote each
  // become a blank.
  EXPECT_EQ(user.Name(), "A n n a");

  api_.putUser(r, user, true, false, false, false, false, true, true);
  EXPECT_EQ(ParseJson(LastRequest().body).ToJson(),
            R"({"User":{"name":"A n n a","start_datetime":"2030-12-31T00:00:00.000Z",)"
            R"("expiry_datetime":"2001-01-01T23:59:00.000Z"}})");
  EXPECT_TRUE(r.ok) << r.message;

  // The expiry is cut to 23:59 on the last allowed day, whereas the start above was cut to 00:00.
  user.SetExpiryDatetime(EncodeDateTime(2031, 1, 1));
  api_.putUser(r, user, false, false, false, false, false, false, true);
  EXPECT_EQ(LastRequest().body, R"({"User":{"expiry_datetime":"2030-12-31T23:59:00.000Z"}})");

  api_.putUser(r, user, false, false, false, false, false, false, false);
  EXPECT_EQ(LastRequest().body, R"({"User":{}})");
}

TEST_F(ClientTest, PutUserFlagsErrorCarriesTheBody) {
  LoginAdmin();
  Fault(500, "{}", "users/65");
  TResponse r;
  TUser user;
  user.SetUserId("65");
  user.SetDisabled("true");
  try {
    // The fifth flag sends disabled. On failure the body follows the cause in square brackets, so
    // the message shows what was being sent.
    api_.putUser(r, user, false, false, false, false, true, false, false);
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_STREQ(e.what(), R"(HTTPProtocolError:500[{"User":{"disabled":"true"}}])");
  }
}

TEST_F(ClientTest, PutUserFieldWritesOneEscapedMember) {
  LoginAdmin();
  TResponse r;
  api_.putUser(r, "66", "name", "Bernat \"B\" Roca");
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(ParseJson(LastRequest().body).ToJson(), R"({"User":{"name":"Bernat \"B\" Roca"}})");
  TUser back;
  api_.getUser(r, back, "66");
  EXPECT_EQ(back.Name(), "Bernat \"B\" Roca");
}

}  // namespace
