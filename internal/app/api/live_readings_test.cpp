/*
 * Checks the live readings answer in two ways: through an engine with its routes registered,
 * reading the process's records, and by calling LiveReadings directly with records and a clock of
 * the test's own. The process's records outlive a single test, so the routed tests keep to project
 * names that no other test here uses. A new routed test needs a name of its own too, or its
 * readings mix with theirs.
 */
#include "internal/app/api/live_readings.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/app/engine/engine.h"
#include "internal/app/router/router.h"
#include "service/web/webtest.h"

namespace kesto::app::api {
namespace {

// The route as the service registers it, reading the process's records.
class LiveReadingsRouteTest : public ::testing::Test {
 protected:
  LiveReadingsRouteTest() {
    // No capacity-table API: the tank routes would answer 500, so a 200 shows the live route
    // answered and not the tank route that takes every other name below "/tankCapacity/".
    router::Router r(nullptr);
    engine::EngineConfig cfg;
    cfg.RunMode = "release";
    EXPECT_FALSE(engine::InitGinEngine(cfg, r, engine_));
  }

  // An empty project sends no header at all. Parsing has exceptions turned off, so a body that is
  // not JSON comes back as a discarded value and the caller's status check still runs first.
  std::pair<int, nlohmann::json> Get(const std::string& project) {
    webtest::Headers h;
    if (!project.empty()) h.emplace_back("x-request-project", project);
    auto req = webtest::MakeRequest("GET", "/kesto-server/tankCapacity/live", h);
    httpserver::Response res;
    engine_->ServeHTTP(req, res);
    return {static_cast<int>(res.result_int()), nlohmann::json::parse(res.body(), nullptr, false)};
  }

  std::shared_ptr<web::Engine> engine_;
};

TEST_F(LiveReadingsRouteTest, AnswersTheProjectsLastReadingsSortedByTank) {
  bll::ProjectReadings& p = bll::LastReadings::Process().ForProject("p_live_api");
  p.Put("T02", {7, {}, {}, 1700000000100, "no_table", {}});
  p.Put("T01", {1235, 5050, 4292.5, 1700000000000, "converted", {}});
  // This second reading of T01 takes the place of the converted one: its level 1300 and time are
  // answered and "TJ" falls back to null, yet "convertedTime" stays at 1700000000000, when T01
  // last converted.
  p.Put("T01", {1300, {}, {}, 1700000000200, "no_row", {}});
  p.Put("T03", {{}, {}, {}, 1700000000300, "level_not_number", {}});
  // A reading of another project, which must not show up in the answer for p_live_api.
  bll::LastReadings::Process().ForProject("p_live_other").Put("X9", {1, 2, 3, 4, "converted", {}});

  auto [status, j] = Get("p_live_api");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(j["project"], "p_live_api");
  // The route runs on the system clock, so only a lower bound can be tested here.
  EXPECT_GT(j["now"].get<std::int64_t>(), 1600000000000);
  const nlohmann::json want = nlohmann::json::parse(R"([
    {"tank":"T01","level":1300,"TJ":null,"zhiliang":null,"time":1700000000200,"outcome":"no_row",
     "convertedTime":1700000000000},
    {"tank":"T02","level":7,"TJ":null,"zhiliang":null,"time":1700000000100,"outcome":"no_table",
     "convertedTime":null},
    {"tank":"T03","level":null,"TJ":null,"zhiliang":null,"time":1700000000300,"outcome":"level_not_number",
     "convertedTime":null}])");
  EXPECT_EQ(j["readings"], want);
}

TEST_F(LiveReadingsRouteTest, ConvertedValuesAndTheDefaultProject) {
  bll::LastReadings::Process().ForProject("default").Put("T01", {1235, 5050, 4292.5, 1700000000000, "converted", {}});
  auto [status, j] = Get("");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(j["project"], "default");
  ASSERT_EQ(j["readings"].size(), 1u);
  EXPECT_EQ(j["readings"][0]["TJ"], 5050);
  EXPECT_EQ(j["readings"][0]["zhiliang"], 4292.5);
  EXPECT_EQ(j["readings"][0]["outcome"], "converted");
  EXPECT_EQ(j["readings"][0]["convertedTime"], 1700000000000);
}

TEST_F(LiveReadingsRouteTest, AnyOtherProjectAnswersAnEmptyListAndLeavesNothingBehind) {
  for (int i = 0; i < 3; ++i) {
    const std::string project = "p_never_" + std::to_string(i);
    auto [status, j] = Get(project);
    ASSERT_EQ(status, 200);
    EXPECT_EQ(j["readings"], nlohmann::json::array());
    // Looked up after the request: a null shows that asking for a project does not create it.
    EXPECT_EQ(bll::LastReadings::Process().Find(project), nullptr);
  }
}

TEST(LiveReadingsTest, NowIsTheServicesClock) {
  bll::LastReadings own;
  own.ForProject("p1").Put("T01", {1, 2, 3, 42, "converted", {}});
  LiveReadingsOptions options;
  options.readings = &own;
  options.now_ms = [] { return std::int64_t{1234}; };
  // The project travels in the query string here, not in a header as in Get.
  auto req = webtest::MakeRequest("GET", "/kesto-server/tankCapacity/live?x-request-project=p1");
  httpserver::Response res;
  web::Context c(req, res);
  LiveReadings(c, options);
  EXPECT_EQ(res.result_int(), 200u);
  auto j = nlohmann::json::parse(res.body());
  EXPECT_EQ(j["now"], 1234);
  EXPECT_EQ(j["project"], "p1");
  EXPECT_EQ(j["readings"][0]["time"], 42);
}

}  // namespace
}  // namespace kesto::app::api
