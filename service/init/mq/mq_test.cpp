// Unit tests of the bus client that need no broker: topic forms, variant selection and the
// MQTT handler pool.

#include "service/init/mq/mq.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "service/init/mq/drop_reporter.h"
#include "service/init/mq/handler_pool.h"
#include "testsupport/process.h"

namespace kesto::mq {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(SplitTopic, Table) {
  struct Case {
    std::string topic;
    char sep;
    int n;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"data/p1/T01", '/', 3, {"data", "p1", "T01"}},
      {"data/p1/a/b", '/', 3, {"data", "p1", "a/b"}},
      {"data/p1", '/', 3, {"data", "p1"}},
      {"data.p1.T01", '.', 3, {"data", "p1", "T01"}},
      {"data.p1.a.b", '.', 3, {"data", "p1", "a.b"}},
      {"data/p1/T01", '/', 0, {}},
      {"data/p1/T01", '/', 1, {"data/p1/T01"}},
      {"data/p1/a/b", '/', -1, {"data", "p1", "a", "b"}},
      {"a//b/", '/', -1, {"a", "", "b", ""}},
      {"", '/', 3, {""}},
      {"", '/', 0, {}},
      {"/", '/', 3, {"", ""}},
      {"data/p1/T01", '.', 3, {"data/p1/T01"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(SplitTopic(c.topic, c.sep, c.n), ElementsAreArray(c.want)) << c.topic << " n=" << c.n;
  }
}

TEST(JoinTopic, JoinsWithSeparator) {
  EXPECT_EQ(JoinTopic({"data", "p1", "#"}, '/'), "data/p1/#");
  EXPECT_EQ(JoinTopic({"data", "p1", "#"}, '.'), "data.p1.#");
  EXPECT_EQ(JoinTopic({"only"}, '.'), "only");
  EXPECT_EQ(JoinTopic({}, '.'), "");
}

TEST(SubscriptionFilter, SharedOnlyWithAGroup) {
  EXPECT_EQ(SubscriptionFilter("", "data/p1/#"), "data/p1/#");
  EXPECT_EQ(SubscriptionFilter("kesto", "data/p1/#"), "$share/kesto/data/p1/#");
}

TEST(TopicMatches, Table) {
  struct Case {
    const char* filter;
    const char* topic;
    bool want;
  };
  const Case cases[] = {
      {"data/p1/#", "data/p1/T01", true},
      {"data/p1/#", "data/p1/a/b", true},
      {"data/p1/#", "data/p1", true},  // "#" also matches the parent level
      {"data/p1/#", "data/p10/T01", false},
      {"data/p1/#", "data/p2/T01", false},
      {"data/p1/#", "data", false},
      {"data/+/T01", "data/p1/T01", true},
      {"data/+/T01", "data/p1/x/T01", false},
      {"data/+", "data", false},
      {"data/+", "data/", true},
      {"#", "anything/at/all", true},
      {"#", "$SYS/broker", false},
      {"+/broker", "$SYS/broker", false},
      {"$SYS/#", "$SYS/broker", true},
      {"a/b", "a/b", true},
      {"a/b", "a/b/c", false},
      {"a/b/c", "a/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TopicMatches(c.filter, c.topic), c.want) << c.filter << " vs " << c.topic;
  }
}

TEST(SelectsRabbit, OnlyTheExactWordInAnyCase) {
  struct Case {
    const char* type;
    bool rabbit;
  };
  const Case cases[] = {
      {"rabbit", true}, {"Rabbit", true}, {"RABBIT", true}, {"rAbBiT", true},   {"RabbitMQ", false},
      {"mqtt", false},  {"MQTT", false},  {"", false},      {" rabbit", false}, {"rabbi", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SelectsRabbit(c.type), c.rabbit) << '"' << c.type << '"';
}

// NewMQ against ports where nothing listens: the error shows which variant was tried, and
// nothing is returned on failure.
TEST(NewMQ, SelectsTheVariantAndReturnsNothingOnFailure) {
  const int closed_port = testsupport::FreePort();
  config::MQTT mqtt_cfg;
  mqtt_cfg.Host = "127.0.0.1";
  mqtt_cfg.Port = closed_port;
  config::RabbitMQ rabbit_cfg;
  rabbit_cfg.Host = "127.0.0.1";
  rabbit_cfg.Port = closed_port;
  rabbit_cfg.Username = "guest";
  rabbit_cfg.Password = "secret-password";

  struct Case {
    const char* type;
    bool rabbit;
  };
  const Case cases[] = {
      {"rabbit", true}, {"Rabbit", true}, {"RabbitMQ", false}, {"mqtt", false}, {"", false}};
  for (const auto& c : cases) {
    std::shared_ptr<MQ> mq;
    Cleanup cleanup;
    Error err = NewMQ(config::MQ{c.type, "", ""}, mqtt_cfg, rabbit_cfg, &mq, &cleanup);
    ASSERT_TRUE(err) << c.type;
    EXPECT_EQ(mq, nullptr);
    EXPECT_FALSE(cleanup);
    if (c.rabbit) {
      EXPECT_THAT(err.message(), StartsWith("创建AMQP客户端错误: ")) << c.type;
      EXPECT_THAT(err.message(), HasSubstr("127.0.0.1:" + std::to_string(closed_port)));
      EXPECT_THAT(err.message(), ::testing::Not(HasSubstr("secret-password")));
    } else {
      EXPECT_THAT(err.message(), StartsWith("MQTT error")) << c.type;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// HandlerPool

// A gate that tasks wait on until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Opens a gate when the scope ends (also on a failed assertion), before the pool declared
// earlier joins its workers.
struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.Open(); }
};

// Counts arrivals and lets the test wait for a number of them.
class Counter {
 public:
  void Add() {
    std::lock_guard lk(mu_);
    ++n_;
    cv_.notify_all();
  }
  bool WaitFor(int n, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return n_ >= n; });
  }
  int value() {
    std::lock_guard lk(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// What the pool's workers handed over, as a sink.
class Received {
 public:
  HandlerPool::Sink Sink(std::function<void(std::string_view)> also = nullptr) {
    return [this, also](std::string_view topic, std::string_view payload) {
      if (also) also(payload);
      std::lock_guard lk(mu_);
      items_.emplace_back(std::string(topic), std::string(payload));
      threads_.insert(std::this_thread::get_id());
      cv_.notify_all();
    };
  }
  bool WaitFor(std::size_t n, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return items_.size() >= n; });
  }
  std::vector<std::pair<std::string, std::string>> items() {
    std::lock_guard lk(mu_);
    return items_;
  }
  std::set<std::thread::id> threads() {
    std::lock_guard lk(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> items_;
  std::set<std::thread::id> threads_;
};

TEST(HandlerPool, DefaultSizes) {
  HandlerPool pool(HandlerPoolOptions{}, [](std::string_view, std::string_view) {});
  EXPECT_GE(pool.workers(), 32u);
  EXPECT_GE(pool.workers(), 4u * std::thread::hardware_concurrency());
  EXPECT_EQ(pool.capacity(), 8192u);
}

TEST(HandlerPool, HandsTopicAndPayloadBytesOverOnWorkerThreads) {
  Received got;
  HandlerPool pool(HandlerPoolOptions{2, 8}, got.Sink());
  const std::string binary("a\0b\xff", 4);
  ASSERT_EQ(pool.Submit("data/p1/T01", binary), HandlerPool::Result::kQueued);
  ASSERT_EQ(pool.Submit("", ""), HandlerPool::Result::kQueued);
  ASSERT_TRUE(got.WaitFor(2));
  using Item = std::pair<std::string, std::string>;
  EXPECT_THAT(got.items(), ::testing::UnorderedElementsAre(Item{"data/p1/T01", binary}, Item{"", ""}));
  EXPECT_EQ(got.threads().count(std::this_thread::get_id()), 0u);
}

// A handler that blocks holds back nothing while other workers are free: each message gets a
// worker of its own.
TEST(HandlerPool, BlockedHandlersDoNotHoldBackTheOthers) {
  Gate gate;
  Counter started;
  Received got;
  HandlerPool pool(HandlerPoolOptions{4, 16}, got.Sink([&](std::string_view) {
    started.Add();
    gate.Wait();
  }));
  OpenOnExit open_gate{gate};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(pool.Submit("t", std::to_string(i)), HandlerPool::Result::kQueued);
  // All four are running at once although none has finished.
  ASSERT_TRUE(started.WaitFor(4));
  gate.Open();
  ASSERT_TRUE(got.WaitFor(4));
  EXPECT_EQ(got.threads().size(), 4u);
}

// The submitting thread never waits: with the workers busy and the queue full, a message is
// dropped at once; at most the capacity is ever queued.
TEST(HandlerPool, DropsWhenFullWithoutWaiting) {
  Gate gate;
  Counter started;
  Received got;
  HandlerPool pool(HandlerPoolOptions{1, 2}, got.Sink([&](std::string_view) {
    started.Add();
    gate.Wait();
  }));
  OpenOnExit open_gate{gate};
  ASSERT_EQ(pool.Submit("t", "running"), HandlerPool::Result::kQueued);
  ASSERT_TRUE(started.WaitFor(1));
  ASSERT_EQ(pool.Submit("t", "q1"), HandlerPool::Result::kQueued);
  ASSERT_EQ(pool.Submit("t", "q2"), HandlerPool::Result::kQueued);
  auto submit = std::async(std::launch::async, [&] { return pool.Submit("t", "dropped"); });
  ASSERT_EQ(submit.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(submit.get(), HandlerPool::Result::kDropped);
  EXPECT_EQ(pool.stats().dropped, 1u);
  EXPECT_EQ(pool.stats().high_water, 2u);
  EXPECT_EQ(pool.stats().depth, 2u);
  gate.Open();
  ASSERT_TRUE(got.WaitFor(3));
  // Room again.
  EXPECT_EQ(pool.Submit("t", "later"), HandlerPool::Result::kQueued);
  ASSERT_TRUE(got.WaitFor(4));
  std::vector<std::string> payloads;
  for (const auto& item : got.items()) payloads.push_back(item.second);
  EXPECT_THAT(payloads, ElementsAre("running", "q1", "q2", "later"));
}

// The queue is bounded in bytes too: with room for many messages but not for their bytes, a
// message that would take the queued bytes past the bound is dropped (small and large ones
// alike), while an empty queue takes any one message.
TEST(HandlerPool, DropsWhenTheQueuedBytesWouldPassTheBound) {
  Gate gate;
  Counter started;
  Received got;
  HandlerPoolOptions options{1, 100};
  options.queue_bytes = 10000;
  HandlerPool pool(options, got.Sink([&](std::string_view) {
    started.Add();
    gate.Wait();
  }));
  OpenOnExit open_gate{gate};
  EXPECT_EQ(pool.byte_capacity(), 10000u);
  const std::string big(6000, 'b');
  ASSERT_EQ(pool.Submit("t", "running"), HandlerPool::Result::kQueued);
  ASSERT_TRUE(started.WaitFor(1));
  EXPECT_EQ(pool.Submit("t", big), HandlerPool::Result::kQueued);
  EXPECT_EQ(pool.Submit("t", big), HandlerPool::Result::kDropped);  // 12002 bytes > 10000
  EXPECT_EQ(pool.Submit("t", "x"), HandlerPool::Result::kQueued);   // 6003 bytes
  EXPECT_EQ(pool.stats().bytes, 6003u);
  EXPECT_EQ(pool.stats().dropped, 1u);
  gate.Open();
  ASSERT_TRUE(got.WaitFor(3));
  // An empty queue takes any one message, however large.
  ASSERT_EQ(pool.Submit("t", std::string(50000, 'h')), HandlerPool::Result::kQueued);
  ASSERT_TRUE(got.WaitFor(4));
  std::vector<std::size_t> sizes;
  for (const auto& item : got.items()) sizes.push_back(item.second.size());
  EXPECT_THAT(sizes, ElementsAre(7u, 6000u, 1u, 50000u));
  EXPECT_EQ(pool.stats().bytes, 0u);
}

TEST(DropReporter, OneRecordPerIntervalWithTheCountSinceTheLast) {
  using namespace std::chrono_literals;
  DropReporter drops(10s);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  struct Step {
    std::chrono::milliseconds at;
    std::uint64_t want;  // drops the record due then covers; 0: no record
  };
  const Step steps[] = {{0ms, 1}, {1ms, 0}, {5s, 0}, {9999ms, 0}, {10s, 4}, {10s, 0}, {25s, 2}, {40s, 1}};
  for (const auto& s : steps) EXPECT_EQ(drops.Count(t0 + s.at), s.want) << s.at.count();
  EXPECT_EQ(drops.total(), 8u);
}

// Messages that queue up while every worker is inside a handler wake nobody: no worker is
// asleep to be woken, and the workers, once free, collect the queue one message after another
// without waking each other. (How few wake-ups a free-running stream costs is a figure of
// speed: bench/mqtt reports it.)
TEST(HandlerPool, ABurstBehindBusyWorkersWakesNobody) {
  constexpr int kWorkers = 4;
  constexpr int kMessages = 20000;
  Gate gate;
  Counter started;
  std::atomic<int> handled{0};
  HandlerPool pool(HandlerPoolOptions{kWorkers, kMessages}, [&](std::string_view, std::string_view p) {
    if (p == "hold") {
      started.Add();
      gate.Wait();
    }
    handled.fetch_add(1, std::memory_order_relaxed);
  });
  OpenOnExit open_gate{gate};
  for (int i = 0; i < kWorkers; ++i) ASSERT_EQ(pool.Submit("t", "hold"), HandlerPool::Result::kQueued);
  ASSERT_TRUE(started.WaitFor(kWorkers));
  // Every worker is held inside its handler from here on.
  const std::uint64_t before = pool.stats().wakeups;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_EQ(pool.Submit("data/p1/T01", "payload"), HandlerPool::Result::kQueued);
  }
  EXPECT_EQ(pool.stats().wakeups, before);
  EXPECT_EQ(pool.stats().depth, static_cast<std::size_t>(kMessages));
  gate.Open();
  EXPECT_EQ(pool.Drain(std::chrono::steady_clock::now() + std::chrono::seconds(60)), 0u);
  EXPECT_EQ(handled.load(), kWorkers + kMessages);
  const auto stats = pool.stats();
  EXPECT_EQ(stats.handled, static_cast<std::uint64_t>(kWorkers + kMessages));
  EXPECT_EQ(stats.wakeups, before) << "workers woken while the queue was being worked off";
}

TEST(HandlerPool, DrainHandlesEverythingQueuedThenRefusesNewMessages) {
  Gate gate;
  Counter started;
  Received got;
  // Room for the five queued behind the first: a full queue lets the opener below probe it
  // without adding messages.
  HandlerPool pool(HandlerPoolOptions{1, 5}, got.Sink([&](std::string_view p) {
    if (p == "first") {
      started.Add();
      gate.Wait();
    }
  }));
  OpenOnExit open_gate{gate};
  ASSERT_EQ(pool.Submit("t", "first"), HandlerPool::Result::kQueued);
  ASSERT_TRUE(started.WaitFor(1));
  for (int i = 0; i < 5; ++i) ASSERT_EQ(pool.Submit("t", std::to_string(i)), HandlerPool::Result::kQueued);
  // The first handler is released only once Drain has begun (the full queue answers kDropped
  // until then, kStopped after), so Drain finds all six still to do.
  std::thread opener([&] {
    while (pool.Submit("t", "probe") == HandlerPool::Result::kDropped) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    gate.Open();
  });
  EXPECT_EQ(pool.Drain(std::chrono::steady_clock::now() + std::chrono::seconds(30)), 0u);
  opener.join();
  EXPECT_EQ(got.items().size(), 6u);
  EXPECT_EQ(pool.Submit("t", "late"), HandlerPool::Result::kStopped);
}

// Drain is bounded: at the deadline it returns what is still queued; Shutdown then drops it
// and waits for the running handler.
TEST(HandlerPool, DrainGivesUpAtTheDeadline) {
  Gate gate;
  Counter started;
  std::atomic<bool> running_finished{false};
  std::atomic<int> queued_ran{0};
  HandlerPool pool(HandlerPoolOptions{1, 8}, [&](std::string_view, std::string_view p) {
    if (p != "first") {
      queued_ran.fetch_add(1);
      return;
    }
    started.Add();
    gate.Wait();
    running_finished = true;
  });
  OpenOnExit open_gate{gate};
  ASSERT_EQ(pool.Submit("t", "first"), HandlerPool::Result::kQueued);
  ASSERT_TRUE(started.WaitFor(1));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pool.Submit("t", "queued"), HandlerPool::Result::kQueued);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(pool.Drain(begin + std::chrono::milliseconds(100)), 3u);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  // The running handler is released only once Shutdown has dropped the queue (the worker is
  // held, so nothing else empties it): the queued messages are dropped before the worker can
  // get to them, and Shutdown still waits for the running handler. (Should Shutdown wait for
  // the queue instead, the handler is released after a minute and the counts below fail.)
  std::thread opener([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pool.stats().depth != 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    gate.Open();
  });
  EXPECT_EQ(pool.Shutdown(), 3u);
  opener.join();
  EXPECT_TRUE(running_finished.load());
  EXPECT_EQ(queued_ran.load(), 0);
  EXPECT_EQ(pool.Submit("t", "x"), HandlerPool::Result::kStopped);
}

TEST(HandlerPool, AThrowingHandlerDoesNotStopTheWorker) {
  Received got;
  HandlerPool pool(HandlerPoolOptions{1, 4}, got.Sink([](std::string_view p) {
    if (p == "boom") throw std::runtime_error("boom");
  }));
  ASSERT_EQ(pool.Submit("t", "boom"), HandlerPool::Result::kQueued);
  ASSERT_EQ(pool.Submit("t", "ok"), HandlerPool::Result::kQueued);
  ASSERT_TRUE(got.WaitFor(1));
  EXPECT_EQ(got.items().back().second, "ok");
}

}  // namespace
}  // namespace kesto::mq
