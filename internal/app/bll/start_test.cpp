// Project start-up and the cache refreshes against a real document store (FerretDB or mongod),
// a scripted platform client, and a real broker (mosquitto) for the subscriptions — a
// recording bus where only the caches are looked at.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/app/bll/kesto_server.h"
#include "internal/app/bll/live_fake_mq.h"
#include "service/api/testing/unused_client.h"
#include "service/logger/logger.h"
#include "service/init/mq/mq.h"
#include "testsupport/eventually.h"
#include "testsupport/log_capture.h"
#include "testsupport/mongo_suite.h"
#include "testsupport/mosquitto.h"

namespace kesto::bll {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The platform as the business sees it through its REST client: answers from fixture data,
// records the queries.
class ScriptedPlatform : public api::testing::UnusedClient {
 public:
  int project_status = 200;
  std::string project_error;  // non-empty: the project list fails with it
  json projects = json::array();
  std::map<std::string, json> models;  // by project
  std::map<std::string, json> nodes;   // by project and model id: "p|model"

  std::pair<int, Error> FindProjectQuery(api::Header&, std::chrono::milliseconds, const json&,
                                         api::Result result) override {
    if (!project_error.empty()) return {project_status, Error::New(project_error)};
    return {200, result.Decode(projects)};
  }
  Error FindModelQuery(api::Header& h, const json& query, api::Result result) override {
    std::lock_guard lock(mu_);
    model_queries.push_back(query);
    auto it = models.find(h.at("x-request-project"));
    if (it == models.end()) return Error::New("model service down");
    return result.Decode(it->second);
  }
  Error FindNodeQuery(api::Header& h, const json& query, api::Result result) override {
    std::lock_guard lock(mu_);
    node_queries.push_back(query);
    auto it = nodes.find(h.at("x-request-project") + "|" + query["filter"]["modelId"].get<std::string>());
    if (it == nodes.end()) return Error::New("node service down");
    return result.Decode(it->second);
  }
  std::vector<json> model_queries, node_queries;

 private:
  std::mutex mu_;
};

class StartTest : public testsupport::MongoSuite {
 protected:
  static void SetUpTestSuite() {
    StartStore(config::Mongo{});  // the client's default settings
    broker_ = new testsupport::MosquittoServer();
    std::string err;
    ASSERT_TRUE(broker_->Start(&err)) << err;
  }
  static void TearDownTestSuite() {
    StopStore();
    delete broker_;
    broker_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MongoSuite::SetUp());
    cron_ = std::make_shared<cron::Cron>();
    ASSERT_FALSE(cron_->Start());
    options_.nodes = &nodes_;
    options_.tables = &tables_;
  }
  void TearDown() override {
    if (!cron_) return;  // SetUp ended early
    cron_->Stop();
    cron_->WaitRuns(10s);
  }

  // A business object that lives as long as the test (its jobs stay registered).
  KestoServer* Server(std::shared_ptr<mq::MQ> bus = nullptr) {
    servers_.push_back(std::make_unique<KestoServer>(cron_, platform_, bus ? bus : bus_, db_, options_));
    return servers_.back().get();
  }
  void Insert(const std::string& project, const std::string& doc_json) {
    bson_error_t e;
    bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(doc_json.data()), doc_json.size(), &e);
    ASSERT_NE(doc, nullptr) << e.message;
    mongodb::Bson owned(doc);
    ASSERT_FALSE(db_->InsertOne(Context{}.WithTimeout(20s), project, "guan", owned.get()));
  }
  static std::string Table(const std::string& number, double height) {
    return json({{"guanBianHao", number},
                 {"type", "cm"},
                 {"guanDatas", json::array({{{"yeweiGaodu", height}, {"guanTiJi", 5000.0}, {"midu", 0.85}}})}})
        .dump();
  }

  static testsupport::MosquittoServer* broker_;
  std::shared_ptr<cron::Cron> cron_;
  std::shared_ptr<ScriptedPlatform> platform_ = std::make_shared<ScriptedPlatform>();
  std::shared_ptr<testing::FakeMQ> bus_ = std::make_shared<testing::FakeMQ>();
  entity::NodeCache nodes_;
  entity::GuanCache tables_;
  KestoServerOptions options_;
  testsupport::LogCapture log_{"json", logger::kDebug};
  std::vector<std::unique_ptr<KestoServer>> servers_;
};
testsupport::MosquittoServer* StartTest::broker_ = nullptr;

// An MQTT client of the test's broker, closed with the object.
struct BrokerClient {
  std::shared_ptr<mq::MQ> mq;
  mq::Cleanup close;
  explicit BrokerClient(const testsupport::MosquittoServer& broker) {
    config::MQTT cfg;
    cfg.Host = broker.host();
    cfg.Port = broker.port();
    Error err = mq::NewMQTTClient(cfg, &mq, &close);
    EXPECT_FALSE(err) << err.message();
  }
  ~BrokerClient() {
    if (close) close();
  }
};

TEST_F(StartTest, ProjectListOutcomes) {
  struct Case {
    std::string name;
    int status;
    std::string error;
    json projects;
    std::string start_error;                // empty: Start succeeds
    std::vector<std::string> subscribed;    // projects subscribed, sorted
    std::string info;                       // an info record that must be written
    bool at_least_once = false;             // MQ.Delivery "at-least-once"
  };
  const std::vector<Case> cases = {
      {"unreachable", 500, "dial tcp: connection refused", json::array(), "", {"default"},
       "info: 查询项目状态 [500] 错误: dial tcp: connection refused, 进入默认项目"},
      {"refused", 401, "status 401 Unauthorized", json::array(), "查询项目状态 [401] 错误: status 401 Unauthorized", {}, ""},
      // The broker keeps every project's readings for an at-least-once instance: no run on "default".
      {"unreachable at-least-once", 500, "dial tcp: connection refused", json::array(),
       "查询项目状态 [500] 错误: dial tcp: connection refused, 至少一次投递模式不进入默认项目", {}, "", true},
      {"empty list", 200, "", json::array(), "", {"default"}, ""},
      {"two projects", 200, "", json::array({{{"id", "p1"}, {"name", "一"}}, {{"id", "p2"}, {"name", "二"}}}), "",
       {"p1", "p2"}, ""},
  };
  BrokerClient sender(*broker_);
  ASSERT_TRUE(sender.mq);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_->project_status = c.status;
    platform_->project_error = c.error;
    platform_->projects = c.projects;
    BrokerClient service(*broker_);
    ASSERT_TRUE(service.mq);
    options_.at_least_once = c.at_least_once;
    Error err = Server(service.mq)->Start();
    EXPECT_EQ(err ? err.message() : "", c.start_error);
    // What the broker hands the service: a reading on each subscribed project's topic reaches
    // it; one on another project's topic, sent first, never does.
    const std::string marker = "probe-" + c.name.substr(0, c.name.find(' '));
    ASSERT_FALSE(sender.mq->Publish(Context{}, {"data", "elsewhere", marker + "-elsewhere"}, R"({"fields":{}})"));
    for (const std::string& project : c.subscribed) {
      ASSERT_FALSE(sender.mq->Publish(Context{}, {"data", project, marker + "-" + project, "x"}, R"({"fields":{}})"));
    }
    for (const std::string& project : c.subscribed) {
      const std::string got = "消息队列接收到资产[" + marker + "-" + project + "/x]的实时数据";
      testsupport::Eventually([&] { return !log_.Lines(got).empty(); }, 30s);
      EXPECT_EQ(log_.Lines(got).size(), 1u) << project << "\n" << log_.Text();
    }
    EXPECT_TRUE(log_.Lines("消息队列接收到资产[" + marker + "-elsewhere]").empty()) << log_.Text();
    if (!c.info.empty()) {
      EXPECT_EQ(log_.Lines(c.info).size(), 1u) << log_.Text();
    }
  }
}

// Each project's tanks and tables land under that project only; the last model named "油罐"
// gives the tank model; a damaged document is logged and the walk goes on.
TEST_F(StartTest, CachesFilledPerProject) {
  platform_->projects = json::array({{{"id", "p1"}}, {{"id", "p2"}}});
  platform_->models["p1"] = json::array({{{"id", "m-old"}, {"name", "油罐"}},
                                         {{"id", "m-pump"}, {"name", "油泵"}},
                                         {{"id", "m1"}, {"name", "油罐"}}});
  platform_->nodes["p1|m1"] = json::array({{{"id", "T01"}, {"name", "1号罐"}}});
  platform_->models["p2"] = json::array({{{"id", "m2"}, {"name", "油罐"}}});
  platform_->nodes["p2|m2"] = json::array({{{"id", "T02"}, {"name", "2号罐"}}});
  Insert("p1", Table("T01", 100));
  Insert("p1", R"({"guanBianHao": "BAD", "guanDatas": [{"midu": "heavy"}]})");
  Insert("p1", Table("T03", 300));
  Insert("p2", Table("T01", 200));

  ASSERT_FALSE(Server()->Start());

  ASSERT_NE(nodes_.Load("p1", "T01"), nullptr);
  EXPECT_EQ(nodes_.Load("p1", "T02"), nullptr);
  ASSERT_NE(nodes_.Load("p2", "T02"), nullptr);
  ASSERT_NE(tables_.Load("p1", "T01"), nullptr);
  EXPECT_EQ(tables_.Load("p1", "T01")->GuanDatas.at(0).YeweiGaodu, 100);
  EXPECT_EQ(tables_.Load("p2", "T01")->GuanDatas.at(0).YeweiGaodu, 200);
  EXPECT_NE(tables_.Load("p1", "T03"), nullptr) << "the walk must go on after a damaged document";
  EXPECT_EQ(tables_.Load("p1", "BAD"), nullptr);
  auto bad = log_.Lines("查询解析罐容数据错误, ");
  ASSERT_EQ(bad.size(), 1u) << log_.Text();
  EXPECT_NE(bad[0].find("error: 查询解析罐容数据错误, error decoding key guanDatas.0.midu"), std::string::npos)
      << bad[0];
  EXPECT_EQ(log_.Lines("项目[p1]的军油业务处理开始......").size(), 1u);
  EXPECT_EQ(log_.Lines("项目[p2]的开始接收实时数据......").size(), 1u);
  for (const json& q : platform_->node_queries) {
    EXPECT_TRUE(q["filter"]["modelId"] == "m1" || q["filter"]["modelId"] == "m2") << q;
    EXPECT_EQ(q["project"], json({{"name", 1}, {"uid", 1}}));
  }
  for (const json& q : platform_->model_queries) EXPECT_EQ(q, json::parse(R"({"filter":{"name":"油罐"},"project":{"name":1}})"));
}

TEST_F(StartTest, NodeRefreshFailuresKeepTheCache) {
  struct Case {
    std::string name;
    json models;      // null: the model query fails
    json nodes;       // null: the node query fails
    std::string record;
  };
  const std::vector<Case> cases = {
      {"model query fails", nullptr, nullptr, "error: 查询油罐模型错误: model service down"},
      {"no tank model", json::array({{{"id", "m9"}, {"name", "油泵"}}}), nullptr, "error: 查询油罐模型id为空,未查询到相关数据"},
      {"node query fails", json::array({{{"id", "m1"}, {"name", "油罐"}}}), nullptr, "error: 查询油罐错误: node service down"},
  };
  nodes_.Store("p1", "T01", entity::NodeObj{"T01", "1号罐", {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_->models.clear();
    platform_->nodes.clear();
    if (!c.models.is_null()) platform_->models["p1"] = c.models;
    Server()->RefreshNodes("p1");
    EXPECT_EQ(log_.Lines(c.record).size(), 1u) << log_.Text();
    EXPECT_NE(nodes_.Load("p1", "T01"), nullptr);
  }
}

// The refresh jobs repeat on their schedule: a table stored after start-up is picked up; a
// schedule the scheduler refuses is logged and the first fill stands.
TEST_F(StartTest, RefreshJobsRepeat) {
  options_.refresh_schedule = "@every 1s";
  ASSERT_FALSE(Server()->Start());
  EXPECT_EQ(tables_.Load("default", "LATE"), nullptr);
  Insert("default", Table("LATE", 1));
  testsupport::Eventually([&] { return tables_.Load("default", "LATE") != nullptr; }, 30s);
  EXPECT_NE(tables_.Load("default", "LATE"), nullptr) << log_.Text();

  options_.refresh_schedule = "@every soon";
  ASSERT_FALSE(Server()->Start());
  EXPECT_EQ(log_.Lines("启动油罐定时查询错误: ").size(), 1u) << log_.Text();
  EXPECT_EQ(log_.Lines("启动罐容定时查询错误: ").size(), 1u) << log_.Text();
}

}  // namespace
}  // namespace kesto::bll
