/*
 * Converts the entity records to and from nlohmann JSON through to_json and from_json overloads,
 * which the library finds by argument type. Reads go through Field, so keys match without regard
 * to case, and an absent or null value leaves the destination member as it was. A value of the
 * wrong kind throws json::type_error, and members read before the throw keep their new values.
 */
#include <fmt/format.h>

#include <chrono>

#include "internal/app/model/entity/guan.h"
#include "internal/app/model/entity/guan_bson.h"

namespace kesto::entity {
namespace {

using nlohmann::json;

// The value of field `name` in object `j`: the exact key when present, else the last key (in
// the object's order) that equals it without regard to case; nullptr when none or null.
const json* Field(const json& j, std::string_view name) {
  // A null record fails here too, so the readers that accept one return before their first lookup.
  if (!j.is_object()) {
    throw json::type_error::create(302, fmt::format("type must be object, but is {}", j.type_name()), &j);
  }
  const json* found = nullptr;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == name) {
      found = &it.value();
      break;
    }
    if (KeyFoldEquals(it.key(), name)) found = &it.value();
  }
  // The null test comes after the choice of key: {"ID":"a","id":null} gives nullptr for "id", not
  // "a".
  return (found && !found->is_null()) ? found : nullptr;
}

void ReadText(const json& j, std::string_view name, std::string& out) {
  if (const json* v = Field(j, name)) out = v->get<std::string>();
}

void ReadNumber(const json& j, std::string_view name, double& out) {
  if (const json* v = Field(j, name)) {
    if (!v->is_number()) {
      throw json::type_error::create(302, fmt::format("type must be number, but is {}", v->type_name()), v);
    }
    out = v->get<double>();
  }
}

std::string Rfc3339Millis(std::int64_t ms) {
  using namespace std::chrono;
  sys_time<milliseconds> t{milliseconds{ms}};
  // floor rounds toward the past, so the time of day is not negative before 1970: -1 ms gives
  // 1969-12-31 and 23:59:59.999.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<milliseconds> hms{t - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // Padding to three digits comes before trimming, so 50 ms becomes "050", then ".05", and 500 ms
  // becomes ".5". A zero fraction is left out, which also means the loop stops at a nonzero digit.
  if (auto frac = hms.subseconds().count(); frac != 0) {
    std::string digits = fmt::format("{:03}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

}  // namespace

// Walks `name` one character at a time while `i` moves through `key` by one to three bytes, since
// two non-ASCII letters fold to ASCII ones. A key spelling "userId" with a long s has 7 bytes and
// still matches. Any other non-ASCII byte in the key is a mismatch.
bool KeyFoldEquals(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char w : name) {
    char want = (w >= 'A' && w <= 'Z') ? static_cast<char>(w - 'A' + 'a') : w;
    if (i >= key.size()) return false;
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      if (c != static_cast<unsigned char>(want)) return false;
      ++i;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {  // U+017F long s
      i += 2;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A Kelvin sign
      i += 3;
    } else {
      return false;
    }
  }
  // Leftover key bytes mean no match: "ids" is not "id".
  return i == key.size();
}

void to_json(json& j, const GuanData& v) {
  j = json{{"yeweiGaodu", v.YeweiGaodu}, {"guanTiJi", v.GuanTiJi}, {"midu", v.Midu}};
}

void from_json(const json& j, GuanData& v) {
  ReadNumber(j, "yeweiGaodu", v.YeweiGaodu);
  ReadNumber(j, "guanTiJi", v.GuanTiJi);
  ReadNumber(j, "midu", v.Midu);
}

void to_json(json& j, const Guan& v) {
  j = json::object();
  j["id"] = ObjectIdHex(v.Id);
  j["guanBianHao"] = v.GuanBianHao;
  j["guanDatas"] = v.GuanDatas;
  j["type"] = v.Type;
  if (!v.UserID.empty()) j["userId"] = v.UserID;
  if (!v.UserName.empty()) j["userName"] = v.UserName;
  if (v.UploadTime) j["uploadTime"] = Rfc3339Millis(*v.UploadTime);
}

void to_json(json& j, const NodeObj& v) {
  // The explicit array makes a node without parents write [] rather than null.
  j = json{{"id", v.Id}, {"name", v.Name}, {"parents", json::array()}};
  for (const NodeObj& p : v.Parents) j["parents"].push_back(p);
}

namespace {

// `depth` is how many "parents" levels lie above `j`. The recursion (and the destruction of the
// nested vectors it builds) is bounded here, so a hostile answer cannot exhaust the stack.
void ReadNode(const json& j, NodeObj& v, int depth) {
  if (j.is_null()) return;  // a null record leaves the destination as it is
  ReadText(j, "id", v.Id);
  ReadText(j, "name", v.Name);
  const json* parents = Field(j, "parents");
  if (parents == nullptr) return;
  if (!parents->is_array()) {
    throw json::type_error::create(302, fmt::format("type must be array, but is {}", parents->type_name()), parents);
  }
  // An empty list is still accepted at the limit, because it adds no level.
  if (!parents->empty() && depth >= kMaxNodeParentsDepth) {
    throw json::out_of_range::create(
        410, fmt::format("node parents nested deeper than {} levels", kMaxNodeParentsDepth), parents);
  }
  // The list is replaced, not extended, and only once its kind and depth have passed.
  v.Parents.clear();
  v.Parents.reserve(parents->size());
  for (const json& p : *parents) {
    NodeObj node;
    // A null element still adds an entry, a default NodeObj.
    ReadNode(p, node, depth + 1);
    v.Parents.push_back(std::move(node));
  }
}

}  // namespace

void from_json(const json& j, NodeObj& v) { ReadNode(j, v, 0); }

void to_json(json& j, const ModelObj& v) { j = json{{"id", v.Id}, {"name", v.Name}}; }

void from_json(const json& j, ModelObj& v) {
  if (j.is_null()) return;
  ReadText(j, "id", v.Id);
  ReadText(j, "name", v.Name);
}

void to_json(json& j, const Project& v) { j = json{{"id", v.ID}, {"name", v.Name}}; }

void from_json(const json& j, Project& v) {
  if (j.is_null()) return;
  ReadText(j, "id", v.ID);
  ReadText(j, "name", v.Name);
}

}  // namespace kesto::entity
