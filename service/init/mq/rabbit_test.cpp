// The RabbitMQ variant against a real RabbitMQ node on free loopback ports (one node for the
// whole program: it takes about ten seconds to start).

#include "service/init/mq/rabbit.h"

#include <amqp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>

#include "service/init/mq/mq.h"
#include "service/init/mq/mqtest.h"
#include "service/logger/logger.h"
#include "testsupport/rabbitmq.h"

namespace kesto::mq {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using mqtest::Received;

testsupport::RabbitMQServer* broker = nullptr;

class BrokerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    broker = &server_;
    std::string err;
    ASSERT_TRUE(server_.Start(&err)) << err;
  }
  void TearDown() override { server_.Stop(); }

 private:
  testsupport::RabbitMQServer server_;
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new BrokerEnvironment);

using mqtest::Inbox;

class RabbitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(broker, nullptr);
    ASSERT_TRUE(broker->Running()) << "the RabbitMQ node did not start";
    cfg_.Host = broker->host();
    cfg_.Port = broker->port();
    cfg_.Username = broker->user();
    cfg_.Password = broker->password();
    cfg_.VHost = "";  // the default virtual host "/"
  }
  void TearDown() override { CloseAll(); }
  void CloseAll() {
    for (auto& c : cleanups_) c();
    cleanups_.clear();
  }
  // Declared after the state handlers capture by reference.
  struct CloseOnExit {
    RabbitTest* t;
    ~CloseOnExit() { t->CloseAll(); }
  };

  std::shared_ptr<MQ> Connect() {
    std::shared_ptr<MQ> mq;
    Cleanup cleanup;
    Error err = NewMQ(config::MQ{"rabbit", ""}, config::MQTT{}, cfg_, &mq, &cleanup);
    EXPECT_FALSE(err) << err.message();
    if (cleanup) cleanups_.push_back(cleanup);
    return mq;
  }
  static Context Ctx(const std::string& queue, const std::string& exchange) {
    Context ctx;
    if (!queue.empty()) ctx = ctx.WithText("queue", queue);
    if (!exchange.empty()) ctx = ctx.WithText("exchange", exchange);
    return ctx;
  }

  config::RabbitMQ cfg_;
  std::vector<Cleanup> cleanups_;
};

TEST_F(RabbitTest, ConsumeBindsJoinedKeyAndSplitsRoutingKeysInOrder) {
  Inbox inbox;
  CloseOnExit close{this};
  auto mq = Connect();
  const Context ctx = Ctx("kesto-test.split", "kesto.test.split");
  ASSERT_FALSE(mq->Consume(ctx, {"data", "p1", "#"}, 3, inbox.AsHandler()));

  std::string bindings;
  ASSERT_EQ(broker->Ctl({"list_bindings", "-q", "--no-table-headers", "source_name", "destination_name",
                         "routing_key"},
                        &bindings),
            0);
  EXPECT_THAT(bindings, HasSubstr("kesto.test.split\tkesto-test.split\tdata.p1.#"));

  const std::string binary("a\0b\xff", 4);
  ASSERT_FALSE(mq->Publish(ctx, {"data", "p2", "T01"}, "other project"));
  ASSERT_FALSE(mq->Publish(ctx, {"data", "p1", "T01"}, "one"));
  ASSERT_FALSE(mq->Publish(ctx, {"data", "p1", "a", "b"}, binary));
  ASSERT_FALSE(mq->Publish(ctx, {"data", "p1"}, ""));
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(mq->Publish(ctx, {"data", "p1", "seq"}, std::to_string(i)));
  auto got = inbox.WaitFor(53);
  ASSERT_EQ(got.size(), 53u);
  EXPECT_EQ(got[0], (Received{"data.p1.T01", {"data", "p1", "T01"}, "one"}));
  EXPECT_EQ(got[1], (Received{"data.p1.a.b", {"data", "p1", "a.b"}, binary}));
  EXPECT_EQ(got[2], (Received{"data.p1", {"data", "p1"}, ""}));
  // One task per subscription: delivery order is kept.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(std::get<2>(got[3 + i]), std::to_string(i));
}

// Publications carry content type "text/plain" and delivery mode 1 and go to the context's
// exchange under the joined routing key.
TEST_F(RabbitTest, PublishProperties) {
  CloseOnExit close{this};
  auto mq = Connect();
  AmqpSettings s{cfg_.Host, static_cast<int>(cfg_.Port), "", cfg_.Username, cfg_.Password, 10};
  std::unique_ptr<AmqpConnection> raw;
  ASSERT_FALSE(AmqpConnection::Dial(s, &raw));
  std::lock_guard lk(raw->mu());
  ASSERT_FALSE(raw->OpenChannel(1));
  std::string queue;
  ASSERT_FALSE(Rabbit::NewQueue(*raw, 1, "kesto-test.props", &queue));
  ASSERT_FALSE(Rabbit::NewExchange(*raw, 1, "kesto.test.props"));
  amqp_queue_bind(raw->state(), 1, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes("kesto.test.props"),
                  amqp_cstring_bytes("data.p1.*"), amqp_empty_table);
  ASSERT_FALSE(raw->ReplyError(amqp_get_rpc_reply(raw->state()), 1));

  ASSERT_FALSE(mq->Publish(Ctx("", "kesto.test.props"), {"data", "p1", "T01"}, "reading"));

  amqp_rpc_reply_t reply = amqp_basic_get(raw->state(), 1, amqp_cstring_bytes(queue.c_str()), /*no_ack=*/1);
  ASSERT_EQ(reply.reply_type, AMQP_RESPONSE_NORMAL);
  ASSERT_EQ(reply.reply.id, AMQP_BASIC_GET_OK_METHOD) << "nothing was routed to the queue";
  const auto* ok = static_cast<amqp_basic_get_ok_t*>(reply.reply.decoded);
  EXPECT_EQ(std::string(static_cast<char*>(ok->routing_key.bytes), ok->routing_key.len), "data.p1.T01");
  amqp_message_t message;
  ASSERT_EQ(amqp_read_message(raw->state(), 1, &message, 0).reply_type, AMQP_RESPONSE_NORMAL);
  EXPECT_EQ(std::string(static_cast<char*>(message.body.bytes), message.body.len), "reading");
  ASSERT_TRUE(message.properties._flags & AMQP_BASIC_CONTENT_TYPE_FLAG);
  EXPECT_EQ(std::string(static_cast<char*>(message.properties.content_type.bytes),
                        message.properties.content_type.len),
            "text/plain");
  ASSERT_TRUE(message.properties._flags & AMQP_BASIC_DELIVERY_MODE_FLAG);
  EXPECT_EQ(message.properties.delivery_mode, 1);
  amqp_destroy_message(&message);
  EXPECT_FALSE(raw->CloseChannel(1));
  EXPECT_FALSE(raw->Close());
}

// Missing context values fail with the stated texts ("queue" is checked first) and leave no
// channel open; so do broker refusals.
TEST_F(RabbitTest, FailuresLeaveNoChannelOpen) {
  CloseOnExit close{this};
  auto mq = Connect();
  const int before = broker->OpenChannels();
  ASSERT_GE(before, 0);

  struct Case {
    const char* name;
    std::function<Error()> call;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"consume without values",
       [&] {
         return mq->Consume(Context(), {"data", "p1", "#"}, 3, [](auto&&...) {});
       },
       "context queue not found"},
      {"consume with exchange only",
       [&] {
         return mq->Consume(Ctx("", "kesto.test.x"), {"data", "p1", "#"}, 3, [](auto&&...) {});
       },
       "context queue not found"},
      {"consume with queue only",
       [&] {
         return mq->Consume(Ctx("kesto-test.q", ""), {"data", "p1", "#"}, 3, [](auto&&...) {});
       },
       "context exchange not found"},
      {"publish without exchange",
       [&] {
         return mq->Publish(Ctx("kesto-test.q", ""), {"data", "p1", "T01"}, "x");
       },
       "context exchange not found"},
      {"reserved exchange name that does not exist (checked passively)",
       [&] { return mq->Consume(Ctx("kesto-test.q2", "amq.direct.nope"), {"x"}, 1, [](auto&&...) {}); },
       "Exception (404) Reason: \"NOT_FOUND - no exchange 'amq.direct.nope' in vhost '/'\""},
      {"publish to a missing exchange",
       [&] { return mq->Publish(Ctx("", "kesto.test.missing"), {"a"}, "x"); },
       "Exception (404) Reason: \"NOT_FOUND - no exchange 'kesto.test.missing' in vhost '/'\""},
  };
  for (const auto& c : cases) {
    Error err = c.call();
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.want) << c.name;
  }
  // Redeclaring a topic exchange as another kind is refused by the broker.
  {
    AmqpSettings s{cfg_.Host, static_cast<int>(cfg_.Port), "", cfg_.Username, cfg_.Password, 10};
    std::unique_ptr<AmqpConnection> raw;
    ASSERT_FALSE(AmqpConnection::Dial(s, &raw));
    std::lock_guard lk(raw->mu());
    ASSERT_FALSE(raw->OpenChannel(1));
    amqp_exchange_declare(raw->state(), 1, amqp_cstring_bytes("kesto.test.direct"),
                          amqp_cstring_bytes("direct"), 0, 1, 0, 0, amqp_empty_table);
    ASSERT_FALSE(raw->ReplyError(amqp_get_rpc_reply(raw->state()), 1));
    raw->CloseChannel(1);
    raw->Close();
  }
  Error err = mq->Consume(Ctx("kesto-test.q3", "kesto.test.direct"), {"x"}, 1, [](auto&&...) {});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(),
              StartsWith("Exception (406) Reason: \"PRECONDITION_FAILED - inequivalent arg 'type'"));

  // The client still works after every failure.
  ASSERT_FALSE(mq->Publish(Ctx("", "amq.topic"), {"data", "p1", "T01"}, "x"));
  EXPECT_EQ(broker->OpenChannels(), before);
}

// The broker's standard topic exchange, where the MQTT plugin publishes, can't be declared;
// subscribing to it works (passive check) and sees its publications.
TEST_F(RabbitTest, AmqTopicExchangeWorks) {
  Inbox inbox;
  CloseOnExit close{this};
  auto mq = Connect();
  const Context ctx = Ctx("kesto-server.p7", "amq.topic");
  ASSERT_FALSE(mq->Consume(ctx, {"data", "p7", "#"}, 3, inbox.AsHandler()));
  ASSERT_FALSE(mq->Publish(ctx, {"data", "p7", "T01"}, "{}"));
  auto got = inbox.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Received{"data.p7.T01", {"data", "p7", "T01"}, "{}"}));
}

// Thousands of publications on one connection: channels do not pile up.
TEST_F(RabbitTest, ThousandsOfPublicationsKeepWorking) {
  Inbox inbox;
  CloseOnExit close{this};
  auto mq = Connect();
  const Context ctx = Ctx("kesto-test.many", "kesto.test.many");
  ASSERT_FALSE(mq->Consume(ctx, {"many", "#"}, -1, inbox.AsHandler()));
  const int before = broker->OpenChannels();
  constexpr int kPublications = 5000;  // more than the broker's channel limit (2047)
  for (int i = 0; i < kPublications; ++i) {
    Error err = mq->Publish(ctx, {"many", std::to_string(i)}, "x");
    ASSERT_FALSE(err) << i << ": " << err.message();
  }
  EXPECT_EQ(inbox.WaitFor(kPublications, 60s).size(), static_cast<std::size_t>(kPublications));
  EXPECT_EQ(broker->OpenChannels(), before);
}

TEST_F(RabbitTest, UnSubscriptionCancelsOnTheSubscriptionsChannel) {
  Inbox data, control;
  CloseOnExit close{this};
  auto mq = Connect();
  const Context ctx = Ctx("kesto-test.unsub", "kesto.test.unsub");
  ASSERT_FALSE(mq->Consume(ctx, {"data", "p1", "#"}, 3, data.AsHandler()));
  ASSERT_FALSE(mq->Consume(Ctx("kesto-test.ctl", "kesto.test.unsub"), {"ctl"}, 1, control.AsHandler()));
  ASSERT_FALSE(mq->Publish(ctx, {"data", "p1", "T01"}, "before"));
  ASSERT_EQ(data.WaitFor(1).size(), 1u);
  const int before = broker->OpenChannels();

  ASSERT_FALSE(mq->UnSubscription(Context(), {"data", "p1", "#"}));
  // The subscription's channel goes away (its task closes it).
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (broker->OpenChannels() != before - 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(broker->OpenChannels(), before - 1);
  ASSERT_FALSE(mq->Publish(ctx, {"data", "p1", "T01"}, "after"));
  ASSERT_FALSE(mq->Publish(ctx, {"ctl"}, "done"));
  ASSERT_EQ(control.WaitFor(1).size(), 1u);
  EXPECT_EQ(data.size(), 1u);
}

TEST_F(RabbitTest, ConnectionFailuresAndCleanup) {
  auto memory = std::make_shared<logger::MemoryWriter>();
  auto saved = logger::Output();
  logger::SetOutput(memory);

  config::RabbitMQ bad = cfg_;
  bad.Password = "wrong-secret";
  std::shared_ptr<MQ> mq;
  Cleanup cleanup;
  Error err = NewMQ(config::MQ{"Rabbit", ""}, config::MQTT{}, bad, &mq, &cleanup);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), StartsWith("创建AMQP客户端错误: "));
  EXPECT_THAT(err.message(), ::testing::Not(HasSubstr("wrong-secret")));
  EXPECT_EQ(mq, nullptr);
  EXPECT_FALSE(cleanup);

  bad = cfg_;
  bad.VHost = "no-such-vhost";
  err = NewMQ(config::MQ{"rabbit", ""}, config::MQTT{}, bad, &mq, &cleanup);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), StartsWith("创建AMQP客户端错误: "));

  // A clean shutdown writes no error record; a second clean-up changes nothing.
  ASSERT_FALSE(NewMQ(config::MQ{"rabbit", ""}, config::MQTT{}, cfg_, &mq, &cleanup));
  Inbox inbox;
  ASSERT_FALSE(mq->Consume(Ctx("kesto-test.cleanup", "kesto.test.cleanup"), {"c"}, 1, inbox.AsHandler()));
  cleanup();
  cleanup();
  EXPECT_EQ(memory->Text(), "");
  // Operations after the clean-up fail instead of hanging.
  EXPECT_TRUE(mq->Publish(Ctx("", "amq.topic"), {"c"}, "x"));
  EXPECT_TRUE(mq->Consume(Ctx("q", "amq.topic"), {"c"}, 1, [](auto&&...) {}));
  logger::SetOutput(saved);
}

// Heartbeats are serviced: with a 1-second heartbeat, an idle publication connection and a
// subscription whose handler runs for several seconds both survive.
TEST_F(RabbitTest, HeartbeatsKeepIdleAndBusyConnectionsAlive) {
  AmqpSettings s{cfg_.Host, static_cast<int>(cfg_.Port), "", cfg_.Username, cfg_.Password, 1};
  std::unique_ptr<AmqpConnection> conn;
  ASSERT_FALSE(AmqpConnection::Dial(s, &conn));
  auto rabbit = Rabbit::NewRabbit(std::move(conn));
  std::mutex mu;
  std::condition_variable cv;
  int handled = 0;
  const Context ctx = Ctx("kesto-test.beat", "kesto.test.beat");
  ASSERT_FALSE(rabbit->Consume(ctx, {"beat"}, 1, [&](auto&&...) {
    std::this_thread::sleep_for(4s);  // far beyond two heartbeat periods
    std::lock_guard lk(mu);
    ++handled;
    cv.notify_all();
  }));
  ASSERT_FALSE(rabbit->Publish(ctx, {"beat"}, "1"));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return handled == 1; }));
  }
  // Both connections are still usable.
  ASSERT_FALSE(rabbit->Publish(ctx, {"beat"}, "2"));
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 20s, [&] { return handled == 2; }));
  }
  rabbit->Close();
}

}  // namespace
}  // namespace kesto::mq
