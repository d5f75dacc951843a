#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api_client/Convert.h"
#include "api_client/Json.h"
#include "api_client/Kivra_API2_CustomTypes.h"
#include "api_client/Property.h"

namespace api_client {

class TEventType {
  KIVRA_PROPERTY(std::int64_t, Code)
  KIVRA_PROPERTY(std::string, Name)
  KIVRA_PROPERTY(std::string, Description)
  KIVRA_PROPERTY(bool, Alterable)
  KIVRA_PROPERTY(bool, EnableAlert)
  KIVRA_PROPERTY(std::string, MessageKey)

 public:
  // Member walk: "code", "name", "description", "alterable", "enable_alert".
  void Load(const JsonValue& JV);
};

class TEventTypes {
 public:
  std::vector<TEventType> eventTypes;
  std::string message;
  std::string status_code;
};

// One event of the Biostar2 event log.
class TMarcatge {
  KIVRA_PROPERTY(std::int64_t, Id)
  KIVRA_PROPERTY(std::int64_t, Index)
  KIVRA_PROPERTY(std::string, Datetime)
  KIVRA_PROPERTY(std::int64_t, DataSeg)
  KIVRA_PROPERTY(std::int64_t, HoraSeg)
  KIVRA_PROPERTY(std::string, ServerDatetime)
  KIVRA_PROPERTY(std::string, Level)
  KIVRA_PROPERTY(std::int64_t, TnaKey)
  KIVRA_PROPERTY(std::string, Hint)

 public:
  const std::string& TType() const { return FType; }
  void SetTType(std::string value) { FType = std::move(value); }

  TIdName Device;
  TIdName Door;
  TEventType EventType;
  TIdName User;
  TIdName UserGroup;

  void Load(const JsonValue& JV);

  // Hint order: the longer text is greater; equal lengths compare the first 16
  // characters, then the rest, each as a 64-bit integer.
  bool HintBigger(const std::string& t_hint) const;
  // The later of Datetime and `t_datetime`; Datetime when either does not convert.
  std::string DatetimeBigger(const std::string& t_datetime) const;

 private:
  std::string FType;
};

class TCard {
  KIVRA_PROPERTY(std::string, Id)
  KIVRA_PROPERTY(std::string, CardId)
  KIVRA_PROPERTY(std::string, DisplayCardId)
  KIVRA_PROPERTY(std::int64_t, Status)
  KIVRA_PROPERTY(bool, IsBlocked)
  KIVRA_PROPERTY(bool, IsAssigned)
  KIVRA_PROPERTY(bool, MobileCard)
  KIVRA_PROPERTY(std::string, UserId)
  KIVRA_PROPERTY(std::string, UserName)
};

class TUser;

// What TUser::Load keeps of a user object; by default all of it. A reader that
// needs less keeps less, so that a user's record cannot outgrow its answer.
struct TUserLoad {
  bool photo = false;
  // False: of the members that hold one text, only "user_id", "name",
  // "last_modified" and "card_count" are read (the others are not checked either).
  bool details = true;
  bool cards = true;
  // When set, a custom field is kept only when it answers true.
  std::function<bool(const TUser& user, const std::string& field_name)> keep_field;
};

class TUser {
  KIVRA_PROPERTY(std::string, UserId)
  KIVRA_PROPERTY(std::string, Name)
  KIVRA_PROPERTY(std::string, Disabled)
  KIVRA_PROPERTY(std::int64_t, CardCount)
  KIVRA_PROPERTY(std::int64_t, FaceTemplateCount)
  KIVRA_PROPERTY(std::int64_t, FingerprintTemplateCount)
  KIVRA_PROPERTY(std::int64_t, LastModified)
  KIVRA_PROPERTY(std::string, Email)
  KIVRA_PROPERTY(std::string, PhoneNumber)
  KIVRA_PROPERTY(std::string, PasswordExist)
  KIVRA_PROPERTY(std::string, PhotoExist)
  KIVRA_PROPERTY(std::string, Photo)
  KIVRA_PROPERTY(std::string, PinExist)
  KIVRA_PROPERTY(std::string, Status)
  KIVRA_PROPERTY(TDateTime, StartDatetime)
  KIVRA_PROPERTY(TDateTime, ExpiryDatetime)
  KIVRA_PROPERTY(bool, Expired)
  // Which members the object carried: listings of some servers leave them out,
  // and a count of 0 then says nothing.
  KIVRA_PROPERTY(bool, HasCardCount)
  KIVRA_PROPERTY(bool, HasCards)
  KIVRA_PROPERTY(bool, HasCustomFields)

 public:
  TUser();

  TIdName UserGroup;
  // Custom fields: Id = field name, Name = value.
  std::vector<TIdName> CampsAfegits;
  std::vector<TCard> Cards;

  // Member walk over the user object. Appends to CampsAfegits and Cards
  // without clearing them. "photo" is read only when `load_photo` is true.
  void Load(const JsonValue& jv, bool load_photo);
  void Load(const JsonValue& jv, const TUserLoad& what);
};

// Each element of a "cards" array that TUser::Load would append, in order, read
// into one card at a time.
void ForEachCard(const JsonValue& cards, const std::function<void(const TCard&)>& fn);
// The same over every "cards" member of a user object.
void ForEachUserCard(const JsonValue& user, const std::function<void(const TCard&)>& fn);

// A row of a user listing that could not be read as a user.
struct TUnreadableUser {
  std::string UserId;  // the row's "user_id" text, empty when it has none
  std::string Error;
};

class TUsers {
 public:
  std::vector<TUser> user;
  std::string message;
  std::string status_code;
  std::int64_t total = 0;

  // Index of the first user with this UserId, or -1.
  int Find(const std::string& UserId) const;
};

class TDevice {
  KIVRA_PROPERTY(std::string, Id)
  KIVRA_PROPERTY(std::string, Name)
  KIVRA_PROPERTY(std::int64_t, Status)

 public:
  TIdName DeviceGroup;
  TIdName DeviceType;

  void Load(const JsonValue& jv);
};

class TDevices {
 public:
  std::vector<TDevice> device;
  std::string message;
  std::string status_code;
  std::int64_t total = 0;
};

}  // namespace api_client
