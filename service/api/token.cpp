/*
 * Reads a token from its JSON text into an AuthToken. The text is parsed first, a null document
 * gives an empty token, and an object's members are then looked up by name and checked for type
 * before they are copied. A value of the wrong kind ends the decoding with an error that names the
 * kind found and the field it was meant for.
 */
#include <algorithm>
#include <cctype>
#include <limits>

#include "service/api/client.h"
#include "service/util/json/json.h"

namespace kesto::api {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal takes no end for b and would read past it.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The member for `key`: the exact key first, else one that differs only in case.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  // An object is sorted by key bytes, so without the exact look-up above "TOKENTYPE" would be met
  // before "tokenType" and win.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

const char* KindOf(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::null: return "null";
    default: return "number";
  }
}

Error TypeError(const nlohmann::json& v, std::string_view field, std::string_view type) {
  std::string text = "json: cannot unmarshal ";
  text += KindOf(v);
  if (field.empty()) {
    text += " into value of type api.AuthToken";
  } else {
    text += " into field AuthToken.";
    text += field;
    text += " of type ";
    text += type;
  }
  return Error::New(std::move(text));
}

}  // namespace

Error DecodeAuthToken(std::string_view text, AuthToken* out) {
  nlohmann::json v;
  // A parse error leaves *out as it was; a type error further down leaves it reset and perhaps
  // partly filled.
  if (Error err = ParsePeerJSON(text, v)) return err;
  *out = AuthToken{};
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(v, "", "");

  for (auto [key, dst] : {std::pair{"tokenType", &out->TokenType}, std::pair{"accessToken", &out->AccessToken}}) {
    const nlohmann::json* m = Member(v, key);
    if (m == nullptr || m->is_null()) continue;
    if (!m->is_string()) return TypeError(*m, key, "string");
    *dst = m->get<std::string>();
  }
  if (const nlohmann::json* m = Member(v, "expiresAt"); m != nullptr && !m->is_null()) {
    // The library counts unsigned values as integers too and parses a literal without a minus sign
    // as unsigned. So -5 is taken here, 1700000000 in the next branch, and 9223372036854775808 or
    // 1.5 ends in the error.
    if (m->is_number_integer() && !m->is_number_unsigned()) {
      out->ExpiresAt = m->get<std::int64_t>();
    } else if (m->is_number_unsigned() &&
               m->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out->ExpiresAt = static_cast<std::int64_t>(m->get<std::uint64_t>());
    } else {
      return TypeError(*m, "expiresAt", "int64");
    }
  }
  return {};
}

}  // namespace kesto::api
