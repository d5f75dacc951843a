#include <algorithm>
#include <exception>
#include <functional>
#include <future>
#include <optional>

#include "api_client/ClientHelpers.h"
#include "api_client/Kivra_API.h"
#include "platform/text.h"

namespace api_client {

using namespace client_detail;

namespace {

// Date-times leave the client in this window: Biostar2 refuses dates outside it.
void ClampYears(TUser& usr, bool clamp_upper) {
  if (YearOf(usr.StartDatetime()) < 2001) {
    usr.SetStartDatetime(EncodeDateTime(2001, 1, 1, 0, 0, 0, 0));
  } else if (clamp_upper && YearOf(usr.StartDatetime()) > 2030) {
    usr.SetStartDatetime(EncodeDateTime(2030, 12, 31, 0, 0, 0, 0));
  }
  if (YearOf(usr.ExpiryDatetime()) < 2001) {
    usr.SetExpiryDatetime(EncodeDateTime(2001, 1, 1, 23, 59, 0, 0));
  } else if (clamp_upper && YearOf(usr.ExpiryDatetime()) > 2030) {
    usr.SetExpiryDatetime(EncodeDateTime(2030, 12, 31, 23, 59, 0, 0));
  }
}

// What a visitor raised, carried past the listing's own error wrapping.
struct VisitorError {
  std::exception_ptr error;
};

// Hands `user` to `each`; what it raises is the visitor's, not the listing's.
void Visit(const TUserVisitor& each, TUser& user) {
  try {
    each(user);
  } catch (...) {
    throw VisitorError{std::current_exception()};
  }
}

}  // namespace

const JsonValue* TDM_KivraAPI::getUsers(TResponse& response, const std::string& search_text) {
  JsonBuilder body;
  body.StartObject();
  body.Key("limit").Int(0);
  body.Key("search_text").String(search_text);
  body.Key("user_group_id").String("1");
  body.Key("order_by").String("name:false");
  body.EndObject();
  std::string text = body.str();
  const JsonValue& answer = Execute(Method::Post, "v2/users/search", &text);
  ReadResponse(response, answer);
  return &answer;
}

void TDM_KivraAPI::CheckUsersCount(std::int64_t rows) {
  listed_users_ = rows;
  if (rows > rules_.users_max) {
    throw TooManyUsersError("The users answer holds " + std::to_string(rows) +
                            " users, more than the \"users-max\" of " +
                            std::to_string(rules_.users_max));
  }
}

const JsonValue* TDM_KivraAPI::ListUsers(TResponse& response, TUsers& usrs,
                                         const JsonValue* answer) {
  ReadResponse(response, *answer);
  if (!response.ok) return &empty_answer_;
  CheckUsersCount(CountRows(*answer, "UserCollection"));
  ForEachRow(*answer, "UserCollection",
             [&usrs](const JsonValue& row) { usrs.user.emplace_back().Load(row, false); });
  return answer;
}

void TDM_KivraAPI::ListUsersEach(TResponse& response, const JsonValue* answer,
                                 const TUserLoad& what, const TUserVisitor& each) {
  ReadResponse(response, *answer);
  if (!response.ok) return;
  // The visitor may make requests of its own: the walk keeps this answer alive.
  const JsonValue listing = *answer;
  CheckUsersCount(CountRows(listing, "UserCollection"));
  ForEachRow(listing, "UserCollection", [&](const JsonValue& row) {
    TUser user;
    user.Load(row, what);
    Visit(each, user);
  });
}

const JsonValue* TDM_KivraAPI::getUsersList(TResponse& response, TUsers& usrs,
                                            const std::string& search_text) {
  return ListUsers(response, usrs, getUsers(response, search_text));
}

const JsonValue* TDM_KivraAPI::getUsers(TResponse& response, std::int32_t group_id) {
  const JsonValue& answer =
      Execute(Method::Get, "users?limit=0&group_id=" + std::to_string(group_id));
  ReadResponse(response, answer);
  return &answer;
}

const JsonValue* TDM_KivraAPI::getUsersList(TResponse& response, TUsers& usrs,
                                            std::int32_t group_id) {
  try {
    return ListUsers(response, usrs, getUsers(response, group_id));
  } catch (const TooManyUsersError&) {
    throw;
  } catch (const std::exception& e) {
    throw ApiError(std::string("1") + e.what());
  }
}

void TDM_KivraAPI::getUsersEach(TResponse& response, std::int32_t group_id, const TUserLoad& what,
                                const TUserVisitor& each) {
  try {
    if (rules_.users_page_size > 0) {
      listed_users_ = 0;
      ListUsersInPages(response, "&group_id=" + std::to_string(group_id), false, what, each,
                       nullptr, [](const std::string&, const JsonValue*, const std::exception& e) {
                         return ApiError(e.what());
                       });
      return;
    }
    ListUsersEach(response, getUsers(response, group_id), what, each);
  } catch (const VisitorError& e) {
    std::rethrow_exception(e.error);
  } catch (const TooManyUsersError&) {
    throw;
  } catch (const std::exception& e) {
    throw ApiError(std::string("1") + e.what());
  }
}

const JsonValue* TDM_KivraAPI::getUsersParams(TResponse& response, const std::string& parameters) {
  const JsonValue& answer = Execute(Method::Get, "users?" + EscapeQuery(parameters));
  ReadResponse(response, answer);
  return &answer;
}

ApiError TDM_KivraAPI::ListingError(const std::string& parameters, const JsonValue* answer,
                                    const std::exception& e) const {
  return ApiError(url + "users?" + parameters + "\r\n" + AnswerText(answer) + "\r\n" + e.what());
}

void TDM_KivraAPI::ReadUserRow(const JsonValue& row, const TUserLoad& what,
                               const TUserVisitor& each, std::vector<TUnreadableUser>* unreadable,
                               bool keep_failed) {
  TUser user;
  if (unreadable == nullptr) {
    try {
      user.Load(row, what);
    } catch (const ApiError&) {
      // A listing into a container keeps the user that failed, as read so far.
      if (keep_failed) Visit(each, user);
      throw;
    }
  } else {
    try {
      user.Load(row, what);
    } catch (const ApiError& e) {
      const JsonValue* id = row.Get("user_id");
      unreadable->push_back({id != nullptr ? id->Text() : std::string(), e.what()});
      return;
    }
  }
  Visit(each, user);
}

namespace {

std::uint64_t IdHash(const std::string& id) { return std::hash<std::string>{}(id); }

}  // namespace

namespace {

std::string PageQuery(std::int64_t limit, std::int64_t offset, const std::string& rest) {
  return "limit=" + std::to_string(limit) + "&offset=" + std::to_string(offset) + rest;
}

// A row read as a user: handed to `each`, or else kept in `unreadable`, or
// else the listing's error.
void HandRow(TUserPageRow& row, const TUserVisitor& each,
             std::vector<TUnreadableUser>* unreadable) {
  if (row.error.empty()) {
    Visit(each, row.user);
  } else if (unreadable != nullptr) {
    unreadable->push_back({row.first_id, row.error});
  } else {
    throw ApiError(row.error);
  }
}

}  // namespace

void TDM_KivraAPI::ListUsersInPages(TResponse& response, const std::string& query_rest,
                                    bool rows_need_total, const TUserLoad& what,
                                    const TUserVisitor& each,
                                    std::vector<TUnreadableUser>* unreadable,
                                    const TPageError& page_error) {
  // One row of overlap tells a listing that moved between two pages.
  const std::int64_t limit = std::max<std::int64_t>(rules_.users_page_size, 2);
  // The users handed over, by their ids' hashes: a reading after the first
  // skips them. Sorted up to `sorted` when a reading starts.
  std::vector<std::uint64_t> handed;
  std::size_t sorted = 0;
  // Where the total says another page follows, it is asked for on a
  // connection of its own while this one is read and handed over (the
  // visitor may make requests on this client). A page asked for that the
  // listing does not take after all is dropped.
  std::unique_ptr<TDM_KivraAPI> page_client;
  std::future<TFetchedBody> ahead;  // after page_client: it ends first
  std::string ahead_query;
  auto drop_ahead = [&ahead] {
    if (!ahead.valid()) return;
    try {
      ahead.get();
    } catch (const std::exception&) {
      // The page is not wanted: nor is its error.
    }
  };
  // What the next page is guessed from before this one is read: the total
  // that the last such listing gave, then this one's.
  if (last_listing_.query_rest != query_rest) last_listing_ = {query_rest, 0};
  std::int64_t& known_total = last_listing_.total;
  TUserPage page;  // the page read, its room kept for the next
  // A page holds `limit` rows; one more says that the server ignored it, and
  // the rest of such an answer is read from its text.
  const std::size_t max_rows = static_cast<std::size_t>(limit) + 1;
  std::optional<JsonValue> whole_answer;
  // The room for the rows the last such listing says a page holds, made once.
  page.rows.reserve(
      std::min(max_rows, static_cast<std::size_t>(std::max<std::int64_t>(known_total, 0)) + 1));
  for (int reading = 1;; ++reading) {
    std::int64_t taken = 0;  // rows of this reading, in the listing's order
    std::string last_id;
    bool moved = false;
    bool more = true;
    while (more && !moved) {
      const std::int64_t offset = taken == 0 ? 0 : taken - 1;
      const std::string query = PageQuery(limit, offset, query_rest);
      try {
        TDM_KivraAPI* client = this;
        TFetchedBody body;
        if (ahead.valid() && ahead_query == query) {
          body = ahead.get();
          client = page_client.get();
        } else {
          drop_ahead();
          body = FetchBody("users?" + query);
        }
        if (limit >= kPrefetchPageRows && known_total > 0 && offset + limit < known_total) {
          if (!page_client) page_client = Connection();
          ahead_query = PageQuery(limit, offset + limit - 1, query_rest);
          ahead = std::async(std::launch::async, [c = page_client.get(), q = ahead_query] {
            return c->FetchBody("users?" + q);
          });
        }
        client->ReadPageRenewed(page, std::move(body), "users?" + query, what, max_rows,
                                drop_ahead);
        ReadResponse(response, page);
      } catch (const std::exception& e) {
        throw page_error(query, nullptr, e);
      }
      if (!response.ok) {
        // Refused at once, as a listing of one request is; half way, the
        // users read so far are no listing.
        if (taken == 0 && reading == 1) return;
        const JsonValue answer = page.Answer();
        throw page_error(query, &answer,
                         ApiError("The users listing was refused after " + std::to_string(taken) +
                                  " users: " + response.message));
      }
      try {
        const std::int64_t total =
            page.has_total && PositiveInteger(page.total) ? StrToInt64(page.total) : 0;
        known_total = total;
        // Refused on the total before any row is read; the rows are counted
        // as they are read, in one walk of the page.
        CheckUsersCount(std::max(total, taken));
        std::int64_t count = 0;
        if ((!rows_need_total || total > 0) && page.row_count > limit) {
          // A server that ignores "limit" sent the whole listing: read as one
          // answer, as a listing of one request is, a row at a time.
          if (taken > 0 || reading > 1) throw ApiError("The users listing ignored its page size");
          whole_answer = ParseOwnedJson(std::move(page.text));
          if (const JsonValue* rows = whole_answer->FindValue("UserCollection.rows")) {
            for (const JsonValue& row : rows->Items()) {
              ++taken;
              if (taken > rules_.users_max) CheckUsersCount(taken);
              ReadUserRow(row, what, each, unreadable, false);
            }
          }
          listed_users_ = taken;
          return;
        }
        if (!rows_need_total || total > 0) {
          for (TUserPageRow& row : page.rows) {
            ++count;
            if (count == 1 && taken > 0) {
              if (row.first_id != last_id) {
                moved = true;
                break;
              }
              continue;
            }
            last_id = row.first_id;
            ++taken;
            if (taken > rules_.users_max) CheckUsersCount(taken);
            const std::uint64_t hash = IdHash(last_id);
            const auto sorted_end = handed.begin() + static_cast<std::ptrdiff_t>(sorted);
            if (sorted > 0 && std::binary_search(handed.begin(), sorted_end, hash)) continue;
            handed.push_back(hash);
            HandRow(row, each, unreadable);
          }
        }
        if (taken > 0 && count == 0) moved = true;
        // The last page may be full: the total tells, when the answer gives one.
        more = count == limit && (total == 0 || taken < total);
      } catch (const VisitorError&) {
        throw;
      } catch (const TooManyUsersError&) {
        throw;
      } catch (const std::exception& e) {
        const JsonValue answer = whole_answer ? *whole_answer : page.Answer();
        throw page_error(query, &answer, e);
      }
    }
    if (!moved) {
      listed_users_ = taken;
      return;
    }
    if (reading == kListingReadings) {
      throw page_error(query_rest, nullptr,
                       ApiError("The users listing changed while it was read, " +
                                std::to_string(kListingReadings) + " times"));
    }
    std::sort(handed.begin(), handed.end());
    sorted = handed.size();
  }
}

void TDM_KivraAPI::ReadUserRows(const JsonValue& answer, const std::string& parameters,
                                const TUserLoad& what, const TUserVisitor& each,
                                std::vector<TUnreadableUser>* unreadable, bool keep_failed) {
  try {
    if (answer.Get("UserCollection") == nullptr ||
        !PositiveInteger(answer.FindValue("UserCollection.total"))) {
      return;
    }
    const JsonValue* found = answer.FindValue("UserCollection.rows");
    if (found == nullptr) return;
    const JsonValue rows = *found;
    CheckUsersCount(static_cast<std::int64_t>(rows.Items().size()));
    for (const JsonValue& row : rows.Items()) ReadUserRow(row, what, each, unreadable, keep_failed);
  } catch (const VisitorError& e) {
    std::rethrow_exception(e.error);
  } catch (const TooManyUsersError&) {
    throw;
  } catch (const std::exception& e) {
    throw ListingError(parameters, &answer, e);
  }
}

const JsonValue& TDM_KivraAPI::FetchUsersParams(TResponse& response,
                                                const std::string& parameters) {
  const JsonValue* answer = nullptr;
  try {
    answer = getUsersParams(response, parameters);
    ReadResponse(response, *answer);
    return *answer;
  } catch (const std::exception& e) {
    throw ListingError(parameters, answer, e);
  }
}

const JsonValue* TDM_KivraAPI::getUsersParamsList(TResponse& response, TUsers& usrs,
                                                  const std::string& parameters,
                                                  std::vector<TUnreadableUser>* unreadable) {
  const JsonValue* answer = &FetchUsersParams(response, parameters);
  if (!response.ok) return &empty_answer_;
  TUserLoad what;
  ReadUserRows(
      *answer, parameters, what, [&usrs](TUser& user) { usrs.user.push_back(std::move(user)); },
      unreadable, true);
  return answer;
}

void TDM_KivraAPI::getUsersParamsEach(TResponse& response, const std::string& parameters,
                                      const TUserLoad& what, const TUserVisitor& each,
                                      std::vector<TUnreadableUser>* unreadable) {
  listed_users_ = 0;
  // A listing of its own choosing ("limit" or "offset" given) is one request.
  if (rules_.users_page_size > 0 && parameters.find("limit=") == std::string::npos &&
      parameters.find("offset=") == std::string::npos) {
    try {
      ListUsersInPages(response, parameters.empty() ? std::string() : "&" + EscapeQuery(parameters),
                       true, what, each, unreadable,
                       [this](const std::string& query, const JsonValue* answer,
                              const std::exception& e) { return ListingError(query, answer, e); });
    } catch (const VisitorError& e) {
      std::rethrow_exception(e.error);
    }
    return;
  }
  // The visitor may make requests of its own: the walk keeps this answer alive.
  const JsonValue listing = FetchUsersParams(response, parameters);
  if (!response.ok) return;
  ReadUserRows(listing, parameters, what, each, unreadable, false);
}

const JsonValue* TDM_KivraAPI::getUser(TResponse& response, TUser& usr,
                                       const std::string& t_user_id) {
  TUserLoad what;
  what.photo = true;
  return getUser(response, usr, t_user_id, what);
}

const JsonValue* TDM_KivraAPI::getUser(TResponse& response, TUser& usr,
                                       const std::string& t_user_id, const TUserLoad& what) {
  const JsonValue& answer = ExecuteOnUser(Method::Get, "users/" + EscapeValue(t_user_id));
  for (const JsonMember& m : answer.Members()) {
    if (m.name == "User") usr.Load(m.value, what);
  }
  ReadResponse(response, answer);
  return &answer;
}

std::string TDM_KivraAPI::getUser(const std::string& t_user_id) {
  const JsonValue& answer = ExecuteOnUser(Method::Get, "users/" + EscapeValue(t_user_id));
  const JsonValue* user = answer.FindValue("User");
  if (user == nullptr) throw ApiError("ERROR: JSON->" + answer.ToJson());
  return user->ToJson();
}

const JsonValue* TDM_KivraAPI::addUser(TResponse& response, TUser& usr) {
  ClampYears(usr, false);
  std::string name = usr.Name();
  for (char& c : name) {
    if (c == '.') c = ' ';
  }
  usr.SetName(name);

  JsonBuilder body;
  body.StartObject().Key("User").StartObject();
  body.Key("user_id").String(usr.UserId());
  body.Key("name").String(usr.Name());
  if (!platform::TrimBlanks(usr.Email()).empty()) body.Key("email").String(usr.Email());
  body.Key("phone").String(usr.PhoneNumber());
  body.Key("user_group_id").StartObject().Key("id").Number(usr.UserGroup.Id()).EndObject();
  body.Key("disabled").String(usr.Disabled());
  body.Key("start_datetime").String(DateToISO8601(usr.StartDatetime()));
  body.Key("expiry_datetime").String(DateToISO8601(usr.ExpiryDatetime()));
  if (!usr.Cards.empty()) {
    body.Key("cards").StartArray();
    for (const TCard& card : usr.Cards) body.StartObject().Key("id").String(card.Id()).EndObject();
    body.EndArray();
  }
  body.EndObject().EndObject();
  std::string text = body.str();
  const JsonValue& answer = Execute(Method::Post, "users", &text);
  ReadResponse(response, answer);
  return &answer;
}

const JsonValue* TDM_KivraAPI::delUser(TResponse& response, const std::string& user_id) {
  const JsonValue& answer = Execute(Method::Delete, "users?id=" + EscapeValue(user_id));
  ReadResponse(response, answer);
  return &answer;
}

const JsonValue* TDM_KivraAPI::putUser(TResponse& response, TUser& usr, bool upg_name,
                                       bool upg_email, bool upg_phone, bool upg_user_group_id,
                                       bool upg_disabled, bool upg_start_datetime,
                                       bool upg_expiry_datetime) {
  ClampYears(usr, true);
  usr.SetName(FieldName_AllowedCharacters(usr.Name()));
  usr.SetPhoneNumber(FieldPhone_AllowedCharacters(usr.PhoneNumber()));

  JsonBuilder body;
  try {
    body.StartObject().Key("User").StartObject();
    if (upg_name) body.Key("name").String(usr.Name());
    if (upg_email) body.Key("email").String(usr.Email());
    if (upg_phone) body.Key("phone").String(usr.PhoneNumber());
    if (upg_user_group_id) {
      body.Key("user_group_id").StartObject().Key("id").Number(usr.UserGroup.Id()).EndObject();
    }
    if (upg_disabled) body.Key("disabled").String(usr.Disabled());
    if (upg_start_datetime) {
      body.Key("start_datetime").String(DateToISO8601(usr.StartDatetime()));
    }
    if (upg_expiry_datetime) {
      body.Key("expiry_datetime").String(DateToISO8601(usr.ExpiryDatetime()));
    }
    body.EndObject().EndObject();
    std::string text = body.str();
    const JsonValue& answer =
        ExecuteOnUser(Method::Put, "users/" + EscapeValue(usr.UserId()), &text);
    ReadResponse(response, answer);
    return &answer;
  } catch (const std::exception& e) {
    throw ApiError(std::string(e.what()) + "[" + body.str() + "]");
  }
}

const JsonValue* TDM_KivraAPI::putUser(TResponse& response, const std::string& t_user_id,
                                       const std::string& field, const std::string& value) {
  JsonBuilder body;
  body.StartObject().Key("User").StartObject().Key(field).String(value).EndObject().EndObject();
  return putUser(response, t_user_id, body.str());
}

const JsonValue* TDM_KivraAPI::putUser(TResponse& response, const std::string& t_user_id,
                                       const std::string& body) {
  const JsonValue& answer = ExecuteOnUser(Method::Put, "users/" + EscapeValue(t_user_id), &body);
  ReadResponse(response, answer);
  return &answer;
}

}  // namespace api_client
