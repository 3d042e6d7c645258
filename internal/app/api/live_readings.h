#pragma once
// The tanks' last live readings over HTTP, for the operator page's tank list.
//
// GET /kesto-server/tankCapacity/live → 200
//   {"project":"p1","now":<ms>,"readings":[{"tank":"T01","level":1235,"TJ":5050,
//    "zhiliang":4292.5,"time":<ms>,"outcome":"converted","convertedTime":<ms|null>}…]}
// The project is the request's (web::GetProjectName); the readings are those the live handler
// of that project kept (bll::LastReadings), sorted by tank, one per tank that sent a level
// since the process started. "level" is null when "YW" was no number; "TJ" and "zhiliang" are
// null unless the level converted ("converted", or "publish_failed" when the bus refused the
// publication); "outcome" is the live handler's outcome name ("no_table", "no_row",
// "level_not_number", "not_finite" …); "time" is when the service handled the reading and
// "convertedTime" when it last converted a level of that tank (milliseconds since the Unix
// epoch, the service's clock); "now" is the service's clock at the answer, so that a page
// works out the readings' age without trusting the browser's clock. A project without
// readings answers an empty list.
// With standard values enabled, a reading that converted also carries "temperature" (the
// reading's temperature, °C, null when it had none or no number), "VCF20", "TJ20" and
// "zhiliang20" (null when not computed) and "standard": "computed" or why not
// ("no_temperature", "temperature_not_number", "temperature_out_of_range",
// "density_out_of_range", "not_finite"); other readings have none of these keys.
// The answer comes from memory; nothing is stored or looked up.

#include <cstdint>
#include <functional>

#include "internal/app/bll/last_readings.h"
#include "service/web/context.h"

namespace kesto::app::api {

struct LiveReadingsOptions {
  // The records read (the process's unless a test gives its own).
  const bll::LastReadings* readings = &bll::LastReadings::Process();
  // Milliseconds since the Unix epoch; the system clock when empty.
  std::function<std::int64_t()> now_ms;
};

void LiveReadings(web::Context& c, const LiveReadingsOptions& options = {});

}  // namespace kesto::app::api
