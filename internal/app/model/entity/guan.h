#pragma once
// Records of the tank business. Field names are pinyin words of the fuel trade:
// GuanBianHao 罐编号 (tank number), GuanDatas 罐数据 (table rows), YeweiGaodu 液位高度 (level
// height), GuanTiJi 罐体积 (volume), Midu 密度 (density).

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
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

}  // namespace kesto::entity
