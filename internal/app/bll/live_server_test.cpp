// End to end over real brokers: a reading published for a cached tank comes back converted on
// the same topic, and the service's own output ends at "no level" without being converted again.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "internal/app/bll/live.h"
#include "internal/app/model/entity/point.h"
#include "service/init/mq/mq.h"
#include "service/logger/logger.h"
#include "testsupport/eventually.h"
#include "testsupport/log_capture.h"
#include "testsupport/mosquitto.h"
#include "testsupport/rabbitmq.h"

namespace kesto::bll {
namespace {

using namespace std::chrono_literals;

const std::string kProject = "e2e";
const std::string kNoLevel = "油罐[T01]无液位数据点数据";
const std::string kPublishedPrefix = "项目[e2e]的油罐[T01]发送消息队列成功:";

// Messages seen by an observer subscription.
class Inbox {
 public:
  mq::Handler Handler() {
    return [this](const std::string& topic, const std::vector<std::string>&, std::string_view payload) {
      std::lock_guard lock(mu_);
      messages_.emplace_back(topic, std::string(payload));
      cv_.notify_all();
    };
  }
  // The first message whose payload satisfies `pred`, waiting up to `timeout`.
  template <class Pred>
  std::optional<std::pair<std::string, std::string>> WaitFor(Pred pred, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    std::optional<std::pair<std::string, std::string>> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& m : messages_) {
        if (pred(m.second)) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::string>> messages_;
};

class LiveEndToEnd : public ::testing::Test {
 protected:
  LiveEndToEnd() {
    nodes_.Store(kProject, "T01", entity::NodeObj{"T01", "1号罐", {}});
    entity::Guan table;
    table.GuanBianHao = "T01";
    table.Type = "cm";
    table.GuanDatas = {{123, 5000, 0.85}, {124, 5100, 0.85}};
    tables_.Store(kProject, "T01", table);
    options_.nodes = &nodes_;
    options_.tables = &tables_;
  }

  // The service subscribes through `service`; `observer` watches the asset's topic (with
  // `observer_ctx`) and sends the reading.
  void RunScenario(const std::shared_ptr<mq::MQ>& service, const config::RabbitMQ& rabbit,
                   const std::shared_ptr<mq::MQ>& observer, const Context& observer_ctx) {
    ASSERT_FALSE(SubscribeLive(service, rabbit, kProject, options_)) << log_.Text();
    Inbox inbox;
    ASSERT_FALSE(observer->Consume(observer_ctx, {"data", kProject, "T01"}, 3, inbox.Handler()));

    const std::string reading = R"({"id":"X-1","fields":{"YW":1235,"WD":20.5},"time":1})";
    ASSERT_FALSE(observer->Publish(observer_ctx, {"data", kProject, "T01"}, reading));

    auto converted = inbox.WaitFor([](const std::string& p) { return p.find("\"TJ\"") != std::string::npos; }, 20s);
    ASSERT_TRUE(converted.has_value()) << log_.Text();
    entity::Point out;
    ASSERT_FALSE(entity::ReadPoint(converted->second, out)) << converted->second;
    EXPECT_EQ(out.ID, "X-1");
    ASSERT_EQ(out.Fields.size(), 2u) << converted->second;
    EXPECT_EQ(out.Fields["TJ"].get<double>(), 5050);
    EXPECT_EQ(out.Fields["zhiliang"].get<double>(), 4292.5);
    EXPECT_GT(out.UnixTime, 1600000000000);
    EXPECT_TRUE(converted->second.starts_with(R"({"id":"X-1","fields":{"TJ":5050,"zhiliang":4292.5},"time":)"));

    // The converted reading reaches the service's own subscription and ends there. The loop-back
    // can be handled on another thread before the publishing one logs its success: wait for both.
    ASSERT_TRUE(testsupport::Eventually([&] { return !log_.Find(kNoLevel).empty(); }, 20s)) << log_.Text();
    ASSERT_TRUE(testsupport::Eventually([&] { return !log_.Find(kPublishedPrefix).empty(); }, 20s)) << log_.Text();
    EXPECT_EQ(log_.Find(kPublishedPrefix).size(), 1u) << log_.Text();
  }

  entity::NodeCache nodes_;
  entity::GuanCache tables_;
  LiveOptions options_;
  testsupport::LogCapture log_{"json", logger::kDebug};
};

TEST_F(LiveEndToEnd, OverMosquitto) {
  testsupport::MosquittoServer broker;
  std::string err;
  ASSERT_TRUE(broker.Start(&err)) << err;
  config::MQTT cfg;
  cfg.Host = broker.host();
  cfg.Port = broker.port();

  std::shared_ptr<mq::MQ> service, observer;
  mq::Cleanup service_cleanup, observer_cleanup;
  ASSERT_FALSE(mq::NewMQTTClient(cfg, &service, &service_cleanup));
  ASSERT_FALSE(mq::NewMQTTClient(cfg, &observer, &observer_cleanup));
  RunScenario(service, config::RabbitMQ{}, observer, Context{});
  observer_cleanup();
  service_cleanup();
}

TEST_F(LiveEndToEnd, OverRabbitMQ) {
  testsupport::RabbitMQServer broker;
  std::string err;
  ASSERT_TRUE(broker.Start(&err)) << err;
  config::RabbitMQ cfg;
  cfg.Host = broker.host();
  cfg.Port = broker.port();
  cfg.Username = broker.user();
  cfg.Password = broker.password();
  cfg.VHost = "/";

  std::shared_ptr<mq::MQ> service, observer;
  mq::Cleanup service_cleanup, observer_cleanup;
  ASSERT_FALSE(mq::NewRabbitClient(cfg, &service, &service_cleanup)) << log_.Text();
  ASSERT_FALSE(mq::NewRabbitClient(cfg, &observer, &observer_cleanup));
  // The observer reads the standard topic exchange through a queue of its own.
  Context observer_ctx = Context{}.WithText("exchange", "amq.topic").WithText("queue", "observer");
  RunScenario(service, cfg, observer, observer_ctx);
  observer_cleanup();
  service_cleanup();
}

}  // namespace
}  // namespace kesto::bll
