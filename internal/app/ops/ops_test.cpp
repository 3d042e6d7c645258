// The probes and the metrics route inside the service's engine, with fake checks.
#include "internal/app/ops/ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "internal/app/engine/engine.h"
#include "service/web/web.h"
#include "service/web/webtest.h"
#include "testsupport/log_capture.h"

namespace kesto::ops {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using webtest::MakeRequest;

// Stands in for the upload API, so one route besides the probes answers 200. The Router built with
// it has no TankCapacityAPI, and those routes would answer 500.
class NoAPI : public router::IKestoServerAPI {
 public:
  void SaveOne(web::Context& c) override { web::ResOK(c); }
};

// Switchable checks. The flags are atomic because readiness runs the checks on a thread of its own
// while the test flips them. The lambdas capture `this`, so the object must stay in place and
// outlive any check still running.
struct FakeChecks {
  std::atomic<bool> bus{true}, store{true}, redis{true};
  std::atomic<int> calls{0};
  std::chrono::steady_clock::time_point now{};
  Checks Make() {
    return Checks{[this] { return bus.load(); },
                  [this](const Context& ctx) {
                    // Counted in the store check alone, so `calls` rises by one per check run, not
                    // by one per component.
                    ++calls;
                    // The check gets the probe's time limit.
                    EXPECT_TRUE(ctx.Deadline().has_value());
                    // The error text matters: the readiness log record is later searched for
                    // "store gone".
                    return store ? Error() : Error::New("store gone");
                  },
                  [this](const Context&) { return redis ? Error() : Error::New("redis gone"); }};
  }
  // Reads `now` afresh at each call, so a test ages the cached result by advancing the field
  // instead of sleeping.
  Readiness::Clock Clock() {
    return [this] { return now; };
  }
};

// Member order counts: `checks` and `registry` are declared before `app` and so destroyed after
// it, and `logs` is already capturing when the constructor body sets up the engine.
struct Service {
  FakeChecks checks;
  std::shared_ptr<metrics::Registry> registry = std::make_shared<metrics::Registry>();
  std::shared_ptr<web::Engine> app;
  testsupport::LogCapture logs{"json", logger::kTrace};

  Service() {
    engine::EngineConfig cfg;
    cfg.RunMode = "release";
    cfg.QuietPaths = QuietPaths();
    // The request counter goes into the same registry that the metrics route renders, which lets a
    // scrape show the requests made here.
    cfg.Requests = &AddRequestMetrics(*registry);
    router::Router r(std::make_shared<NoAPI>());
    Error err = engine::InitGinEngine(cfg, r, app);
    EXPECT_FALSE(err) << err.message();
    // Comes after InitGinEngine, which fills `app`; before that the pointer is null.
    RegisterRoutes(*app, std::make_shared<Readiness>(checks.Make(), checks.Clock()), registry);
  }
  // Calls the engine directly on the test's thread, with no socket, so the response is complete on
  // return.
  httpserver::Response Serve(const std::string& method, const std::string& target, std::string body = {}) {
    auto req = MakeRequest(method, target, {}, std::move(body));
    httpserver::Response res;
    app->ServeHTTP(req, res);
    return res;
  }
};

TEST(OpsRoutes, AnswersAndTheOrdinaryEngineAnswersForEverythingElse) {
  Service s;
  struct Case {
    std::string method, target, body;
    int status;
    std::string content_type;  // checked when set
  };
  const Case cases[] = {
      {"GET", "/kesto-server/healthz", "", 200, "application/json; charset=utf-8"},
      {"GET", "/kesto-server/readyz", "", 200, "application/json; charset=utf-8"},
      {"GET", "/kesto-server/metrics", "", 200, "text/plain; version=0.0.4; charset=utf-8"},
      // Query strings and bodies are ignored; they name nothing.
      {"GET", "/kesto-server/metrics?project=evil&name=kesto_x", "", 200, ""},
      {"GET", "/kesto-server/healthz", "{\"a\":1}", 200, ""},
      // Other methods and paths: the engine's 405 and 404, as for every route.
      {"HEAD", "/kesto-server/metrics", "", 405, ""},
      {"POST", "/kesto-server/readyz", "x", 405, ""},
      {"DELETE", "/kesto-server/healthz", "", 405, ""},
      {"GET", "/kesto-server/metrics/evil", "", 404, ""},
      {"GET", "/kesto-server/metricsevil", "", 404, ""},
  };
  for (const Case& c : cases) {
    auto res = s.Serve(c.method, c.target, c.body);
    EXPECT_EQ(res.result_int(), c.status) << c.method << " " << c.target;
    // An empty content_type means the row leaves the header unchecked.
    if (!c.content_type.empty()) EXPECT_EQ(webtest::Header(res, "Content-Type"), c.content_type) << c.target;
  }
  EXPECT_EQ(s.Serve("GET", "/kesto-server/healthz").body(), R"({"status":"ok"})");

  // No request-log record for the three paths; the service's other routes keep theirs.
  EXPECT_TRUE(s.logs.Find("[http] /kesto-server/healthz").empty());
  // The POST answered with 405 above is covered too: quietness goes by path, not by method or
  // status.
  EXPECT_TRUE(s.logs.Find("[http] /kesto-server/readyz").empty());
  // The trailing "-" keeps the 404 requests for metrics/evil and metricsevil, which are not quiet,
  // from matching.
  EXPECT_TRUE(s.logs.Find("[http] /kesto-server/metrics-").empty());
  s.Serve("POST", "/kesto-server/tankCapacity/upload");
  // Shows that the capture works, so the empty results above mean silence and not a deaf log.
  EXPECT_EQ(s.logs.Find("[http] /kesto-server/tankCapacity/upload").size(), 1u);

  // Requests are counted by registered route and status (a scrape after it is answered);
  // nothing from the request names a series.
  const std::string text = s.Serve("GET", "/kesto-server/metrics").body();
  // Two, from the plain row and the one with a query string; the scrape being read is not yet in
  // its own count.
  EXPECT_THAT(text, HasSubstr("kesto_http_requests_total{route=\"/kesto-server/metrics\",status=\"200\"} 2\n"));
  // Three: the plain row, the row with a body and the body comparison after the loop. The DELETE
  // counts under status 405.
  EXPECT_THAT(text, HasSubstr("kesto_http_requests_total{route=\"/kesto-server/healthz\",status=\"200\"} 3\n"));
  EXPECT_THAT(text, HasSubstr("kesto_http_requests_total{route=\"/kesto-server/metrics\",status=\"405\"} 1\n"));
  // Both unknown paths share this one series, so made-up paths cannot add labels.
  EXPECT_THAT(text, HasSubstr("kesto_http_requests_total{route=\"unmatched\",status=\"404\"} 2\n"));
  EXPECT_THAT(text, Not(HasSubstr("evil")));
  EXPECT_THAT(text, Not(HasSubstr("kesto_x")));
}

TEST(OpsReadiness, CachedForASecondAndNamesEachComponent) {
  Service s;
  auto ready = [&] {
    auto res = s.Serve("GET", "/kesto-server/readyz");
    return std::make_pair(res.result_int(), nlohmann::json::parse(res.body()));
  };
  auto [status, body] = ready();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, nlohmann::json::parse(
                      R"({"status":"ready","components":{"bus":"up","store":"up","redis":"up"}})"));
  EXPECT_EQ(s.checks.calls.load(), 1);

  // Within the cache time the servers are not asked again, even when one has gone.
  s.checks.store = false;
  // 900 ms is below the 1000 ms of kProbeCache, so the old "ready" still stands although the store
  // flag is already false.
  s.checks.now += std::chrono::milliseconds(900);
  EXPECT_EQ(ready().first, 200);
  EXPECT_EQ(s.checks.calls.load(), 1);

  // Now 1100 ms after the first check, past kProbeCache, so the next probe runs a second one.
  s.checks.now += std::chrono::milliseconds(200);
  std::tie(status, body) = ready();
  EXPECT_EQ(status, 503);
  EXPECT_EQ(body, nlohmann::json::parse(
                      R"({"status":"unavailable","components":{"bus":"up","store":"down","redis":"up"}})"));
  EXPECT_EQ(s.checks.calls.load(), 2);
  auto down = s.logs.Find("服务未就绪");
  ASSERT_EQ(down.size(), 1u);
  EXPECT_THAT(down[0].value("msg", ""), HasSubstr("store=down: store gone"));

  struct Case {
    bool bus, store, redis;
    int status;
  };
  // Readiness is already lost when the loop starts. The first two rows swap which component is
  // down without changing that, and the third brings it back, which gives one record of each kind
  // in total.
  for (const Case& c : {Case{false, true, true, 503}, Case{true, true, false, 503}, Case{true, true, true, 200}}) {
    s.checks.bus = c.bus;
    s.checks.store = c.store;
    s.checks.redis = c.redis;
    // Two seconds exceed kProbeCache, so each row gets a fresh check.
    s.checks.now += std::chrono::seconds(2);
    std::tie(status, body) = ready();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body["components"]["bus"], c.bus ? "up" : "down");
    EXPECT_EQ(body["components"]["redis"], c.redis ? "up" : "down");
  }
  EXPECT_EQ(s.logs.Find("服务已就绪").size(), 1u);
  EXPECT_EQ(s.logs.Find("服务未就绪").size(), 1u) << "logged when readiness changes, not at every probe";
}

TEST(OpsReadiness, EveryCallerIsAnsweredWithinTheLimitWhileChecksHang) {
  // Checks that ignore their deadline and block until the test lets them go, as a driver stuck
  // in a reconnect would.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> store_calls{0};
  // The predicate makes a check that arrives after the release pass straight through, and ignores
  // spurious wake-ups.
  auto block = [&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
  };
  Checks checks{[] { return true; },
                [&](const Context&) {
                  ++store_calls;
                  block();
                  return Error();
                },
                [&](const Context&) {
                  block();
                  return Error();
                }};
  // No clock is passed: this test measures real waiting time.
  auto readiness = std::make_shared<Readiness>(std::move(checks));

  using Answer = std::pair<Readiness::Result, std::chrono::steady_clock::duration>;
  std::vector<std::future<Answer>> callers;
  for (int i = 0; i < 8; ++i) {
    // launch::async forces real threads; a deferred call would not start until get(), and wait_for
    // would never report it ready.
    callers.push_back(std::async(std::launch::async, [&] {
      const auto start = std::chrono::steady_clock::now();
      Readiness::Result r = readiness->Check();
      return Answer{r, std::chrono::steady_clock::now() - start};
    }));
  }
  bool all_answered = true;
  for (auto& f : callers) {
    // Notes a failure instead of asserting, because the checks must be released before the test
    // may return: futures from std::async block in their destructors.
    if (f.wait_for(kProbeLimit + std::chrono::seconds(4)) != std::future_status::ready) all_answered = false;
  }
  {
    // Set under the mutex, so a check between testing the predicate and going to sleep cannot miss
    // the notification.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(all_answered) << "a readiness caller hung behind the checks";
  for (auto& f : callers) {
    auto [r, took] = f.get();
    EXPECT_FALSE(r.ready());
    EXPECT_FALSE(r.store);
    EXPECT_FALSE(r.redis);
    EXPECT_EQ(Readiness::Status(r), 503);
    // Allows 2.5 s in total, kProbeLimit plus slack for thread scheduling.
    EXPECT_LT(took, kProbeLimit + std::chrono::milliseconds(1500));
  }
  // The callers shared one check rather than starting one each.
  EXPECT_EQ(store_calls.load(), 1);

  // Once the checks answer, the probe reports what they found.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The kept "down" result may still be returned for a while after the release, hence polling
  // rather than a single call.
  while (!readiness->Check().ready() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(readiness->Check().ready());
}

}  // namespace
}  // namespace kesto::ops
