// Users listings read a page at a time: the requests, a listing that changes
// between two pages, and servers that ignore or refuse a page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_fixture.h"

namespace client_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

std::string Users(int count) {
  std::string users;
  for (int id = 1; id <= count; ++id) {
    users += std::string(id > 1 ? "," : "") + R"({"user_id":")" + std::to_string(id) +
             R"(","name":"U)" + std::to_string(id) + R"("})";
  }
  return R"({"logins":[{"login_id":"admin","password":"secret","user_id":"1"}],"users":[)" + users +
         "]}";
}

class PagesTest : public ClientTest {
 protected:
  explicit PagesTest(int users = 5) : ClientTest(Users(users)) {}

  // Either listing one user at a time: the parameters one, or the group one.
  std::vector<std::string> List(bool group, const TUserVisitor& also = {}) {
    std::vector<std::string> seen;
    TResponse r;
    auto each = [&](TUser& user) {
      seen.push_back(user.UserId());
      if (also) also(user);
    };
    if (group) {
      api_.getUsersEach(r, 1, TUserLoad{}, each);
    } else {
      api_.getUsersParamsEach(r, "", TUserLoad{}, each);
    }
    return seen;
  }
  std::vector<std::string> ListingPaths() const {
    std::vector<std::string> paths;
    for (const auto& q : Requests()) {
      if (q.method == "GET" && q.path.rfind("/api/users?", 0) == 0) paths.push_back(q.path);
    }
    return paths;
  }
  // A second session that changes the users while the listing is read.
  void DeleteUser(const std::string& id) {
    if (other_.bs_session_id.empty()) {
      TResponse r;
      other_.Login(r, sim_.url(), "admin", "secret");
    }
    TResponse r;
    other_.delUser(r, id);
    ASSERT_TRUE(r.ok) << r.message;
  }

  TDM_KivraAPI other_;
};

struct PageCase {
  const char* name;
  bool group;
  int page_size;
  std::vector<std::string> paths;
};

TEST_F(PagesTest, EachPageStartsWithTheLastRowOfTheOneBeforeAndEveryUserComesOnce) {
  const std::vector<PageCase> cases = {
      {"parameters, 2 a page",
       false,
       2,
       {"/api/users?limit=2&offset=0", "/api/users?limit=2&offset=1", "/api/users?limit=2&offset=2",
        "/api/users?limit=2&offset=3"}},
      {"group, 3 a page",
       true,
       3,
       {"/api/users?limit=3&offset=0&group_id=1", "/api/users?limit=3&offset=2&group_id=1"}},
      {"group, 4 a page: the last page not full",
       true,
       4,
       {"/api/users?limit=4&offset=0&group_id=1", "/api/users?limit=4&offset=3&group_id=1"}},
      {"parameters, more than the users", false, 10000, {"/api/users?limit=10000&offset=0"}},
      {"parameters, 0: one request", false, 0, {"/api/users?"}},
      {"group, 0: one request", true, 0, {"/api/users?limit=0&group_id=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginAdmin();
    api_.SetUsersPageSize(c.page_size);
    EXPECT_THAT(List(c.group), ElementsAre("1", "2", "3", "4", "5"));
    EXPECT_EQ(ListingPaths(), c.paths);
    EXPECT_EQ(api_.ListedUsers(), 5);
  }
}

class MovingPagesTest : public PagesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MovingPagesTest, AListingThatMovesBetweenPagesIsReadAgainAndNobodyIsMissedOrTwice) {
  const bool group = GetParam();
  LoginAdmin();
  api_.SetUsersPageSize(2);
  // User 1 goes while the first page is handed over: every row after it moves
  // one place up, and a plain next page would skip user 3.
  bool deleted = false;
  auto seen = List(group, [&](TUser& user) {
    if (user.UserId() == "2" && !deleted) {
      deleted = true;
      DeleteUser("1");
    }
  });
  EXPECT_THAT(seen, ElementsAre("1", "2", "3", "4", "5"));
  const std::string rest = group ? "&group_id=1" : "";
  const auto paths = ListingPaths();
  ASSERT_GE(paths.size(), 3u);
  EXPECT_EQ(paths[1], "/api/users?limit=2&offset=1" + rest);
  EXPECT_EQ(paths[2], "/api/users?limit=2&offset=0" + rest) << "read again from the start";
  EXPECT_EQ(api_.ListedUsers(), 4) << "the listing as it stands";
}

INSTANTIATE_TEST_SUITE_P(Listings, MovingPagesTest, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "Group" : "Parameters"; });

class ManyPagesTest : public PagesTest {
 protected:
  ManyPagesTest() : PagesTest(12) {}
};

TEST_F(ManyPagesTest, AListingThatKeepsMovingFailsAfterItsReadings) {
  LoginAdmin();
  api_.SetUsersPageSize(2);
  std::vector<std::string> seen;
  try {
    // Every user handed over is deleted at once: each reading finds the rows moved.
    seen = List(false, [&](TUser& user) { DeleteUser(user.UserId()); });
    ADD_FAILURE() << "no error";
  } catch (const ApiError& e) {
    EXPECT_THAT(e.what(), HasSubstr("The users listing changed while it was read, 3 times"));
  }
}

TEST_F(PagesTest, AServerThatIgnoresTheLimitIsReadAsItsOneAnswer) {
  LoginAdmin();
  api_.SetUsersPageSize(2);
  BiostarFault whole;
  whole.body =
      R"({"UserCollection":{"total":"3","rows":[{"user_id":"7"},{"user_id":"8"},{"user_id":"9"}]},)"
      R"("Response":{"code":"0","message":"Success"}})";
  whole.path_contains = "users?";
  whole.count = 5;
  sim_.InjectFault(whole);
  EXPECT_THAT(List(false), ElementsAre("7", "8", "9"));
  EXPECT_EQ(ListingPaths().size(), 1u);
}

TEST_F(PagesTest, APageRefusedHalfWayFailsTheListingInsteadOfEndingIt) {
  for (bool group : {false, true}) {
    SCOPED_TRACE(group ? "group" : "parameters");
    LoginAdmin();
    api_.SetUsersPageSize(2);
    BiostarFault refused;
    refused.status = 400;
    refused.body = R"({"Response":{"code":"20","message":"Busy"}})";
    refused.path_contains = "offset=1";
    sim_.InjectFault(refused);
    try {
      List(group);
      ADD_FAILURE() << "no error";
    } catch (const ApiError& e) {
      EXPECT_THAT(e.what(), HasSubstr("The users listing was refused after 2 users: Busy"));
      if (group) {
        EXPECT_EQ(std::string(e.what()).rfind("1", 0), 0u) << "the group form";
      }
    }
  }
}

// Pages large enough to be asked for while the one before is read, on a
// connection of their own.
class LargePagesTest : public PagesTest {
 protected:
  static constexpr int kUsers = 5000;
  LargePagesTest() : PagesTest(kUsers) {}

  static std::vector<std::string> AllIds() {
    std::vector<std::string> ids;
    for (int id = 1; id <= kUsers; ++id) ids.push_back(std::to_string(id));
    return ids;
  }
  std::size_t PathsWith(const std::string& part) const {
    std::size_t n = 0;
    for (const auto& path : ListingPaths()) n += path.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
};

TEST_F(LargePagesTest, PagesAskedForAheadAreTheSameRequestsAndEveryUserComesOnceInOrder) {
  static_assert(TDM_KivraAPI::kPrefetchPageRows <= 1000, "pages asked for ahead");
  for (bool group : {false, true}) {
    SCOPED_TRACE(group ? "group" : "parameters");
    const std::string rest = group ? "&group_id=1" : "";
    LoginAdmin();
    api_.SetUsersPageSize(1000);
    // The second listing knows the total before its first page is read.
    for (int listing = 1; listing <= 2; ++listing) {
      SCOPED_TRACE(listing);
      sim_.ClearRequests();
      EXPECT_EQ(List(group), AllIds());
      // Pages asked for at once may arrive in any order.
      std::vector<std::string> paths;
      for (int offset : {0, 999, 1998, 2997, 3996, 4995}) {
        paths.push_back("/api/users?limit=1000&offset=" + std::to_string(offset) + rest);
      }
      EXPECT_THAT(ListingPaths(), UnorderedElementsAreArray(paths));
      EXPECT_EQ(api_.ListedUsers(), kUsers);
    }
  }
}

TEST_F(LargePagesTest, AListingThatMovesWhilePagesAreAskedForAheadIsReadAgainAndNobodyIsMissed) {
  LoginAdmin();
  api_.SetUsersPageSize(1000);
  List(false);  // the total known from here on
  sim_.ClearRequests();
  bool deleted = false;
  auto seen = List(false, [&](TUser& user) {
    if (user.UserId() == "2" && !deleted) {
      deleted = true;
      DeleteUser("1");
    }
  });
  EXPECT_EQ(seen, AllIds());
  // The pages asked for once user 1 had gone show the rows moved.
  EXPECT_EQ(PathsWith("offset=0"), 2u) << "read again from the start";
  EXPECT_EQ(api_.ListedUsers(), kUsers - 1) << "the listing as it stands";
}

TEST_F(LargePagesTest, APageAskedForAheadThatEndedTheSessionIsAskedForAgainOnTheRenewedOne) {
  LoginAdmin();
  TClientRules rules = api_.Rules();
  rules.renew_session = true;
  api_.Apply(rules);
  api_.SetUsersPageSize(1000);
  List(true);
  sim_.ClearRequests();
  BiostarFault ended;
  ended.expire_sessions = true;
  ended.path_contains = "offset=3996";
  sim_.InjectFault(ended);
  EXPECT_EQ(List(true), AllIds());
  EXPECT_EQ(api_.SessionRenewals(), 1);
  EXPECT_EQ(PathsWith("offset=3996"), 2u);
}

TEST_F(LargePagesTest, APageAskedForAheadThatTheListingNoLongerHasIsDropped) {
  LoginAdmin();
  api_.SetUsersPageSize(1000);
  List(false);
  // The listing has shrunk to three users: the second page guessed from the
  // last total is not read, nor its failure.
  BiostarFault shrunk;
  shrunk.body =
      R"({"UserCollection":{"total":"3","rows":[{"user_id":"7"},{"user_id":"8"},{"user_id":"9"}]},)"
      R"("Response":{"code":"0","message":"Success"}})";
  shrunk.path_contains = "offset=0";
  sim_.InjectFault(shrunk);
  BiostarFault refused;
  refused.status = 500;
  refused.body = "{}";
  refused.path_contains = "offset=999";
  sim_.InjectFault(refused);
  sim_.ClearRequests();
  EXPECT_THAT(List(false), ElementsAre("7", "8", "9"));
  EXPECT_EQ(api_.ListedUsers(), 3);
  EXPECT_EQ(PathsWith("offset=999"), 1u) << "asked for ahead, and dropped";
}

}  // namespace
}  // namespace client_test
