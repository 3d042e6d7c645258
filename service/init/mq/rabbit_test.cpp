// The RabbitMQ variant against a real RabbitMQ node on free loopback ports (one node for the
// whole program: it takes about ten seconds to start).

#include "service/init/mq/rabbit.h"

#include <amqp.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "service/init/mq/mq.h"
#include "service/init/mq/mqtest.h"
#include "service/logger/logger.h"
#include "testsupport/eventually.h"
#include "testsupport/log_capture.h"
#include "testsupport/rabbitmq.h"

namespace kesto::mq {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using mqtest::Received;

// Lets held handlers go (sets `release` and wakes them): when called, and at the latest when it
// leaves scope, so that a failing test never closes a client with handlers still held.
struct ReleaseOnExit {
  std::mutex& mu;
  std::condition_variable& cv;
  bool& release;
  void operator()() {
    {
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
  }
  ~ReleaseOnExit() { (*this)(); }
};
using testsupport::Eventually;
using testsupport::LogCapture;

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
    for (auto& r : rabbits_) r->Close();
    rabbits_.clear();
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
  AmqpSettings Settings() const {
    return AmqpSettings{cfg_.Host, static_cast<int>(cfg_.Port), "", cfg_.Username, cfg_.Password, 10};
  }
  // A client with its own options; closed by CloseAll.
  std::shared_ptr<Rabbit> NewClient(RabbitOptions options = {}) {
    std::unique_ptr<AmqpConnection> conn;
    Error err = AmqpConnection::Dial(Settings(), &conn);
    EXPECT_FALSE(err) << err.message();
    if (err) return nullptr;
    auto rabbit = Rabbit::NewRabbit(std::move(conn), options);
    rabbits_.push_back(rabbit);
    return rabbit;
  }
  static Context Ctx(const std::string& queue, const std::string& exchange) {
    Context ctx;
    if (!queue.empty()) ctx = ctx.WithText("queue", queue);
    if (!exchange.empty()) ctx = ctx.WithText("exchange", exchange);
    return ctx;
  }

  config::RabbitMQ cfg_;
  std::vector<Cleanup> cleanups_;
  std::vector<std::shared_ptr<Rabbit>> rabbits_;
};

// The broker's view of a queue ("list_queues" columns), or "" when it has no such queue.
std::string QueueInfo(const std::string& name, const std::vector<std::string>& columns) {
  std::vector<std::string> args{"list_queues", "-q", "--no-table-headers", "name"};
  args.insert(args.end(), columns.begin(), columns.end());
  std::string out;
  if (broker->Ctl(args, &out) != 0) return "?";
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + "\t", 0) == 0) return line.substr(name.size() + 1);
  }
  return "";
}

TEST(PercentDecode, DecodesTheWayAnAmqpUrlDoes) {
  struct Case {
    std::string in;
    std::string want;  // ignored when an error is wanted
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"guest", "guest", ""},
      {"%2F", "/", ""},
      {"%2f", "/", ""},
      {"p%40ss", "p@ss", ""},
      {"p@ss", "p@ss", ""},  // no "%": unchanged
      {"a+b c", "a+b c", ""},
      {"%25", "%", ""},
      {"%2541", "%41", ""},  // decoded once
      {"%E6%B2%B9", "\xE6\xB2\xB9", ""},
      {"%00x", std::string("\0x", 2), ""},
      {"%G1", "", "invalid percent-escape at byte 0"},
      {"ab%1", "", "invalid percent-escape at byte 2"},
      {"50%", "", "invalid percent-escape at byte 2"},
      {"%%41", "", "invalid percent-escape at byte 0"},
  };
  for (const auto& c : cases) {
    std::string out = "untouched";
    Error err = PercentDecode(c.in, &out);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.in << ": " << err.message();
      EXPECT_EQ(out, c.want) << c.in;
    } else {
      ASSERT_TRUE(err) << c.in;
      EXPECT_EQ(err.message(), c.error) << c.in;
      EXPECT_EQ(out, "untouched") << c.in;
    }
  }
}

TEST(Backoff, DoublesUpToTheCapAndStartsOverAfterReset) {
  const RabbitOptions defaults;
  Backoff b(defaults.reconnect_first, defaults.reconnect_cap);
  std::vector<long> got;
  for (int i = 0; i < 8; ++i) got.push_back(static_cast<long>(b.Next().count()));
  EXPECT_THAT(got, ElementsAre(1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000));
  b.Reset();
  EXPECT_EQ(b.Next().count(), 1000);
  EXPECT_EQ(b.Next().count(), 2000);

  Backoff odd(700ms, 1000ms);
  EXPECT_EQ(odd.Next().count(), 700);
  EXPECT_EQ(odd.Next().count(), 1000);
  EXPECT_EQ(odd.Next().count(), 1000);
}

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
  // Different routing keys are handled concurrently, in no fixed order; one routing key keeps
  // the delivery order.
  std::vector<Received> others;
  std::vector<std::string> seq;
  for (const auto& r : got) {
    if (std::get<0>(r) == "data.p1.seq") {
      seq.push_back(std::get<2>(r));
    } else {
      others.push_back(r);
    }
  }
  EXPECT_THAT(others, ::testing::UnorderedElementsAre(Received{"data.p1.T01", {"data", "p1", "T01"}, "one"},
                                                      Received{"data.p1.a.b", {"data", "p1", "a.b"}, binary},
                                                      Received{"data.p1", {"data", "p1"}, ""}));
  ASSERT_EQ(seq.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seq[i], std::to_string(i));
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

  // The client still works after every failure; what stays open is the one publication channel
  // (the broker closed the earlier one over the missing exchange).
  ASSERT_FALSE(mq->Publish(Ctx("", "amq.topic"), {"data", "p1", "T01"}, "x"));
  EXPECT_EQ(broker->OpenChannels(), before + 1);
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
  EXPECT_EQ(broker->OpenChannels(), before + 1);  // the one publication channel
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
  Eventually([&] { return broker->OpenChannels() == before - 1; }, 20s);
  EXPECT_EQ(broker->OpenChannels(), before - 1);
  ASSERT_FALSE(mq->Publish(ctx, {"data", "p1", "T01"}, "after"));
  ASSERT_FALSE(mq->Publish(ctx, {"ctl"}, "done"));
  ASSERT_EQ(control.WaitFor(1).size(), 1u);
  EXPECT_EQ(data.size(), 1u);
}

TEST_F(RabbitTest, ConnectionFailuresAndCleanup) {
  LogCapture log;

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
  EXPECT_EQ(log.Text(), "");
  // Operations after the clean-up fail instead of hanging.
  EXPECT_TRUE(mq->Publish(Ctx("", "amq.topic"), {"c"}, "x"));
  EXPECT_TRUE(mq->Consume(Ctx("q", "amq.topic"), {"c"}, 1, [](auto&&...) {}));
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

// Configurations for the earlier service percent-encode the user name, password and virtual
// host (they were parts of an AMQP URL): "%2F" is the virtual host "/", "p%40ss" is "p@ss".
TEST_F(RabbitTest, PercentEncodedCredentialsAndVirtualHost) {
  Inbox inbox;
  CloseOnExit close{this};
  ASSERT_EQ(broker->Ctl({"add_user", "kesto-at", "p@ss%word"}), 0);
  ASSERT_EQ(broker->Ctl({"set_permissions", "-p", "/", "kesto-at", ".*", ".*", ".*"}), 0);

  cfg_.Username = "kesto%2Dat";
  cfg_.Password = "p%40ss%25word";
  cfg_.VHost = "%2F";
  auto mq = Connect();
  ASSERT_NE(mq, nullptr);
  const Context ctx = Ctx("kesto-test.encoded", "kesto.test.encoded");
  ASSERT_FALSE(mq->Consume(ctx, {"enc"}, 1, inbox.AsHandler()));
  ASSERT_FALSE(mq->Publish(ctx, {"enc"}, "x"));
  EXPECT_EQ(inbox.WaitFor(1).size(), 1u);
  std::string conns;
  ASSERT_EQ(broker->Ctl({"list_connections", "-q", "--no-table-headers", "user", "vhost"}, &conns), 0);
  EXPECT_THAT(conns, HasSubstr("kesto-at\t/"));

  // Invalid escapes are refused at start, naming the field but never quoting its value.
  struct Bad {
    std::string config::RabbitMQ::*field;
    std::string value;
    std::string name;
  };
  const std::vector<Bad> bad = {
      {&config::RabbitMQ::Password, "p@ss%word", "RabbitMQ.Password"},  // the raw password
      {&config::RabbitMQ::Password, "secret%", "RabbitMQ.Password"},
      {&config::RabbitMQ::Username, "kesto%G1", "RabbitMQ.Username"},
      {&config::RabbitMQ::VHost, "%2x", "RabbitMQ.VHost"},
  };
  for (const auto& b : bad) {
    config::RabbitMQ c = cfg_;
    c.*b.field = b.value;
    std::shared_ptr<MQ> refused;
    Cleanup cleanup;
    Error err = NewMQ(config::MQ{"rabbit", ""}, config::MQTT{}, c, &refused, &cleanup);
    ASSERT_TRUE(err) << b.value;
    EXPECT_THAT(err.message(), StartsWith("创建AMQP客户端错误: " + b.name + ": invalid percent-escape at byte "));
    EXPECT_THAT(err.message(), ::testing::Not(HasSubstr(b.value)));
    EXPECT_EQ(refused, nullptr);
    EXPECT_FALSE(cleanup);
  }
}

// Several service instances with the same queue name consume one project's queue as
// competing consumers; the queue lives while any of them consumes and goes with the last.
TEST_F(RabbitTest, InstancesShareAQueueAsCompetingConsumers) {
  Inbox first, second;
  CloseOnExit close{this};
  auto a = NewClient();
  auto b = NewClient();
  ASSERT_TRUE(a && b);
  const Context ctx = Ctx("kesto-test.shared", "kesto.test.shared");
  ASSERT_FALSE(a->Consume(ctx, {"shared", "#"}, -1, first.AsHandler()));
  ASSERT_FALSE(b->Consume(ctx, {"shared", "#"}, -1, second.AsHandler()));
  // durable, auto_delete, exclusive, consumers
  EXPECT_EQ(QueueInfo("kesto-test.shared", {"durable", "auto_delete", "exclusive", "consumers"}),
            "true\ttrue\tfalse\t2");

  for (int i = 0; i < 20; ++i) ASSERT_FALSE(a->Publish(ctx, {"shared", "r"}, std::to_string(i)));
  ASSERT_TRUE(Eventually([&] { return first.size() + second.size() >= 20; }));
  std::this_thread::sleep_for(300ms);  // nothing more (no copies) arrives
  auto got = first.WaitFor(0);
  auto more = second.WaitFor(0);
  EXPECT_GT(got.size(), 0u);
  EXPECT_GT(more.size(), 0u);
  got.insert(got.end(), more.begin(), more.end());
  std::set<std::string> payloads;
  for (const auto& r : got) payloads.insert(std::get<2>(r));
  EXPECT_EQ(got.size(), 20u);
  EXPECT_EQ(payloads.size(), 20u);

  // One instance leaves: the queue stays and the other gets everything.
  b->Close();
  const std::size_t before = first.size();
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(a->Publish(ctx, {"shared", "r"}, "later"));
  EXPECT_EQ(first.WaitFor(before + 5).size(), before + 5);
  // The last one leaves: the broker deletes the queue (readings for it are dropped until an
  // instance declares it again).
  a->Close();
  EXPECT_TRUE(Eventually([] { return QueueInfo("kesto-test.shared", {"consumers"}).empty(); }));
}

// Close hands every delivery the client already took off the queue to the handler, whose
// publications still go out; the drain is bounded by its time limit.
TEST_F(RabbitTest, CloseDrainsDeliveriesAlreadyTakenOffTheQueue) {
  LogCapture log;
  struct Case {
    const char* name;
    int readings;
    std::chrono::milliseconds handler_time;
    std::chrono::milliseconds drain_limit;
    bool all_handled;
  };
  const std::vector<Case> cases = {
      {"within the limit", 10, 200ms, 60s, true},
      {"limit reached", 40, 500ms, 1s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inbox converted;
    CloseOnExit close{this};
    auto observer = NewClient();
    ASSERT_TRUE(observer);
    const std::string queue = std::string("kesto-test.drain.") + (c.all_handled ? "all" : "limit");
    const Context in = Ctx(queue, "kesto.test.drain");
    const Context out = Ctx(queue + ".out", "kesto.test.drain");
    ASSERT_FALSE(observer->Consume(out, {"converted", "#"}, 2, converted.AsHandler()));

    RabbitOptions options;
    options.drain_limit = c.drain_limit;
    options.handlers = 1;  // one reading at a time, so that the limit is reached
    auto worker = NewClient(options);
    ASSERT_TRUE(worker);
    std::atomic<int> handled{0};
    std::atomic<int> failed{0};
    ASSERT_FALSE(worker->Consume(in, {"reading", "#"}, 2, [&](const std::string&, const auto& parts, auto payload) {
      std::this_thread::sleep_for(c.handler_time);
      if (worker->Publish(out, {"converted", parts[1]}, payload)) ++failed;
      ++handled;
    }));
    for (int i = 0; i < c.readings; ++i) {
      ASSERT_FALSE(observer->Publish(in, {"reading", std::to_string(i)}, std::to_string(i)));
    }
    // Every reading has left the queue (taken by the worker's connection, acknowledged).
    ASSERT_TRUE(Eventually([&] { return QueueInfo(queue, {"messages"}) == "0"; }));

    const auto start = std::chrono::steady_clock::now();
    worker->Close();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(failed.load(), 0);
    if (c.all_handled) {
      EXPECT_EQ(handled.load(), c.readings);
      EXPECT_EQ(converted.WaitFor(c.readings).size(), static_cast<std::size_t>(c.readings));
    } else {
      EXPECT_LT(handled.load(), c.readings);
      EXPECT_LT(took, 15s);  // the readings left would take 20 s
      EXPECT_NE(log.WaitFor({"drain limit reached", queue}, 5s), "");
    }
  }
  EXPECT_EQ(log.WaitFor({"rabbitmq close error"}, 0s), "");
}

// A broker restart (same node, same port): every subscription reports the loss and comes back
// on its own — queue and binding declared again — and so does the publication connection.
// Publications while the broker is down fail instead of blocking, and Close ends a subscription
// that is waiting to reconnect at once.
TEST_F(RabbitTest, BrokerRestartReconnectsSubscriptionsAndPublications) {
  LogCapture log;
  Inbox inbox;
  CloseOnExit close{this};
  RabbitOptions fast;
  fast.reconnect_first = 200ms;
  fast.reconnect_cap = 1s;
  auto rabbit = NewClient(fast);
  RabbitOptions slow;  // its next attempt after the loss would be a minute away
  slow.reconnect_first = 60s;
  slow.reconnect_cap = 60s;
  auto sleeper = NewClient(slow);
  ASSERT_TRUE(rabbit && sleeper);
  const Context ctx = Ctx("kesto-test.p9", "kesto.test.restart");
  ASSERT_FALSE(rabbit->Consume(ctx, {"data", "p9", "#"}, 3, inbox.AsHandler()));
  ASSERT_FALSE(sleeper->Consume(Ctx("kesto-test.sleeper", "kesto.test.restart"), {"sleeper"}, 1, [](auto&&...) {}));
  ASSERT_FALSE(rabbit->Publish(ctx, {"data", "p9", "T01"}, "before"));
  ASSERT_EQ(inbox.WaitFor(1).size(), 1u);
  EXPECT_TRUE(rabbit->IsConnected());

  broker->StopNode();
  EXPECT_NE(log.WaitFor({"rabbitmq subscription", "data.p9.#", "kesto-test.p9", "lost its connection: ",
                         "CONNECTION_FORCED", "reconnecting in 0.2s"}),
            "")
      << log.Text();
  EXPECT_NE(log.WaitFor({"rabbitmq publication connection lost: "}), "") << log.Text();
  EXPECT_NE(log.WaitFor({"kesto-test.sleeper", "lost its connection", "reconnecting in 60s"}), "") << log.Text();
  // Attempts go on while the broker is away, each logged with its cause.
  EXPECT_NE(log.WaitFor({"data.p9.#", "reconnection failed: ", "Connection refused"}), "") << log.Text();

  EXPECT_TRUE(rabbit->Publish(ctx, {"data", "p9", "T01"}, "while down"));
  EXPECT_FALSE(rabbit->IsConnected());
  const auto start = std::chrono::steady_clock::now();
  sleeper->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  std::string err;
  ASSERT_TRUE(broker->StartNode(&err)) << err;
  // Once both connections are back, readings flow again through a queue and binding declared
  // anew (the broker dropped the auto-delete queue with its consumer).
  int sent = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        if (!rabbit->Publish(ctx, {"data", "p9", "T02"}, "after " + std::to_string(sent))) ++sent;
        for (const auto& r : inbox.WaitFor(0)) {
          if (std::get<2>(r).rfind("after", 0) == 0) return true;
        }
        std::this_thread::sleep_for(400ms);
        return false;
      },
      90s))
      << log.Text();
  const auto got = inbox.WaitFor(0);
  EXPECT_EQ(std::get<1>(got.back()), (std::vector<std::string>{"data", "p9", "T02"}));
  EXPECT_NE(log.WaitFor({"data.p9.#", "reconnected; consuming again"}, 0s), "");
  EXPECT_NE(log.WaitFor({"rabbitmq publication connection reconnected"}, 0s), "");
  EXPECT_EQ(QueueInfo("kesto-test.p9", {"consumers"}), "1");
  EXPECT_TRUE(Eventually([&] { return rabbit->IsConnected(); }, 30s));
  rabbit->Close();
  EXPECT_FALSE(rabbit->IsConnected());
}

// RabbitMQ.MaxPayload: a larger delivery is read off the connection without being kept and
// dropped before the handler, counted, and reported by one record per 10 s; a body of exactly
// the limit and smaller ones are handled, in order, on the same connection.
TEST_F(RabbitTest, DeliveriesOverTheLimitAreDroppedUnhandled) {
  LogCapture log;
  Inbox inbox;
  CloseOnExit close{this};
  RabbitOptions options;
  options.max_payload = 4096;
  auto rabbit = NewClient(options);
  ASSERT_TRUE(rabbit);
  const Context ctx = Ctx("kesto-test.large", "kesto.test.large");
  ASSERT_FALSE(rabbit->Consume(ctx, {"large", "#"}, 2, inbox.AsHandler()));
  ASSERT_FALSE(rabbit->Publish(ctx, {"large", "over"}, std::string(5000, 'x')));
  ASSERT_FALSE(rabbit->Publish(ctx, {"large", "limit"}, std::string(4096, 'y')));
  ASSERT_FALSE(rabbit->Publish(ctx, {"large", "huge"}, std::string(3 << 20, 'z')));  // many body frames
  ASSERT_FALSE(rabbit->Publish(ctx, {"large", "small"}, "s"));
  const auto got = inbox.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<0>(got[0]), "large.limit");
  EXPECT_EQ(std::get<2>(got[0]), std::string(4096, 'y'));
  EXPECT_EQ(std::get<0>(got[1]), "large.small");
  EXPECT_EQ(rabbit->dropped_too_large(), 2u);
  EXPECT_TRUE(rabbit->IsConnected());
  EXPECT_NE(log.WaitFor({"RabbitMQ消息超过大小上限4096字节，已丢弃：large.over，5000字节（自上次记录共丢弃1条）"}, 0s), "")
      << log.Text();
  EXPECT_EQ(log.WaitFor({"large.huge"}, 0s), "") << "one record per 10 s";
  EXPECT_EQ(log.WaitFor({"lost its connection"}, 0s), "");
}

// Sets the node's memory high watermark to 0 while it lives: the broker raises its memory alarm
// and blocks every connection that publishes (it reads nothing more from it).
class MemoryAlarm {
 public:
  MemoryAlarm() { on_ = broker->Ctl({"set_vm_memory_high_watermark", "0"}) == 0; }
  ~MemoryAlarm() { Clear(); }
  bool on() const { return on_; }
  void Clear() {
    if (on_) broker->Ctl({"set_vm_memory_high_watermark", "0.4"});
    on_ = false;
  }

 private:
  bool on_ = false;
};

// Runs `f` on a thread of its own and waits up to `limit` for its result. A call still blocked
// then would keep the program from ever ending, so the program ends with a failure instead.
template <class F>
auto Within(std::chrono::seconds limit, const char* what, F f) {
  auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: %s did not return within %llds; ending the test program\n", what,
                 static_cast<long long>(limit.count()));
    broker->Stop();
    std::_Exit(1);
  }
  return result.get();
}

// A broker under a resource alarm blocks publishers. Every publication then fails within its
// time limit (a large one whose write the broker stops reading included), later ones at once;
// heartbeats keep both connections up meanwhile; publications work again once the alarm is
// over; and Close returns within its documented bound while the broker is blocked.
TEST_F(RabbitTest, BlockedBrokerBoundsPublicationsKeepsHeartbeatsAndCloses) {
  LogCapture log;
  Inbox inbox;
  CloseOnExit close{this};
  RabbitOptions options;
  options.publish_timeout = 3s;
  options.drain_limit = 2s;
  AmqpSettings settings = Settings();
  settings.heartbeat_seconds = 1;  // a connection that misses heartbeats is dropped within seconds
  std::unique_ptr<AmqpConnection> conn;
  ASSERT_FALSE(AmqpConnection::Dial(settings, &conn));
  auto rabbit = Rabbit::NewRabbit(std::move(conn), options);
  rabbits_.push_back(rabbit);
  const Context ctx = Ctx("kesto-test.blocked", "kesto.test.blocked");
  ASSERT_FALSE(rabbit->Consume(ctx, {"blocked", "#"}, 2, inbox.AsHandler()));
  ASSERT_FALSE(rabbit->Publish(ctx, {"blocked", "before"}, "before"));
  ASSERT_EQ(inbox.WaitFor(1).size(), 1u);

  auto timed_publish = [&](std::size_t size, std::chrono::steady_clock::duration* took) {
    const auto start = std::chrono::steady_clock::now();
    Error err = Within(30s, "Publish", [&] { return rabbit->Publish(ctx, {"blocked", "during"}, std::string(size, 'p')); });
    *took = std::chrono::steady_clock::now() - start;
    return err;
  };
  {
    MemoryAlarm alarm;
    ASSERT_TRUE(alarm.on());
    // The broker blocks a connection when it publishes, and says so. The first publication's
    // write stalls once the broker stops reading and is cut off at the limit (the connection
    // is dialled again); the next one waits for its confirmation until the limit; once the
    // broker's notice is in, publications fail at once.
    std::chrono::steady_clock::duration took;
    Error err = timed_publish(std::size_t{32} << 20, &took);
    EXPECT_TRUE(err);
    EXPECT_LT(took, options.publish_timeout + 2s) << err.message();  // + the keeper's tick
    ASSERT_TRUE(Eventually([&] {
      Error err = timed_publish(10, &took);
      EXPECT_TRUE(err);
      EXPECT_LT(took, options.publish_timeout + 2s) << err.message();
      return err && err.message().find("rabbitmq connection blocked by the broker: ") == 0 && took < 1s;
    }));
    EXPECT_NE(log.WaitFor({"rabbitmq connection blocked by the broker: "}, 0s), "") << log.Text();
    // Five heartbeat periods: the connections stay up (the subscription's never drops).
    std::this_thread::sleep_for(5s);
    EXPECT_TRUE(Eventually([&] { return rabbit->IsConnected(); }, 10s));
    EXPECT_EQ(log.WaitFor({"lost its connection"}, 0s), "") << log.Text();
  }
  // The alarm is over: publications go through again.
  ASSERT_TRUE(Eventually(
      [&] {
        if (rabbit->Publish(ctx, {"blocked", "after"}, "after")) {
          std::this_thread::sleep_for(200ms);
          return false;
        }
        return true;
      },
      30s))
      << log.Text();
  EXPECT_TRUE(Eventually([&] {
    for (const auto& r : inbox.WaitFor(0)) {
      if (std::get<2>(r) == "after") return true;
    }
    return false;
  }));

  MemoryAlarm again;
  ASSERT_TRUE(again.on());
  std::chrono::steady_clock::duration took;
  EXPECT_TRUE(timed_publish(10, &took));
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    while (!stop.load()) rabbit->Publish(ctx, {"blocked", "closing"}, std::string(1 << 20, 'c'));
  });
  const auto start = std::chrono::steady_clock::now();
  Within(60s, "Close", [&] {
    rabbit->Close();
    return 0;
  });
  took = std::chrono::steady_clock::now() - start;
  stop.store(true);
  publisher.join();
  EXPECT_LT(took, options.drain_limit + options.publish_timeout + 10s);
  EXPECT_FALSE(rabbit->IsConnected());
}


// ---------------------------------------------------------------------------------------------
// At-least-once delivery

// A client for MQ.Delivery "at-least-once" with the given window and handler threads.
RabbitOptions AtLeastOnce(int prefetch = 0, int handlers = 0) {
  RabbitOptions options;
  options.delivery = Delivery::kAtLeastOnce;
  options.prefetch = prefetch;
  options.handlers = handlers;
  options.retry_first = 20ms;
  options.retry_cap = 200ms;
  return options;
}

// The queue outlives every instance: readings that arrive while no instance consumes wait in
// it (durable, not auto-delete), and conversions are published persistent. At-most-once keeps
// the auto-delete queue and non-persistent publications.
TEST_F(RabbitTest, AtLeastOnceQueueOutlivesInstancesAndPublishesPersistent) {
  Inbox first, second;
  CloseOnExit close{this};
  auto publisher = NewClient();
  ASSERT_TRUE(publisher);
  const Context ctx = Ctx("kesto-test.alo.durable", "kesto.test.alo");
  {
    auto a = NewClient(AtLeastOnce());
    ASSERT_TRUE(a);
    ASSERT_FALSE(a->Consume(ctx, {"alo", "#"}, -1, first.AsHandler()));
    EXPECT_EQ(QueueInfo("kesto-test.alo.durable", {"durable", "auto_delete", "exclusive"}), "true\tfalse\tfalse");
    a->Close();
  }
  for (int i = 0; i < 30; ++i) ASSERT_FALSE(publisher->Publish(ctx, {"alo", "r"}, std::to_string(i)));
  EXPECT_EQ(QueueInfo("kesto-test.alo.durable", {"messages", "consumers"}), "30\t0");

  auto b = NewClient(AtLeastOnce());
  ASSERT_TRUE(b);
  ASSERT_FALSE(b->Consume(ctx, {"alo", "#"}, -1, second.AsHandler()));
  auto got = second.WaitFor(30);
  ASSERT_EQ(got.size(), 30u);
  // One routing key: one handler thread, delivery order kept.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(std::get<2>(got[i]), std::to_string(i));
  EXPECT_TRUE(Eventually([] { return QueueInfo("kesto-test.alo.durable", {"messages"}) == "0"; }));

  // Delivery mode per client: 2 (persistent) at-least-once, 1 at-most-once.
  std::unique_ptr<AmqpConnection> raw;
  ASSERT_FALSE(AmqpConnection::Dial(Settings(), &raw));
  std::lock_guard lk(raw->mu());
  ASSERT_FALSE(raw->OpenChannel(1));
  std::string queue;
  ASSERT_FALSE(Rabbit::NewQueue(*raw, 1, "kesto-test.alo.mode", &queue));
  amqp_queue_bind(raw->state(), 1, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes("kesto.test.alo"),
                  amqp_cstring_bytes("mode.*"), amqp_empty_table);
  ASSERT_FALSE(raw->ReplyError(amqp_get_rpc_reply(raw->state()), 1));
  for (const auto& [client, mode] : {std::pair{b.get(), 2}, std::pair{publisher.get(), 1}}) {
    ASSERT_FALSE(client->Publish(ctx, {"mode", "x"}, "m"));
    amqp_rpc_reply_t reply = amqp_basic_get(raw->state(), 1, amqp_cstring_bytes(queue.c_str()), /*no_ack=*/1);
    ASSERT_EQ(reply.reply.id, AMQP_BASIC_GET_OK_METHOD) << "nothing was routed to the queue";
    amqp_message_t message;
    ASSERT_EQ(amqp_read_message(raw->state(), 1, &message, 0).reply_type, AMQP_RESPONSE_NORMAL);
    EXPECT_EQ(message.properties.delivery_mode, mode);
    amqp_destroy_message(&message);
  }
  EXPECT_FALSE(raw->Close());
  b->Close();
  // Still there with nobody consuming; the test removes it.
  EXPECT_EQ(QueueInfo("kesto-test.alo.durable", {"consumers"}), "0");
  broker->Ctl({"delete_queue", "kesto-test.alo.durable"});
}

// Each delivery is acknowledged only once its handler has returned: kDone acknowledges, kRetry
// hands the delivery back (after a back-off) and the broker delivers it again, flagged as
// redelivered; while handlers run, the broker holds exactly the window unacknowledged.
TEST_F(RabbitTest, AtLeastOnceAcknowledgesAfterTheHandlerAndRetriesHandBack) {
  LogCapture log;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::map<std::string, int> seen;  // payload → deliveries
  CloseOnExit close{this};
  auto publisher = NewClient();
  ASSERT_TRUE(publisher);
  const std::string name = "kesto-test.alo.ack";
  const Context ctx = Ctx(name, "kesto.test.alo");
  auto c = NewClient(AtLeastOnce(/*prefetch=*/4, /*handlers=*/8));
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->ConsumeAcked(ctx, {"ack", "#"}, -1,
                               [&](const std::string&, const std::vector<std::string>&, std::string_view payload) {
                                 std::unique_lock lk(mu);
                                 const int n = ++seen[std::string(payload)];
                                 cv.notify_all();
                                 cv.wait(lk, [&] { return release; });
                                 // "retry" fails twice (its publication, say), then succeeds.
                                 return payload == "retry" && n <= 2 ? Disposition::kRetry : Disposition::kDone;
                               }));
  // Whatever happens, the handlers are let go before the client closes.
  ReleaseOnExit let_go{mu, cv, release};
  ASSERT_FALSE(publisher->Publish(ctx, {"ack", "retry"}, "retry"));
  for (int i = 0; i < 9; ++i) ASSERT_FALSE(publisher->Publish(ctx, {"ack", std::to_string(i)}, std::to_string(i)));
  // Handlers blocked: the window (4) is out, nothing of it acknowledged.
  EXPECT_TRUE(Eventually([&] { return QueueInfo(name, {"messages_ready", "messages_unacknowledged"}) == "6\t4"; }));
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lk(mu);
    EXPECT_GE(seen.size(), 1u);
    EXPECT_LE(seen.size(), 4u);  // the broker sent no more than the window
  }
  EXPECT_EQ(QueueInfo(name, {"messages_ready", "messages_unacknowledged"}), "6\t4");
  let_go();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return seen.size() == 10 && seen["retry"] == 3;
  }));
  EXPECT_TRUE(Eventually([&] { return QueueInfo(name, {"messages_ready", "messages_unacknowledged"}) == "0\t0"; }));
  {
    std::lock_guard lk(mu);
    for (const auto& [payload, n] : seen) EXPECT_EQ(n, payload == "retry" ? 3 : 1) << payload;
  }
  EXPECT_EQ(c->handed_back(), 2u);
  EXPECT_EQ(c->redelivered(), 2u);
  EXPECT_NE(log.WaitFor({"handed back to the broker for a new delivery", name}, 5s), "");
  c->Close();
  broker->Ctl({"delete_queue", name});
}

// A delivery whose handler had not returned when its instance went away (here: a client that
// closes with a handler still publishing past the drain limit) is not lost: another instance
// on the same queue gets it again.
TEST_F(RabbitTest, AtLeastOnceUnfinishedDeliveriesComeBackToTheNextInstance) {
  Inbox second;
  std::atomic<int> started{0};
  CloseOnExit close{this};
  auto publisher = NewClient();
  ASSERT_TRUE(publisher);
  const std::string name = "kesto-test.alo.unfinished";
  const Context ctx = Ctx(name, "kesto.test.alo");
  RabbitOptions options = AtLeastOnce(/*prefetch=*/8, /*handlers=*/1);
  options.drain_limit = 300ms;
  auto first = NewClient(options);
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->ConsumeAcked(ctx, {"unfinished", "#"}, -1, [&](auto&&...) {
    ++started;
    std::this_thread::sleep_for(1s);  // longer than the drain limit
    return Disposition::kDone;
  }));
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(publisher->Publish(ctx, {"unfinished", "k"}, std::to_string(i)));
  ASSERT_TRUE(Eventually([&] { return started.load() >= 1; }));
  first->Close();
  const int handled_by_first = started.load();
  ASSERT_LT(handled_by_first, 5);

  auto next = NewClient(AtLeastOnce());
  ASSERT_TRUE(next);
  ASSERT_FALSE(next->Consume(ctx, {"unfinished", "#"}, -1, second.AsHandler()));
  // Everything the first did not acknowledge: at least the readings it never started.
  // (The reading in progress at the end was not acknowledged either: it comes back too.)
  std::set<std::string> payloads;
  EXPECT_TRUE(Eventually([&] {
    for (const auto& r : second.WaitFor(0)) payloads.insert(std::get<2>(r));
    for (int i = handled_by_first; i < 5; ++i) {
      if (payloads.count(std::to_string(i)) == 0) return false;
    }
    return true;
  }));
  EXPECT_GE(next->redelivered(), static_cast<std::uint64_t>(5 - handled_by_first));
  next->Close();
  broker->Ctl({"delete_queue", name});
}

// Many publications wait for their confirmations at once (the handler threads of several
// subscriptions): each gets its own outcome. A publication to a missing exchange fails with the
// broker's error — so do the publications in flight on the channel the broker closes over it —
// and the publications after it go on.
TEST_F(RabbitTest, ConcurrentPublicationsEachGetTheirConfirmation) {
  Inbox inbox;
  CloseOnExit close{this};
  auto mq = NewClient();
  ASSERT_TRUE(mq);
  const Context ctx = Ctx("kesto-test.concurrent", "kesto.test.concurrent");
  ASSERT_FALSE(mq->Consume(ctx, {"c", "#"}, -1, inbox.AsHandler()));
  const Context missing = Ctx("", "kesto.test.missing-exchange");
  std::atomic<int> failures{0};
  std::atomic<int> other_failures{0};
  std::atomic<int> missing_refused{0};
  std::mutex texts_mu;
  std::vector<std::string> texts;  // every failure other than the expected NOT_FOUND
  auto note = [&](const char* what, const Error& err) {
    std::lock_guard lk(texts_mu);
    texts.push_back(std::string(what) + ": " + (err ? err.message() : "no error"));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        if (Error err = mq->Publish(ctx, {"c", std::to_string(t)}, std::to_string(i))) {
          ++failures;
          if (err.message().find("NOT_FOUND") == std::string::npos) {
            ++other_failures;
            note("existing exchange", err);
          }
        }
        if (t == 0 && i % 25 == 0) {
          Error err = mq->Publish(missing, {"c", "x"}, "lost");
          if (err && err.message().find("NOT_FOUND") != std::string::npos) {
            ++missing_refused;
          } else {
            note("missing exchange", err);
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string seen = fmt::format("{}", fmt::join(texts, "\n"));
  EXPECT_EQ(missing_refused.load(), 4) << seen;
  EXPECT_EQ(other_failures.load(), 0) << seen;
  EXPECT_LT(failures.load(), 1600 / 4);
  // Every confirmed publication arrived (one failed by the closing may have arrived too).
  const auto confirmed = static_cast<std::size_t>(1600 - failures.load());
  EXPECT_GE(inbox.WaitFor(confirmed).size(), confirmed);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(mq->Publish(ctx, {"c", "after"}, "ok"));
}

// ---------------------------------------------------------------------------------------------
// Converting subscriptions (one event loop per subscription)

// What a converting handler saw end: the delivery's payload → "ok" or the publication's error.
struct Outcomes {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> ended;
  std::size_t size() {
    std::lock_guard lk(mu);
    return ended.size();
  }
  std::vector<std::string> Of(const std::string& payload) {
    std::lock_guard lk(mu);
    return ended[payload];
  }
};

// Converts every body beginning with "r" into "c" + body on "out.<last part>", and records how
// each publication ended; other bodies end without publication. Retries failed publications.
ConvertHandler Converter(Outcomes& outcomes) {
  return [&outcomes](const std::string&, const std::vector<std::string>& parts, std::string_view payload) {
    Conversion c;
    if (payload.empty() || payload[0] != 'r') return c;
    c.parts = {"out", parts.back()};
    c.payload = "c" + std::string(payload);
    c.complete = [&outcomes, p = std::string(payload)](const Error& err) {
      std::lock_guard lk(outcomes.mu);
      outcomes.ended[p].push_back(err ? err.message() : "ok");
      return err ? Disposition::kRetry : Disposition::kDone;
    };
    return c;
  };
}

// Both delivery modes: every reading converted once, each routing key's conversions in
// delivery order, the handler's non-readings ended without publication, and (at-least-once)
// every delivery acknowledged once its conversion was confirmed: the queue ends empty with
// nothing unacknowledged.
TEST_F(RabbitTest, ConvertingSubscriptionPublishesInOrderAndAcknowledges) {
  for (const Delivery delivery : {Delivery::kAtMostOnce, Delivery::kAtLeastOnce}) {
    SCOPED_TRACE(delivery == Delivery::kAtLeastOnce ? "at-least-once" : "at-most-once");
    Inbox out;
    Outcomes outcomes;
    CloseOnExit close{this};
    auto publisher = NewClient();
    ASSERT_TRUE(publisher);
    const std::string name = delivery == Delivery::kAtLeastOnce ? "kesto-test.conv.alo" : "kesto-test.conv.amo";
    const Context ctx = Ctx(name, "kesto.test.conv");
    ASSERT_FALSE(publisher->Consume(Ctx(name + ".out", "kesto.test.conv"), {"out", "#"}, -1, out.AsHandler()));
    RabbitOptions options = AtLeastOnce(/*prefetch=*/64);
    options.delivery = delivery;
    auto c = NewClient(options);
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->ConsumeConverting(ctx, {"in", "#"}, -1, Converter(outcomes), 5s));
    constexpr int kKeys = 5;
    constexpr int kEach = 200;
    for (int i = 0; i < kEach; ++i) {
      for (int k = 0; k < kKeys; ++k) {
        ASSERT_FALSE(publisher->Publish(ctx, {"in", fmt::format("k{}", k)}, fmt::format("r{}.{}", k, i)));
      }
      if (i % 50 == 0) {
        ASSERT_FALSE(publisher->Publish(ctx, {"in", "k0"}, "echo"));
      }
    }
    const auto got = out.WaitFor(kKeys * kEach);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kKeys * kEach));
    std::map<std::string, int> next;  // key → next expected number
    for (const auto& [topic, parts, payload] : got) {
      const std::string key = parts.back();
      EXPECT_EQ(payload, fmt::format("cr{}.{}", key.substr(1), next[key]++)) << topic;
    }
    ASSERT_TRUE(Eventually([&] { return outcomes.size() == kKeys * kEach; }));
    for (int k = 0; k < kKeys; ++k) EXPECT_THAT(outcomes.Of(fmt::format("r{}.7", k)), ElementsAre("ok"));
    if (delivery == Delivery::kAtLeastOnce) {
      EXPECT_TRUE(Eventually([&] { return QueueInfo(name, {"messages_ready", "messages_unacknowledged"}) == "0\t0"; }));
    }
    EXPECT_TRUE(c->IsConnected());
    c->Close();
    broker->Ctl({"delete_queue", name});
  }
}

// A conversion whose exchange is missing fails with the broker's reason; at-least-once, its
// reading is handed back and the subscription pauses with the back-off rather than spinning,
// and once the exchange exists again the reading is converted and acknowledged.
TEST_F(RabbitTest, ConvertingSubscriptionFailsAMissingExchangeWithTheBrokersReason) {
  LogCapture log;
  Outcomes outcomes;
  CloseOnExit close{this};
  const std::string name = "kesto-test.conv.missing";
  const std::string exchange = "kesto.test.conv-missing";
  auto c = NewClient(AtLeastOnce());
  ASSERT_TRUE(c);
  // The subscription declares the exchange; then it goes away under it.
  ASSERT_FALSE(c->ConsumeConverting(Ctx(name, exchange), {"in", "#"}, -1, Converter(outcomes), 5s));
  std::unique_ptr<AmqpConnection> raw;
  ASSERT_FALSE(AmqpConnection::Dial(Settings(), &raw));
  std::lock_guard lk(raw->mu());
  ASSERT_FALSE(raw->OpenChannel(1));
  amqp_exchange_delete(raw->state(), 1, amqp_cstring_bytes(exchange.c_str()), 0);
  ASSERT_FALSE(raw->ReplyError(amqp_get_rpc_reply(raw->state()), 1));
  // Straight into the queue through the default exchange (its binding went with the exchange).
  amqp_basic_properties_t props{};
  ASSERT_EQ(amqp_basic_publish(raw->state(), 1, amqp_cstring_bytes(""), amqp_cstring_bytes(name.c_str()), 0, 0, &props,
                               amqp_cstring_bytes("r1")),
            AMQP_STATUS_OK);
  ASSERT_TRUE(Eventually([&] { return outcomes.Of("r1").size() >= 2; }));
  const std::vector<std::string> failed = outcomes.Of("r1");
  EXPECT_THAT(failed[0], HasSubstr("NOT_FOUND - no exchange '" + exchange + "'"));
  EXPECT_GE(c->handed_back(), 1u);
  EXPECT_NE(log.WaitFor({"handed back to the broker for a new delivery", name}, 5s), "");
  // Paused between attempts (20 ms doubling to 200 ms): a few attempts a second, not thousands.
  std::this_thread::sleep_for(1s);
  EXPECT_LT(outcomes.Of("r1").size(), 30u);
  ASSERT_FALSE(Rabbit::NewExchange(*raw, 1, exchange));
  ASSERT_TRUE(Eventually([&] {
    const auto all = outcomes.Of("r1");
    return !all.empty() && all.back() == "ok";
  }));
  EXPECT_TRUE(Eventually([&] { return QueueInfo(name, {"messages_ready", "messages_unacknowledged"}) == "0\t0"; }));
  EXPECT_FALSE(raw->Close());
  c->Close();
  broker->Ctl({"delete_queue", name});
}

// RabbitMQ.QueueBytes on the live path (ConsumeConverting): the event loop takes no delivery
// while the deliveries whose conversions await their confirmation hold the bound, so it holds
// at most the bound plus one delivery. The first conversion is held until the broker has sent
// the rest, so that the loop finds them all read to take at once; every reading is still
// converted once and nothing stays held.
TEST_F(RabbitTest, ConvertingSubscriptionBytesAreBounded) {
  constexpr std::size_t kBody = 64 << 10;
  constexpr std::size_t kBound = kBody;
  constexpr int kReadings = 32;
  for (const Delivery delivery : {Delivery::kAtMostOnce, Delivery::kAtLeastOnce}) {
    const std::string mode = delivery == Delivery::kAtLeastOnce ? "alo" : "amo";
    SCOPED_TRACE(mode);
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    bool first_started = false;
    Outcomes outcomes;
    CloseOnExit close{this};
    auto publisher = NewClient();
    ASSERT_TRUE(publisher);
    RabbitOptions options = AtLeastOnce(/*prefetch=*/0);
    options.delivery = delivery;
    options.queue_bytes = kBound;
    auto c = NewClient(options);
    ASSERT_TRUE(c);
    const std::string name = "kesto-test.conv-bytes." + mode;
    const Context ctx = Ctx(name, "kesto.test.conv-bytes");
    ConvertHandler convert = Converter(outcomes);
    ASSERT_FALSE(c->ConsumeConverting(
        ctx, {"cb", mode, "#"}, -1,
        [&, convert](const std::string& topic, const std::vector<std::string>& parts, std::string_view body) {
          std::unique_lock lk(mu);
          if (!first_started) {
            first_started = true;
            cv.notify_all();
            cv.wait(lk, [&] { return release; });
          }
          lk.unlock();
          Conversion conv = convert(topic, parts, body.substr(0, body.find(' ')));
          return conv;
        },
        5s));
    ReleaseOnExit let_go{mu, cv, release};
    for (int i = 0; i < kReadings; ++i) {
      std::string body = "r" + std::to_string(i) + " ";
      body.resize(kBody, 'x');
      ASSERT_FALSE(publisher->Publish(ctx, {"cb", mode, "k" + std::to_string(i)}, body));
    }
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return first_started; }));
    }
    std::this_thread::sleep_for(1s);  // the broker sends the rest meanwhile
    let_go();
    ASSERT_TRUE(Eventually([&] { return outcomes.size() == kReadings; })) << outcomes.size();
    for (int i = 0; i < kReadings; ++i) EXPECT_THAT(outcomes.Of("r" + std::to_string(i)), ElementsAre("ok")) << i;
    const std::size_t key = ("cb." + mode + ".k00").size();
    EXPECT_LE(c->held_bytes_high_water(), kBound + kBody + key);
    EXPECT_TRUE(Eventually([&] { return c->held_bytes() == 0; })) << c->held_bytes();
    c->Close();
    broker->Ctl({"delete_queue", name});
  }
}

}  // namespace
// RabbitMQ.QueueBytes: with the handlers held, a subscription stops reading once the bytes it
// holds reach the bound (never more than the bound plus one delivery, whatever the window),
// its connection stays up meanwhile (heartbeats of 1 s go out while it waits), and once the
// handlers go on every reading is handled, exactly once: nothing is dropped for the bound.
TEST_F(RabbitTest, SubscriptionBytesAreBoundedWithoutLossOrReconnection) {
  constexpr std::size_t kBound = 1 << 20;
  constexpr std::size_t kBody = 256 << 10;
  constexpr int kReadings = 24;  // 6 MiB, far within the window (1024)
  for (const Delivery delivery : {Delivery::kAtMostOnce, Delivery::kAtLeastOnce}) {
    const std::string mode = delivery == Delivery::kAtLeastOnce ? "alo" : "amo";
    SCOPED_TRACE(mode);
    LogCapture log;
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::map<std::string, int> handled;  // reading number → times handled
    int started = 0;
    CloseOnExit close{this};
    auto publisher = NewClient();
    ASSERT_TRUE(publisher);
    AmqpSettings settings = Settings();
    settings.heartbeat_seconds = 1;  // a connection that misses heartbeats is dropped within seconds
    std::unique_ptr<AmqpConnection> conn;
    ASSERT_FALSE(AmqpConnection::Dial(settings, &conn));
    RabbitOptions options = delivery == Delivery::kAtLeastOnce ? AtLeastOnce(0, 8) : RabbitOptions{};
    options.handlers = 8;
    options.queue_bytes = kBound;
    auto rabbit = Rabbit::NewRabbit(std::move(conn), options);
    rabbits_.push_back(rabbit);
    const std::string name = "kesto-test.bytes." + mode;
    const Context ctx = Ctx(name, "kesto.test.bytes");
    ASSERT_FALSE(rabbit->ConsumeAcked(ctx, {"bytes", mode, "#"}, -1,
                                      [&](const std::string&, const std::vector<std::string>&, std::string_view body) {
                                        std::unique_lock lk(mu);
                                        ++started;
                                        cv.notify_all();
                                        cv.wait(lk, [&] { return release; });
                                        ++handled[std::string(body.substr(0, body.find(' ')))];
                                        cv.notify_all();
                                        return Disposition::kDone;
                                      }));
    ReleaseOnExit let_go{mu, cv, release};
    for (int i = 0; i < kReadings; ++i) {
      std::string body = std::to_string(i) + " ";
      body.resize(kBody, 'x');
      ASSERT_FALSE(publisher->Publish(ctx, {"bytes", mode, "k" + std::to_string(i)}, body));
    }
    // The subscription fills up to its bound and waits there, well beyond two heartbeat periods.
    EXPECT_TRUE(Eventually([&] { return rabbit->held_bytes() >= kBound; })) << rabbit->held_bytes();
    std::this_thread::sleep_for(4s);
    const std::size_t key = ("bytes." + mode + ".k00").size();
    EXPECT_GE(rabbit->held_bytes(), kBound);
    EXPECT_LE(rabbit->held_bytes_high_water(), kBound + kBody + key);
    EXPECT_EQ(rabbit->held_byte_capacity(), kBound);
    {
      std::lock_guard lk(mu);
      EXPECT_GE(started, 1);
      EXPECT_LE(started, 5);  // at most what the bound let in
    }
    EXPECT_TRUE(rabbit->IsConnected());
    let_go();
    {
      std::unique_lock lk(mu);
      EXPECT_TRUE(cv.wait_for(lk, 30s, [&] { return handled.size() == kReadings; })) << handled.size();
    }
    std::this_thread::sleep_for(300ms);  // a reading handled twice would show by now
    {
      std::lock_guard lk(mu);
      for (int i = 0; i < kReadings; ++i) EXPECT_EQ(handled[std::to_string(i)], 1) << i;
    }
    EXPECT_TRUE(Eventually([&] { return rabbit->held_bytes() == 0; }));
    EXPECT_LE(rabbit->held_bytes_high_water(), kBound + kBody + key);
    EXPECT_EQ(rabbit->redelivered(), 0u);
    EXPECT_TRUE(rabbit->IsConnected());
    EXPECT_EQ(log.WaitFor({"lost its connection"}, 0s), "") << log.Text();
    rabbit->Close();
    if (delivery == Delivery::kAtLeastOnce) broker->Ctl({"delete_queue", name});
  }
}

// A subscription waiting for room in its bytes still drains within its limit when the client
// closes (a handler in progress finishes); at-least-once, what it held unhandled comes back to
// the next consumer.
TEST_F(RabbitTest, SubscriptionWaitingForBytesClosesWithinTheDrainLimit) {
  constexpr int kReadings = 12;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::set<std::string> first_handled;
  Inbox next_inbox;
  CloseOnExit close{this};
  auto publisher = NewClient();
  ASSERT_TRUE(publisher);
  RabbitOptions options = AtLeastOnce(0, 4);
  options.queue_bytes = 1 << 20;
  options.drain_limit = 500ms;
  auto first = NewClient(options);
  ASSERT_TRUE(first);
  const std::string name = "kesto-test.bytes.drain";
  const Context ctx = Ctx(name, "kesto.test.bytes");
  ASSERT_FALSE(first->ConsumeAcked(ctx, {"drain", "#"}, -1,
                                   [&](const std::string&, const std::vector<std::string>&, std::string_view body) {
                                     std::unique_lock lk(mu);
                                     cv.wait(lk, [&] { return release; });
                                     first_handled.insert(std::string(body.substr(0, body.find(' '))));
                                     return Disposition::kDone;
                                   }));
  auto let_go = [&] {
    {
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
  };
  for (int i = 0; i < kReadings; ++i) {
    std::string body = std::to_string(i) + " ";
    body.resize(512 << 10, 'x');
    ASSERT_FALSE(publisher->Publish(ctx, {"drain", "k" + std::to_string(i)}, body));
  }
  ASSERT_TRUE(Eventually([&] { return first->held_bytes() >= (1u << 20); }));
  const auto started = std::chrono::steady_clock::now();
  auto closed = std::async(std::launch::async, [&] { first->Close(); });
  // The handlers in progress hold Close up; the reading thread must not add to that.
  std::this_thread::sleep_for(2s);
  let_go();
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s + options.drain_limit + 5s);

  auto next = NewClient(AtLeastOnce());
  ASSERT_TRUE(next);
  ASSERT_FALSE(next->Consume(ctx, {"drain", "#"}, -1, next_inbox.AsHandler()));
  std::set<std::string> all;
  EXPECT_TRUE(Eventually([&] {
    all.clear();
    {
      std::lock_guard lk(mu);
      all = first_handled;
    }
    for (const auto& r : next_inbox.WaitFor(0)) {
      const std::string& body = std::get<2>(r);
      all.insert(body.substr(0, body.find(' ')));
    }
    return all.size() == kReadings;
  })) << all.size();
  next->Close();
  broker->Ctl({"delete_queue", name});
}

}  // namespace kesto::mq
