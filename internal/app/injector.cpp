#include "internal/app/injector.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "internal/app/api/kesto_server.h"
#include "internal/app/api/tank_capacity_read.h"
#include "internal/app/bll/tank_lock.h"
#include "internal/app/engine/engine.h"
#include "internal/app/model/standard/standard.h"
#include "internal/app/ops/ops.h"
#include "internal/app/router/router.h"
#include "service/api/client.h"
#include "service/init/cron/cron.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/mq/mq.h"
#include "service/init/redisdb/redisdb.h"
#include "service/logger/logger.h"

namespace kesto::app {

namespace {

// The clean-ups of the components built so far; Unwind runs them newest first.
class Cleanups {
 public:
  void Add(std::function<void()> fn) {
    if (fn) fns_.push_back(std::move(fn));
  }
  void Unwind() {
    while (!fns_.empty()) {
      auto fn = std::move(fns_.back());
      fns_.pop_back();
      fn();
    }
  }
  // One function that unwinds what was added.
  std::function<void()> Release() {
    return [fns = std::move(fns_)]() mutable {
      while (!fns.empty()) {
        auto fn = std::move(fns.back());
        fns.pop_back();
        fn();
      }
    };
  }

 private:
  std::vector<std::function<void()>> fns_;
};

Error InitRedisDB(const appconfig::Config& cfg, std::shared_ptr<redisdb::Client>* out, Cleanups& cleanups) {
  redisdb::Cleanup cleanup;
  Error err = redisdb::NewRedisDB(cfg.Redis, out, &cleanup);
  if (err) {
    // The client hands its clean-up back even when the ping fails: release its connections.
    if (cleanup) cleanup();
    return err;
  }
  cleanups.Add(std::move(cleanup));
  return {};
}

Error InitMQ(const appconfig::Config& cfg, std::shared_ptr<mq::MQ>* out, Cleanups& cleanups) {
  mq::Cleanup cleanup;
  if (Error err = mq::NewMQ(cfg.MQ, cfg.MQTT, cfg.RabbitMQ, out, &cleanup)) return err;
  cleanups.Add(std::move(cleanup));
  return {};
}

Error InitMongoDB(const appconfig::Config& cfg, std::shared_ptr<mongodb::Client>* out, Cleanups& cleanups) {
  mongodb::Cleanup cleanup;
  Error err = mongodb::NewMongoDB(cfg.Mongo, out, &cleanup);
  if (err) {
    // A failed ping still hands its clean-up back.
    if (cleanup) cleanup();
    return err;
  }
  cleanups.Add(std::move(cleanup));
  return {};
}

}  // namespace

std::string RefreshSchedule() {
  const char* v = std::getenv(kRefreshEveryEnv);
  if (v != nullptr && *v != '\0') {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (end != nullptr && *end == '\0' && n >= 1) return "@every " + std::to_string(n) + "s";
  }
  return std::string(bll::kRefreshSchedule);
}

Error BuildInjector(const appconfig::Config& cfg, Injector* out, std::function<void()>* cleanup) {
  Cleanups cleanups;
  // Released after every component (the first clean-up added runs last): the bus's handlers
  // count into it until the bus has drained them.
  auto registry = std::make_shared<metrics::Registry>();
  // The refresh jobs share these and may end after the clean-up: they keep the registry too.
  std::shared_ptr<bll::BllMetrics> bll_metrics(new bll::BllMetrics(*registry),
                                               [registry](bll::BllMetrics* m) { delete m; });
  cleanups.Add([registry, bll_metrics] {});
  metrics::AddProcessMetrics(*registry);

  std::shared_ptr<cron::Cron> c;
  cron::Cleanup stop_cron;
  if (Error err = cron::InitCron(&c, &stop_cron)) return err;
  cleanups.Add(std::move(stop_cron));

  std::shared_ptr<redisdb::Client> rdb;
  if (Error err = InitRedisDB(cfg, &rdb, cleanups)) {
    cleanups.Unwind();
    return err;
  }

  std::shared_ptr<kesto::api::Client> api_client = kesto::api::NewClient(rdb, cfg.API);

  std::shared_ptr<mq::MQ> bus;
  if (Error err = InitMQ(cfg, &bus, cleanups)) {
    cleanups.Unwind();
    return err;
  }

  std::shared_ptr<mongodb::Client> db;
  if (Error err = InitMongoDB(cfg, &db, cleanups)) {
    cleanups.Unwind();
    return err;
  }

  ops::AddBusMetrics(*registry, bus);
  bll::KestoServerOptions options;
  options.refresh_schedule = RefreshSchedule();
  options.rabbit = cfg.RabbitMQ;
  mq::Delivery delivery = mq::Delivery::kAtMostOnce;
  (void)mq::ParseDelivery(cfg.MQ.Delivery, &delivery);  // checked by NewMQ above
  options.at_least_once = delivery == mq::Delivery::kAtLeastOnce;
  if (cfg.Mongo.RefreshTimeout > 0) options.table_refresh_timeout = std::chrono::seconds(cfg.Mongo.RefreshTimeout);
  options.metrics = bll_metrics;
  if (cfg.Log.ReadingSummary > 0) options.reading_summary = std::chrono::seconds(cfg.Log.ReadingSummary);
  options.upload.outcomes = &bll_metrics->uploads;
  options.standard.enable = cfg.Standard.Enable;
  if (!cfg.Standard.TemperatureField.empty()) options.standard.temperature_field = cfg.Standard.TemperatureField;
  // The loader has refused every other text.
  options.standard.product = standard::ParseProduct(cfg.Standard.Product).value_or(standard::Product::kRefined);
  // Instances sharing the store take each tank's turn in the Redis they share.
  options.upload.tank_lock = std::make_shared<bll::RedisTankLock>(rdb);
  options.upload.history_limit = cfg.Mongo.HistoryLimit;
  // Restores take the uploads' store path: same turn, same history, same bound.
  app::api::TankCapacityReadOptions read_options;
  read_options.store = std::make_shared<bll::TankCapacityUpload>(db, options.upload);
  read_options.activate_on_restore = cfg.ActivateOnUpload;
  read_options.product = options.standard.product;
  auto business = std::make_shared<bll::KestoServer>(c, api_client, bus, db, std::move(options));
  // Runs first at clean-up: no refresh starts once the clients below begin to close, and the
  // runs already going (a node refresh may wait on the platform for API.Timeout) are given
  // until the shutdown time limit to end on open clients. A run still going after that owns
  // what it uses and meets closed clients, which fail its calls.
  const std::chrono::seconds runs_limit(cfg.HTTP.ShutdownTimeout > 0 ? cfg.HTTP.ShutdownTimeout : 10);
  cleanups.Add([c, runs_limit] {
    if (Error err = c->Stop()) logger::Errorf("cron stop error: {}", err.message());
    if (!c->WaitRuns(runs_limit)) logger::Errorf("定时任务在{}秒内未结束", runs_limit.count());
  });
  auto upload_api = std::make_shared<app::api::KestoServer>(business);
  auto tank_capacity_api = std::make_shared<app::api::TankCapacityRead>(db, std::move(read_options));
  if (cfg.ActivateOnUpload) {
    // The stored table enters the live conversion now instead of at the next refresh; a
    // failure here leaves it to that refresh and does not change the upload's answer.
    upload_api->AfterStore = [tank_capacity_api](const std::string& project, const std::string& tank) {
      (void)tank_capacity_api->Activate(project, tank);
    };
  }
  router::Router router(upload_api, tank_capacity_api);
  router.ServeUI = cfg.Swagger || cfg.UI;

  engine::EngineConfig engine_cfg;
  engine_cfg.RunMode = cfg.RunMode;
  engine_cfg.Swagger = cfg.Swagger;
  engine_cfg.HTTP = cfg.HTTP;
  engine_cfg.CORS = cfg.CORS;
  engine_cfg.GZIP = cfg.GZIP;
  engine_cfg.QuietPaths = ops::QuietPaths();
  // The page polls the live readings every 2 s while it is open: no request record per poll.
  engine_cfg.QuietPaths.emplace_back("/kesto-server/tankCapacity/live");
  engine_cfg.Requests = &ops::AddRequestMetrics(*registry);
  std::shared_ptr<web::Engine> engine;
  if (Error err = engine::InitGinEngine(engine_cfg, router, engine)) {
    cleanups.Unwind();
    return err;
  }
  // Readiness asks the very clients the service works with.
  ops::Checks checks;
  checks.bus = [weak = std::weak_ptr<mq::MQ>(bus)] {
    auto b = weak.lock();
    return b && b->IsConnected();
  };
  checks.store = [db](const Context& ctx) { return db->Ping(ctx); };
  checks.redis = [rdb](const Context& ctx) { return rdb->Ping(ctx); };
  ops::RegisterRoutes(*engine, std::make_shared<ops::Readiness>(std::move(checks)), registry);

  out->Engine = std::move(engine);
  out->KestoServerBll = std::move(business);
  out->Metrics = registry;
  *cleanup = cleanups.Release();
  return {};
}

}  // namespace kesto::app
