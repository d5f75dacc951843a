/*
 * Copies directory records out of JSON objects and finds a group's id by its name. A member absent
 * from the JSON leaves its field as it was, so reusing a record can keep old values.
 */
#include "api_client/Kivra_API2_CustomTypes.h"

#include "api_client/Convert.h"

namespace api_client {

void TIdName::Load(const JsonValue& JV) {
  for (const JsonMember& m : JV.Members()) {
    if (m.name == "id") {
      SetId(m.value.Text());
    } else if (m.name == "name") {
      SetName(m.value.Text());
    }
  }
}

void T2UserGroup::Load(const JsonValue& JV) {
  if (const JsonValue* v = JV.FindValue("id")) SetId(v->Text());
  if (const JsonValue* v = JV.FindValue("name")) SetName(v->Text());
  if (const JsonValue* depth = JV.FindValue("depth")) {
    SetDepth(StrToInt64(depth->Text()));
    // The parent is touched only when a depth is present. A group without a parent id becomes its
    // own parent, so the id must be set first.
    const JsonValue* parent = JV.FindValue("parent_id.id");
    SetParentId(parent != nullptr ? parent->Text() : Id());
  }
}

void TWiegandFormat::Load(const JsonValue& JV) {
  if (const JsonValue* v = JV.FindValue("id")) SetId(v->Text());
  if (const JsonValue* v = JV.FindValue("name")) SetName(v->Text());
  if (const JsonValue* v = JV.FindValue("description")) SetDescription(v->Text());
  if (const JsonValue* v = JV.FindValue("length")) SetLength(StrToInt64(v->Text()));
}

std::string TUserGroups::FindId(const std::string& t_name) const {
  for (const TIdName& g : userGroup) {
    // The match is exact, and the first of several equal names wins.
    if (g.Name() == t_name) return g.Id();
  }
  return {};
}

std::string T2UserGroups::FindId(const std::string& t_name) const {
  for (const T2UserGroup& g : userGroup) {
    if (g.Name() == t_name) return g.Id();
  }
  // An empty id means no group has that name.
  return {};
}

}  // namespace api_client
