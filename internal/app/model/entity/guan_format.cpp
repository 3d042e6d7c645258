/*
 * Builds brace-style text for each record by appending to a string. The overloads nest: a Guan
 * renders its GuanDatas through the GuanData overload, and a NodeObj walks its Parents recursively
 * through AppendNode.
 */
#include "internal/app/model/entity/guan_format.h"

#include "internal/app/model/entity/guan_bson.h"

namespace kesto::entity {
namespace {

// Shortest form that reads back to the same double ({} in fmt).
std::string Num(double v) { return fmt::format("{}", v); }

void AppendNode(std::string& out, const NodeObj& v) {
  out += "{Id:" + v.Id + " Name:" + v.Name + " Parents:[";
  for (size_t i = 0; i < v.Parents.size(); ++i) {
    if (i) out += ' ';
    AppendNode(out, v.Parents[i]);
  }
  out += "]}";
}

}  // namespace

std::string Render(const GuanData& v) {
  return "{YeweiGaodu:" + Num(v.YeweiGaodu) + " GuanTiJi:" + Num(v.GuanTiJi) + " Midu:" + Num(v.Midu) + "}";
}

std::string Render(const Guan& v) {
  std::string out = "{Id:" + ObjectIdHex(v.Id) + " GuanBianHao:" + v.GuanBianHao + " GuanDatas:[";
  for (size_t i = 0; i < v.GuanDatas.size(); ++i) {
    if (i) out += ' ';
    out += Render(v.GuanDatas[i]);
  }
  out += "] Type:" + v.Type + " UserID:" + v.UserID + " UserName:" + v.UserName + " UploadTime:";
  // The time text is taken from the record's JSON form, so both agree. to_json writes "uploadTime"
  // only when it is set; without this check get would meet null and throw.
  if (v.UploadTime) {
    nlohmann::json j;
    to_json(j, v);
    out += j["uploadTime"].get<std::string>();
  }
  return out + "}";
}

std::string Render(const NodeObj& v) {
  std::string out;
  AppendNode(out, v);
  return out;
}

std::string Render(const Point& v) {
  std::string out = "{ID:" + v.ID + " Fields:map[";
  bool first = true;
  for (const auto& [name, value] : v.Fields) {
    if (!first) out += ' ';
    first = false;
    // Bytes that are not UTF-8 come out as U+FFFD; the default handler would throw here.
    out += name + ":" + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return out + "] UnixTime:" + std::to_string(v.UnixTime) + "}";
}

}  // namespace kesto::entity
