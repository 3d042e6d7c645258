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
#include <thread>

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
    Error err = NewMQ(config::MQ{c.type, ""}, mqtt_cfg, rabbit_cfg, &mq, &cleanup);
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

TEST(HandlerPool, DefaultSizes) {
  HandlerPool pool(HandlerPoolOptions{});
  EXPECT_GE(pool.workers(), 32u);
  EXPECT_GE(pool.workers(), 4u * std::thread::hardware_concurrency());
  EXPECT_EQ(pool.capacity(), 1024u);
}

TEST(HandlerPool, TasksRunConcurrentlyOnWorkerThreads) {
  Gate gate;
  Counter started;
  std::mutex ids_mu;
  std::set<std::thread::id> ids;
  HandlerPool pool(HandlerPoolOptions{4, 16});
  OpenOnExit open_gate{gate};
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(HandlerPool::Result::kQueued, pool.Submit([&] {
      {
        std::lock_guard lk(ids_mu);
        ids.insert(std::this_thread::get_id());
      }
      started.Add();
      gate.Wait();
    }));
  }
  // All four are running at once although none has finished.
  ASSERT_TRUE(started.WaitFor(4));
  gate.Open();
  pool.Shutdown();
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

TEST(HandlerPool, SubmitWaitsForAFreeSlotWhenFull) {
  Gate gate;
  Counter done;
  std::atomic<int> submitted{0};
  HandlerPool pool(HandlerPoolOptions{1, 2});
  OpenOnExit open_gate{gate};
  auto task = [&] {
    gate.Wait();
    done.Add();
  };
  // The worker takes the first task and blocks; then the producer fills the queue and must
  // wait at the task beyond the capacity.
  std::thread producer([&] {
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(pool.Submit(task), HandlerPool::Result::kQueued);
      submitted.fetch_add(1);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(submitted.load(), 3);  // one running, two queued
  EXPECT_LE(pool.high_water(), 2u);
  gate.Open();
  producer.join();
  EXPECT_TRUE(done.WaitFor(10));
  EXPECT_LE(pool.high_water(), 2u);
  EXPECT_EQ(pool.overflow_admissions(), 0u);
}

// When every worker waits for the submitting thread (a Publish waiting for the MQTT library's
// thread, which is the one that calls Submit), Submit never waits: it admits into the reserve
// and, with the reserve full, drops — memory stays within twice the capacity.
TEST(HandlerPool, NeverWaitsWhileEveryWorkerWaitsForTheSubmitter) {
  Gate release;
  Counter waiting;
  Counter ran;
  HandlerPool pool(HandlerPoolOptions{2, 3});
  OpenOnExit open_release{release};
  auto waiter = [&] {
    HandlerPool::WaitScope scope(&pool);
    waiting.Add();
    release.Wait();
  };
  ASSERT_EQ(HandlerPool::Result::kQueued, pool.Submit(waiter));
  ASSERT_EQ(HandlerPool::Result::kQueued, pool.Submit(waiter));
  ASSERT_TRUE(waiting.WaitFor(2));  // both workers are inside a WaitScope
  // Capacity 3 plus a reserve of 3.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(HandlerPool::Result::kQueued, pool.Submit([&] { ran.Add(); }));
  EXPECT_EQ(pool.high_water(), 6u);
  EXPECT_EQ(pool.overflow_admissions(), 3u);
  EXPECT_EQ(HandlerPool::Result::kDropped, pool.Submit([&] { ran.Add(); }));
  EXPECT_EQ(pool.dropped(), 1u);
  EXPECT_EQ(pool.high_water(), 6u);
  release.Open();
  EXPECT_TRUE(ran.WaitFor(6));
  // Back to normal: queued again.
  EXPECT_EQ(HandlerPool::Result::kQueued, pool.Submit([&] { ran.Add(); }));
  EXPECT_TRUE(ran.WaitFor(7));
}

// One worker waiting for the submitter while another can still finish: Submit waits for the
// free slot instead of using the reserve.
TEST(HandlerPool, WaitsWhileAnyWorkerCanStillFreeASlot) {
  Gate release_waiter, release_busy;
  Counter started;
  HandlerPool pool(HandlerPoolOptions{2, 1});
  OpenOnExit open_release_waiter{release_waiter};
  OpenOnExit open_release_busy{release_busy};
  ASSERT_EQ(HandlerPool::Result::kQueued, pool.Submit([&] {
    HandlerPool::WaitScope scope(&pool);
    started.Add();
    release_waiter.Wait();
  }));
  ASSERT_EQ(HandlerPool::Result::kQueued, pool.Submit([&] {
    started.Add();
    release_busy.Wait();
  }));
  ASSERT_TRUE(started.WaitFor(2));
  ASSERT_EQ(HandlerPool::Result::kQueued, pool.Submit([] {}));  // fills the one slot
  auto next = std::async(std::launch::async, [&] { return pool.Submit([] {}); });
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release_busy.Open();
  EXPECT_EQ(next.get(), HandlerPool::Result::kQueued);
  EXPECT_EQ(pool.overflow_admissions(), 0u);
  release_waiter.Open();
}

TEST(HandlerPool, WaitScopeOutsideTheWorkersChangesNothing) {
  Gate gate;
  HandlerPool pool(HandlerPoolOptions{1, 1});
  OpenOnExit open_gate{gate};
  ASSERT_EQ(HandlerPool::Result::kQueued, pool.Submit([&] { gate.Wait(); }));
  HandlerPool::WaitScope not_a_worker(&pool);
  ASSERT_EQ(HandlerPool::Result::kQueued, pool.Submit([] {}));  // may fill the single slot
  auto third = std::async(std::launch::async, [&] { return pool.Submit([] {}); });
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  gate.Open();
  EXPECT_EQ(third.get(), HandlerPool::Result::kQueued);
  EXPECT_EQ(pool.overflow_admissions(), 0u);
}

TEST(HandlerPool, ShutdownDropsQueuedTasksAndWaitsForRunningOnes) {
  Gate gate;
  Counter started;
  std::atomic<bool> running_finished{false};
  std::atomic<int> queued_ran{0};
  HandlerPool pool(HandlerPoolOptions{1, 8});
  OpenOnExit open_gate{gate};
  ASSERT_EQ(HandlerPool::Result::kQueued, pool.Submit([&] {
    started.Add();
    gate.Wait();
    running_finished = true;
  }));
  ASSERT_TRUE(started.WaitFor(1));
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(HandlerPool::Result::kQueued, pool.Submit([&] { queued_ran.fetch_add(1); }));
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.Open();
  });
  pool.Shutdown();
  opener.join();
  EXPECT_TRUE(running_finished.load());
  EXPECT_EQ(queued_ran.load(), 0);
  EXPECT_EQ(pool.Submit([] {}), HandlerPool::Result::kStopped);
}

TEST(HandlerPool, AThrowingTaskDoesNotStopTheWorker) {
  HandlerPool pool(HandlerPoolOptions{1, 4});
  Counter done;
  ASSERT_EQ(HandlerPool::Result::kQueued, pool.Submit([] { throw std::runtime_error("boom"); }));
  ASSERT_EQ(HandlerPool::Result::kQueued, pool.Submit([&] { done.Add(); }));
  EXPECT_TRUE(done.WaitFor(1));
}

}  // namespace
}  // namespace kesto::mq
