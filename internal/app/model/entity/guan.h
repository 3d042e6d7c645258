#pragma once
// Records of the tank business. Field names are pinyin words of the fuel trade:
// GuanBianHao 罐编号 (tank number), GuanDatas 罐数据 (table rows), YeweiGaodu 液位高度 (level
// height), GuanTiJi 罐体积 (volume), Midu 密度 (density).

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kesto::entity {

// The document store's 12-byte object id.
using ObjectId = std::array<std::uint8_t, 12>;

// One row of a capacity table.
struct GuanData {
  double YeweiGaodu = 0;  // "yeweiGaodu": level height in the table's unit
  double GuanTiJi = 0;    // "guanTiJi": volume at that height
  double Midu = 0;        // "midu": density
};

class HeightIndex;

// The capacity table of one tank: one document of the collection "guan".
struct Guan {
  ObjectId Id{};                   // JSON "id", BSON "_id"
  std::string GuanBianHao;         // "guanBianHao"
  std::vector<GuanData> GuanDatas; // "guanDatas", in upload order
  std::string Type;                // "type": exactly "cm" = centimetres, else millimetres
  std::string UserID;              // "userId"
  std::string UserName;            // "userName"
  // "uploadTime": milliseconds since the Unix epoch (stored as a BSON date, UTC)
  std::optional<std::int64_t> UploadTime;
  // Row lookup by height, built when the table enters the capacity-table cache (see
  // IndexTable); not part of the stored or JSON forms. Empty: conversions walk the rows.
  std::shared_ptr<const HeightIndex> Index;
  // SHA-256 (hex) of the stored document's bytes this value was read from, set where a table
  // read from the store enters the capacity-table cache (the refresh, an activation); what
  // tells whether the cache holds exactly the stored table. Empty otherwise; not part of the
  // stored or JSON forms.
  std::string StoredHash;
};

// A tank asset as the platform's node service lists it.
struct NodeObj {
  std::string Id;                // "id"
  std::string Name;              // "name"
  std::vector<NodeObj> Parents;  // "parents"
};

// A platform model (asset type).
struct ModelObj {
  std::string Id;    // "id"
  std::string Name;  // "name"
};

// A platform project.
struct Project {
  std::string ID;    // JSON "id", BSON "_id"
  std::string Name;  // "name"
};

// One live reading on the message bus.
struct Point {
  std::string ID;                              // "id"
  std::map<std::string, nlohmann::json> Fields;  // "fields"; the level is "YW"
  std::int64_t UnixTime = 0;                   // "time": ms since the Unix epoch
};

// The deepest chain of "parents" a NodeObj is read with: an asset tree is a handful of levels,
// and deeper input is refused instead of being followed without bound.
inline constexpr int kMaxNodeParentsDepth = 32;

// JSON forms (nlohmann). Readers match keys without regard to case (an exact match preferred),
// take null as "leave empty" (a null record leaves the whole destination as it is) and ignore
// unknown keys; a known key whose value has the wrong kind throws nlohmann::json::type_error.
// A NodeObj whose "parents" nest more than kMaxNodeParentsDepth levels throws
// nlohmann::json::out_of_range naming the limit.
void to_json(nlohmann::json& j, const GuanData& v);
void from_json(const nlohmann::json& j, GuanData& v);
// "id" as 24 hex digits; "userId", "userName" left out when empty; "uploadTime" as RFC 3339 in
// UTC with milliseconds where not zero, left out when there is none.
void to_json(nlohmann::json& j, const Guan& v);
void to_json(nlohmann::json& j, const NodeObj& v);
void from_json(const nlohmann::json& j, NodeObj& v);
void to_json(nlohmann::json& j, const ModelObj& v);
void from_json(const nlohmann::json& j, ModelObj& v);
void to_json(nlohmann::json& j, const Project& v);
void from_json(const nlohmann::json& j, Project& v);

// True when the JSON key `key` equals the ASCII field name `name` without regard to case,
// counting the Unicode letters that fold to ASCII ones (U+017F as "s", U+212A as "k").
bool KeyFoldEquals(std::string_view key, std::string_view name);

}  // namespace kesto::entity
