#pragma once
// Live level conversion: every project subscribes to the readings of all its assets on the bus
// (topic parts "data", project id, "#"); for each reading of a cached tank with a level "YW"
// the handler converts the level through the tank's capacity table and publishes a reading of
// the same asset, on the same topic parts, holding only "TJ" (volume) and "zhiliang" (mass):
//
//   {"id":"<received id>","fields":{"TJ":5050,"zhiliang":4292.5},"time":<now, ms>}
//
// Tanks and tables come from the process-wide caches, looked up by (project, asset id): one
// project's tanks and tables never convert another project's readings.
//
// The converted readings come back through the same subscription; they carry no "YW", so each
// ends there (record "油罐[%s]无液位数据点数据") and is never converted again.
//
// With LiveOptions::last_readings the handler keeps each tank's last reading (last_readings.h):
// every reading of a cached tank that carries "YW" replaces the tank's record with its level,
// volume, mass, time and outcome; a tank reading without "YW" (the converted readings coming
// back among them) and every reading of another asset leave the records as they are.
//
// With LiveOptions::standard.enable the converted reading also carries the standard values of
// its volume (internal/app/model/standard): "VCF20", "TJ20" (standard volume at 20 °C) and
// "zhiliang20" (commercial mass), from the product temperature in the reading's field
// standard.temperature_field and the table's density read as the density at 20 °C. A reading
// whose temperature is absent, no finite number or outside the tables' range, or whose density
// is outside them, is published with "TJ" and "zhiliang" only. Disabled, nothing of this runs.
//
// Over RabbitMQ the bus takes its names from the call context (LiveBusContext):
//   "exchange" — the configured RabbitMQ.Exchange; when empty "amq.topic", the broker's
//                standard topic exchange, where readings published through RabbitMQ's MQTT
//                plugin arrive (MQTT "data/p1/T01" becomes the routing key "data.p1.T01");
//   "queue"    — one queue per project: RabbitMQ.Queue + "." + project id, or
//                "kesto-server." + project id when RabbitMQ.Queue is empty.
// Subscriptions and publications use the same exchange. Over MQTT the values are not read.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/bll/last_readings.h"
#include "internal/app/model/entity/cache.h"
#include "internal/app/model/entity/convert.h"
#include "internal/app/model/standard/standard.h"
#include "service/config/sections.h"
#include "service/context/context.h"
#include "service/init/mq/mq.h"
#include "service/metrics/metrics.h"
#include "service/util/errors/error.h"

namespace kesto::bll {

// Queue name prefix used when the configuration names none.
inline constexpr std::string_view kDefaultQueuePrefix = "kesto-server";
// Exchange used when the configuration names none.
inline constexpr std::string_view kDefaultExchange = "amq.topic";

// `parent` with the texts "exchange" and "queue" for `project_id` (see above).
Context LiveBusContext(const Context& parent, const config::RabbitMQ& rabbit, std::string_view project_id);

// How a reading ended. Every reading ends in exactly one outcome.
enum class LiveOutcome {
  kConverted,       // converted and published
  kBadTopic,        // the topic is not "data", project, asset
  kUnreadable,      // the payload is no readable reading
  kNoFields,        // the reading has no fields
  kNotTank,         // the asset is no cached tank
  kNoLevel,         // the tank reading has no "YW" (converted readings coming back end here)
  kLevelNotNumber,  // "YW" is no number
  kNoTable,         // the tank has no cached capacity table
  kNoRow,           // no row of the table fits the level
  kNotFinite,       // volume or mass is not a finite number
  kPublishFailed,   // the bus refused the publication
  kFault,           // an exception escaped the handling
};
inline constexpr std::size_t kLiveOutcomes = 12;
// The outcome's label value: "converted", "bad_topic", "unreadable", "no_fields", "not_tank",
// "no_level", "level_not_number", "no_table", "no_row", "not_finite", "publish_failed", "fault".
std::string_view LiveOutcomeName(LiveOutcome outcome);

// The counting of one project's handler: references to series that the caller keeps alive as
// long as the handler. A null pointer counts nothing, so a default LiveMetrics costs nothing.
struct LiveMetrics {
  metrics::Counter* received = nullptr;                   // every reading handed to the handler
  std::array<metrics::Counter*, kLiveOutcomes> ended{};   // by LiveOutcome
  metrics::Counter* publish_failures = nullptr;           // publications the bus refused
  metrics::Histogram* latency = nullptr;                  // handler start to published, seconds
  // Converted readings by standard::Reason (with standard values enabled only).
  std::array<metrics::Counter*, standard::kReasons> standard{};
};

// The live-conversion metric families, registered once per process:
//   kesto_readings_received_total{project}
//   kesto_readings_converted_total{project}          (the outcome "converted")
//   kesto_readings_ended_total{project,outcome}      (every other outcome)
//   kesto_publish_failures_total{project}
//   kesto_reading_latency_seconds{project}           (histogram, converted readings)
//   kesto_readings_standard_total{project,reason}    (converted readings: "computed", or why
//                                                      no standard values; standard::ReasonName)
class LiveMetricFamilies {
 public:
  explicit LiveMetricFamilies(metrics::Registry& registry);
  // The series of `project_id`, made now (every outcome at 0) and valid as long as the registry;
  // the standard series only when `standard` (standard values enabled).
  LiveMetrics ForProject(const std::string& project_id, bool standard = false);

 private:
  metrics::CounterFamily& received_;
  metrics::CounterFamily& converted_;
  metrics::CounterFamily& ended_;
  metrics::CounterFamily& publish_failures_;
  metrics::HistogramFamily& latency_;
  metrics::CounterFamily& standard_;
};

// The standard values of the converted readings.
struct LiveStandard {
  bool enable = false;
  std::string temperature_field = "WD";  // the reading's field with the temperature, °C
  standard::Product product = standard::Product::kRefined;
};

struct LiveOptions {
  // The caches the handler reads (the process-wide ones unless a test gives its own).
  const entity::NodeCache* nodes = &entity::youGuanNodeCache;
  const entity::GuanCache* tables = &entity::guanRongBiaoDataCache;
  // Nanoseconds since the Unix epoch; the system clock when empty.
  std::function<std::int64_t()> now_ns;
  // Deadline of each publication's context.
  std::chrono::milliseconds publish_timeout{5000};
  // The project's series; counts nothing when left empty.
  LiveMetrics metrics;
  // The project's last readings per tank (LastReadings::ForProject); records nothing when null.
  ProjectReadings* last_readings = nullptr;
  // True: the info records of single readings (an asset that is no tank, a tank reading
  // without a level) are not written; a LiveSummary reports their counts instead.
  bool summarised = false;
  // Standard volume and commercial mass (off unless enabled).
  LiveStandard standard;
};

// The message handler of one project. Stateless between messages (the tanks' last readings,
// when kept, live in the ProjectReadings it is given) and safe to run on any number of threads
// at once; it never throws and never reports back to the bus: every outcome is a log record,
// and the next message is handled as usual.
class LiveHandler {
 public:
  // `bus_ctx` is the context whose values publications carry (LiveBusContext). The handler
  // keeps only a weak reference to `bus` (the bus owns its handlers); a publication after the
  // bus is gone ends with the record "项目[%s]的油罐[%s]发送消息队列错误:message bus closed".
  LiveHandler(std::string project_id, std::shared_ptr<mq::MQ> bus, Context bus_ctx, LiveOptions options = {});

  // One message: the full topic, the topic split into at most 3 parts, the payload.
  void operator()(const std::string& topic, const std::vector<std::string>& parts, std::string_view payload) const;
  // The same, saying how it ended for at-least-once delivery: kRetry when the conversion could
  // not be published (a new delivery may succeed), kDone for every other outcome (a reading
  // that is no tank's, has no table, no fitting row or no readable payload stays so).
  mq::Disposition Deliver(const std::string& topic, const std::vector<std::string>& parts,
                          std::string_view payload) const;
  // The same in two halves (mq::ConvertHandler): everything up to the publication, which the
  // bus makes; the returned completion records how it ended (metrics, last reading, latency
  // to the broker's confirmation) and gives kRetry for a failed publication. A reading that
  // ends without publication is counted here and has no parts. The completion refers to this
  // handler: it must be called while the handler lives.
  mq::Conversion Convert(const std::string& topic, const std::vector<std::string>& parts,
                         std::string_view payload) const;

  const std::string& project_id() const { return project_id_; }

 private:
  // A conversion waiting for its publication's outcome.
  struct Pending {
    std::string asset;
    double level = 0;
    double tj = 0;
    double zhiliang = 0;
    std::int64_t time = 0;
    StandardSample standard;  // with standard values enabled
    std::string body;         // the converted reading
    std::string logged_body;  // a copy for the debug record, when it is written
  };
  // Up to the publication: kConverted with `pending` filled when there is one to make, else
  // how the reading ended.
  LiveOutcome Handle(const std::vector<std::string>& parts, std::string_view payload, Pending* pending) const;
  // The end of a conversion whose publication ended with `err`.
  LiveOutcome Published(const Pending& p, const Error& err) const;
  std::int64_t NowMillis() const;
  // The time recorded for a reading that did not convert: now_ns when given, else the system's
  // coarse clock (milliseconds since the Unix epoch, a few milliseconds' resolution).
  std::int64_t RecordMillis() const;
  // Keeps the reading of `tank` that ended in `outcome` as its last reading, when the records
  // are kept (without `time`, at the present time); returns `outcome`.
  // The standard values of the converted `point` (standard values enabled), counted by reason.
  StandardSample Standardise(const entity::Point& point, const entity::LevelConversion& conv) const;
  // `standard`: the standard part of the record, when enabled.
  LiveOutcome Remember(const std::string& tank, LiveOutcome outcome, std::optional<double> level,
                       std::optional<double> tj = std::nullopt, std::optional<double> zhiliang = std::nullopt,
                       std::optional<std::int64_t> time = std::nullopt,
                       const StandardSample* standard = nullptr) const;

  std::string project_id_;
  std::weak_ptr<mq::MQ> bus_;
  Context bus_ctx_;
  LiveOptions options_;
};

// Subscribes the live readings of `project_id`: ConsumeConverting with a context without
// deadline that carries LiveBusContext's values, the topic parts "data", project id, "#", split
// count 3, a LiveHandler of the project (Convert) and its publication time limit. When the bus refuses, writes the error record
// "接收实时数据错误: %s" and returns an error of the same words (the caller does not log it again).
Error SubscribeLive(const std::shared_ptr<mq::MQ>& bus, const config::RabbitMQ& rabbit, const std::string& project_id,
                    LiveOptions options = {});

}  // namespace kesto::bll
