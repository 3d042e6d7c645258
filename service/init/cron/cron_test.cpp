#include "service/init/cron/cron.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "service/init/cron/test_time.h"
#include "service/logger/logger.h"
#include "testsupport/log_capture.h"

namespace kesto::cron {
namespace {

using namespace std::chrono_literals;
using testing::Local;

// A failsafe for waits on other threads; never a timing expectation.
constexpr auto kFailsafe = 10s;

// Records the start time of every run of a job.
class Runs {
 public:
  explicit Runs(Clock& clock) : clock_(clock) {}
  void Record() {
    std::lock_guard<std::mutex> g(mu_);
    starts_.push_back(clock_.Now());
    cv_.notify_all();
  }
  // Waits (bounded) until at least n runs have started; returns the starts seen.
  std::vector<TimePoint> WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, kFailsafe, [&] { return starts_.size() >= n; });
    return starts_;
  }
  std::vector<TimePoint> starts() {
    std::lock_guard<std::mutex> g(mu_);
    return starts_;
  }

 private:
  Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TimePoint> starts_;
};

class CronTest : public ::testing::Test {
 protected:
  // Monday 15 January 2024, 10:00:00.700 local time.
  const TimePoint t0_ = Local(2024, 1, 15, 10, 0, 0, 700);
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(t0_);
  Cron cron_{clock_};
  Runs runs_{*clock_};

  TimePoint At(int hour, int minute, int second) { return Local(2024, 1, 15, hour, minute, second); }

  void TearDown() override {
    EXPECT_FALSE(cron_.Stop());
    EXPECT_TRUE(cron_.WaitRuns(kFailsafe));
  }
};

TEST_F(CronTest, EveryRunsAtWholeSecondsCountedFromAdding) {
  struct Case {
    const char* expr;
    std::vector<TimePoint> due;  // the first three runs
  } cases[] = {
      {"@every 300s", {At(10, 5, 0), At(10, 10, 0), At(10, 15, 0)}},
      {"@every 500ms", {At(10, 0, 1), At(10, 0, 2), At(10, 0, 3)}},
      {"@every 90.5s", {At(10, 1, 30), At(10, 3, 0), At(10, 4, 30)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    ManualClock clock(t0_);
    Cron cron(std::shared_ptr<Clock>(&clock, [](Clock*) {}));
    Runs runs(clock);
    ASSERT_FALSE(cron.Start());
    EntryID id = 0;
    ASSERT_FALSE(cron.AddFunc(
        c.expr, [&] { runs.Record(); }, &id));
    EXPECT_EQ(cron.NextRun(id), c.due[0]);
    for (std::size_t i = 0; i < c.due.size(); ++i) {
      clock.AdvanceTo(c.due[i] - 1ms);
      EXPECT_EQ(runs.starts().size(), i) << "ran before it was due";
      clock.AdvanceTo(c.due[i]);
      EXPECT_EQ(runs.WaitFor(i + 1), std::vector<TimePoint>(c.due.begin(), c.due.begin() + i + 1));
      ASSERT_TRUE(cron.WaitRuns(kFailsafe));
    }
    EXPECT_FALSE(cron.Stop());
  }
}

TEST_F(CronTest, LateWakeUpIsNotCaughtUp) {
  ASSERT_FALSE(cron_.Start());
  EntryID id = 0;
  ASSERT_FALSE(cron_.AddFunc(
      "@every 10s", [&] { runs_.Record(); }, &id));
  // The loop wakes 25.4 s after the due time: one run, the next one interval after waking.
  clock_->AdvanceTo(At(10, 0, 35) + 400ms);
  EXPECT_EQ(runs_.WaitFor(1), std::vector<TimePoint>{At(10, 0, 35) + 400ms});
  EXPECT_EQ(cron_.NextRun(id), At(10, 0, 45));
}

TEST_F(CronTest, RunStillGoingIsDroppedAndOthersGoOn) {
  ASSERT_FALSE(cron_.Start());
  // Each run takes 400 s under "@every 300s".
  ASSERT_FALSE(cron_.AddFunc("@every 300s", [&] {
    TimePoint start = clock_->Now();
    runs_.Record();
    clock_->SleepUntil(start + 400s);
  }));
  clock_->AdvanceTo(At(10, 5, 0));
  ASSERT_EQ(runs_.WaitFor(1).size(), 1u);

  // Another job comes due while the long run goes on and is not held up by it.
  Runs other(*clock_);
  ASSERT_FALSE(cron_.AddFunc("@every 60s", [&] { other.Record(); }));
  clock_->AdvanceTo(At(10, 6, 0));
  EXPECT_EQ(other.WaitFor(1).at(0), At(10, 6, 0));

  // A run starts in its own thread: each start is awaited before the clock moves on, so that
  // the time it records is the time it was started at.
  struct Step {
    TimePoint at;
    std::size_t runs;  // runs started so far
    bool ends_run;     // the run going on ends at this time
  } steps[] = {
      {At(10, 10, 0), 1, false},  // due while the first run goes on: dropped
      {At(10, 11, 40), 1, true}, {At(10, 15, 0), 2, false}, {At(10, 20, 0), 2, false},  // dropped
      {At(10, 21, 40), 2, true}, {At(10, 25, 0), 3, false},
  };
  for (const auto& step : steps) {
    clock_->AdvanceTo(step.at);
    EXPECT_EQ(runs_.WaitFor(step.runs).size(), step.runs);
    if (step.ends_run) {
      ASSERT_TRUE(cron_.WaitRuns(kFailsafe));
    }
  }
  EXPECT_EQ(runs_.starts(), (std::vector<TimePoint>{At(10, 5, 0), At(10, 15, 0), At(10, 25, 0)}));
  // `other` must outlive every run of its job.
  EXPECT_FALSE(cron_.Stop());
  clock_->AdvanceTo(At(10, 31, 40));  // lets the last run end
  EXPECT_TRUE(cron_.WaitRuns(kFailsafe));
}

TEST_F(CronTest, StopDoesNotWaitForRunsAndStartsNoMore) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_FALSE(cron_.Start());
  EntryID id = 0;
  ASSERT_FALSE(cron_.AddFunc(
      "@every 1s",
      [&runs = runs_, released] {
        runs.Record();
        released.wait();
      },
      &id));
  clock_->AdvanceTo(At(10, 0, 1));
  ASSERT_EQ(runs_.WaitFor(1).size(), 1u);

  auto stopped = std::async(std::launch::async, [&] { return cron_.Stop(); });
  if (stopped.wait_for(kFailsafe) != std::future_status::ready) {
    release.set_value();
    FAIL() << "Stop waited for the running job";
  }
  EXPECT_FALSE(stopped.get());
  EXPECT_EQ(cron_.NextRun(id), std::nullopt);
  EXPECT_FALSE(cron_.WaitRuns(0s));  // the run goes on after Stop

  clock_->AdvanceTo(At(10, 1, 0));
  release.set_value();
  EXPECT_TRUE(cron_.WaitRuns(kFailsafe));
  EXPECT_EQ(runs_.starts().size(), 1u);
}

TEST_F(CronTest, AddingRefusesBadExpressionsAndCountsFromStart) {
  EntryID id = 0;
  // Added before the start: due times count from the start.
  ASSERT_FALSE(cron_.AddFunc(
      "0 0 * * * *", [&] { runs_.Record(); }, &id));
  EXPECT_EQ(id, 1);
  EXPECT_EQ(cron_.NextRun(id), std::nullopt);

  EXPECT_EQ(cron_
                .AddFunc(
                    "0 * * * *", [] {}, &id)
                .message(),
            "expected exactly 6 fields, found 5: [0 * * * *]");
  EXPECT_EQ(cron_.AddFunc("@every 300s", nullptr, &id).message(), "cron: empty job");
  EXPECT_EQ(id, 1);  // nothing was scheduled

  clock_->AdvanceTo(At(10, 30, 0));
  ASSERT_FALSE(cron_.Start());
  EXPECT_EQ(cron_.NextRun(1), At(11, 0, 0));
  clock_->AdvanceTo(At(11, 0, 0));
  EXPECT_EQ(runs_.WaitFor(1), std::vector<TimePoint>{At(11, 0, 0)});
}

TEST_F(CronTest, ThrowingJobIsLoggedAndRunsAgain) {
  testsupport::LogCapture log;
  ASSERT_FALSE(cron_.Start());
  ASSERT_FALSE(cron_.AddFunc("@every 1s", [&] {
    runs_.Record();
    throw std::runtime_error("boom");
  }));
  clock_->AdvanceTo(At(10, 0, 1));
  ASSERT_EQ(runs_.WaitFor(1).size(), 1u);
  ASSERT_TRUE(cron_.WaitRuns(kFailsafe));
  clock_->AdvanceTo(At(10, 0, 2));
  EXPECT_EQ(runs_.WaitFor(2).size(), 2u);
  ASSERT_TRUE(cron_.WaitRuns(kFailsafe));
  EXPECT_TRUE(log.Contains("cron job error: boom")) << log.Text();
}

// The service's own path: the host's clock and the clean-up.
TEST(InitCron, RunsOnTheSystemClock) {
  std::shared_ptr<Cron> cron;
  Cleanup stop;
  ASSERT_FALSE(InitCron(&cron, &stop));
  ASSERT_NE(cron, nullptr);
  Runs runs(*SystemClock());
  const TimePoint added = SystemClock()->Now();
  ASSERT_FALSE(cron->AddFunc("@every 1s", [&] { runs.Record(); }));
  auto starts = runs.WaitFor(2);
  stop();
  const auto elapsed = SystemClock()->Now() - added;
  ASSERT_TRUE(cron->WaitRuns(kFailsafe));
  ASSERT_GE(starts.size(), 2u);
  // Never early: each run comes at or after the whole second one interval on.
  EXPECT_GE(starts[0], std::chrono::floor<std::chrono::seconds>(added) + 1s);
  EXPECT_GE(starts[1], std::chrono::floor<std::chrono::seconds>(starts[0]) + 1s);
  EXPECT_LE(runs.starts().size(),
            static_cast<std::size_t>(std::chrono::ceil<std::chrono::seconds>(elapsed).count()));
  stop();  // a second clean-up does nothing
}

}  // namespace
}  // namespace kesto::cron
