#include "api_client/UserPage.h"

#include <rapidjson/reader.h>

#include <string_view>
#include <utility>

#include "api_client/UserMembers.h"

namespace api_client {

namespace {

// The recursive parser, about twice as fast as the iterative one: the handler
// refuses nesting beyond kJsonMaxDepth before it recurses, so that the stack
// it takes stays bounded whatever the text.
constexpr unsigned kParseFlags = rapidjson::kParseNumbersAsStringsFlag;

// The containers open around the reader, as far as the page's reading cares.
enum class Frame : char {
  Top,         // the answer
  Response,    // its "Response"
  Collection,  // its "UserCollection"
  Rows,        // the collection's "rows"
  Row,         // a user
  Group,       // the user's "user_group_id"
  Fields,      // the user's "user_custom_fields"
  Field,       // one of them
  FieldRef,    // its "custom_field"
  CardHolder,  // the user's "cards" as an object holding them in "rows"
  Cards,       // the user's cards
  Card,        // one of them
  Skip,        // nothing in it is read
};

// The member names the open container reads; Other for the rest.
enum class Key : char {
  Other,
  Response,
  Collection,
  Total,
  Rows,
  Code,
  Message,
  Id,
  Name,
  Item,
  CustomField,
  CardId,
  DisplayCardId,
  Status,
  IsBlocked,
  IsAssigned,
  MobileCard,
  UserId,      // of a user: "user_id"
  UserGroup,   // "user_group_id"
  UserFields,  // "user_custom_fields"
  UserCards,   // "cards"
  UserText,    // another member that holds a text, named in row_key_
};

// The first of each member of a card element, as JsonValue::Get finds them.
struct CardTexts {
  enum : unsigned { kId = 1, kCardId = 2, kDisplay = 4, kStatus = 8, kBlocked = 16 };
  enum : unsigned { kAssigned = 32, kMobile = 64 };
  unsigned seen = 0;
  std::string id, card_id, display_card_id, status;
  bool is_blocked = false, is_assigned = false, mobile_card = false;
};

// Each event as the member walks of ReadResponse, FindValue, TUser::Load and
// ForEachCard would have read it, in one pass.
class PageHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, PageHandler> {
 public:
  PageHandler(TUserPage& page, const TUserLoad& what, std::size_t max_rows)
      : page_(page), what_(what), max_rows_(max_rows) {}

  bool too_deep = false;
  bool object = false;  // the answer is a JSON object

  bool Null() { return Scalar("null"); }
  bool Bool(bool b) { return Scalar(b ? "true" : "false"); }
  bool RawNumber(const char* str, rapidjson::SizeType len, bool) { return Scalar({str, len}); }
  bool String(const char* str, rapidjson::SizeType len, bool) { return Scalar({str, len}); }
  bool Key(const char* str, rapidjson::SizeType len, bool) {
    OnKey({str, len});
    return true;
  }
  bool StartObject() { return Open(true); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(false); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

 private:
  using K = api_client::Key;

  bool RowFailed() const { return !row_->error.empty(); }

  // A member of the card element, read where it is the first of its name.
  K CardKey(unsigned flag, K key) {
    if ((card_.seen & flag) != 0) return K::Other;
    card_.seen |= flag;
    return key;
  }

  void OnKey(std::string_view name) {
    key_ = K::Other;
    switch (frames_.back()) {
      case Frame::Top:
        if (name == "Response" && !seen_response_) {
          key_ = K::Response;
        } else if (name == "UserCollection" && !page_.has_collection) {
          key_ = K::Collection;
        }
        break;
      case Frame::Response:
        if (name == "code") key_ = K::Code;
        if (name == "message") key_ = K::Message;
        break;
      case Frame::Collection:
        if (name == "total" && !seen_total_) {
          seen_total_ = true;
          key_ = K::Total;
        } else if (name == "rows" && !seen_rows_) {
          seen_rows_ = true;
          key_ = K::Rows;
        }
        break;
      case Frame::Row:
        key_ = RowKey(name);
        // Others are not read at all: no copy of their names either.
        if (key_ == K::UserText) row_key_.assign(name);
        break;
      case Frame::Group:
        if (name == "id") key_ = K::Id;
        if (name == "name") key_ = K::Name;
        break;
      case Frame::Field:
        if (name == "item") key_ = K::Item;
        if (name == "custom_field") key_ = K::CustomField;
        break;
      case Frame::FieldRef:
        if (name == "name") key_ = K::Name;
        break;
      case Frame::CardHolder:
        if (name == "rows" && !seen_card_rows_) {
          seen_card_rows_ = true;
          key_ = K::Rows;
        }
        break;
      case Frame::Card:
        if (name == "id") key_ = CardKey(CardTexts::kId, K::Id);
        if (name == "card_id") key_ = CardKey(CardTexts::kCardId, K::CardId);
        if (name == "display_card_id") key_ = CardKey(CardTexts::kDisplay, K::DisplayCardId);
        if (name == "status") key_ = CardKey(CardTexts::kStatus, K::Status);
        if (name == "is_blocked") key_ = CardKey(CardTexts::kBlocked, K::IsBlocked);
        if (name == "is_assigned") key_ = CardKey(CardTexts::kAssigned, K::IsAssigned);
        if (name == "mobile_card") key_ = CardKey(CardTexts::kMobile, K::MobileCard);
        break;
      default:
        break;
    }
  }

  // A member of a user, told apart by its length first: every row has a
  // score of them.
  K RowKey(std::string_view name) const {
    switch (name.size()) {
      case 4:
        if (name == "name") return K::UserText;
        break;
      case 5:
        if (name == "cards") return K::UserCards;
        break;
      case 7:
        if (name == "user_id") return K::UserId;
        break;
      case 10:
        if (name == "card_count") return K::UserText;
        break;
      case 13:
        if (name == "last_modified") return K::UserText;
        if (name == "user_group_id") return K::UserGroup;
        break;
      case 18:
        if (name == "user_custom_fields") return K::UserFields;
        break;
      default:
        break;
    }
    return what_.details ? K::UserText : K::Other;
  }

  void NewRow() {
    ++page_.row_count;
    if (page_.rows.size() < max_rows_) {
      row_ = &page_.rows.emplace_back();
    } else {
      // Read all the same, into a row that is not kept.
      spare_ = TUserPageRow{};
      row_ = &spare_;
    }
    seen_row_id_ = false;
  }

  // A user member that holds a text; the first error ends the row's reading.
  void RowText(std::string_view text) {
    if (key_ == K::UserId && !seen_row_id_) {
      seen_row_id_ = true;
      row_->first_id.assign(text);
    }
    if (RowFailed() || (key_ != K::UserId && key_ != K::UserText)) return;
    try {
      SetUserText(row_->user, key_ == K::UserId ? "user_id" : std::string_view(row_key_), what_,
                  [text] { return text; });
    } catch (const ApiError& e) {
      row_->error = e.what();
    }
  }

  // A value that is no container; `text` is what JsonValue::Text gives of it
  // (empty for a container, whose contents are then skipped).
  bool Scalar(std::string_view text) {
    if (frames_.empty()) return true;  // an answer that is no object
    switch (frames_.back()) {
      case Frame::Top:
        if (key_ == K::Response) seen_response_ = true;
        if (key_ == K::Collection) page_.has_collection = true;
        break;
      case Frame::Response:
        if (key_ == K::Code) {
          if (!page_.has_code) page_.first_code.assign(text);
          page_.has_code = true;
          page_.code.assign(text);
        } else if (key_ == K::Message) {
          if (!page_.has_message) page_.first_message.assign(text);
          page_.has_message = true;
          page_.message.assign(text);
        }
        break;
      case Frame::Collection:
        if (key_ == K::Total) {
          page_.has_total = true;
          page_.total.assign(text);
        }
        break;
      case Frame::Rows:
        NewRow();
        break;
      case Frame::Row:
        if (key_ == K::UserFields) {
          if (!RowFailed()) row_->user.SetHasCustomFields(true);
        } else if (key_ == K::UserCards) {
          if (!RowFailed()) row_->user.SetHasCards(true);
        } else {
          RowText(text);
        }
        break;
      case Frame::Group:
        if (key_ == K::Id) row_->user.UserGroup.SetId(std::string(text));
        if (key_ == K::Name) row_->user.UserGroup.SetName(std::string(text));
        break;
      case Frame::Field:
        if (key_ == K::Item) field_value_.assign(text);
        break;
      case Frame::FieldRef:
        if (key_ == K::Name) field_name_.assign(text);
        break;
      case Frame::Card:
        CardText(text);
        break;
      default:
        break;
    }
    return true;
  }

  void CardText(std::string_view text) {
    switch (key_) {
      case K::Id:
        card_.id.assign(text);
        break;
      case K::CardId:
        card_.card_id.assign(text);
        break;
      case K::DisplayCardId:
        card_.display_card_id.assign(text);
        break;
      case K::Status:
        card_.status.assign(text);
        break;
      case K::IsBlocked:
        card_.is_blocked = text == "true";
        break;
      case K::IsAssigned:
        card_.is_assigned = text == "true";
        break;
      case K::MobileCard:
        card_.mobile_card = text == "true";
        break;
      default:
        break;
    }
  }

  // Where a container that opens here is read: its frame.
  Frame Opened(bool is_object) {
    const auto only = [is_object](bool want_object, Frame frame) {
      return is_object == want_object ? frame : Frame::Skip;
    };
    if (frames_.empty()) {
      object = is_object;
      return only(true, Frame::Top);
    }
    switch (frames_.back()) {
      case Frame::Top:
        if (key_ == K::Response) {
          seen_response_ = true;
          return only(true, Frame::Response);
        }
        if (key_ == K::Collection) {
          page_.has_collection = true;
          return only(true, Frame::Collection);
        }
        return Frame::Skip;
      case Frame::Rows:
        NewRow();
        return only(true, Frame::Row);
      case Frame::Collection:
        if (key_ == K::Rows) return only(false, Frame::Rows);
        break;
      case Frame::Row:
        if (key_ == K::UserFields) {
          if (!RowFailed()) row_->user.SetHasCustomFields(true);
          return RowFailed() ? Frame::Skip : only(false, Frame::Fields);
        }
        if (key_ == K::UserCards) {
          if (!RowFailed()) row_->user.SetHasCards(true);
          if (RowFailed() || !what_.cards) return Frame::Skip;
          seen_card_rows_ = false;
          return is_object ? Frame::CardHolder : Frame::Cards;
        }
        if (key_ == K::UserGroup) {
          return RowFailed() ? Frame::Skip : only(true, Frame::Group);
        }
        break;
      case Frame::Fields:
        field_name_.clear();
        field_value_.clear();
        return only(true, Frame::Field);
      case Frame::Field:
        if (key_ == K::CustomField) return only(true, Frame::FieldRef);
        break;
      case Frame::CardHolder:
        if (key_ == K::Rows) return only(false, Frame::Cards);
        return Frame::Skip;
      case Frame::Cards:
        card_ = CardTexts{};
        return only(true, Frame::Card);
      case Frame::Skip:
        return Frame::Skip;
      default:
        break;
    }
    // A container where a text is read: its text is empty.
    Scalar({});
    return Frame::Skip;
  }

  bool Open(bool is_object) {
    if (frames_.size() >= kJsonMaxDepth) {
      too_deep = true;
      return false;
    }
    frames_.push_back(Opened(is_object));
    return true;
  }

  bool Close() {
    const Frame closed = frames_.back();
    frames_.pop_back();
    if (closed == Frame::Field && !RowFailed()) EndField();
    if (closed == Frame::Card && !RowFailed()) EndCard();
    return true;
  }

  void EndField() {
    if (field_name_.empty()) return;
    TUser& user = row_->user;
    if (what_.keep_field && !what_.keep_field(user, field_name_)) return;
    TIdName& field = user.CampsAfegits.emplace_back();
    field.SetId(std::move(field_name_));
    field.SetName(std::move(field_value_));
    field_name_.clear();
    field_value_.clear();
  }

  void EndCard() {
    if ((card_.seen & CardTexts::kId) == 0) return;
    TCard card;
    card.SetId(std::move(card_.id));
    if ((card_.seen & CardTexts::kCardId) != 0) card.SetCardId(std::move(card_.card_id));
    if ((card_.seen & CardTexts::kDisplay) != 0) {
      card.SetDisplayCardId(std::move(card_.display_card_id));
    }
    try {
      if ((card_.seen & CardTexts::kStatus) != 0) card.SetStatus(StrToInt64(card_.status));
    } catch (const ApiError& e) {
      row_->error = e.what();
      return;
    }
    card.SetIsBlocked(card_.is_blocked);
    card.SetIsAssigned(card_.is_assigned);
    card.SetMobileCard(card_.mobile_card);
    row_->user.Cards.push_back(std::move(card));
  }

  TUserPage& page_;
  const TUserLoad& what_;
  const std::size_t max_rows_;
  TUserPageRow spare_;
  std::vector<Frame> frames_;
  K key_ = K::Other;
  bool seen_response_ = false, seen_total_ = false, seen_rows_ = false;
  TUserPageRow* row_ = nullptr;
  std::string row_key_;  // the name of the user member being read
  bool seen_row_id_ = false;
  std::string field_name_, field_value_;
  bool seen_card_rows_ = false;
  CardTexts card_;
};

}  // namespace

void ReadUserPage(TUserPage& page, std::string text, const TUserLoad& what, std::size_t max_rows) {
  std::vector<TUserPageRow> rows = std::move(page.rows);
  rows.clear();
  page = TUserPage{};
  page.rows = std::move(rows);
  page.text = std::move(text);
  PageHandler handler(page, what, max_rows);
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(page.text.data(), page.text.size());
  const rapidjson::ParseResult result = reader.Parse<kParseFlags>(stream, handler);
  if (result.IsError()) {
    if (handler.too_deep) throw TooDeepJsonError();
    throw InvalidJsonError(result.Code(), result.Offset());
  }
  if (!handler.object) throw JsonError("The answer is not a JSON object");
}

}  // namespace api_client
