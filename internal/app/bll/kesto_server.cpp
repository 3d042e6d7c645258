#include "internal/app/bll/kesto_server.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/app/bll/history.h"
#include "internal/app/bll/refresh_status.h"
#include "internal/app/model/entity/guan_bson.h"
#include "internal/app/model/entity/guan_format.h"
#include "service/logger/logger.h"
#include "service/util/logtext/logtext.h"

namespace kesto::bll {

namespace {

constexpr std::string_view kDefaultProject = "default";
constexpr std::string_view kTankModel = "油罐";
constexpr int kDebugLevel = 5;

std::string RenderNodes(const std::vector<entity::NodeObj>& nodes) {
  std::string out = "[";
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i) out += ' ';
    out += entity::Render(nodes[i]);
  }
  out += ']';
  return out;
}

// Of two documents with one tank number: the later upload (none counts as the earliest), on a
// tie the larger id.
bool Newer(const std::optional<std::int64_t>& a_time, const entity::ObjectId& a_id,
           const std::optional<std::int64_t>& b_time, const entity::ObjectId& b_id) {
  if (a_time != b_time) return a_time > b_time;
  return a_id > b_id;
}

}  // namespace

namespace {
// A node refresh asks the platform (seconds), a table refresh reads a collection.
const std::vector<double> kRefreshBuckets = {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
}  // namespace

BllMetrics::BllMetrics(metrics::Registry& registry)
    : live(registry),
      uploads(AddUploadMetrics(registry)),
      refresh_runs(registry.AddCounter("kesto_refresh_runs_total", "Cache refresh runs, by kind and project.",
                                       {"kind", "project"})),
      refresh_failures(registry.AddCounter("kesto_refresh_failures_total",
                                           "Cache refresh runs that failed, by kind and project.", {"kind", "project"})),
      refresh_duration(registry.AddHistogram("kesto_refresh_duration_seconds",
                                             "Duration of cache refresh runs, by kind and project.",
                                             {"kind", "project"}, kRefreshBuckets)),
      cached_tanks(registry.AddGauge("kesto_cached_tanks", "Tank assets in the cache, by project.", {"project"})),
      cached_tables(registry.AddGauge("kesto_cached_tables", "Capacity tables in the cache, by project.",
                                      {"project"})) {}

class KestoServer::Refresher {
 public:
  Refresher(std::shared_ptr<api::Client> api_client, std::shared_ptr<mongodb::Client> db,
            const KestoServerOptions& options)
      : api_(std::move(api_client)),
        db_(std::move(db)),
        nodes_(options.nodes),
        tables_(options.tables),
        table_refresh_timeout_(options.table_refresh_timeout),
        metrics_(options.metrics) {}

  void Nodes(const std::string& project_id) { counted("nodes", project_id, &Refresher::nodes); }
  void Tables(const std::string& project_id) { counted("tables", project_id, &Refresher::tables); }

 private:
  // One refresh; false when it failed (the failure is logged).
  bool nodes(const std::string& project_id);
  bool tables(const std::string& project_id);
  // Runs `refresh` of `kind` ("nodes" or "tables"), counting it when metrics are set.
  void counted(std::string_view kind, const std::string& project_id, bool (Refresher::*refresh)(const std::string&));
  // Logs the tank's duplicates, once per process for each project and tank number.
  void reportDuplicates(const std::string& project_id, const std::string& number, int count);

  const std::shared_ptr<api::Client> api_;
  const std::shared_ptr<mongodb::Client> db_;
  entity::NodeCache* const nodes_;    // process-wide, or a test's that outlives the jobs
  entity::GuanCache* const tables_;
  const std::chrono::milliseconds table_refresh_timeout_;
  const std::shared_ptr<BllMetrics> metrics_;
};

KestoServer::KestoServer(std::shared_ptr<cron::Cron> c, std::shared_ptr<api::Client> api_client,
                         std::shared_ptr<mq::MQ> bus, std::shared_ptr<mongodb::Client> db, KestoServerOptions options)
    : C(std::move(c)),
      APIClient(std::move(api_client)),
      Mq(std::move(bus)),
      DB(std::move(db)),
      options_(std::move(options)),
      refresher_(std::make_shared<Refresher>(APIClient, DB, options_)),
      upload_(DB, options_.upload) {
  if (options_.reading_summary.count() > 0 && options_.metrics) {
    summary_ = std::make_shared<LiveSummary>(options_.reading_summary);
  }
}

Error KestoServer::SaveOne(UploadRequest& req) { return upload_.SaveOne(req); }

Error KestoServer::Start() {
  std::vector<entity::Project> projects;
  api::Header headers;
  auto [status, err] =
      APIClient->FindProjectQuery(headers, std::chrono::seconds(5), nlohmann::json::object(), api::Into(projects));
  if (err) {
    if (status != 500) return Error::New(fmt::format("查询项目状态 [{}] 错误: {}", status, err.message()));
    if (options_.at_least_once) {
      // The broker keeps every project's readings for this instance; running on "default" would
      // take the other projects' readings off the session unhandled. A supervisor restarts the
      // process, and the broker keeps the readings meanwhile.
      return Error::New(fmt::format("查询项目状态 [{}] 错误: {}, 至少一次投递模式不进入默认项目", status, err.message()));
    }
    logger::Infof("查询项目状态 [{}] 错误: {}, 进入默认项目", status, err.message());
    // A failed decode may have left part of a list behind; the platform's answer is unknown.
    projects.clear();
  }
  if (projects.empty()) projects.push_back(entity::Project{std::string(kDefaultProject), ""});

  std::vector<std::thread> tasks;
  tasks.reserve(projects.size());
  for (const entity::Project& p : projects) {
    tasks.emplace_back([this, id = p.ID] {
      Error err;
      try {
        err = addProject(id);
      } catch (const std::exception& e) {
        err = Error::New(e.what());
      }
      if (err) logger::Errorf("项目[{}]启动失败:{}", id, err.message());
    });
  }
  for (std::thread& t : tasks) t.join();
  // Every project's handler is registered: what the bus kept for this instance may come now.
  if (Error err = Mq->StartConsuming()) return Error::New(fmt::format("开始接收实时数据错误: {}", err.message()));
  if (summary_) {
    const std::string every = "@every " + std::to_string(summary_->interval().count()) + "s";
    if (Error err = C->AddFunc(every, [s = summary_] { s->Report(); })) {
      logger::Errorf("实时数据汇总任务添加失败:{}", err.message());
    }
  }
  return {};
}

Error KestoServer::addProject(const std::string& projectId) {
  logger::Debugf("项目[{}]的军油业务处理开始......", projectId);
  cronFindNodes(projectId);
  cronFindGuanrong(projectId);
  logger::Debugf("项目[{}]的开始接收实时数据......", projectId);
  LiveOptions live;
  live.nodes = options_.nodes;
  live.tables = options_.tables;
  if (options_.metrics) live.metrics = options_.metrics->live.ForProject(projectId, options_.standard.enable);
  live.standard = options_.standard;
  // Each tank's last reading, for the operator page (made per project here, never from the bus).
  live.last_readings = &LastReadings::Process().ForProject(projectId);
  if (summary_) {
    live.summarised = true;
    summary_->Add(projectId, live.metrics);
  }
  // SubscribeLive writes the error record itself.
  return SubscribeLive(Mq, options_.rabbit, projectId, std::move(live));
}

void KestoServer::cronFindNodes(const std::string& projectId) {
  RefreshNodes(projectId);
  // The job owns the refresher: a run may still be going when this object is released.
  if (Error err = C->AddFunc(options_.refresh_schedule, [r = refresher_, projectId] { r->Nodes(projectId); })) {
    logger::Errorf("启动油罐定时查询错误: {}", err.message());
  }
}

void KestoServer::cronFindGuanrong(const std::string& projectId) {
  RefreshGuanrong(projectId);
  if (Error err = C->AddFunc(options_.refresh_schedule, [r = refresher_, projectId] { r->Tables(projectId); })) {
    logger::Errorf("启动罐容定时查询错误: {}", err.message());
  }
}

void KestoServer::RefreshNodes(const std::string& project_id) { refresher_->Nodes(project_id); }

void KestoServer::RefreshGuanrong(const std::string& project_id) { refresher_->Tables(project_id); }

void KestoServer::Refresher::counted(std::string_view kind, const std::string& project_id,
                                     bool (Refresher::*refresh)(const std::string&)) {
  BllMetrics* m = metrics_.get();
  if (!m) {
    (this->*refresh)(project_id);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  const bool ok = (this->*refresh)(project_id);
  const std::string k(kind);
  m->refresh_duration.With({k, project_id})
      .Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  m->refresh_runs.With({k, project_id}).Inc();
  // Made on the first run, so the series shows 0 until a first failure.
  metrics::Counter& failures = m->refresh_failures.With({k, project_id});
  if (!ok) failures.Inc();
  if (kind == "nodes") {
    m->cached_tanks.With({project_id}).Set(static_cast<double>(nodes_->Size(project_id)));
  } else {
    m->cached_tables.With({project_id}).Set(static_cast<double>(tables_->Size(project_id)));
  }
}

bool KestoServer::Refresher::nodes(const std::string& project_id) {
  api::Header headers{{"x-request-project", project_id}};

  std::vector<entity::ModelObj> models;
  nlohmann::json model_query = {{"filter", {{"name", kTankModel}}}, {"project", {{"name", 1}}}};
  if (Error err = api_->FindModelQuery(headers, model_query, api::Into(models))) {
    logger::Errorf("查询油罐模型错误: {}", err.message());
    return false;
  }
  std::string youguan;
  for (const entity::ModelObj& m : models) {
    if (m.Name == kTankModel) youguan = m.Id;  // the last one listed wins
  }
  if (youguan.empty()) {
    logger::Errorf("查询油罐模型id为空,未查询到相关数据");
    return false;
  }

  std::vector<entity::NodeObj> nodes;
  nlohmann::json node_query = {{"filter", {{"modelId", youguan}}}, {"project", {{"uid", 1}, {"name", 1}}}};
  if (Error err = api_->FindNodeQuery(headers, node_query, api::Into(nodes))) {
    logger::Errorf("查询油罐错误: {}", err.message());
    return false;
  }
  if (logger::Enabled(kDebugLevel)) logger::Debugf("查询油罐: {}", logtext::Clip(RenderNodes(nodes), 64 * 1024));
  for (entity::NodeObj& n : nodes) {
    std::string id = n.Id;
    nodes_->Store(project_id, id, std::move(n));
  }
  return true;
}

bool KestoServer::Refresher::tables(const std::string& project_id) {
  // Tables stored after this moment were read after this refresh began reading, and stay.
  const entity::GuanCache::Stamp since = tables_->Now();
  // What this run stored under each tank number, so that a later document of the same number
  // replaces it only when it is a newer upload. Tables go to the cache as they are read: the
  // run never holds more than one of them.
  struct Seen {
    std::optional<std::int64_t> upload_time;
    entity::ObjectId id{};
    int count = 0;
    entity::GuanCache::Stamp stamp = 0;  // of this run's store; 0: none (a newer entry stayed)
  };
  std::unordered_map<std::string, Seen> seen;
  mongodb::Bson filter = mongodb::NewBson();
  Error err = db_->Find(Context{}.WithTimeout(table_refresh_timeout_), project_id, "guan", filter.get(), nullptr, [&](mongodb::Document doc) {
    entity::Guan guan;
    if (Error bad = entity::ReadGuan(doc.bson, guan)) {
      // One damaged document must not cost the project's later tanks their tables.
      logger::Errorf("查询解析罐容数据错误, {}", bad.message());
      return true;
    }
    logger::Debugf("查询解析罐容数据:{}", guan);
    auto [it, first] = seen.try_emplace(guan.GuanBianHao);
    Seen& s = it->second;
    ++s.count;
    if (!first && !Newer(guan.UploadTime, guan.Id, s.upload_time, s.id)) return true;
    s.upload_time = guan.UploadTime;
    s.id = guan.Id;
    // Once per stored table and refresh, never per reading: the table list compares it with
    // the stored document to tell whether the live conversion uses exactly that table.
    guan.StoredHash = history::TableHash(doc.bson);
    if (first) {
      s.stamp = tables_->StoreUnlessNewer(project_id, it->first, std::move(guan), since);
    } else if (s.stamp != 0) {
      // Replaces this run's own store unless a newer table entered since.
      s.stamp = tables_->StoreUnlessNewer(project_id, it->first, std::move(guan), s.stamp);
    }
    return true;
  });
  for (const auto& [number, s] : seen) {
    if (s.count > 1) reportDuplicates(project_id, number, s.count);
  }
  if (err) {
    logger::Errorf("查询罐容表错误, {}", err.message());
    return false;
  }
  refresh_status::Record(project_id);
  return true;
}

void KestoServer::Refresher::reportDuplicates(const std::string& project_id, const std::string& number, int count) {
  static std::mutex mu;
  static std::set<std::pair<std::string, std::string>> reported;  // guarded by mu
  {
    std::lock_guard lock(mu);
    if (!reported.emplace(project_id, number).second) return;
  }
  logger::Errorf("罐编号[{}]在项目[{}]有{}条罐容表记录,使用上传时间最新的一条", logtext::Clip(number),
                 logtext::Clip(project_id), count);
}

}  // namespace kesto::bll
