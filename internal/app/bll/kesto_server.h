#pragma once
// The business object: project start-up and the two reference caches.
//
// Start asks the platform for its projects ("spm/project", 5 s limit) and starts every
// project in parallel, waiting for all of them:
//   - the project list fails with 500 (platform unreachable or answering 500): info record
//     "查询项目状态 [500] 错误: %s, 进入默认项目", and the single project "default";
//   - it fails with any other status: Start fails with "查询项目状态 [%d] 错误: %s" and nothing
//     is started;
//   - an empty list (also when no "baseToken" is stored): the single project "default".
// With at-least-once delivery a project list that fails with 500 fails Start instead
// ("查询项目状态 [500] 错误: %s, 至少一次投递模式不进入默认项目"): the broker keeps the readings
// of every project for this instance, and a run on "default" would take them off unhandled.
// A project that fails to start is logged ("项目[%s]启动失败:%s") and does not fail Start.
// Once every project has started, the bus is told to start receiving (mq::MQ::StartConsuming);
// its failure fails Start ("开始接收实时数据错误: %s").
//
// Starting a project fills the caches for it — tank assets from the platform (the nodes of the
// model named "油罐"), capacity tables from the collection "guan" of the project's database —,
// registers both refreshes with the scheduler (RefreshSchedule, "@every 300s" in the service)
// and subscribes the project's live readings (live.h). Every refresh stores its entries under
// its own project; nothing is removed from the caches. A refresh that fails leaves the cache
// as the last successful run left it.
//
// The capacity-table refresh logs a document that cannot be decoded
// ("查询解析罐容数据错误, <fault>") and goes on with the next one, so one damaged document
// never leaves the project's later tanks without their tables. Where several documents carry
// one tank number (left by uploads that overlapped before they were serialised across
// instances), the newest upload ("uploadTime"; on a tie the larger "_id") is the tank's table,
// and the process logs "罐编号[%s]在项目[%s]有%d条罐容表记录,使用上传时间最新的一条" once per
// project and tank number. A table that entered the cache after the refresh began reading
// (read back right after its upload) was read later and is kept (entity::Cache).
//
// Lifetime: the refresh jobs own what they use (the platform and store clients, the caches'
// metrics), never the business object itself, so a run that is still going when the business
// object is released finishes on live objects; the assembly stops the scheduler and waits for
// running refreshes before it closes the clients (injector.h).

#include <chrono>
#include <memory>
#include <string>

#include "internal/app/bll/live.h"
#include "internal/app/bll/live_summary.h"
#include "internal/app/bll/upload.h"
#include "internal/app/model/entity/cache.h"
#include "service/api/client.h"
#include "service/config/sections.h"
#include "service/init/cron/cron.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/mq/mq.h"
#include "service/util/errors/error.h"

namespace kesto::bll {

// The schedule of both refreshes in the service.
inline constexpr std::string_view kRefreshSchedule = "@every 300s";

// The business's metric families, registered once per process. Series are made per project
// when the project starts (so their number follows the project list, never the bus):
//   live conversion — LiveMetricFamilies (live.h); uploads — kesto_uploads_total{outcome};
//   kesto_refresh_runs_total{kind,project}, kesto_refresh_failures_total{kind,project},
//   kesto_refresh_duration_seconds{kind,project} (histogram) with kind "nodes" or "tables";
//   kesto_cached_tanks{project}, kesto_cached_tables{project}: entries after the last refresh.
struct BllMetrics {
  explicit BllMetrics(metrics::Registry& registry);
  LiveMetricFamilies live;
  metrics::CounterFamily& uploads;
  metrics::CounterFamily& refresh_runs;
  metrics::CounterFamily& refresh_failures;
  metrics::HistogramFamily& refresh_duration;
  metrics::GaugeFamily& cached_tanks;
  metrics::GaugeFamily& cached_tables;
};

struct KestoServerOptions {
  // Schedule expression of both refresh jobs.
  std::string refresh_schedule = std::string(kRefreshSchedule);
  // Names of the bus over RabbitMQ (live.h); unused over MQTT.
  config::RabbitMQ rabbit;
  // MQ.Delivery is "at-least-once" (see Start).
  bool at_least_once = false;
  // The caches the refreshes fill (the process-wide ones unless a test gives its own); the
  // live handlers read the same ones.
  entity::NodeCache* nodes = &entity::youGuanNodeCache;
  entity::GuanCache* tables = &entity::guanRongBiaoDataCache;
  UploadOptions upload;
  // Deadline of one capacity-table refresh's read of the store: a store that accepts and
  // never answers fails the refresh (logged and counted) instead of holding it, and every
  // later run the scheduler skips meanwhile, for as long as the connection lives.
  std::chrono::milliseconds table_refresh_timeout{60000};
  // Counting of the live handlers and the refreshes; nothing is counted when null. Shared
  // with the refresh jobs, which may outlive the business object. Uploads are counted through
  // upload.outcomes.
  std::shared_ptr<BllMetrics> metrics;
  // > 0 (and metrics set): the live handlers write no info record per reading; instead one
  // summary record per project and interval (live_summary.h). 0: one record per reading.
  std::chrono::seconds reading_summary{0};
  // Standard values of the converted readings (off unless enabled).
  LiveStandard standard;
};

class KestoServer : public ISaveOne {
 public:
  KestoServer(std::shared_ptr<cron::Cron> c, std::shared_ptr<api::Client> api_client, std::shared_ptr<mq::MQ> bus,
              std::shared_ptr<mongodb::Client> db, KestoServerOptions options = {});

  // Starts every project (see above); returns when each has started or failed.
  Error Start();

  // The capacity table upload (upload.h).
  Error SaveOne(UploadRequest& req) override;

  // One node refresh / capacity-table refresh of `project_id`, in the calling thread.
  void RefreshNodes(const std::string& project_id);
  void RefreshGuanrong(const std::string& project_id);

  std::shared_ptr<cron::Cron> C;
  std::shared_ptr<api::Client> APIClient;
  std::shared_ptr<mq::MQ> Mq;
  std::shared_ptr<mongodb::Client> DB;

 private:
  // What the refreshes use, shared by this object and each scheduled job (see Lifetime).
  class Refresher;

  Error addProject(const std::string& projectId);
  void cronFindNodes(const std::string& projectId);
  void cronFindGuanrong(const std::string& projectId);

  KestoServerOptions options_;
  std::shared_ptr<Refresher> refresher_;
  // The summary of the live handlers' outcomes, when asked for; shared with its job.
  std::shared_ptr<LiveSummary> summary_;
  TankCapacityUpload upload_;
};

}  // namespace kesto::bll
