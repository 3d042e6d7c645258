// The MQTT variant against a real mosquitto on a free loopback port.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <atomic>
#include <fstream>
#include <regex>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "service/init/mq/mq.h"
#include "service/init/mq/mqtest.h"
#include "service/init/mq/mqtt.h"
#include "service/logger/logger.h"
#include "testsupport/eventually.h"
#include "testsupport/log_capture.h"
#include "testsupport/mosquitto.h"
#include "testsupport/process.h"

namespace kesto::mq {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

using mqtest::Inbox;
using mqtest::Received;
using testsupport::Eventually;
using testsupport::LogCapture;

class MqttTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(broker_.Start(&err)) << err;
    cfg_.Host = broker_.host();
    cfg_.Port = broker_.port();
    cfg_.Username = "user";
    cfg_.Password = "pass";
  }
  void TearDown() override { CloseAll(); }

  // Disconnects every client and stops its handlers; safe to call twice.
  void CloseAll() {
    for (auto& c : cleanups_) c();
    cleanups_.clear();
  }
  // Declared after the state that handlers capture by reference, so the clients (and their
  // running handlers) are gone before that state is.
  struct CloseOnExit {
    MqttTest* t;
    ~CloseOnExit() { t->CloseAll(); }
  };

  std::shared_ptr<MQ> Connect(const HandlerPoolOptions& pool = {}) {
    std::shared_ptr<MQ> mq;
    Cleanup cleanup;
    Error err = NewMQTTClient(cfg_, pool, &mq, &cleanup);
    EXPECT_FALSE(err) << err.message();
    if (cleanup) cleanups_.push_back(cleanup);
    return mq;
  }

  testsupport::MosquittoServer broker_;
  config::MQTT cfg_;
  std::vector<Cleanup> cleanups_;
};

TEST_F(MqttTest, ConsumeSplitsTopicsAndPassesPayloadBytes) {
  std::shared_ptr<MQ> service;
  Cleanup cleanup;
  // Through NewMQ with the default selection.
  ASSERT_FALSE(NewMQ(config::MQ{"", "", ""}, cfg_, config::RabbitMQ{}, &service, &cleanup));
  cleanups_.push_back(cleanup);
  auto sender = Connect();
  Inbox inbox;
  CloseOnExit close{this};
  ASSERT_FALSE(service->Consume(Context(), {"data", "p1", "#"}, 3, inbox.AsHandler()));

  const std::string binary("a\0b\xff", 4);
  ASSERT_FALSE(sender->Publish(Context(), {"data", "p2", "T01"}, "other project"));
  ASSERT_FALSE(sender->Publish(Context(), {"data", "p1", "T01"}, "one"));
  ASSERT_FALSE(sender->Publish(Context(), {"data", "p1", "a", "b"}, binary));
  ASSERT_FALSE(sender->Publish(Context(), {"data", "p1"}, ""));
  auto got = inbox.WaitFor(3);
  EXPECT_THAT(got, UnorderedElementsAre(Received{"data/p1/T01", {"data", "p1", "T01"}, "one"},
                                        Received{"data/p1/a/b", {"data", "p1", "a/b"}, binary},
                                        Received{"data/p1", {"data", "p1"}, ""}));
}

// Two clients with the same share group split the readings: each reading reaches exactly one
// of them, under its own topic; a client without the group still sees every reading, and a
// closed client no longer reports itself connected.
TEST_F(MqttTest, ShareGroupSplitsReadingsBetweenClients) {
  auto sender = Connect();
  config::MQTT plain = cfg_;
  cfg_.ShareGroup = "kesto";
  auto a = Connect();
  auto b = Connect();
  cfg_ = plain;
  auto watcher = Connect();
  Inbox in_a, in_b, in_all;
  CloseOnExit close{this};
  ASSERT_FALSE(a->Consume(Context(), {"data", "p1", "#"}, 3, in_a.AsHandler()));
  ASSERT_FALSE(b->Consume(Context(), {"data", "p1", "#"}, 3, in_b.AsHandler()));
  ASSERT_FALSE(watcher->Consume(Context(), {"data", "p1", "#"}, 3, in_all.AsHandler()));
  EXPECT_TRUE(a->IsConnected());

  constexpr int kReadings = 400;
  for (int i = 0; i < kReadings; ++i) {
    ASSERT_FALSE(sender->Publish(Context(), {"data", "p1", "T" + std::to_string(i)}, std::to_string(i)));
  }
  ASSERT_EQ(in_all.WaitFor(kReadings, 60s).size(), static_cast<std::size_t>(kReadings));
  // Settle: a marker published after the readings reaches its member after every reading the
  // broker sent that member (one connection keeps its order), so once each member has had a
  // marker and its pool has handled everything it queued, no copy of a reading is still on
  // its way: the counts below are final, and a reading sent to both members would show.
  const std::string kMarker = "data/p1/end";
  auto markers = [&](Inbox& in) {
    int n = 0;
    for (const auto& item : in.WaitFor(0, 0s)) n += std::get<0>(item) == kMarker;
    return n;
  };
  auto wait_until = [](auto done) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return done();
  };
  int sent_markers = 0;
  while (sent_markers < 50 && (markers(in_a) == 0 || markers(in_b) == 0)) {
    ASSERT_FALSE(sender->Publish(Context(), {"data", "p1", "end"}, "end"));
    ++sent_markers;
    ASSERT_TRUE(wait_until([&] { return markers(in_a) + markers(in_b) >= sent_markers; }))
        << "marker " << sent_markers << " reached no member";
  }
  ASSERT_GT(markers(in_a), 0) << "no marker reached member a in " << sent_markers;
  ASSERT_GT(markers(in_b), 0) << "no marker reached member b in " << sent_markers;
  for (const auto& member : {a, b}) {
    auto client = std::dynamic_pointer_cast<MqttClient>(member);
    ASSERT_TRUE(client);
    ASSERT_TRUE(wait_until([&] {
      const auto stats = client->pool_stats();
      return stats.handled == stats.queued;
    }));
  }
  std::set<std::string> seen;
  for (Inbox* in : {&in_a, &in_b}) {
    auto got = in->WaitFor(0, 0s);
    std::erase_if(got, [&](const Received& r) { return std::get<0>(r) == kMarker; });
    EXPECT_GT(got.size(), 0u) << "both members get a share";
    for (const auto& [topic, parts, payload] : got) {
      EXPECT_EQ(topic, "data/p1/T" + payload);
      EXPECT_EQ(parts, (std::vector<std::string>{"data", "p1", "T" + payload}));
      EXPECT_TRUE(seen.insert(payload).second) << "reading " << payload << " delivered twice";
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kReadings));
  // The shared subscription ends like any other.
  ASSERT_FALSE(a->UnSubscription(Context(), {"data", "p1", "#"}));
  CloseAll();
  EXPECT_FALSE(a->IsConnected());
}

// A plain libmosquitto subscriber that records what it receives, with QoS and retain flag.
class Watcher {
 public:
  struct Seen {
    std::string topic, payload;
    int qos = 0;
    bool retain = false;
  };
  Watcher(const config::MQTT& cfg, const std::string& filter, int qos) {
    mosquitto_lib_init();
    m_ = mosquitto_new(nullptr, true, this);
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
      auto* w = static_cast<Watcher*>(self);
      std::lock_guard lk(w->mu_);
      w->seen_.push_back({msg->topic, std::string(static_cast<const char*>(msg->payload), msg->payloadlen),
                          msg->qos, msg->retain});
      w->cv_.notify_all();
    });
    mosquitto_subscribe_callback_set(m_, [](mosquitto*, void* self, int, int, const int*) {
      auto* w = static_cast<Watcher*>(self);
      std::lock_guard lk(w->mu_);
      w->subscribed_ = true;
      w->cv_.notify_all();
    });
    EXPECT_EQ(mosquitto_connect(m_, cfg.Host.c_str(), static_cast<int>(cfg.Port), 60), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(mosquitto_loop_start(m_), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(mosquitto_subscribe(m_, nullptr, filter.c_str(), qos), MOSQ_ERR_SUCCESS);
    std::unique_lock lk(mu_);
    EXPECT_TRUE(cv_.wait_for(lk, 10s, [&] { return subscribed_; }));
  }
  ~Watcher() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
  }
  // The first message seen, waiting up to 10 s.
  std::optional<Seen> First() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 10s, [&] { return !seen_.empty(); })) return std::nullopt;
    return seen_.front();
  }

 private:
  mosquitto* m_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool subscribed_ = false;
  std::vector<Seen> seen_;
};

// Publish sends QoS 0, not retained; a deadline in the context (even one already passed) does
// not cut it short.
TEST_F(MqttTest, PublishIsQos0NotRetainedAndIgnoresTheDeadline) {
  auto mq = Connect();
  Watcher watcher(cfg_, "data/#", 1);

  Context expired = Context().WithTimeout(-1s);
  ASSERT_TRUE(expired.Expired());
  ASSERT_FALSE(mq->Publish(expired, {"data", "p1", "T01"}, "reading"));
  auto seen = watcher.First();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->topic, "data/p1/T01");
  EXPECT_EQ(seen->payload, "reading");
  EXPECT_EQ(seen->qos, 0);
  EXPECT_FALSE(seen->retain);

  // Not retained: a new subscriber gets only what is published after it subscribed.
  Watcher late(cfg_, "data/p1/T01", 0);
  ASSERT_FALSE(mq->Publish(Context(), {"data", "p1", "T01"}, "marker"));
  auto first_late = late.First();
  ASSERT_TRUE(first_late.has_value());
  EXPECT_EQ(first_late->payload, "marker");
}

TEST_F(MqttTest, UnSubscriptionStopsDelivery) {
  auto mq = Connect(HandlerPoolOptions{1, 16});  // one worker: handled in arrival order
  Inbox data, control;
  CloseOnExit close{this};
  ASSERT_FALSE(mq->Consume(Context(), {"data", "p1", "#"}, 3, data.AsHandler()));
  ASSERT_FALSE(mq->Consume(Context(), {"ctl", "#"}, -1, control.AsHandler()));
  ASSERT_FALSE(mq->Publish(Context(), {"data", "p1", "T01"}, "before"));
  ASSERT_EQ(data.WaitFor(1).size(), 1u);

  ASSERT_FALSE(mq->UnSubscription(Context(), {"data", "p1", "#"}));
  ASSERT_FALSE(mq->Publish(Context(), {"data", "p1", "T01"}, "after"));
  ASSERT_FALSE(mq->Publish(Context(), {"ctl", "done"}, "x"));
  ASSERT_EQ(control.WaitFor(1).size(), 1u);
  EXPECT_EQ(data.size(), 1u);
}

TEST_F(MqttTest, HandlersOfOneSubscriptionRunConcurrentlyOffTheLibraryThread) {
  auto mq = Connect(HandlerPoolOptions{4, 16});
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  int max_inside = 0;
  std::set<std::thread::id> threads;
  CloseOnExit close{this};
  ASSERT_FALSE(mq->Consume(Context(), {"data", "#"}, 2,
                           [&](const std::string&, const std::vector<std::string>&, std::string_view) {
                             std::unique_lock lk(mu);
                             threads.insert(std::this_thread::get_id());
                             ++inside;
                             max_inside = std::max(max_inside, inside);
                             cv.notify_all();
                             // Each handler stays until four are inside at once (or gives up after a while).
                             cv.wait_for(lk, 10s, [&] { return max_inside >= 4; });
                             --inside;
                           }));
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(mq->Publish(Context(), {"data", std::to_string(i)}, "x"));
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return max_inside >= 4; }));
  EXPECT_EQ(threads.size(), 4u);
}

// Handlers that publish while the broker floods the client: the pool's back-pressure must not
// deadlock with the MQTT library, whose one receiving thread both delivers messages and lets
// sends complete. With a tiny pool some messages may be dropped, but the client keeps working.
TEST_F(MqttTest, HandlersThatPublishSurviveAFloodWithATinyPool) {
  Inbox echoed;
  Inbox finals;
  CloseOnExit close{this};
  auto service = Connect(HandlerPoolOptions{2, 4});
  auto flood = Connect();
  ASSERT_FALSE(
      service->Consume(Context(), {"in", "#"}, 2,
                       [&](const std::string&, const std::vector<std::string>& p, std::string_view body) {
                         Error err = service->Publish(Context(), {"out", p[1]}, body);
                         EXPECT_FALSE(err) << err.message();
                       }));
  ASSERT_FALSE(flood->Consume(Context(), {"out", "#"}, 2,
                              [&](const std::string& t, const std::vector<std::string>& p,
                                  std::string_view b) { (p[1] == "final" ? finals : echoed).Add(t, p, b); }));
  for (int i = 0; i < 5000; ++i)
    ASSERT_FALSE(flood->Publish(Context(), {"in", std::to_string(i)}, "payload"));
  // Still alive after the flood: a last message makes the round trip.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (finals.size() == 0 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_FALSE(flood->Publish(Context(), {"in", "final"}, "last"));
    finals.WaitFor(1, 1s);
  }
  EXPECT_GE(finals.size(), 1u);
  EXPECT_GT(echoed.size(), 0u);
}

// A pool of the default size keeps up with a burst that stays within its queue: nothing is
// dropped.
TEST_F(MqttTest, DefaultPoolLosesNothingWithinItsQueue) {
  Inbox echoed;
  CloseOnExit close{this};
  auto service = Connect();
  auto sender = Connect();
  ASSERT_FALSE(
      service->Consume(Context(), {"in", "#"}, 2,
                       [&](const std::string&, const std::vector<std::string>& p, std::string_view body) {
                         EXPECT_FALSE(service->Publish(Context(), {"out", p[1]}, body));
                       }));
  ASSERT_FALSE(sender->Consume(Context(), {"out", "#"}, 2, echoed.AsHandler()));
  constexpr int kMessages = 1000;
  for (int i = 0; i < kMessages; ++i)
    ASSERT_FALSE(sender->Publish(Context(), {"in", std::to_string(i)}, "payload"));
  auto got = echoed.WaitFor(kMessages, 60s);
  std::set<std::string> topics;
  for (const auto& r : got) topics.insert(std::get<0>(r));
  EXPECT_EQ(topics.size(), static_cast<std::size_t>(kMessages));
}

TEST_F(MqttTest, ConnectFailureReturnsTheLibraryError) {
  config::MQTT bad = cfg_;
  bad.Port = testsupport::FreePort();
  std::shared_ptr<MQ> mq;
  Cleanup cleanup;
  Error err = NewMQTTClient(bad, &mq, &cleanup);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("MQTT error"));
  EXPECT_EQ(mq, nullptr);
  EXPECT_FALSE(cleanup);
}

TEST_F(MqttTest, CleanupDisconnectsAndLaterCallsFail) {
  std::shared_ptr<MQ> mq;
  Cleanup cleanup;
  ASSERT_FALSE(NewMQTTClient(cfg_, &mq, &cleanup));
  cleanup();
  EXPECT_TRUE(mq->Publish(Context(), {"data", "p1", "T01"}, "x"));
}

// The user name and password reach the broker: one that requires them lets the right pair in
// and refuses a wrong one.
TEST(MqttLogin, SendsUserNameAndPassword) {
  testsupport::MosquittoServer broker;
  broker.RequireLogin("kesto", "s3cret");
  std::string start_error;
  ASSERT_TRUE(broker.Start(&start_error)) << start_error;
  config::MQTT cfg;
  cfg.Host = broker.host();
  cfg.Port = broker.port();
  cfg.Username = "kesto";
  for (const char* password : {"s3cret", "wrong"}) {
    cfg.Password = password;
    std::shared_ptr<MQ> mq;
    Cleanup cleanup;
    Error err = NewMQTTClient(cfg, &mq, &cleanup);
    if (std::string(password) == "s3cret") {
      EXPECT_FALSE(err) << err.message();
      if (cleanup) cleanup();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(mq, nullptr);
      EXPECT_THAT(err.message(), HasSubstr("MQTT error"));
    }
  }
}

// Handlers wait here until the test opens it. Declare it before CloseOnExit and an
// OpenOnExit after the client, so that no handler is left waiting when an assertion fails.
class Latch {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct OpenOnExit {
  Latch& latch;
  ~OpenOnExit() { latch.Open(); }
};

// What the broker sees of a connection: a client id "kesto-server-" + 10 random characters
// (different for each client), protocol 3.1.1 ("p2"), clean session ("c1"), keep-alive 60 s
// and the user name.
TEST_F(MqttTest, ConnectsWithARandomServiceClientIdAndTheFixedSettings) {
  auto a = std::dynamic_pointer_cast<MqttClient>(Connect());
  auto b = std::dynamic_pointer_cast<MqttClient>(Connect());
  ASSERT_TRUE(a && b);
  const std::regex id_form("kesto-server-[0-9a-z]{10}");
  EXPECT_TRUE(std::regex_match(a->client_id(), id_form)) << a->client_id();
  EXPECT_TRUE(std::regex_match(b->client_id(), id_form)) << b->client_id();
  EXPECT_NE(a->client_id(), b->client_id());
  for (const auto& client : {a, b}) {
    const std::string line = "as " + client->client_id() + " (p2, c1, k60, u'user')";
    EXPECT_TRUE(Eventually([&] { return broker_.Log().find(line) != std::string::npos; })) << broker_.Log();
  }
}

// MQTT.Workers and MQTT.QueueDepth size the pool (0: the defaults). With the one worker busy
// and the queue full, further messages are dropped with a rate-limited error record, and the
// network thread keeps reading.
TEST_F(MqttTest, SettingsSizeThePoolAndAFullQueueDrops) {
  {
    auto defaults = std::dynamic_pointer_cast<MqttClient>(Connect());
    ASSERT_TRUE(defaults);
    EXPECT_GE(defaults->pool_workers(), 32u);
    EXPECT_EQ(defaults->pool_capacity(), 8192u);
  }
  LogCapture log;
  std::atomic<bool> started{false};
  Latch release;
  CloseOnExit close{this};
  cfg_.Workers = 1;
  cfg_.QueueDepth = 2;
  std::shared_ptr<MQ> mq;
  Cleanup cleanup;
  ASSERT_FALSE(NewMQTTClient(cfg_, &mq, &cleanup));
  cleanups_.push_back(cleanup);
  OpenOnExit open_release{release};
  auto client = std::dynamic_pointer_cast<MqttClient>(mq);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->pool_workers(), 1u);
  EXPECT_EQ(client->pool_capacity(), 2u);
  ASSERT_FALSE(mq->Consume(Context(), {"in", "#"}, 2, [&](auto&&...) {
    started = true;
    release.Wait();
  }));
  auto sender = Connect();
  ASSERT_FALSE(sender->Publish(Context(), {"in", "0"}, "x"));
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  for (int i = 1; i < 10; ++i) ASSERT_FALSE(sender->Publish(Context(), {"in", std::to_string(i)}, "x"));
  ASSERT_TRUE(Eventually([&] { return client->pool_stats().queued + client->pool_stats().dropped == 10; }))
      << client->pool_stats().queued << " queued, " << client->pool_stats().dropped << " dropped";
  EXPECT_EQ(client->pool_stats().queued, 3u);  // the running one and two waiting
  EXPECT_EQ(client->pool_stats().dropped, 7u);
  const int records = log.Count("MQTT消息处理队列已满，丢弃消息：in/");
  EXPECT_GE(records, 1) << log.Text();
  EXPECT_LT(records, 7) << log.Text();
}

// MQTT.MaxPayload: a larger payload is dropped on the network thread before it is queued for a
// handler (the pool never sees it), counted, and reported by one record per 10 s whose topic is
// clipped; a payload of exactly the limit and smaller ones are handled, in order.
TEST_F(MqttTest, PayloadsOverTheLimitAreDroppedBeforeTheQueue) {
  LogCapture log;
  Inbox inbox;
  CloseOnExit close{this};
  cfg_.MaxPayload = 4096;
  auto mq = Connect();
  auto client = std::dynamic_pointer_cast<MqttClient>(mq);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->max_payload(), 4096u);
  ASSERT_FALSE(mq->Consume(Context(), {"big", "#"}, 2, inbox.AsHandler()));
  auto sender = Connect();
  const std::string long_level(3000, 't');
  ASSERT_FALSE(sender->Publish(Context(), {"big", long_level}, std::string(5000, 'x')));
  ASSERT_FALSE(sender->Publish(Context(), {"big", "limit"}, std::string(4096, 'y')));
  ASSERT_FALSE(sender->Publish(Context(), {"big", "huge"}, std::string(3 << 20, 'z')));
  ASSERT_FALSE(sender->Publish(Context(), {"big", "small"}, "s"));
  const auto got = inbox.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<0>(got[0]), "big/limit");
  EXPECT_EQ(std::get<2>(got[0]).size(), 4096u);
  EXPECT_EQ(std::get<0>(got[1]), "big/small");
  EXPECT_EQ(client->dropped_too_large(), 2u);
  EXPECT_EQ(client->pool_stats().queued, 2u);
  EXPECT_EQ(client->pool_stats().dropped, 0u);
  ASSERT_EQ(log.Count("MQTT消息超过大小上限4096字节，已丢弃："), 1) << log.Text();
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("… (3004 bytes)，5000字节（自上次记录共丢弃1条）"));
  EXPECT_EQ(text.find(long_level), std::string::npos);
  EXPECT_LT(text.size(), 4096u);
}

// Without MaxPayload (0) the limit is 1 MiB.
TEST(MaxPayloadOf, ZeroOrNegativeIsOneMebibyte) {
  EXPECT_EQ(MaxPayloadOf(0), std::size_t{1} << 20);
  EXPECT_EQ(MaxPayloadOf(-5), std::size_t{1} << 20);
  EXPECT_EQ(MaxPayloadOf(1), 1u);
}

// The clean-up drains: every message received before it is handled — and what the handler
// publishes is sent — before the connection closes, each exactly once.
TEST_F(MqttTest, CleanupHandlesEveryReceivedMessageBeforeDisconnecting) {
  constexpr int kMessages = 200;
  Inbox outputs;
  Latch release;
  CloseOnExit close{this};
  auto observer = Connect();
  ASSERT_FALSE(observer->Consume(Context(), {"out", "#"}, 2, outputs.AsHandler()));

  cfg_.Workers = 1;
  cfg_.QueueDepth = 1000;
  std::shared_ptr<MQ> service;
  Cleanup service_cleanup;
  ASSERT_FALSE(NewMQTTClient(cfg_, &service, &service_cleanup));
  cleanups_.push_back(service_cleanup);
  OpenOnExit open_release{release};
  auto client = std::dynamic_pointer_cast<MqttClient>(service);
  ASSERT_FALSE(service->Consume(Context(), {"in", "#"}, 2, [&](const std::string&,
                                                               const std::vector<std::string>& p,
                                                               std::string_view body) {
    release.Wait();  // held until the clean-up is draining
    EXPECT_FALSE(service->Publish(Context(), {"out", p[1]}, body));
  }));
  auto sender = Connect();
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_FALSE(sender->Publish(Context(), {"in", std::to_string(i)}, "r"));
  }
  // All received (one handler waiting, the rest queued) before the clean-up starts.
  ASSERT_TRUE(Eventually([&] { return client->pool_stats().queued == kMessages; }))
      << client->pool_stats().queued;
  // Released once the clean-up waits for the queue; a clean-up that never drains fails below
  // (after this wait's time-out) with only the held message handled.
  std::thread opener([&] {
    Eventually([&] { return client->pool_stats().draining > 0; });
    release.Open();
  });
  service_cleanup();
  opener.join();
  EXPECT_EQ(client->pool_stats().handled, static_cast<std::uint64_t>(kMessages));
  auto got = outputs.WaitFor(kMessages);
  std::set<std::string> topics;
  for (const auto& r : got) topics.insert(std::get<0>(r));
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(topics.size(), static_cast<std::size_t>(kMessages));
  // Nothing more arrives later.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(outputs.size(), static_cast<std::size_t>(kMessages));
  // After the clean-up the client refuses work.
  EXPECT_TRUE(service->Publish(Context(), {"out", "late"}, "x"));
}

// The drain is bounded: a handler that does not finish does not hold the clean-up's drain
// beyond its limit; what was not handled by then is dropped with an error record.
TEST_F(MqttTest, CleanupDrainStopsAtItsLimit) {
  constexpr int kMessages = 100;
  LogCapture log;
  Latch release;
  std::atomic<int> entered{0};
  std::atomic<int> handled{0};
  CloseOnExit close{this};
  std::shared_ptr<MqttClient> client;
  ASSERT_FALSE(MqttClient::Connect(cfg_, HandlerPoolOptions{1, 1000}, &client));
  OpenOnExit open_release{release};
  ASSERT_FALSE(client->Consume(Context(), {"in", "#"}, 2, [&](auto&&...) {
    entered.fetch_add(1);
    release.Wait();  // the first handler is held until the drain has given up
    handled.fetch_add(1);
  }));
  auto sender = Connect();
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_FALSE(sender->Publish(Context(), {"in", std::to_string(i)}, "r"));
  }
  ASSERT_TRUE(Eventually([&] { return client->pool_stats().queued == kMessages && entered.load() == 1; }, 60s));
  // The drain must give up while the handler is still held: its record appears although
  // nothing was handled. Were the drain unbounded, the record would never come (the handler
  // is released after the wait below either way, so the test ends).
  std::thread closer([&] { client->Close(300ms); });
  const bool gave_up = Eventually([&] { return log.Count("条已接收的消息未在300毫秒内处理完，已丢弃") == 1; }, 60s);
  const int handled_when_given_up = handled.load();
  release.Open();
  closer.join();
  EXPECT_TRUE(gave_up) << log.Text();
  EXPECT_EQ(handled_when_given_up, 0);
  EXPECT_EQ(log.Count("MQTT关闭时99条已接收的消息未在300毫秒内处理完，已丢弃"), 1) << log.Text();
  // The record is true: the 99 it names were handled by no one after it.
  EXPECT_EQ(handled.load(), 1);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Black box: a process connected to the broker ends with status 1 and the fatal record when
// the broker goes away; the lost listener runs first.
TEST_F(MqttTest, LostConnectionEndsTheProcessWithStatus1) {
  const std::string dir = testsupport::MakeTempDir("kesto-mq-lost");
  const std::string log = dir + "/probe.log";
  testsupport::Process probe({KESTO_MQ_LOST_PROBE, broker_.host(), std::to_string(broker_.port())}, {}, log);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (ReadFile(log).find("ready") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(probe.Running()) << ReadFile(log);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_THAT(ReadFile(log), HasSubstr("ready"));
  broker_.Kill();
  int status = probe.Wait(30s);
  std::string out = ReadFile(log);
  testsupport::RemoveTree(dir);
  EXPECT_EQ(status, 1) << out;
  EXPECT_THAT(out, HasSubstr("lost listener called"));
  EXPECT_THAT(out, HasSubstr("level=fatal"));
  EXPECT_THAT(out, HasSubstr("MQTT Lost错误: "));
  EXPECT_LT(out.find("lost listener called"), out.find("MQTT Lost错误"));
}


// At-least-once: a full handler queue holds the broker back instead of dropping, a handler that
// asks for a retry runs again, and a clean-up that stops mid-stream leaves what it did not
// handle to the next session under the same client id.
TEST_F(MqttTest, AtLeastOnceWaitsRetriesAndLeavesTheRestToTheNextSession) {
  constexpr int kCount = 300;
  std::mutex mu;
  std::map<std::string, int> handled;  // payload → runs that returned kDone
  std::atomic<int> retry_left{3};
  Latch release;
  OpenOnExit open_release{release};
  CloseOnExit close{this};
  config::MQTT cfg = cfg_;
  cfg.ClientID = "kesto-test-least";
  cfg.Workers = 1;
  cfg.QueueDepth = 2;
  auto handler = [&](const std::string&, const std::vector<std::string>&, std::string_view payload) {
    release.Wait();
    if (payload == "m0" && retry_left.fetch_sub(1) > 0) return Disposition::kRetry;
    std::this_thread::sleep_for(1ms);
    std::lock_guard lk(mu);
    ++handled[std::string(payload)];
    return Disposition::kDone;
  };
  std::shared_ptr<MQ> first;
  Cleanup first_cleanup;
  ASSERT_FALSE(NewMQTTClient(cfg, Delivery::kAtLeastOnce, &first, &first_cleanup));
  auto client = std::dynamic_pointer_cast<MqttClient>(first);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->client_id(), "kesto-test-least");
  ASSERT_FALSE(first->ConsumeAcked(Context(), {"in", "#"}, 2, handler));
  ASSERT_FALSE(first->StartConsuming());

  // A QoS 1 sender, so that the broker keeps what the service has not taken.
  std::shared_ptr<MQ> sender;
  Cleanup sender_cleanup;
  config::MQTT sender_cfg = cfg_;
  sender_cfg.ClientID = "kesto-test-sender";
  ASSERT_FALSE(NewMQTTClient(sender_cfg, Delivery::kAtLeastOnce, &sender, &sender_cleanup));
  cleanups_.push_back(sender_cleanup);
  for (int i = 0; i < kCount; ++i) ASSERT_FALSE(sender->Publish(Context(), {"in", "t"}, "m" + std::to_string(i)));
  // The one worker is held: the queue fills and the receiving thread waits; nothing is dropped.
  ASSERT_TRUE(Eventually([&] { return client->handoff_waits() > 0; })) << client->pool_stats().queued;
  release.Open();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return handled.size() >= kCount / 3;
  }));
  first_cleanup();  // mid-stream
  EXPECT_EQ(client->pool_stats().dropped, 0u);
  EXPECT_GE(client->retries(), 3u);
  EXPECT_EQ(client->unacknowledged(), 0);
  {
    std::lock_guard lk(mu);
    EXPECT_LT(handled.size(), static_cast<std::size_t>(kCount)) << "the stop came too late to test the hand-over";
  }

  // The next session under the same id gets the rest.
  std::shared_ptr<MQ> second;
  Cleanup second_cleanup;
  ASSERT_FALSE(NewMQTTClient(cfg, Delivery::kAtLeastOnce, &second, &second_cleanup));
  cleanups_.push_back(second_cleanup);
  ASSERT_FALSE(second->ConsumeAcked(Context(), {"in", "#"}, 2, handler));
  ASSERT_FALSE(second->StartConsuming());
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return handled.size() == kCount;
  })) << handled.size();
}

// At-least-once: a resumed session delivers what the broker kept for every filter an earlier
// run subscribed. Nothing is received before StartConsuming, everything of a registered filter
// is handled, and a filter no subscription of this run claims is dropped, counted and removed
// from the session, so that the broker keeps nothing more for it.
TEST_F(MqttTest, AtLeastOnceResumedSessionHandlesItsFiltersAndRemovesTheOthers) {
  constexpr int kEach = 50;
  CloseOnExit close{this};
  config::MQTT cfg = cfg_;
  cfg.ClientID = "kesto-test-resume";
  auto noop = [](const std::string&, const std::vector<std::string>&, std::string_view) { return Disposition::kDone; };
  {
    std::shared_ptr<MQ> earlier;
    Cleanup earlier_cleanup;
    ASSERT_FALSE(NewMQTTClient(cfg, Delivery::kAtLeastOnce, &earlier, &earlier_cleanup));
    ASSERT_FALSE(earlier->ConsumeAcked(Context(), {"x", "a", "#"}, 3, noop));
    ASSERT_FALSE(earlier->ConsumeAcked(Context(), {"x", "b", "#"}, 3, noop));
    ASSERT_FALSE(earlier->StartConsuming());
    earlier_cleanup();  // the session keeps both filters
  }
  std::shared_ptr<MQ> sender;
  Cleanup sender_cleanup;
  config::MQTT sender_cfg = cfg_;
  sender_cfg.ClientID = "kesto-test-resume-sender";
  ASSERT_FALSE(NewMQTTClient(sender_cfg, Delivery::kAtLeastOnce, &sender, &sender_cleanup));
  cleanups_.push_back(sender_cleanup);
  auto sent = std::dynamic_pointer_cast<MqttClient>(sender);
  for (int i = 0; i < kEach; ++i) {
    ASSERT_FALSE(sender->Publish(Context(), {"x", "a", "t"}, "a" + std::to_string(i)));
    ASSERT_FALSE(sender->Publish(Context(), {"x", "b", "t"}, "b" + std::to_string(i)));
  }
  ASSERT_TRUE(Eventually([&] { return sent->unacknowledged() == 0; }));

  std::mutex mu;
  std::set<std::string> handled;
  LogCapture log;
  std::shared_ptr<MQ> next;
  Cleanup next_cleanup;
  ASSERT_FALSE(NewMQTTClient(cfg, Delivery::kAtLeastOnce, &next, &next_cleanup));
  cleanups_.push_back(next_cleanup);
  auto client = std::dynamic_pointer_cast<MqttClient>(next);
  ASSERT_FALSE(next->ConsumeAcked(Context(), {"x", "a", "#"}, 3,
                                  [&](const std::string&, const std::vector<std::string>&, std::string_view p) {
                                    std::lock_guard lk(mu);
                                    handled.emplace(p);
                                    return Disposition::kDone;
                                  }));
  EXPECT_FALSE(client->IsConnected()) << "the session is resumed only by StartConsuming";
  ASSERT_FALSE(next->StartConsuming());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return handled.size() == kEach && client->unclaimed() == kEach;
  })) << handled.size() << " handled, " << client->unclaimed() << " unclaimed";
  // The stale filter's unsubscribe is sent, not awaited, by the worker that met it first (its
  // record follows the send); a request awaited on the same connection after it fences the
  // broker's handling of it, since a broker handles one client's packets in order.
  ASSERT_TRUE(Eventually([&] { return log.Contains("MQTT会话中的订阅x/b/#不属于本次运行的任何项目，已取消订阅"); }))
      << log.Text();
  ASSERT_FALSE(next->UnSubscription(Context(), {"x", "fence", "#"}));
  // x/b/# is gone from the session: what is published to it now never arrives. The marker,
  // published after it on the same connection, fences the check.
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(sender->Publish(Context(), {"x", "b", "t"}, "late"));
  ASSERT_FALSE(sender->Publish(Context(), {"x", "a", "t"}, "marker"));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return handled.count("marker") == 1;
  }));
  EXPECT_EQ(client->unclaimed(), static_cast<std::uint64_t>(kEach));
  EXPECT_EQ(client->pool_stats().dropped, 0u);
}

TEST_F(MqttTest, AtLeastOnceNeedsAClientId) {
  std::shared_ptr<MQ> mq;
  Cleanup cleanup;
  Error err = NewMQTTClient(cfg_, Delivery::kAtLeastOnce, &mq, &cleanup);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("MQTT.ClientID is required"));
  EXPECT_EQ(mq, nullptr);
}

}  // namespace
}  // namespace kesto::mq
