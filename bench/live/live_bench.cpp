// Per-message cost of the live handler, with a bus that drops publications and a logger that
// discards records (level info, as in production: the record of an asset that is no tank,
// "消息队列接收到的资产[%s]不是油罐的实时数据…", is formatted and written, debug records are not).
//   NonTank       — a reading of an asset that is no tank (most of the traffic)
//   TankCm        — a tank reading converted through a 3,000-row centimetre table
//   TankMm        — a tank reading through a 3,000-row millimetre table whose rows lie 10 mm
//                   apart: the level 15005 fits none (error record, no publication)
//   ParseOnly     — anchor: nlohmann::json::parse of the same payload into a DOM
// The *Counted variants run the same handler with its metric series (received, outcome,
// latency) against the uncounted ones as anchor: the counting's cost per reading is the ratio.
// The *Recorded variants keep each tank's last reading (LiveOptions::last_readings, as the
// service does, among 500 recorded tanks) against the same case without the record as anchor;
// RecordOnly is the record's own cost per reading.
// The *Standard variants publish the standard values as well (LiveOptions::standard on, the
// reading's "WD" 21.375 °C, density 0.85): TankCmStandard against TankCm, and
// TankCmServiceStandard against TankCmService (counted and recorded, as the service runs).
// Run with --benchmark_enable_random_interleaving=true --benchmark_repetitions=12 so that drift
// of a shared machine falls on both alike.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/app/bll/live.h"
#include "internal/app/bll/live_fake_mq.h"
#include "service/logger/logger.h"

namespace {

using namespace kesto;

class DiscardWriter : public logger::Writer {
 public:
  Error Write(std::string_view) override { return {}; }
};

const std::string kReading =
    R"({"id":"ASSET","fields":{"YW":15005,"WD":21.375,"YL":0.125,"status":"ok"},"time":1700000000000})";

struct Fixture {
  entity::NodeCache nodes;
  entity::GuanCache tables;
  std::shared_ptr<bll::testing::FakeMQ> bus = std::make_shared<bll::testing::FakeMQ>(false);
  std::unique_ptr<bll::LiveHandler> handler;
  metrics::Registry registry;
  bll::LiveMetricFamilies families{registry};
  bll::ProjectReadings readings;

  Fixture(int log_level, bool counted, bool recorded = false, bool standard = false) {
    logger::SetOutput(std::make_shared<DiscardWriter>());
    logger::SetLevel(log_level);
    // Tables of 3,000 rows (TCM, TMM) and of 5,000 rows (TCM5, TMM5).
    auto table = [](const char* type, int rows, double step) {
      entity::Guan g;
      g.Type = type;
      for (int h = 0; h < rows; ++h) g.GuanDatas.push_back({h * step, h * 41.5, 0.85});
      return g;
    };
    // A few hundred other tanks, so lookups hit a populated map.
    for (int i = 0; i < 500; ++i) {
      std::string id = "TANK" + std::to_string(i);
      nodes.Store("p1", id, entity::NodeObj{id, "罐", {}});
    }
    for (const char* id : {"TCM", "TMM", "TCM5", "TMM5"}) nodes.Store("p1", id, entity::NodeObj{id, "罐", {}});
    tables.Store("p1", "TCM", table("cm", 3000, 1));
    tables.Store("p1", "TMM", table("mm", 3000, 10));
    tables.Store("p1", "TCM5", table("cm", 5000, 1));
    tables.Store("p1", "TMM5", table("mm", 5000, 10));
    bll::LiveOptions options;
    options.nodes = &nodes;
    options.tables = &tables;
    if (recorded) {
      // The other tanks have records already, as in a project whose tanks all report.
      for (int i = 0; i < 500; ++i) readings.Put("TANK" + std::to_string(i), {1, 2, 3, 4, "converted", {}});
      options.last_readings = &readings;
    }
    options.standard.enable = standard;
    if (counted) options.metrics = families.ForProject("p1", standard);
    handler = std::make_unique<bll::LiveHandler>("p1", bus, Context{}, options);
  }
};

void Run(benchmark::State& state, const std::string& asset, int log_level, bool counted = false,
         bool recorded = false, bool standard = false) {
  Fixture f(log_level, counted, recorded, standard);
  const std::vector<std::string> parts = {"data", "p1", asset};
  const std::string topic = "data/p1/" + asset;
  for (auto _ : state) (*f.handler)(topic, parts, kReading);
  state.SetItemsProcessed(state.iterations());
}

void NonTank(benchmark::State& state) { Run(state, "SENSOR42", logger::kInfo); }
void NonTankErrorsOnly(benchmark::State& state) { Run(state, "SENSOR42", logger::kError); }
void TankCm(benchmark::State& state) { Run(state, "TCM", logger::kInfo); }
void TankMm(benchmark::State& state) { Run(state, "TMM", logger::kInfo); }
void TankCm5000(benchmark::State& state) { Run(state, "TCM5", logger::kInfo); }
void TankMm5000(benchmark::State& state) { Run(state, "TMM5", logger::kInfo); }
void NonTankCounted(benchmark::State& state) { Run(state, "SENSOR42", logger::kInfo, true); }
void NonTankErrorsOnlyCounted(benchmark::State& state) { Run(state, "SENSOR42", logger::kError, true); }
void TankCmCounted(benchmark::State& state) { Run(state, "TCM", logger::kInfo, true); }
void TankMmCounted(benchmark::State& state) { Run(state, "TMM", logger::kInfo, true); }
void NonTankRecorded(benchmark::State& state) { Run(state, "SENSOR42", logger::kInfo, false, true); }
void TankCmRecorded(benchmark::State& state) { Run(state, "TCM", logger::kInfo, false, true); }
void TankMmRecorded(benchmark::State& state) { Run(state, "TMM", logger::kInfo, false, true); }
void TankCmStandard(benchmark::State& state) { Run(state, "TCM", logger::kInfo, false, false, true); }
void TankCmService(benchmark::State& state) { Run(state, "TCM", logger::kInfo, true, true); }
void TankCmServiceStandard(benchmark::State& state) { Run(state, "TCM", logger::kInfo, true, true, true); }

// The record alone: one tank's last reading replaced among 500 recorded tanks.
void RecordOnly(benchmark::State& state) {
  bll::ProjectReadings readings;
  for (int i = 0; i < 500; ++i) readings.Put("TANK" + std::to_string(i), {1, 2, 3, 4, "converted", {}});
  const std::string tank = "TANK42";
  std::int64_t t = 0;
  for (auto _ : state) readings.Put(tank, {1235, 5050, 4292.5, ++t, "converted", {}});
  state.SetItemsProcessed(state.iterations());
}

void ParseOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(kReading);
    benchmark::DoNotOptimize(j);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(ParseOnly);
BENCHMARK(RecordOnly);
BENCHMARK(NonTank);
BENCHMARK(NonTankErrorsOnly);
BENCHMARK(TankCm);
BENCHMARK(TankMm);
BENCHMARK(TankCm5000);
BENCHMARK(TankMm5000);
BENCHMARK(NonTankCounted);
BENCHMARK(NonTankErrorsOnlyCounted);
BENCHMARK(TankCmCounted);
BENCHMARK(TankMmCounted);
BENCHMARK(NonTankRecorded);
BENCHMARK(TankCmRecorded);
BENCHMARK(TankMmRecorded);
BENCHMARK(TankCmStandard);
BENCHMARK(TankCmService);
BENCHMARK(TankCmServiceStandard);

}  // namespace

BENCHMARK_MAIN();
