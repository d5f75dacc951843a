#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api_client/Json.h"
#include "api_client/Property.h"

namespace api_client {

// An id and name pair; also a nested reference and, in TUser::CampsAfegits, a
// custom field (Id = field name, Name = value).
class TIdName {
  KIVRA_PROPERTY(std::string, Id)
  KIVRA_PROPERTY(std::string, Name)
  KIVRA_PROPERTY(std::int64_t, ParentId)
  KIVRA_PROPERTY(std::string, ParentName)

 public:
  // Member walk: "id", "name".
  void Load(const JsonValue& JV);
};

// A user group as the plain user-group listing returns it.
class T2UserGroup {
  KIVRA_PROPERTY(std::string, Id)
  KIVRA_PROPERTY(std::string, Name)
  KIVRA_PROPERTY(std::string, ParentId)
  KIVRA_PROPERTY(std::string, ParentName)
  KIVRA_PROPERTY(std::int64_t, Depth)

 public:
  // Path lookup: "id", "name"; with "depth", also Depth and ParentId
  // ("parent_id.id", or the group's own Id).
  void Load(const JsonValue& JV);
};

class TWiegandFormat {
  KIVRA_PROPERTY(std::string, Id)
  KIVRA_PROPERTY(std::string, Name)
  KIVRA_PROPERTY(std::string, Description)
  KIVRA_PROPERTY(std::int64_t, Length)

 public:
  // Path lookup: "id", "name", "description", "length".
  void Load(const JsonValue& JV);
};

class TUserGroups {
 public:
  std::vector<TIdName> userGroup;
  std::string message;
  std::string status_code;

  // Id of the first group named exactly `t_name`; empty when none is.
  std::string FindId(const std::string& t_name) const;
};

class T2UserGroups {
 public:
  std::vector<T2UserGroup> userGroup;
  std::string message;
  std::string status_code;

  std::string FindId(const std::string& t_name) const;
};

class TWiegandFormats {
 public:
  std::vector<TWiegandFormat> wiegandFormat;
  std::string message;
  std::string status_code;
};

}  // namespace api_client
