/*
 * Picks the TUser setter for one JSON user member by its name and converts the text to a number,
 * date or flag where the setter needs one. PageHandler::RowText calls it for each text member of a
 * row and turns an ApiError thrown here into that row's error. Nothing is kept between calls, so a
 * repeated member runs its setter again.
 */
#pragma once

#include <string_view>

#include "api_client/Convert.h"
#include "api_client/Kivra_API_CustomTypes.h"

namespace api_client {

// Sets the member `name` of a user object that holds one text, from `text()`,
// which is read only then; false for any other member, and for those that
// `what` leaves out (so that an unread photo is never copied).
template <typename Text>
bool SetUserText(TUser& user, std::string_view name, const TUserLoad& what, Text&& text) {
  // With details off, PageHandler::RowKey passes on just these four names, so a name added to this
  // branch must be added there too or a page never delivers it.
  if (!what.details) {
    if (name == "user_id") {
      user.SetUserId(std::string(text()));
    } else if (name == "name") {
      user.SetName(std::string(text()));
    } else if (name == "last_modified") {
      user.SetLastModified(StrToInt64(text()));
    } else if (name == "card_count") {
      user.SetCardCount(StrToInt64(text()));
      user.SetHasCardCount(true);
    } else {
      return false;
    }
    return true;
  }
  if (name == "user_id") {
    user.SetUserId(std::string(text()));
  } else if (name == "name") {
    user.SetName(std::string(text()));
  } else if (name == "disabled") {
    user.SetDisabled(std::string(text()));
  } else if (name == "card_count") {
    user.SetCardCount(StrToInt64(text()));
    // Set after the conversion, so a count whose conversion throws leaves the flag as it was.
    user.SetHasCardCount(true);
  } else if (name == "face_template_count") {
    user.SetFaceTemplateCount(StrToInt64(text()));
  } else if (name == "fingerprint_template_count") {
    user.SetFingerprintTemplateCount(StrToInt64(text()));
  } else if (name == "last_modified") {
    user.SetLastModified(StrToInt64(text()));
  } else if (name == "email") {
    user.SetEmail(std::string(text()));
  } else if (name == "phone") {
    user.SetPhoneNumber(std::string(text()));
  } else if (name == "password_exists") {
    user.SetPasswordExist(std::string(text()));
  } else if (name == "photo_exists") {
    user.SetPhotoExist(std::string(text()));
  } else if (name == "pin_exists") {
    user.SetPinExist(std::string(text()));
  } else if (name == "status") {
    user.SetStatus(std::string(text()));
  } else if (name == "start_datetime") {
    user.SetStartDatetime(ISO8601ToDate(text()));
  } else if (name == "expiry_datetime") {
    user.SetExpiryDatetime(ISO8601ToDate(text()));
  } else if (name == "expired") {
    user.SetExpired(StrToBool(text()));
  } else if (name == "photo") {
    // A photo needs what.details as well as what.photo, since the short branch above has no case
    // for it.
    if (!what.photo) return false;
    user.SetPhoto(std::string(text()));
  } else {
    return false;
  }
  return true;
}

}  // namespace api_client
