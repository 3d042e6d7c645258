#include "internal/app/ops/ops.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdint>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>

#include "service/init/mq/mqtt.h"
#include "service/init/mq/rabbit.h"
#include "service/logger/logger.h"
#include "service/util/logtext/logtext.h"

namespace kesto::ops {

std::vector<std::string> QuietPaths() {
  return {std::string(kHealthPath), std::string(kReadyPath), std::string(kMetricsPath)};
}

struct Readiness::State {
  Checks checks;
  Clock clock;
  std::mutex mu;  // held only to read or write the fields below, never across a check
  std::condition_variable recorded;
  bool have = false;                              // guarded by mu
  Result last;                                    // guarded by mu
  std::chrono::steady_clock::time_point checked;  // guarded by mu: by `clock`
  std::uint64_t results = 0;                      // guarded by mu: results recorded so far
  bool running = false;                           // guarded by mu: a check thread is at work
  // guarded by mu: what the running check has learnt so far
  std::optional<bool> bus, store, redis;
  std::string store_err, redis_err;
};

Readiness::Readiness(Checks checks, Clock clock) : state_(std::make_shared<State>()) {
  state_->checks = std::move(checks);
  state_->clock = clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); };
}

Readiness::Result Readiness::Check() {
  // The caller's own limit, on the real clock whatever clock ages the cached result.
  const auto answer_by = std::chrono::steady_clock::now() + kProbeLimit;
  const std::shared_ptr<State>& s = state_;
  std::unique_lock lock(s->mu);
  if (s->have && s->clock() - s->checked < kProbeCache) return s->last;
  if (!s->running) {
    s->running = true;
    s->bus.reset();
    s->store.reset();
    s->redis.reset();
    // Detached: a check that never returns holds this one thread, not the callers; the next
    // check starts only after it ends.
    std::thread([s] { RunChecks(s); }).detach();
  }
  const std::uint64_t seen = s->results;
  if (s->recorded.wait_until(lock, answer_by, [&] { return s->results != seen; })) return s->last;

  // No answer in time: what answered counts, the rest is down.
  Result r;
  r.bus = s->bus.value_or(false);
  r.store = s->store.value_or(false);
  r.redis = s->redis.value_or(false);
  const std::string late = fmt::format("no answer within {} ms", kProbeLimit.count());
  const std::string store_err = s->store ? s->store_err : late;
  const std::string redis_err = s->redis ? s->redis_err : late;
  Record(*s, r, store_err, redis_err);
  return r;
}

void Readiness::RunChecks(const std::shared_ptr<State>& s) {
  // A little short of the callers' limit, so that a check that keeps to its deadline is
  // reported with its own error rather than as "no answer".
  const Context ctx = Context{}.WithTimeout(kProbeLimit - kCheckMargin);
  // Each component's answer is kept as soon as it comes, for callers that stop waiting.
  auto probe = [&ctx, &s](const std::function<Error(const Context&)>& check, std::optional<bool> State::*up,
                          std::string State::*text) {
    Error err = check ? check(ctx) : Error::New("no check");
    std::lock_guard lock(s->mu);
    s.get()->*up = !err;
    s.get()->*text = err ? err.message() : std::string();
  };
  // The store and Redis are asked at the same time: a probe costs at most one limit.
  auto store = std::async(std::launch::async, probe, std::cref(s->checks.store), &State::store, &State::store_err);
  probe(s->checks.redis, &State::redis, &State::redis_err);
  const bool bus = s->checks.bus && s->checks.bus();
  {
    std::lock_guard lock(s->mu);
    s->bus = bus;
  }
  store.get();

  std::lock_guard lock(s->mu);
  Result r;
  r.bus = bus;
  r.store = s->store.value_or(false);
  r.redis = s->redis.value_or(false);
  Record(*s, r, s->store_err, s->redis_err);
  s->running = false;
}

// Called with s.mu held.
void Readiness::Record(State& s, const Result& r, const std::string& store_err, const std::string& redis_err) {
  if (s.have && s.last.ready() && !r.ready()) {
    logger::Errorf("服务未就绪: bus={} store={} redis={}", r.bus ? "up" : "down",
                   r.store ? "up" : "down: " + logtext::ClipString(store_err),
                   r.redis ? "up" : "down: " + logtext::ClipString(redis_err));
  } else if (s.have && !s.last.ready() && r.ready()) {
    logger::Infof("服务已就绪");
  }
  s.have = true;
  s.last = r;
  s.checked = s.clock();
  ++s.results;
  s.recorded.notify_all();
}

std::string Readiness::Body(const Result& r) {
  auto state = [](bool up) { return up ? "up" : "down"; };
  nlohmann::ordered_json body = {
      {"status", r.ready() ? "ready" : "unavailable"},
      {"components", {{"bus", state(r.bus)}, {"store", state(r.store)}, {"redis", state(r.redis)}}}};
  return body.dump();
}

void RegisterRoutes(web::Engine& app, std::shared_ptr<Readiness> readiness,
                    std::shared_ptr<const metrics::Registry> registry) {
  constexpr std::string_view kJson = "application/json; charset=utf-8";
  app.GET(std::string(kHealthPath), [](web::Context& c) { c.Data(200, kJson, R"({"status":"ok"})"); });
  app.GET(std::string(kReadyPath), [readiness = std::move(readiness)](web::Context& c) {
    Readiness::Result r = readiness->Check();
    c.Data(Readiness::Status(r), kJson, Readiness::Body(r));
  });
  app.GET(std::string(kMetricsPath), [registry = std::move(registry)](web::Context& c) {
    c.Data(200, metrics::kContentType, registry->Text());
  });
}

metrics::CounterFamily& AddRequestMetrics(metrics::Registry& registry) {
  return registry.AddCounter("kesto_http_requests_total", "HTTP requests, by route and status.", {"route", "status"});
}

web::HandlerFunc RequestCounter(const web::Engine& app, metrics::CounterFamily& requests) {
  // The engine's routes are complete once it serves; they are read at the first request.
  struct Routes {
    std::once_flag once;
    std::vector<std::string> exact;     // registered paths
    // Catch-all routes: the part up to their "*", and the path as registered (the label).
    std::vector<std::pair<std::string, std::string>> prefixes;
  };
  auto routes = std::make_shared<Routes>();
  return [&app, &requests, routes](web::Context& c) {
    c.Next();
    std::call_once(routes->once, [&] {
      for (const auto& r : app.Routes()) {
        auto star = r.path.find('*');
        if (star == std::string::npos) {
          routes->exact.push_back(r.path);
        } else {
          routes->prefixes.emplace_back(r.path.substr(0, star), r.path);
        }
      }
    });
    std::string route = "unmatched";
    const std::string& path = c.Path();
    for (const auto& p : routes->exact) {
      if (path == p) route = p;
    }
    if (route == "unmatched") {
      for (const auto& [prefix, registered] : routes->prefixes) {
        if (path.starts_with(prefix)) route = registered;
      }
    }
    requests.With({route, std::to_string(c.StatusCode())}).Inc();
  };
}

void AddBusMetrics(metrics::Registry& registry, const std::shared_ptr<mq::MQ>& bus) {
  auto& dropped = registry.AddCounter("kesto_bus_dropped_total",
                                      "Received messages dropped by the bus client before handling, by reason.",
                                      {"reason"});
  if (auto rabbit = std::dynamic_pointer_cast<mq::Rabbit>(bus)) {
    std::weak_ptr<mq::Rabbit> weak = rabbit;
    dropped.AddFunc({"too_large"}, [weak] {
      auto c = weak.lock();
      return c ? static_cast<double>(c->dropped_too_large()) : 0.0;
    });
    // The same families as the MQTT handler queue, without labels: the whole client's figures
    // (every subscription's bytes, every subscription's bound).
    registry
        .AddGauge("kesto_handler_queue_bytes",
                  "Bytes of the received readings waiting for or in a handler thread, over all subscriptions.")
        .AddFunc({}, [weak] {
          auto c = weak.lock();
          return c ? static_cast<double>(c->held_bytes()) : 0.0;
        });
    registry
        .AddGauge("kesto_handler_queue_byte_capacity",
                  "Bytes the subscriptions hold before they stop reading, added up over all subscriptions.")
        .AddFunc({}, [weak] {
          auto c = weak.lock();
          return c ? static_cast<double>(c->held_byte_capacity()) : 0.0;
        });
  }
  auto mqtt = std::dynamic_pointer_cast<mq::MqttClient>(bus);
  if (!mqtt) return;
  std::weak_ptr<mq::MqttClient> weak = mqtt;
  auto stat = [weak](auto field) {
    return [weak, field] {
      auto c = weak.lock();
      return c ? static_cast<double>(field(*c)) : 0.0;
    };
  };
  registry.AddGauge("kesto_handler_queue_depth", "Received readings waiting for a handler thread.")
      .AddFunc({}, stat([](mq::MqttClient& c) { return c.pool_stats().depth; }));
  registry.AddGauge("kesto_handler_queue_capacity", "Readings the handler queue holds before it drops.")
      .AddFunc({}, stat([](mq::MqttClient& c) { return c.pool_capacity(); }));
  registry.AddGauge("kesto_handler_queue_high_water", "Most readings ever waiting in the handler queue at once.")
      .AddFunc({}, stat([](mq::MqttClient& c) { return c.pool_stats().high_water; }));
  dropped.AddFunc({"too_large"}, stat([](mq::MqttClient& c) { return c.dropped_too_large(); }));
  registry.AddGauge("kesto_handler_queue_bytes", "Bytes of the received readings waiting for a handler thread.")
      .AddFunc({}, stat([](mq::MqttClient& c) { return c.pool_stats().bytes; }));
  registry.AddGauge("kesto_handler_queue_byte_capacity", "Bytes the handler queue holds before it drops.")
      .AddFunc({}, stat([](mq::MqttClient& c) { return c.pool_byte_capacity(); }));
  registry.AddGauge("kesto_handler_workers", "Handler threads.")
      .AddFunc({}, stat([](mq::MqttClient& c) { return c.pool_workers(); }));
  auto& readings_dropped = registry.AddCounter(
      "kesto_readings_dropped_total",
      "Received readings dropped unhandled, by reason: the handler queue was full (messages or bytes), or "
      "(at-least-once) no subscription of this run claimed them.",
      {"reason"});
  readings_dropped.AddFunc({"queue_full"}, stat([](mq::MqttClient& c) { return c.pool_stats().dropped; }));
  readings_dropped.AddFunc({"unclaimed"}, stat([](mq::MqttClient& c) { return c.unclaimed(); }));
}

}  // namespace kesto::ops
