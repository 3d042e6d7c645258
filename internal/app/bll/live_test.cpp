/*
 * Drives LiveHandler and SubscribeLive against an in-memory bus and fixture-owned caches, and
 * checks what each reading leaves behind. A test sends a topic, its parts and a JSON payload to
 * the handler, then reads the results from up to four places: the bus's publications, the captured
 * log, the metrics registry's text and the last-readings snapshot. The clock is fixed wherever the
 * time in a published body or record is compared exactly. The concurrent tests share one handler
 * between four threads, since it must hold no state of its own between messages.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "internal/app/bll/live.h"
#include "internal/app/bll/live_fake_mq.h"
#include "service/logger/logger.h"
#include "testsupport/log_capture.h"

namespace kesto::bll {
namespace {

using entity::Guan;
using entity::GuanData;
using entity::NodeObj;
using testing::FakeMQ;
using ::testing::HasSubstr;

// Deliberately not a whole number of milliseconds: the expected bodies carry 1700000000123, so the
// trailing 456789 ns must be cut off and not rounded or printed.
constexpr std::int64_t kNowNs = 1700000000123456789;
constexpr double kInf = std::numeric_limits<double>::infinity();

// The type decides how the heights in the rows are read: "cm" rows are matched against the level
// in millimetres divided by ten, with interpolation between the rows below and above, while "mm"
// rows are matched against the level as it arrives.
Guan Table(std::string number, std::string type, std::vector<GuanData> rows) {
  Guan g;
  g.GuanBianHao = std::move(number);
  g.Type = std::move(type);
  g.GuanDatas = std::move(rows);
  return g;
}

using testsupport::LogCapture;
using Record = LogCapture::Record;

// Each tank is set up to end in its own way, so a test picks an outcome by picking an asset id.
// Tests that need a different clock, bus or option build their own LiveOptions on the same two
// caches.
class LiveHandlerTest : public ::testing::Test {
 protected:
  // A reading needs both a node and a table under the same project. T02 has a node but no table
  // and ends as no_table; T05 has a table but no node and ends as not_tank. The pair under p2 is
  // crossed over on purpose: T04 has only a node there and T01 only a table, so a lookup that
  // ignored the project would convert readings that must not convert.
  LiveHandlerTest() {
    for (const char* id : {"T01", "T02", "T03", "TNAN", "TINF", "TBIG", "a/b"}) nodes_.Store("p1", id, NodeObj{id, "罐", {}});
    nodes_.Store("p2", "T04", NodeObj{"T04", "罐", {}});
    const std::vector<GuanData> cm_rows = {{123, 5000, 0.85}, {124, 5100, 0.85}};
    tables_.Store("p1", "T01", Table("T01", "cm", cm_rows));
    tables_.Store("p1", "a/b", Table("a/b", "cm", cm_rows));
    // The single row turns the level 1234 into volume 10 and mass 0.5 × 10 = 5. The density 0.5
    // also serves the standard-value test, where it must lie outside the tables' range.
    tables_.Store("p1", "T03", Table("T03", "mm", {{1234, 10, 0.5}}));
    // Both rows are needed at infinity: a level between 123 and 124 cm interpolates with their
    // difference, which is NaN, so the volume itself becomes NaN and not merely infinite.
    tables_.Store("p1", "TNAN", Table("TNAN", "cm", {{123, kInf, 1}, {124, kInf, 1}}));  // inf − inf
    // The volume 1e308 is still finite; only its product with the density 1e10 exceeds the range
    // of a double, so this tank shows that the mass is checked as well as the volume.
    tables_.Store("p1", "TINF", Table("TINF", "mm", {{1, 1e308, 1e10}}));                  // mass overflows
    // Volume and mass both stay finite (1.75e308 × 0.85 ≈ 1.49e308). At −18 °C the factor 1.0313
    // would give about 1.80e308, just above the largest double of about 1.798e308, so only the
    // standard part fails.
    tables_.Store("p1", "TBIG", Table("TBIG", "mm", {{1, 1.75e308, 0.85}}));  // standard volume overflows when cold
    tables_.Store("p1", "T05", Table("T05", "cm", cm_rows));  // a table without a tank
    tables_.Store("p2", "T01", Table("T01", "cm", cm_rows));  // another project's table
  }

  // The fixture's caches and clock, with `metrics` and the last-readings record `readings`.
  LiveOptions Options(LiveMetrics metrics = {}, ProjectReadings* readings = nullptr) {
    // The options hold plain pointers to the fixture's caches and to `readings`, so a handler
    // built from them must not outlive either.
    LiveOptions options;
    options.metrics = metrics;
    options.nodes = &nodes_;
    options.tables = &tables_;
    options.now_ns = [] { return kNowNs; };
    options.last_readings = readings;
    return options;
  }

  // The context comes from LiveBusContext with an empty configuration, so publications made
  // through this handler carry the default exchange, which a test below checks.
  LiveHandler Handler(const std::string& project, LiveMetrics metrics = {}) {
    return LiveHandler(project, bus_, LiveBusContext(Context{}, config::RabbitMQ{}, project), Options(metrics));
  }

  entity::NodeCache nodes_;
  entity::GuanCache tables_;
  // The handler keeps only a weak reference to its bus, so this shared pointer is what keeps
  // publication possible during a test.
  std::shared_ptr<FakeMQ> bus_ = std::make_shared<FakeMQ>();
  // Debug level is required: the record that reports a successful publication is a debug record,
  // and OutcomeTable reads it as the last one.
  LogCapture log_{"json", logger::kDebug};
};

// The counter samples of `text` (not the histogram's) whose value is 1.
int CountersAtOne(const std::string& text) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // A converted reading also puts ones into the histogram's bucket and count lines, which would
    // upset the total, hence the exclusion. Matching "} 1" at the end of the line accepts a value
    // of exactly 1 and not 10 or 12.
    if (!line.starts_with("kesto_reading_latency") && !line.starts_with("#") && line.ends_with("} 1")) ++n;
  }
  return n;
}

const char* const kBadTopic = "实时数据主题格式错误";

// One message and the three traces it must leave: its closing log record, its counted outcome and,
// derived from the level, whether anything was published.
struct OutcomeCase {
  std::string name;
  std::string project;
  // The handler works from these parts. The topic string is only joined from them, so an asset id
  // such as "a/b" stays one part here although the joined topic holds three slashes.
  std::vector<std::string> parts;
  std::string payload;
  std::string level;  // of the record that ends the message
  std::string msg;    // its text, or its beginning when ending with "…"
  bool bus_fails = false;
  std::string outcome;  // the counted outcome
};

// Runs every case through a handler with fresh metrics and checks that the reading was counted
// once as received and once under a single outcome, and that the last log record fits that
// outcome.
TEST_F(LiveHandlerTest, OutcomeTable) {
  // The same reading ends differently depending on the asset it is sent to: T01 converts it, T02
  // lacks a table and TNAN yields NaN, so those differences come from the caches alone.
  const std::string yw = R"({"id":"X","fields":{"YW":1235,"other":1}})";
  // In the centimetre miss, 1300 mm is exactly 130 cm, so floor and ceiling are both 130 and the
  // message shows that number three times. In the millimetre miss, 1234.5 finds nothing although
  // the table has a row at 1234: the level is not rounded to it.
  const std::vector<OutcomeCase> cases = {
      {"two topic parts", "p1", {"data", "p1"}, yw, "error", kBadTopic, false, "bad_topic"},
      {"four topic parts", "p1", {"data", "p1", "T01", "x"}, yw, "error", kBadTopic, false, "bad_topic"},
      {"no topic parts", "p1", {}, yw, "error", kBadTopic, false, "bad_topic"},
      {"not JSON", "p1", {"data", "p1", "T01"}, "not json", "error", "接收采集数据格式转换错误:…", false, "unreadable"},
      {"array", "p1", {"data", "p1", "T01"}, "[1,2]", "error", "接收采集数据格式转换错误:…", false, "unreadable"},
      {"empty payload", "p1", {"data", "p1", "T01"}, "", "error", "接收采集数据格式转换错误:…", false, "unreadable"},
      {"time with fraction", "p1", {"data", "p1", "T01"}, R"({"fields":{"YW":1235},"time":1.5})", "error",
       "接收采集数据格式转换错误:…", false, "unreadable"},
      {"time with exponent", "p1", {"data", "p1", "T01"}, R"({"fields":{"YW":1235},"time":1e3})", "error",
       "接收采集数据格式转换错误:…", false, "unreadable"},
      {"huge number", "p1", {"data", "p1", "T01"}, R"({"fields":{"YW":1e999}})", "error", "接收采集数据格式转换错误:…", false, "unreadable"},
      {"deep nesting", "p1", {"data", "p1", "T01"}, R"({"fields":{"YW":)" + std::string(5000, '[') + "}}", "error",
       "接收采集数据格式转换错误:…", false, "unreadable"},
      {"null payload", "p1", {"data", "p1", "T01"}, "null", "error", "消息队列接收到的实时数据格式,fields错误:null", false, "no_fields"},
      {"empty fields", "p1", {"data", "p1", "T01"}, R"({"fields":{}})", "error",
       R"(消息队列接收到的实时数据格式,fields错误:{"fields":{}})", false, "no_fields"},
      {"no fields", "p1", {"data", "p1", "T01"}, R"({"id":"X"})", "error",
       R"(消息队列接收到的实时数据格式,fields错误:{"id":"X"})", false, "no_fields"},
      {"not a tank", "p1", {"data", "p1", "T99"}, yw, "info",
       "消息队列接收到的资产[T99]不是油罐的实时数据，不需要处理该实时数据", false, "not_tank"},
      {"table without tank", "p1", {"data", "p1", "T05"}, yw, "info",
       "消息队列接收到的资产[T05]不是油罐的实时数据，不需要处理该实时数据", false, "not_tank"},
      {"own output", "p1", {"data", "p1", "T01"}, R"({"id":"X","fields":{"TJ":5050,"zhiliang":4292.5},"time":1})",
       "info", "油罐[T01]无液位数据点数据", false, "no_level"},
      {"lower-case yw", "p1", {"data", "p1", "T01"}, R"({"fields":{"yw":1235}})", "info", "油罐[T01]无液位数据点数据", false, "no_level"},
      {"level as string", "p1", {"data", "p1", "T01"}, R"({"fields":{"YW":"1235"}})", "error", "油罐[T01]液位数据非浮点数", false, "level_not_number"},
      {"level null", "p1", {"data", "p1", "T01"}, R"({"fields":{"YW":null}})", "error", "油罐[T01]液位数据非浮点数", false, "level_not_number"},
      {"level object", "p1", {"data", "p1", "T01"}, R"({"fields":{"YW":{"v":1}}})", "error", "油罐[T01]液位数据非浮点数", false, "level_not_number"},
      {"tank without table", "p1", {"data", "p1", "T02"}, yw, "error",
       "根据油罐id[T02]从缓存的罐容表数据中未找到对应的罐容表数据", false, "no_table"},
      {"centimetre row missing", "p1", {"data", "p1", "T01"}, R"({"fields":{"YW":1300}})", "error",
       "厘米表，油罐[T01]液位数据换算成厘米[130.000000]并下取整[130.000000]和上取整[130.000000]后，从罐容表未找到对应的数"
       "据，结束当前液位数据处理。", false, "no_row"},
      {"millimetre row missing", "p1", {"data", "p1", "T03"}, R"({"fields":{"YW":1234.5}})", "error",
       "毫米表，油罐[T03]的液位[1234.500000]数据从缓存的罐容表中未找到对应的高度，结束当前液位数据处理。", false, "no_row"},
      {"NaN volume", "p1", {"data", "p1", "TNAN"}, yw, "error", "质量体积数据序列化错误: json: unsupported value: NaN", false, "not_finite"},
      {"infinite mass", "p1", {"data", "p1", "TINF"}, R"({"fields":{"YW":1}})", "error",
       "质量体积数据序列化错误: json: unsupported value: +Inf", false, "not_finite"},
      {"converted", "p1", {"data", "p1", "T01"}, yw, "debug",
       R"(项目[p1]的油罐[T01]发送消息队列成功:{"id":"X","fields":{"TJ":5050,"zhiliang":4292.5},"time":1700000000123})", false, "converted"},
      {"millimetre converted", "p1", {"data", "p1", "T03"}, R"({"fields":{"YW":1234}})", "debug",
       R"(项目[p1]的油罐[T03]发送消息队列成功:{"id":"","fields":{"TJ":10,"zhiliang":5},"time":1700000000123})", false, "converted"},
      {"asset id with slash", "p1", {"data", "p1", "a/b"}, yw, "debug", "项目[p1]的油罐[a/b]发送消息队列成功:…", false, "converted"},
      {"bus refuses", "p1", {"data", "p1", "T01"}, yw, "error", "项目[p1]的油罐[T01]发送消息队列错误:broker gone", true, "publish_failed"},
      // Another project's tanks and tables never apply.
      {"other project's table", "p2", {"data", "p2", "T01"}, yw, "info",
       "消息队列接收到的资产[T01]不是油罐的实时数据，不需要处理该实时数据", false, "not_tank"},
      {"other project's tank", "p2", {"data", "p2", "T04"}, yw, "error",
       "根据油罐id[T04]从缓存的罐容表数据中未找到对应的罐容表数据", false, "no_table"},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Log and bus belong to the fixture and are shared by all cases. Without clearing both, the
    // last record and the publication count could come from an earlier case.
    log_.Clear();
    bus_->Clear();
    // Set on every pass, since the bus is shared: the empty Error lifts a refusal left by the case
    // before.
    bus_->FailWith(c.bus_fails ? Error::New("broker gone") : Error());
    // A new registry per case starts every series at 0, so the checks can compare absolute values.
    // It is declared before the handler, which holds pointers to its series, and so is destroyed
    // after it.
    metrics::Registry registry;
    LiveMetricFamilies families(registry);
    LiveHandler handler = Handler(c.project, families.ForProject(c.project));
    std::string topic;
    // The separator is left out while the topic is still empty: "data", "p1", "T01" become
    // "data/p1/T01", and no parts at all give an empty topic.
    for (const auto& p : c.parts) topic += (topic.empty() ? "" : "/") + p;
    handler(topic, c.parts, c.payload);
    // Received once, ended in exactly the expected outcome.
    const std::string text = registry.Text();
    // The closing brace is left off because the outcome family adds a second label after the
    // project, while the other families close the brace at once.
    const std::string p = "{project=\"" + c.project + "\"";
    EXPECT_THAT(text, HasSubstr("kesto_readings_received_total" + p + "} 1\n"));
    // A conversion is counted in a family of its own; the other outcomes share one family and
    // differ by the outcome label.
    const std::string ended = c.outcome == "converted" ? "kesto_readings_converted_total" + p + "} 1\n"
                                                       : "kesto_readings_ended_total" + p + ",outcome=\"" + c.outcome + "\"} 1\n";
    EXPECT_THAT(text, HasSubstr(ended));
    // Two counters stand at 1, the received one and the one outcome; a refused publication adds
    // its own failure counter and makes three. A reading counted under two outcomes would push the
    // total above this.
    EXPECT_EQ(CountersAtOne(text), 2 + (c.outcome == "publish_failed"));
    // Latency is observed for converted readings only, so even the refused publication, which got
    // as far as the bus, leaves the count at 0.
    EXPECT_THAT(text, HasSubstr("kesto_reading_latency_seconds_count" + p + "} " +
                                (c.outcome == "converted" ? "1" : "0") + "\n"));

    auto records = log_.Records();
    ASSERT_FALSE(records.empty());
    // Earlier records of the same message are progress notes; the last one says how it ended.
    const Record& last = records.back();
    EXPECT_EQ(last.level, c.level);
    if (c.msg.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so its length is taken from the string and not
      // assumed to be one character.
      std::string prefix = c.msg.substr(0, c.msg.size() - std::string("…").size());
      EXPECT_TRUE(last.msg.starts_with(prefix)) << last.msg;
      EXPECT_GT(last.msg.size(), prefix.size()) << "the fault is described";
    } else {
      EXPECT_EQ(last.msg, c.msg);
    }
    // In the table, exactly the converted cases expect a debug record, so the level doubles as the
    // sign that one publication must exist. The refused case expects an error record and leaves no
    // publication on the fake bus.
    bool published = c.level == "debug";
    EXPECT_EQ(bus_->publications().size(), published ? 1u : 0u);
  }
}

// Follows one successful reading through everything it writes. The payload spells its id "ID" and
// carries a further field and an old time: the id must be accepted, the field dropped and the time
// replaced by the handler's clock.
TEST_F(LiveHandlerTest, ConvertedReadingAndItsRecords) {
  LiveHandler handler = Handler("p1");
  handler("data/p1/T01", {"data", "p1", "T01"}, R"({"ID":"X","fields":{"YW":1235,"other":"a"},"time":5})");

  auto pubs = bus_->publications();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].parts, (std::vector<std::string>{"data", "p1", "T01"}));
  EXPECT_EQ(pubs[0].payload, R"({"id":"X","fields":{"TJ":5050,"zhiliang":4292.5},"time":1700000000123})");
  // Each publication gets a deadline of its own from publish_timeout, 5 seconds by default. Some
  // of it has passed by now, so the remainder is checked as a range: more than 4 and at most 5
  // seconds.
  ASSERT_TRUE(pubs[0].ctx.Remaining().has_value());
  EXPECT_GT(*pubs[0].ctx.Remaining(), std::chrono::seconds(4));
  EXPECT_LE(*pubs[0].ctx.Remaining(), std::chrono::seconds(5));
  EXPECT_EQ(pubs[0].ctx.Text("exchange"), "amq.topic");

  auto records = log_.Records();
  std::vector<std::string> msgs;
  for (const auto& r : records) msgs.push_back(r.msg);
  // The size is asserted before the indexing below. The six records follow the handling: payload
  // received, tank found, reading parsed, table found, level split into floor and ceiling,
  // publication made.
  ASSERT_EQ(msgs.size(), 6u);
  // The payload is logged as received, with "ID" still in capitals, whereas the published body
  // writes "id".
  EXPECT_EQ(msgs[0], R"(消息队列接收到资产[T01]的实时数据: {"ID":"X","fields":{"YW":1235,"other":"a"},"time":5})");
  EXPECT_TRUE(msgs[1].starts_with("根据实时数据的id[T01]从缓存中找到油罐资产数据: {Id:T01")) << msgs[1];
  EXPECT_TRUE(msgs[2].starts_with("接收到的实时数据数据id:T01, {ID:X Fields:map[")) << msgs[2];
  EXPECT_TRUE(msgs[3].starts_with("油罐[T01]对应的罐容表类型[cm],数据:{")) << msgs[3];
  EXPECT_EQ(msgs[4], "厘米表，油罐[T01]原始毫米液位值转化成厘米为:123.500000，下取整:123.000000，上取整:124.000000");
  EXPECT_TRUE(msgs[5].starts_with("项目[p1]的油罐[T01]发送消息队列成功:")) << msgs[5];
}

// The asset in the topic selects the tank and the target of the publication; the id in the payload
// is only passed on. Mixing the two up would go unnoticed when they are equal, so here they
// differ.
TEST_F(LiveHandlerTest, ReceivedIdIsKeptWhereItDiffersFromTheTopic) {
  LiveHandler handler = Handler("p1");
  handler("data/p1/T01", {"data", "p1", "T01"}, R"({"id":"<X&>","fields":{"YW":1234}})");
  auto pubs = bus_->publications();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].parts[2], "T01");
  EXPECT_EQ(pubs[0].payload,
            R"({"id":"\u003cX\u0026\u003e","fields":{"TJ":5040.000000000001,"zhiliang":4284.000000000001},"time":1700000000123})");
}

// Truncation goes towards zero: 1999999 ns gives 1 ms and −1999999 ns gives −1. Rounding would
// give 2 and −2, and flooring would give −2 for the negative time.
TEST_F(LiveHandlerTest, TimeIsTruncatedMilliseconds) {
  LiveOptions options;
  options.nodes = &nodes_;
  options.tables = &tables_;
  for (auto [ns, ms] : std::vector<std::pair<std::int64_t, std::string>>{{1999999, "1"}, {-1999999, "-1"}}) {
    bus_->Clear();
    // `ns` is a structured binding, which lambdas could not capture by plain name before C++20;
    // the init-capture gives the clock a copy of its own.
    options.now_ns = [ns = ns] { return ns; };
    // Built inside the loop because the handler takes its options by value: changing the clock in
    // `options` later would not reach an existing handler.
    LiveHandler handler("p1", bus_, Context{}, options);
    handler("", {"data", "p1", "T03"}, R"({"fields":{"YW":1234}})");
    ASSERT_EQ(bus_->publications().size(), 1u);
    EXPECT_TRUE(bus_->publications()[0].payload.ends_with(",\"time\":" + ms + "}")) << bus_->publications()[0].payload;
  }
}

// Uses a local bus and not bus_, because the fixture's own shared pointer would keep that one
// alive.
TEST_F(LiveHandlerTest, PublishAfterBusIsGoneIsLogged) {
  auto bus = std::make_shared<FakeMQ>();
  LiveOptions options;
  options.nodes = &nodes_;
  options.tables = &tables_;
  LiveHandler handler("p1", bus, Context{}, options);
  // Drops the only strong reference, so the handler's weak pointer has expired when the message
  // arrives. The conversion itself still runs and the reading fails only at its publication.
  bus.reset();
  handler("", {"data", "p1", "T03"}, R"({"fields":{"YW":1234}})");
  EXPECT_EQ(log_.Records().back().msg, "项目[p1]的油罐[T03]发送消息队列错误:message bus closed");
}

// Readers convert while a writer keeps replacing the tank's table with one of two tables that
// give different results, so that a reader seeing part of one table and part of the other
// would publish a conversion that fits neither. The level 1235 mm reads the rows of 123 and
// 124 cm, which stand at the two ends of each table, far apart in the rows a copy goes through.
//   A: 123 → 5000, 124 → 5100, density 0.85: TJ = 5000 + 0.5 × (5100 − 5000) = 5050,
//      zhiliang = 0.85 × 5050 = 4292.5
//   B: 123 → 6000, 124 → 6300, density 0.5:  TJ = 6000 + 0.5 × (6300 − 6000) = 6150,
//      zhiliang = 0.5 × 6150 = 3075
// (Mixed, floor of A and ceiling of B give TJ 5650, the other way round 5550.)
TEST_F(LiveHandlerTest, ConcurrentMessagesWhileTablesAreReplaced) {
  // Silences the debug and info records of thousands of readings. Errors still get through, which
  // gives meaning to the final check that the log is empty.
  logger::SetLevel(logger::kError);
  const std::string kFromA = R"({"id":"X","fields":{"TJ":5050,"zhiliang":4292.5},"time":1700000000123})";
  const std::string kFromB = R"({"id":"X","fields":{"TJ":6150,"zhiliang":3075},"time":1700000000123})";
  // Prepared for the cache once, so that the writer does nothing but replace.
  auto table = [](double floor_volume, double ceil_volume, double density) {
    std::vector<GuanData> rows = {{123, floor_volume, density}};
    // Two thousand rows for heights from 1000 to 2999 cm, which the level of 123.5 cm does not
    // touch. They make the table long, so that a copy takes time and an overlap with a reader
    // becomes likely.
    for (int h = 1000; h < 3000; ++h) rows.push_back({static_cast<double>(h), 1, 1});
    rows.push_back({124, ceil_volume, density});
    auto g = std::make_shared<Guan>(Table("T01", "cm", std::move(rows)));
    // Must come before the conversion to a pointer to const: from then on the table is shared
    // between threads and nothing may change it.
    entity::IndexTable(*g);
    return std::shared_ptr<const Guan>(std::move(g));
  };
  const auto a = table(5000, 5100, 0.85);
  const auto b = table(6000, 6300, 0.5);
  // Puts a table in place before any thread starts, so the first readings cannot end as no_table.
  tables_.Store("p1", "T01", *a);

  // Counts what is published from each table, so that the readers go on until both served.
  class CountingMQ : public FakeMQ {
   public:
    CountingMQ(const std::string& from_a, const std::string& from_b) : from_a_(from_a), from_b_(from_b) {}
    // Runs on all four reader threads at once, hence the atomic counters. The payload is counted
    // and then passed on, so the fake bus still holds it for the comparison at the end.
    Error Publish(const Context& ctx, const std::vector<std::string>& parts, std::string_view payload) override {
      if (payload == from_a_) ++from_a;
      if (payload == from_b_) ++from_b;
      return FakeMQ::Publish(ctx, parts, payload);
    }
    std::atomic<int> from_a{0}, from_b{0};

   private:
    const std::string from_a_, from_b_;
  };
  auto bus = std::make_shared<CountingMQ>(kFromA, kFromB);
  LiveOptions options;
  options.nodes = &nodes_;
  options.tables = &tables_;
  // With a fixed time, a correct payload is byte for byte one of two strings, and anything else is
  // a mixture.
  options.now_ns = [] { return kNowNs; };
  LiveHandler handler("p1", bus, Context{}, options);

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      // The first replacement stores B, as A is already there, and then the two alternate.
      tables_.Store("p1", "T01", i % 2 ? a : b);
      // Replaces the tank's entry with an equal one, so readers also meet a node cache that is
      // being written. They must find the tank every time, or the number of publications falls
      // short.
      nodes_.Store("p1", "T01", NodeObj{"T01", "罐", {}});
    }
  });
  // Counts the readings of T01 only. Those of N end as not_tank and publish nothing, so this is
  // the exact number of publications to expect.
  std::atomic<int> sent{0};
  // Bounds the wait for both tables to be seen: on a starved machine the test then fails at the
  // last checks instead of running on without end.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // At least 2000 readings each, and on until both tables have served one.
  auto more = [&](int i) {
    return i < 2000 || ((bus->from_a == 0 || bus->from_b == 0) && std::chrono::steady_clock::now() < give_up);
  };
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; more(i); ++i) {
        handler("data/p1/T01", {"data", "p1", "T01"}, R"({"id":"X","fields":{"YW":1235}})");
        handler("data/p1/N", {"data", "p1", "N"}, R"({"id":"N","fields":{"YW":1}})");
        ++sent;
      }
    });
  }
  for (auto& w : workers) w.join();
  // Set only after the readers have finished, so the tables keep changing while any of them still
  // converts, and before the join, which would otherwise wait for ever. The assertions come after
  // all joins because a fatal one returns at once, and destroying a joinable thread terminates the
  // program.
  stop = true;
  writer.join();
  auto pubs = bus->publications();
  // A reading that met a missing table or row would publish nothing, so equal numbers show that
  // each T01 reading was converted.
  ASSERT_EQ(pubs.size(), static_cast<std::size_t>(sent.load()));
  int torn = 0;
  for (const auto& p : pubs) {
    if (p.payload == kFromA || p.payload == kFromB) continue;
    // Describes the first five mixtures and goes on counting the rest, so a broken cache does not
    // flood the output.
    if (++torn <= 5) ADD_FAILURE() << "fits neither table: " << p.payload;
  }
  EXPECT_EQ(torn, 0);
  EXPECT_GT(bus->from_a.load(), 0);
  EXPECT_GT(bus->from_b.load(), 0);
  EXPECT_TRUE(log_.Records().empty());
}

// The tank's last reading after each reading of a sequence, in the order they arrive.
struct LastReadingStep {
  std::string name;
  std::string asset;
  std::string payload;
  bool bus_fails = false;
  // The record of T01 afterwards ("" when it has none yet).
  std::string outcome;
  // An empty value means that the record must not have one, not that it goes unchecked.
  std::optional<double> level, tj, zhiliang;
  // Kept from the last conversion: after "no row fits" the volume and mass are gone, but this time
  // is still there.
  std::optional<std::int64_t> converted_time;
};

// Checks both when the record is replaced and when it is left alone. A reading with a level
// replaces level, volume and mass together, so 1300 without a row must not stand beside the 5050
// of the reading before. A refused publication still records the values it had computed.
TEST_F(LiveHandlerTest, LastReadingOfEachTank) {
  constexpr std::int64_t kMs = kNowNs / 1'000'000;
  const std::string yw = R"({"id":"X","fields":{"YW":1235}})";
  const std::vector<LastReadingStep> steps = {
      {"not a tank adds nothing", "T99", yw, false, "", {}, {}, {}, {}},
      {"unreadable adds nothing", "T01", "not json", false, "", {}, {}, {}, {}},
      {"own converted reading adds nothing", "T01", R"({"fields":{"TJ":1,"zhiliang":2}})", false, "", {}, {}, {}, {}},
      {"converted", "T01", yw, false, "converted", 1235, 5050, 4292.5, kMs},
      {"own converted reading coming back keeps it", "T01", R"({"id":"X","fields":{"TJ":5050,"zhiliang":4292.5}})",
       false, "converted", 1235, 5050, 4292.5, kMs},
      {"no row fits", "T01", R"({"fields":{"YW":1300}})", false, "no_row", 1300, {}, {}, kMs},
      {"level not a number", "T01", R"({"fields":{"YW":"1235"}})", false, "level_not_number", {}, {}, {}, kMs},
      {"publication refused", "T01", yw, true, "publish_failed", 1235, 5050, 4292.5, kMs},
  };
  ProjectReadings readings;
  LiveOptions options;
  options.nodes = &nodes_;
  options.tables = &tables_;
  options.now_ns = [] { return kNowNs; };
  options.last_readings = &readings;
  LiveHandler handler("p1", bus_, Context{}, options);
  for (const LastReadingStep& step : steps) {
    SCOPED_TRACE(step.name);
    bus_->FailWith(step.bus_fails ? Error::New("broker gone") : Error());
    handler("", {"data", "p1", step.asset}, step.payload);
    auto all = readings.Snapshot();
    // Covers the steps before the first tank reading with a level: nothing may have been recorded,
    // not even an empty entry for T01.
    if (step.outcome.empty()) {
      EXPECT_TRUE(all.empty());
      continue;
    }
    ASSERT_EQ(all.size(), 1u);
    const LastReading& r = all[0];
    EXPECT_EQ(r.tank, "T01");
    EXPECT_EQ(r.outcome, step.outcome);
    EXPECT_EQ(r.level, step.level);
    EXPECT_EQ(r.tj, step.tj);
    EXPECT_EQ(r.zhiliang, step.zhiliang);
    EXPECT_EQ(r.time, kMs);
    EXPECT_EQ(r.converted_time, step.converted_time);
  }
}

// Shows how much each ending keeps: without a table the level is still recorded, and a volume that
// is not finite is left out instead of being stored as NaN.
TEST_F(LiveHandlerTest, LastReadingOutcomesOfOtherTanks) {
  ProjectReadings readings;
  LiveOptions options;
  options.nodes = &nodes_;
  options.tables = &tables_;
  options.now_ns = [] { return kNowNs; };
  options.last_readings = &readings;
  LiveHandler handler("p1", bus_, Context{}, options);
  handler("", {"data", "p1", "T02"}, R"({"fields":{"YW":7}})");    // no table
  handler("", {"data", "p1", "TNAN"}, R"({"fields":{"YW":1235}})");  // volume not finite
  handler("", {"data", "p1", "T03"}, R"({"fields":{"YW":1234}})");   // millimetre table
  // The snapshot is ordered by tank and not by arrival: TNAN was sent second but comes last.
  auto all = readings.Snapshot();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].tank, "T02");
  EXPECT_EQ(all[0].outcome, "no_table");
  EXPECT_EQ(all[0].level, 7);
  EXPECT_EQ(all[1].tank, "T03");
  EXPECT_EQ(all[1].outcome, "converted");
  EXPECT_EQ(all[1].tj, 10);
  EXPECT_EQ(all[1].zhiliang, 5);
  EXPECT_EQ(all[2].tank, "TNAN");
  EXPECT_EQ(all[2].outcome, "not_finite");
  EXPECT_FALSE(all[2].tj.has_value());
}

// A flood of readings of assets that are no tanks, on several threads, next to tank readings:
// the records hold the tanks only.
TEST_F(LiveHandlerTest, LastReadingsHoldTanksOnly) {
  // Each of the 8000 flood readings would otherwise write its records to the capture.
  logger::SetLevel(logger::kError);
  ProjectReadings readings;
  LiveOptions options;
  options.nodes = &nodes_;
  options.tables = &tables_;
  options.last_readings = &readings;
  LiveHandler handler("p1", bus_, Context{}, options);
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Ids such as "A2-17" are unique over threads and rounds, so recording them by mistake
        // would add up to 8000 entries to the snapshot.
        const std::string id = "A" + std::to_string(t) + "-" + std::to_string(i);
        handler("", {"data", "p1", id}, R"({"fields":{"YW":1235}})");
        // Twenty readings of T01 per thread, 80 in all, must end in one single entry.
        if (i % 100 == 0) handler("", {"data", "p1", "T01"}, R"({"fields":{"YW":1235}})");
      }
    });
  }
  for (auto& w : workers) w.join();
  auto all = readings.Snapshot();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].tank, "T01");
  EXPECT_EQ(all[0].outcome, "converted");
}

// One reading after another with standard values enabled, all on one thread (the handler keeps
// each thread's last density preparation: a change of density or product must not reuse it):
// the published bytes, the counted reason and the tank's record. The values at 0.85 kg/L
// follow the tables' formula (ρ15 853.5, diesel group; crude 59A/60A for the crude rows):
//   35 °C: VCF20 0.9875 (crude 0.9872), −18 °C: 1.0313, 0 °C: 1.0166;
//   TJ20 = 5050 × VCF20, zhiliang20 = TJ20 × (0.85 − 0.0011).
struct StandardStep {
  std::string name;
  std::string asset;
  std::string payload;
  standard::Product product = standard::Product::kRefined;
  // The handler's setting, not part of the reading; one step changes it to show that the name is
  // not fixed.
  std::string temperature_field = "WD";
  bool bus_fails = false;
  std::string body;     // the published reading; "" when none is published
  std::string reason;   // the counted reason; "" when none is counted
  std::string outcome;  // of the tank's record
  std::optional<double> temperature, vcf20, tj20, zhiliang20;  // the record's standard part
  // Empty when the record has no standard part, as for a reading whose own volume is not finite.
  std::string record_reason;                                   // its reason
};

TEST_F(LiveHandlerTest, StandardValuesReadingAfterReading) {
  using standard::Product;
  // The body as it is without standard values. A reading whose temperature cannot be used must
  // still be published in exactly this form, with no null or zero in place of the missing values.
  const std::string kToday = R"({"id":"X","fields":{"TJ":5050,"zhiliang":4292.5},"time":1700000000123})";
  // `fields` must begin with a comma, or be empty, because it is appended directly after the
  // level.
  auto reading = [](const std::string& fields) { return R"({"id":"X","fields":{"YW":1235)" + fields + "}}"; };
  // The order is part of the test: the density changes to that of T03 and back, then the product
  // changes to crude and back, and each return must give the first result again. In the step with
  // the field "TEMP", "WD" holds 150.5, outside the range, so reading the wrong field cannot pass.
  // The bodies list their fields in byte order, "TJ20" before "VCF20" before "zhiliang".
  const std::vector<StandardStep> steps = {
      {"computed", "T01", reading(R"(,"WD":35)"), Product::kRefined, "WD", false,
       R"({"id":"X","fields":{"TJ":5050,"TJ20":4986.875,"VCF20":0.9875,"zhiliang":4292.5,"zhiliang20":4233.3581875},"time":1700000000123})",
       "computed", "converted", 35, 0.9875, 4986.875, 4233.3581875, "computed"},
      {"lowest temperature of the tables", "T01", reading(R"(,"WD":-18,"status":"ok")"), Product::kRefined, "WD", false,
       R"({"id":"X","fields":{"TJ":5050,"TJ20":5208.0650000000005,"VCF20":1.0313,"zhiliang":4292.5,"zhiliang20":4421.1263785},"time":1700000000123})",
       "computed", "converted", -18, 1.0313, 5208.0650000000005, 4421.1263785, "computed"},
      {"below the tables", "T01", reading(R"(,"WD":-18.5)"), Product::kRefined, "WD", false, kToday,
       "temperature_out_of_range", "converted", -18.5, {}, {}, {}, "temperature_out_of_range"},
      {"above the tables", "T01", reading(R"(,"WD":150.5)"), Product::kRefined, "WD", false, kToday,
       "temperature_out_of_range", "converted", 150.5, {}, {}, {}, "temperature_out_of_range"},
      {"no temperature", "T01", reading(""), Product::kRefined, "WD", false, kToday, "no_temperature", "converted",
       {}, {}, {}, {}, "no_temperature"},
      {"temperature as text", "T01", reading(R"(,"WD":"35")"), Product::kRefined, "WD", false, kToday,
       "temperature_not_number", "converted", {}, {}, {}, {}, "temperature_not_number"},
      {"temperature null", "T01", reading(R"(,"WD":null)"), Product::kRefined, "WD", false, kToday,
       "temperature_not_number", "converted", {}, {}, {}, {}, "temperature_not_number"},
      {"density outside the tables", "T03", R"({"fields":{"YW":1234,"WD":35}})", Product::kRefined, "WD", false,
       R"({"id":"","fields":{"TJ":10,"zhiliang":5},"time":1700000000123})", "density_out_of_range", "converted", 35,
       {}, {}, {}, "density_out_of_range"},
      {"back to the first density", "T01", reading(R"(,"WD":35)"), Product::kRefined, "WD", false,
       R"({"id":"X","fields":{"TJ":5050,"TJ20":4986.875,"VCF20":0.9875,"zhiliang":4292.5,"zhiliang20":4233.3581875},"time":1700000000123})",
       "computed", "converted", 35, 0.9875, 4986.875, 4233.3581875, "computed"},
      {"crude oil", "T01", reading(R"(,"WD":35)"), Product::kCrude, "WD", false,
       R"({"id":"X","fields":{"TJ":5050,"TJ20":4985.36,"VCF20":0.9872,"zhiliang":4292.5,"zhiliang20":4232.072104},"time":1700000000123})",
       "computed", "converted", 35, 0.9872, 4985.36, 4232.072104, "computed"},
      {"refined after crude", "T01", reading(R"(,"WD":35)"), Product::kRefined, "WD", false,
       R"({"id":"X","fields":{"TJ":5050,"TJ20":4986.875,"VCF20":0.9875,"zhiliang":4292.5,"zhiliang20":4233.3581875},"time":1700000000123})",
       "computed", "converted", 35, 0.9875, 4986.875, 4233.3581875, "computed"},
      {"temperature from the configured field", "T01", reading(R"(,"TEMP":0,"WD":150.5)"), Product::kRefined, "TEMP",
       false,
       R"({"id":"X","fields":{"TJ":5050,"TJ20":5133.83,"VCF20":1.0166,"zhiliang":4292.5,"zhiliang20":4358.108287},"time":1700000000123})",
       "computed", "converted", 0, 1.0166, 5133.83, 4358.108287, "computed"},
      {"standard volume overflows", "TBIG", R"({"fields":{"YW":1,"WD":-18}})", Product::kRefined, "WD", false,
       R"({"id":"","fields":{"TJ":1.75e+308,"zhiliang":1.4874999999999999e+308},"time":1700000000123})", "not_finite",
       "converted", -18, {}, {}, {}, "not_finite"},
      // The reading itself cannot be published: counted by reason all the same, recorded
      // without standard values.
      {"volume not finite", "TNAN", R"({"fields":{"YW":1235,"WD":35}})", Product::kRefined, "WD", false, "",
       "not_finite", "not_finite", {}, {}, {}, {}, ""},
      {"bus refuses", "T01", reading(R"(,"WD":35)"), Product::kRefined, "WD", true, "", "computed", "publish_failed", 35,
       0.9875, 4986.875, 4233.3581875, "computed"},
  };
  for (const StandardStep& step : steps) {
    SCOPED_TRACE(step.name);
    bus_->Clear();
    bus_->FailWith(step.bus_fails ? Error::New("broker gone") : Error());
    metrics::Registry registry;
    LiveMetricFamilies families(registry);
    ProjectReadings readings;
    // The flag makes the series by reason exist; the switch in the options below makes the handler
    // compute the values. Both are needed for the counts checked here.
    LiveOptions options = Options(families.ForProject("p1", true), &readings);
    options.standard.enable = true;
    options.standard.product = step.product;
    options.standard.temperature_field = step.temperature_field;
    // A new handler for each step does not weaken the check on the kept preparation, which belongs
    // to the thread and so lasts from step to step.
    LiveHandler handler("p1", bus_, Context{}, options);
    handler("", {"data", "p1", step.asset}, step.payload);

    auto pubs = bus_->publications();
    if (step.body.empty()) {
      EXPECT_TRUE(pubs.empty());
    } else {
      ASSERT_EQ(pubs.size(), 1u);
      EXPECT_EQ(pubs[0].payload, step.body);
    }
    const std::string text = registry.Text();
    // Goes through all reasons and not just the expected one, so a reading counted under a second
    // reason is noticed too.
    for (int i = 0; i < standard::kReasons; ++i) {
      const std::string_view name = standard::ReasonName(static_cast<standard::Reason>(i));
      EXPECT_THAT(text, HasSubstr("kesto_readings_standard_total{project=\"p1\",reason=\"" + std::string(name) +
                                  "\"} " + (name == step.reason ? "1" : "0") + "\n"));
    }
    auto all = readings.Snapshot();
    // Every step leaves a record, including the two that publish nothing.
    ASSERT_EQ(all.size(), 1u);
    const LastReading& r = all[0];
    EXPECT_EQ(r.outcome, step.outcome);
    // For the tank TNAN this is empty although the reading carried 35: when the conversion itself
    // fails, the record takes no standard part at all.
    EXPECT_EQ(r.standard.temperature, step.temperature);
    EXPECT_EQ(r.standard.vcf20, step.vcf20);
    EXPECT_EQ(r.standard.tj20, step.tj20);
    EXPECT_EQ(r.standard.zhiliang20, step.zhiliang20);
    EXPECT_EQ(r.standard.reason, step.record_reason);
  }
}

// Disabled, nothing of the standard values is published, counted or recorded, whatever the
// reading's temperature.
TEST_F(LiveHandlerTest, StandardValuesDisabled) {
  // With standard values enabled, these three would end as computed, temperature_not_number and
  // no_temperature; disabled, they must be indistinguishable.
  for (const std::string fields : {R"(,"WD":35)", R"(,"WD":"35")", ""}) {
    SCOPED_TRACE(fields);
    bus_->Clear();
    metrics::Registry registry;
    LiveMetricFamilies families(registry);
    ProjectReadings readings;
    LiveHandler handler("p1", bus_, Context{}, Options(families.ForProject("p1"), &readings));
    handler("", {"data", "p1", "T01"}, R"({"id":"X","fields":{"YW":1235)" + fields + "}}");
    auto pubs = bus_->publications();
    ASSERT_EQ(pubs.size(), 1u);
    EXPECT_EQ(pubs[0].payload, R"({"id":"X","fields":{"TJ":5050,"zhiliang":4292.5},"time":1700000000123})");
    // The opening brace in the pattern matters: it matches a sample with labels, while the
    // family's name alone may still appear in the descriptive lines of the text.
    EXPECT_THAT(registry.Text(), ::testing::Not(HasSubstr("kesto_readings_standard_total{")));
    auto all = readings.Snapshot();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].standard.reason, "");
    EXPECT_FALSE(all[0].standard.temperature.has_value());
    EXPECT_FALSE(all[0].standard.vcf20.has_value());
  }
}

// Exchange and queue prefix fall back to their defaults independently of each other, and the
// project id is appended to the queue in either case, so two projects do not share a queue and
// take each other's messages.
TEST(LiveBusContextTest, ExchangeAndQueuePerProject) {
  struct Case {
    std::string exchange, queue, project, want_exchange, want_queue;
  };
  const Case cases[] = {
      {"", "", "p1", "amq.topic", "kesto-server.p1"},
      {"quorvel", "kesto", "p1", "quorvel", "kesto.p1"},
      {"", "kesto", "default", "amq.topic", "kesto.default"},
  };
  for (const Case& c : cases) {
    config::RabbitMQ rabbit;
    rabbit.Exchange = c.exchange;
    rabbit.Queue = c.queue;
    Context ctx = LiveBusContext(Context{}, rabbit, c.project);
    EXPECT_EQ(ctx.Text("exchange"), c.want_exchange);
    EXPECT_EQ(ctx.Text("queue"), c.want_queue);
  }
}

// Passes no options, so the handler reads the process-wide caches and not those of a fixture.
TEST(SubscribeLiveTest, ConsumesAllAssetsOfTheProject) {
  LogCapture log("json", logger::kDebug);
  auto bus = std::make_shared<FakeMQ>();
  config::RabbitMQ rabbit;
  rabbit.Queue = "q";
  ASSERT_FALSE(SubscribeLive(bus, rabbit, "p1"));
  auto subs = bus->subscriptions();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].parts, (std::vector<std::string>{"data", "p1", "#"}));
  // Splitting into at most three parts keeps an asset id with a slash whole: "data/p1/a/b" gives
  // "data", "p1", "a/b".
  EXPECT_EQ(subs[0].split_count, 3);
  // The subscription lasts as long as the service, so its context must not expire; only the single
  // publications have a time limit.
  EXPECT_FALSE(subs[0].ctx.Deadline().has_value());
  EXPECT_EQ(subs[0].ctx.Text("queue"), "q.p1");
  EXPECT_EQ(subs[0].ctx.Text("exchange"), "amq.topic");
  // The handler is bound to the project: a reading of an unknown asset ends with "not a tank".
  subs[0].handler("data/p1/N", {"data", "p1", "N"}, R"({"fields":{"YW":1}})");
  // Calling the captured handler proves that the subscription leads to the project's conversion
  // and not just that the bus was asked.
  EXPECT_EQ(log.Records().back().msg, "消息队列接收到的资产[N]不是油罐的实时数据，不需要处理该实时数据");
}

TEST(SubscribeLiveTest, RefusedSubscriptionIsLoggedAndReturned) {
  LogCapture log("json", logger::kDebug);
  auto bus = std::make_shared<FakeMQ>();
  bus->FailWith(Error::New("context queue not found"));
  Error err = SubscribeLive(bus, config::RabbitMQ{}, "p1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "接收实时数据错误: context queue not found");
  auto records = log.Records();
  // Exactly one record: the refusal is logged inside SubscribeLive, and the returned error has the
  // same words, so a caller that logged it too would write it twice.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, "error");
  EXPECT_EQ(records[0].msg, "接收实时数据错误: context queue not found");
}

}  // namespace
}  // namespace kesto::bll
