#include "internal/app/ops/ops.h"

#include <future>
#include <nlohmann/json.hpp>
#include <utility>

#include "service/init/mq/mqtt.h"
#include "service/init/mq/rabbit.h"
#include "service/logger/logger.h"

namespace kesto::ops {

std::vector<std::string> QuietPaths() {
  return {std::string(kHealthPath), std::string(kReadyPath), std::string(kMetricsPath)};
}

Readiness::Readiness(Checks checks, Clock clock) : checks_(std::move(checks)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

Readiness::Result Readiness::Check() {
  std::lock_guard lk(mu_);
  const auto now = clock_();
  if (have_ && now - checked_ < kProbeCache) return last_;

  const Context ctx = Context{}.WithTimeout(kProbeLimit);
  auto probe = [&ctx](const std::function<Error(const Context&)>& check, Error* err) {
    *err = check ? check(ctx) : Error::New("no check");
    return !*err;
  };
  Error store_err, redis_err;
  // The store and Redis are asked at the same time: a probe costs at most one limit.
  auto store = std::async(std::launch::async, probe, std::cref(checks_.store), &store_err);
  Result r;
  r.redis = probe(checks_.redis, &redis_err);
  r.bus = checks_.bus && checks_.bus();
  r.store = store.get();

  if (have_ && last_.ready() && !r.ready()) {
    logger::Errorf("服务未就绪: bus={} store={} redis={}", r.bus ? "up" : "down",
                   r.store ? "up" : "down: " + store_err.message(), r.redis ? "up" : "down: " + redis_err.message());
  } else if (have_ && !last_.ready() && r.ready()) {
    logger::Infof("服务已就绪");
  }
  have_ = true;
  last_ = r;
  checked_ = clock_();
  return r;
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
    std::vector<std::string> prefixes;  // catch-all routes, up to their "*"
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
          routes->prefixes.push_back(r.path.substr(0, star));
        }
      }
    });
    std::string route = "unmatched";
    const std::string& path = c.Path();
    for (const auto& p : routes->exact) {
      if (path == p) route = p;
    }
    if (route == "unmatched") {
      for (const auto& p : routes->prefixes) {
        if (path.starts_with(p)) route = p + "*any";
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
  registry.AddCounter("kesto_readings_dropped_total",
                      "Received readings dropped because the handler queue was full (messages or bytes).")
      .AddFunc({}, stat([](mq::MqttClient& c) { return c.pool_stats().dropped; }));
}

}  // namespace kesto::ops
