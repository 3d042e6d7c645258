#include "internal/app/api/live_readings.h"

#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include "service/web/web.h"

namespace kesto::app::api {
namespace {

using Json = nlohmann::ordered_json;

// JSON has no NaN or infinity: such numbers, like absent ones, are written as null.
Json Num(const std::optional<double>& v) { return v && std::isfinite(*v) ? Json(*v) : Json(nullptr); }

std::int64_t SystemMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void LiveReadings(web::Context& c, const LiveReadingsOptions& options) {
  const std::string project = web::GetProjectName(c);
  Json readings = Json::array();
  // Find never makes a project: a header naming any project costs nothing.
  if (const bll::ProjectReadings* p = options.readings->Find(project)) {
    for (const bll::LastReading& r : p->Snapshot()) {
      Json j = Json::object();
      j["tank"] = r.tank;
      j["level"] = Num(r.level);
      j["TJ"] = Num(r.tj);
      j["zhiliang"] = Num(r.zhiliang);
      j["time"] = r.time;
      j["outcome"] = r.outcome;
      j["convertedTime"] = r.converted_time ? Json(*r.converted_time) : Json(nullptr);
      // Only readings converted with standard values enabled carry the standard part.
      if (!r.standard.reason.empty()) {
        j["temperature"] = Num(r.standard.temperature);
        j["VCF20"] = Num(r.standard.vcf20);
        j["TJ20"] = Num(r.standard.tj20);
        j["zhiliang20"] = Num(r.standard.zhiliang20);
        j["standard"] = r.standard.reason;
      }
      readings.push_back(std::move(j));
    }
  }
  Json out = Json::object();
  out["project"] = project;
  out["now"] = options.now_ms ? options.now_ms() : SystemMillis();
  out["readings"] = std::move(readings);
  web::ResSuccess(c, out);
}

}  // namespace kesto::app::api
