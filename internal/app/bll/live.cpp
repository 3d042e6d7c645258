#include "internal/app/bll/live.h"

#include <time.h>

#include <cmath>
#include <exception>
#include <utility>

#include "internal/app/model/entity/convert.h"
#include "internal/app/model/entity/guan_format.h"
#include "internal/app/model/entity/point.h"
#include "service/logger/logger.h"
#include "service/util/logtext/logtext.h"

namespace kesto::bll {

std::string_view LiveOutcomeName(LiveOutcome outcome) {
  static constexpr std::array<std::string_view, kLiveOutcomes> kNames = {
      "converted", "bad_topic", "unreadable",       "no_fields", "not_tank",   "no_level",
      "level_not_number", "no_table", "no_row", "not_finite", "publish_failed", "fault"};
  return kNames[static_cast<std::size_t>(outcome)];
}

namespace {
// Receipt to publication: a handler's own work takes microseconds; a slow publication (a busy
// broker connection) seconds.
const std::vector<double> kLatencyBuckets = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                              0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5, 5};
}  // namespace

LiveMetricFamilies::LiveMetricFamilies(metrics::Registry& registry)
    : received_(registry.AddCounter("kesto_readings_received_total", "Live readings received, by project.",
                                    {"project"})),
      converted_(registry.AddCounter("kesto_readings_converted_total",
                                     "Live readings converted and published, by project.", {"project"})),
      ended_(registry.AddCounter("kesto_readings_ended_total",
                                 "Live readings that ended without a converted publication, by project and outcome.",
                                 {"project", "outcome"})),
      publish_failures_(registry.AddCounter("kesto_publish_failures_total",
                                            "Publications of converted readings that the bus refused, by project.",
                                            {"project"})),
      latency_(registry.AddHistogram("kesto_reading_latency_seconds",
                                     "Time from the receipt of a reading to the publication of its conversion.",
                                     {"project"}, kLatencyBuckets)),
      standard_(registry.AddCounter("kesto_readings_standard_total",
                                    "Converted readings with standard values (reason \"computed\") and without, by "
                                    "project and reason.",
                                    {"project", "reason"})) {}

LiveMetrics LiveMetricFamilies::ForProject(const std::string& project_id, bool standard) {
  LiveMetrics m;
  m.received = &received_.With({project_id});
  for (std::size_t i = 0; i < kLiveOutcomes; ++i) {
    auto outcome = static_cast<LiveOutcome>(i);
    m.ended[i] = outcome == LiveOutcome::kConverted
                     ? &converted_.With({project_id})
                     : &ended_.With({project_id, std::string(LiveOutcomeName(outcome))});
  }
  m.publish_failures = &publish_failures_.With({project_id});
  m.latency = &latency_.With({project_id});
  if (standard) {
    for (int i = 0; i < standard::kReasons; ++i) {
      m.standard[i] = &standard_.With({project_id, std::string(standard::ReasonName(static_cast<standard::Reason>(i)))});
    }
  }
  return m;
}

Context LiveBusContext(const Context& parent, const config::RabbitMQ& rabbit, std::string_view project_id) {
  std::string exchange = rabbit.Exchange.empty() ? std::string(kDefaultExchange) : rabbit.Exchange;
  std::string prefix = rabbit.Queue.empty() ? std::string(kDefaultQueuePrefix) : rabbit.Queue;
  std::string queue = prefix + "." + std::string(project_id);
  return parent.WithText("exchange", std::move(exchange)).WithText("queue", std::move(queue));
}

LiveHandler::LiveHandler(std::string project_id, std::shared_ptr<mq::MQ> bus, Context bus_ctx, LiveOptions options)
    : project_id_(std::move(project_id)), bus_(std::move(bus)), bus_ctx_(std::move(bus_ctx)), options_(std::move(options)) {}

std::int64_t LiveHandler::NowMillis() const {
  std::int64_t ns = options_.now_ns
                        ? options_.now_ns()
                        : std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  return ns / 1'000'000;  // truncated toward zero
}

std::int64_t LiveHandler::RecordMillis() const {
  if (options_.now_ns) return NowMillis();
  // A reading that did not convert has no time of its own: the coarse clock (its resolution is
  // a few milliseconds, the record shows seconds) costs a fraction of the precise one on the
  // path of every such tank reading.
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

void LiveHandler::operator()(const std::string& topic, const std::vector<std::string>& parts,
                             std::string_view payload) const {
  Deliver(topic, parts, payload);
}

mq::Disposition LiveHandler::Deliver(const std::string& topic, const std::vector<std::string>& parts,
                                     std::string_view payload) const {
  mq::Conversion c = Convert(topic, parts, payload);
  if (c.parts.empty()) return c.disposition;
  std::shared_ptr<mq::MQ> bus = bus_.lock();
  Error err = bus ? bus->Publish(bus_ctx_.WithTimeout(options_.publish_timeout), c.parts, c.payload)
                  : Error::New("message bus closed");
  return c.complete(err);
}

mq::Conversion LiveHandler::Convert(const std::string&, const std::vector<std::string>& parts,
                                    std::string_view payload) const {
  const LiveMetrics& m = options_.metrics;
  if (m.received) m.received->Inc();
  // The clock is read only when the latency is counted.
  const std::uint64_t start = m.latency ? metrics::Ticks() : 0;
  LiveOutcome outcome = LiveOutcome::kFault;
  Pending pending;
  // Nothing a message carries may end the subscription: whatever escapes (memory exhaustion
  // included) is logged and the message is dropped.
  try {
    outcome = Handle(parts, payload, &pending);
  } catch (const std::exception& e) {
    logger::Errorf("实时数据处理错误: {}", logtext::Clip(e.what()));
    outcome = LiveOutcome::kFault;
  } catch (...) {
    logger::Errorf("实时数据处理错误: {}", "unknown exception");
    outcome = LiveOutcome::kFault;
  }
  mq::Conversion c;
  if (outcome != LiveOutcome::kConverted) {
    if (metrics::Counter* ended = m.ended[static_cast<std::size_t>(outcome)]) ended->Inc();
    // A fault is not retried: the same message would fault again, for ever.
    c.disposition = mq::Disposition::kDone;
    return c;
  }
  c.parts = {"data", project_id_, pending.asset};
  // The success record shows the body: kept only when that record is written.
  if (logger::Enabled(logger::kDebug)) pending.logged_body = pending.body;
  c.payload = std::move(pending.body);
  // The handler outlives its completions: the bus settles every publication of a subscription
  // before the subscription, which owns the handler, ends.
  c.complete = [this, start, p = std::move(pending)](const Error& published) {
    LiveOutcome end = LiveOutcome::kFault;
    try {
      end = Published(p, published);
    } catch (const std::exception& e) {
      logger::Errorf("实时数据处理错误: {}", logtext::Clip(e.what()));
    } catch (...) {
      logger::Errorf("实时数据处理错误: {}", "unknown exception");
    }
    const LiveMetrics& lm = options_.metrics;
    if (metrics::Counter* ended = lm.ended[static_cast<std::size_t>(end)]) ended->Inc();
    if (end == LiveOutcome::kConverted && lm.latency) lm.latency->Observe(metrics::TickSeconds(start, metrics::Ticks()));
    return end == LiveOutcome::kPublishFailed ? mq::Disposition::kRetry : mq::Disposition::kDone;
  };
  return c;
}

LiveOutcome LiveHandler::Published(const Pending& p, const Error& err) const {
  const StandardSample* st = options_.standard.enable ? &p.standard : nullptr;
  if (err) {
    // Publishing failed.
    logger::Errorf("项目[{}]的油罐[{}]发送消息队列错误:{}", project_id_, logtext::Clip(p.asset),
                   logtext::Clip(err.message()));
    if (options_.metrics.publish_failures) options_.metrics.publish_failures->Inc();
    // The tank's values are known even though the bus did not take them.
    return Remember(p.asset, LiveOutcome::kPublishFailed, p.level, p.tj, p.zhiliang, p.time, st);
  }
  // Converted and published.
  logger::Debugf("项目[{}]的油罐[{}]发送消息队列成功:{}", project_id_, logtext::Clip(p.asset),
                 logtext::Clip(p.logged_body));
  // The record carries the published reading's time.
  return Remember(p.asset, LiveOutcome::kConverted, p.level, p.tj, p.zhiliang, p.time, st);
}

LiveOutcome LiveHandler::Handle(const std::vector<std::string>& parts, std::string_view payload,
                                Pending* pending) const {
  if (parts.size() != 3) {
    // The topic is not "data", project, asset.
    logger::Errorf("实时数据主题格式错误");
    return LiveOutcome::kBadTopic;
  }
  const std::string& asset = parts[2];
  // Every reading with a well-formed topic is recorded.
  logger::Debugf("消息队列接收到资产[{}]的实时数据: {}", logtext::Clip(asset), logtext::Clip(payload));

  entity::Point point;
  if (Error err = entity::ReadPoint(payload, point)) {
    // The payload is no readable reading.
    logger::Errorf("接收采集数据格式转换错误:{}", logtext::Clip(err.message()));
    return LiveOutcome::kUnreadable;
  }
  if (point.Fields.empty()) {
    // The reading has no fields.
    logger::Errorf("消息队列接收到的实时数据格式,fields错误:{}", logtext::Clip(payload));
    return LiveOutcome::kNoFields;
  }

  entity::NodeCache::Ptr node = options_.nodes->Load(project_id_, asset);
  if (!node) {
    // The asset is no cached tank.
    if (!options_.summarised) {
      logger::Infof("消息队列接收到的资产[{}]不是油罐的实时数据，不需要处理该实时数据", logtext::Clip(asset));
    }
    return LiveOutcome::kNotTank;
  }
  // The cached tank and the parsed reading.
  if (logger::Enabled(logger::kDebug)) {
    logger::Debugf("根据实时数据的id[{}]从缓存中找到油罐资产数据: {}", logtext::Clip(asset),
                   logtext::Clip(fmt::format("{}", *node)));
    logger::Debugf("接收到的实时数据数据id:{}, {}", logtext::Clip(asset), logtext::Clip(fmt::format("{}", point)));
  }

  auto yw_field = point.Fields.find("YW");
  if (yw_field == point.Fields.end()) {
    // The tank reading has no level.
    if (!options_.summarised) logger::Infof("油罐[{}]无液位数据点数据", logtext::Clip(asset));
    return LiveOutcome::kNoLevel;
  }
  if (!yw_field->second.is_number()) {
    // The level is no number.
    logger::Errorf("油罐[{}]液位数据非浮点数", logtext::Clip(asset));
    return Remember(asset, LiveOutcome::kLevelNotNumber, std::nullopt);
  }
  const double yw = yw_field->second.get<double>();

  entity::GuanCache::Ptr table = options_.tables->Load(project_id_, asset);
  if (!table) {
    // The tank has no capacity table.
    logger::Errorf("根据油罐id[{}]从缓存的罐容表数据中未找到对应的罐容表数据", logtext::Clip(asset));
    return Remember(asset, LiveOutcome::kNoTable, yw);
  }
  // The tank's capacity table.
  if (logger::Enabled(logger::kDebug)) {
    logger::Debugf("油罐[{}]对应的罐容表类型[{}],数据:{}", logtext::Clip(asset), logtext::Clip(table->Type),
                   logtext::Clip(fmt::format("{}", *table)));
  }

  entity::LevelConversion conv = entity::ConvertLevel(*table, yw);
  if (conv.centimetre) {
    // The level in centimetres and the rows looked for.
    logger::Debugf("厘米表，油罐[{}]原始毫米液位值转化成厘米为:{:f}，下取整:{:f}，上取整:{:f}", logtext::Clip(asset), conv.cm,
                   conv.ywFloor, conv.ywCeil);
    if (!conv.converted) {
      // No centimetre row fits the level.
      logger::Errorf(
          "厘米表，油罐[{}]液位数据换算成厘米[{:f}]并下取整[{:f}]和上取整[{:f}]后，从罐容表未找到对应的数据，结束当前液位"
          "数据处理。",
          logtext::Clip(asset), conv.cm, conv.ywFloor, conv.ywCeil);
      return Remember(asset, LiveOutcome::kNoRow, yw);
    }
  } else if (!conv.converted) {
    // No millimetre row fits the level.
    logger::Errorf("毫米表，油罐[{}]的液位[{:f}]数据从缓存的罐容表中未找到对应的高度，结束当前液位数据处理。",
                   logtext::Clip(asset), yw);
    return Remember(asset, LiveOutcome::kNoRow, yw);
  }

  // The standard values, from the reading's temperature (enabled only).
  StandardSample st;
  const bool with_standard = options_.standard.enable;
  if (with_standard) st = Standardise(point, conv);

  // The converted reading: the received id, only volume and mass (and the standard values
  // when computed), the time of conversion. Written from the numbers (WriteNumberPoint), not
  // through a field map, whose node per field (an allocation each) cost more than writing the
  // field. The names are listed in the order a field map writes them (sorted byte-wise);
  // VCF20, rounded to 4 decimals, is written from its whole number of ten-thousandths, without
  // the shortest-digits search (the same text).
  const std::int64_t time = NowMillis();
  std::string body;
  Error err;
  if (st.vcf20) {
    const entity::NumberField fields[] = {{"TJ", conv.tj},
                                          {"TJ20", *st.tj20},
                                          {"VCF20", *st.vcf20, standard::kVcf20Decimals},
                                          {"zhiliang", conv.mass},
                                          {"zhiliang20", *st.zhiliang20}};
    err = entity::WriteNumberPoint(point.ID, fields, time, body);
  } else {
    const entity::NumberField fields[] = {{"TJ", conv.tj}, {"zhiliang", conv.mass}};
    err = entity::WriteNumberPoint(point.ID, fields, time, body);
  }
  if (err) {
    // Volume or mass is not a finite number.
    logger::Errorf("质量体积数据序列化错误: {}", logtext::Clip(err.message()));
    return Remember(asset, LiveOutcome::kNotFinite, yw);
  }

  // Ready to publish: the bus says later how the publication ended (Published).
  pending->asset = asset;
  pending->level = yw;
  pending->tj = conv.tj;
  pending->zhiliang = conv.mass;
  pending->time = time;
  if (with_standard) pending->standard = std::move(st);
  pending->body = std::move(body);
  return LiveOutcome::kConverted;
}

StandardSample LiveHandler::Standardise(const entity::Point& point, const entity::LevelConversion& conv) const {
  StandardSample st;
  standard::Reason reason = standard::Reason::kNoTemperature;
  auto field = point.Fields.find(options_.standard.temperature_field);
  if (field != point.Fields.end()) {
    if (field->second.is_number()) {
      const double t = field->second.get<double>();
      if (std::isfinite(t)) st.temperature = t;
      // A table's density is the same for every reading of its tanks: the ρ15 iteration runs
      // once per thread and density, not per reading. Constant-initialised (a default Prepared
      // is what Prepare gives the density 0, out of range), so that reaching it takes no
      // initialisation check per reading.
      constinit thread_local standard::Prepared prepared{};
      if (prepared.density != conv.density || prepared.product != options_.standard.product) {
        prepared = standard::Prepare(conv.density, options_.standard.product);
      }
      standard::Values v = standard::Compute(prepared, conv.tj, t);
      reason = v.reason;
      if (reason == standard::Reason::kComputed) {
        st.vcf20 = v.vcf20;
        st.tj20 = v.tj20;
        st.zhiliang20 = v.mass20;
      }
    } else {
      reason = standard::Reason::kTemperatureNotNumber;
    }
  }
  st.reason = standard::ReasonName(reason);
  if (metrics::Counter* c = options_.metrics.standard[static_cast<int>(reason)]) c->Inc();
  return st;
}

LiveOutcome LiveHandler::Remember(const std::string& tank, LiveOutcome outcome, std::optional<double> level,
                                   std::optional<double> tj, std::optional<double> zhiliang,
                                   std::optional<std::int64_t> time, const StandardSample* standard) const {
  if (!options_.last_readings) return outcome;
  ReadingSample sample;
  sample.level = level;
  sample.tj = tj;
  sample.zhiliang = zhiliang;
  sample.time = time ? *time : RecordMillis();
  sample.outcome = LiveOutcomeName(outcome);
  if (standard) sample.standard = *standard;
  options_.last_readings->Put(tank, sample);
  return outcome;
}

Error SubscribeLive(const std::shared_ptr<mq::MQ>& bus, const config::RabbitMQ& rabbit, const std::string& project_id,
                    LiveOptions options) {
  Context ctx = LiveBusContext(Context{}, rabbit, project_id);
  const auto timeout = options.publish_timeout;
  auto handler = std::make_shared<const LiveHandler>(project_id, bus, ctx, std::move(options));
  mq::ConvertHandler convert = [handler](const std::string& topic, const std::vector<std::string>& parts,
                                         std::string_view payload) { return handler->Convert(topic, parts, payload); };
  if (Error err = bus->ConsumeConverting(ctx, {"data", project_id, "#"}, 3, std::move(convert), timeout)) {
    std::string text = fmt::format("接收实时数据错误: {}", err.message());
    logger::Errorf("{}", text);
    return Error::New(std::move(text));
  }
  return {};
}

}  // namespace kesto::bll
