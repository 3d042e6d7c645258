// Fuzzes the live handler as the bus drives it. The first byte picks the topic form and the
// asset (a centimetre tank, a millimetre tank, tanks whose tables give NaN or an infinite mass, a
// tank without table, an asset that is no tank); the rest is the payload. Whatever the input,
// the handler returns, and whatever it publishes is a reading with exactly "TJ" and "zhiliang".
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/bll/live.h"
#include "internal/app/bll/live_fake_mq.h"
#include "internal/app/model/entity/point.h"
#include "service/logger/logger.h"

namespace {

using namespace kesto;

class DiscardWriter : public logger::Writer {
 public:
  Error Write(std::string_view) override { return {}; }
};

struct World {
  entity::NodeCache nodes;
  entity::GuanCache tables;
  std::shared_ptr<bll::testing::FakeMQ> bus = std::make_shared<bll::testing::FakeMQ>();
  std::unique_ptr<bll::LiveHandler> handler;

  World() {
    logger::SetOutput(std::make_shared<DiscardWriter>());
    logger::SetLevel(logger::kDebug);  // every record is formatted
    const double inf = std::numeric_limits<double>::infinity();
    auto table = [](std::string type, std::vector<entity::GuanData> rows) {
      entity::Guan g;
      g.Type = std::move(type);
      g.GuanDatas = std::move(rows);
      return g;
    };
    for (const char* id : {"T01", "T03", "TNAN", "TINF", "T02"}) nodes.Store("p1", id, entity::NodeObj{id, "罐", {}});
    std::vector<entity::GuanData> cm;
    for (int h = 0; h <= 300; ++h) cm.push_back({static_cast<double>(h), h * 41.5, 0.85});
    tables.Store("p1", "T01", table("cm", cm));
    tables.Store("p1", "T03", table("mm", {{1234, 10, 0.5}, {0, 0, 0.5}, {-1, 3, 1}}));
    tables.Store("p1", "TNAN", table("cm", {{0, inf, 1}, {1, inf, 1}, {2, -inf, 1}}));
    tables.Store("p1", "TINF", table("mm", {{0, 1e308, 1e10}, {1, 1, std::numeric_limits<double>::quiet_NaN()}}));
    bll::LiveOptions options;
    options.nodes = &nodes;
    options.tables = &tables;
    options.now_ns = [] { return std::int64_t{1700000000000000000}; };
    handler = std::make_unique<bll::LiveHandler>("p1", bus, Context{}, options);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  if (size == 0) return 0;
  static const char* const kAssets[] = {"T01", "T03", "TNAN", "TINF", "T02", "N", "", "a/b"};
  const std::uint8_t sel = data[0];
  std::string asset = kAssets[sel & 7];
  std::vector<std::string> parts;
  switch ((sel >> 3) & 3) {
    case 0:
    case 1: parts = {"data", "p1", asset}; break;
    case 2: parts = {"data", "p1"}; break;
    case 3: parts = {"data", "p1", asset, "x"}; break;
  }
  std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
  world.bus->Clear();
  (*world.handler)("data/p1/" + asset, parts, payload);

  for (const auto& pub : world.bus->publications()) {
    entity::Point out;
    if (entity::ReadPoint(pub.payload, out)) __builtin_trap();
    if (out.Fields.size() != 2 || !out.Fields.count("TJ") || !out.Fields.count("zhiliang")) __builtin_trap();
    if (!out.Fields["TJ"].is_number() || !out.Fields["zhiliang"].is_number()) __builtin_trap();
    if (pub.parts != parts || out.UnixTime != 1700000000000) __builtin_trap();
  }
  return 0;
}
