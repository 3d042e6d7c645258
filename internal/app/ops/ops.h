#pragma once
// Operations endpoints: the probes and the metrics of the running service.
//
//   GET /kesto-server/healthz  200 {"status":"ok"} while the process serves.
//   GET /kesto-server/readyz   200 when the bus is connected, the document store answers a
//                              ping and Redis answers a PING, each within kProbeLimit; else
//                              503. Body: {"status":"ready"|"unavailable","components":
//                              {"bus":S,"store":S,"redis":S}} with S "up" or "down". The result
//                              is kept for kProbeCache, so probes cannot load the servers.
//                              Every request is answered within kProbeLimit, whatever the
//                              checks do: a component that has not answered by then is down.
//   GET /kesto-server/metrics  the registry in the Prometheus text format (metrics.h).
//
// The three paths are answered without a request-log record (QuietPaths), so probes do not
// flood the log. Every other method gets the engine's ordinary 405, query strings and bodies
// are ignored, and nothing a request carries names a metric series.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/context/context.h"
#include "service/init/mq/mq.h"
#include "service/metrics/metrics.h"
#include "service/util/errors/error.h"
#include "service/web/context.h"
#include "service/web/engine.h"

namespace kesto::ops {

inline constexpr std::chrono::milliseconds kProbeLimit{1000};
inline constexpr std::chrono::milliseconds kProbeCache{1000};
// The checks' own deadline is this much shorter than kProbeLimit.
inline constexpr std::chrono::milliseconds kCheckMargin{100};

inline constexpr std::string_view kHealthPath = "/kesto-server/healthz";
inline constexpr std::string_view kReadyPath = "/kesto-server/readyz";
inline constexpr std::string_view kMetricsPath = "/kesto-server/metrics";
// The paths answered without a request-log record.
std::vector<std::string> QuietPaths();

// The readiness checks. Each returns no error when its component is up; the store and Redis
// checks get a context whose deadline is kProbeLimit - kCheckMargin away.
struct Checks {
  std::function<bool()> bus;
  std::function<Error(const Context&)> store;
  std::function<Error(const Context&)> redis;
};

class Readiness {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit Readiness(Checks checks, Clock clock = {});

  struct Result {
    bool bus = false, store = false, redis = false;
    bool ready() const { return bus && store && redis; }
  };
  // The last result while it is younger than kProbeCache, else a fresh one (store and Redis
  // checked at the same time). Concurrent callers share one check, which runs on a thread of
  // its own: each caller waits for it at most kProbeLimit from its call, then gets the
  // components that answered as they are and the others as down (that result is kept like
  // any other; the check's own result replaces it when the check ends). At most one check is
  // running at a time, even when checks never return. A change of readiness is logged (error
  // record naming what is down, info record when ready again).
  Result Check();

  // The probe's status and JSON body.
  static int Status(const Result& r) { return r.ready() ? 200 : 503; }
  static std::string Body(const Result& r);

 private:
  // Shared with the check thread, which may outlive a caller's wait and this object.
  struct State;
  static void RunChecks(const std::shared_ptr<State>& s);
  static void Record(State& s, const Result& r, const std::string& store_err, const std::string& redis_err);
  std::shared_ptr<State> state_;
};

// Adds the three routes to `app`.
void RegisterRoutes(web::Engine& app, std::shared_ptr<Readiness> readiness,
                    std::shared_ptr<const metrics::Registry> registry);

// Counts every request in kesto_http_requests_total{route,status}: the route is the registered
// path that served it (read from the engine's routes when first needed; the swagger pages as
// "/kesto-server/swagger/*any") or "unmatched", so the label set stays bounded.
web::HandlerFunc RequestCounter(const web::Engine& app, metrics::CounterFamily& requests);
metrics::CounterFamily& AddRequestMetrics(metrics::Registry& registry);

// The bus's figures, read at scrape time. Both variants: kesto_bus_dropped_total{reason} with
// reason "too_large" (payloads over MaxPayload, dropped before handling);
// kesto_handler_queue_bytes and kesto_handler_queue_byte_capacity, without labels (MQTT: the
// handler pool's queue; RabbitMQ: the bytes every subscription holds or handles and the sum of
// their bounds). MQTT only (RabbitMQ's subscriptions have no shared queue and drop nothing for
// room): kesto_handler_queue_depth, kesto_handler_queue_capacity, kesto_handler_queue_high_water,
// kesto_handler_workers, kesto_readings_dropped_total{reason} with reason "queue_full" or
// "unclaimed" (at-least-once: no subscription of this run matched).
void AddBusMetrics(metrics::Registry& registry, const std::shared_ptr<mq::MQ>& bus);

}  // namespace kesto::ops
