#pragma once
// Readable renderings of the records for log texts, with field names:
//   NodeObj  {Id:T01 Name:1号罐 Parents:[]}
//   GuanData {YeweiGaodu:123 GuanTiJi:5000 Midu:0.85}
//   Guan     {Id:65a0… GuanBianHao:T01 GuanDatas:[{…} {…}] Type:cm UserID:u1 UserName:张三 UploadTime:2024-01-02T03:04:05Z}
//   Point    {ID:X Fields:map[YW:1235 name:"a"] UnixTime:1700000000000}
// fmt formats them only when a record is really written, so a disabled level costs nothing.

#include <fmt/format.h>

#include <string>

#include "internal/app/model/entity/guan.h"

namespace kesto::entity {

std::string Render(const GuanData& v);
std::string Render(const Guan& v);
std::string Render(const NodeObj& v);
std::string Render(const Point& v);

}  // namespace kesto::entity

template <class T>
  requires(std::is_same_v<T, kesto::entity::GuanData> || std::is_same_v<T, kesto::entity::Guan> ||
           std::is_same_v<T, kesto::entity::NodeObj> || std::is_same_v<T, kesto::entity::Point>)
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const T& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(kesto::entity::Render(v), ctx);
  }
};
