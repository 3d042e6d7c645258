#pragma once
// The process-wide job scheduler.
//
//   std::shared_ptr<cron::Cron> c;
//   cron::Cleanup stop;
//   cron::InitCron(&c, &stop);                       // created and started
//   if (auto err = c->AddFunc("@every 300s", refresh)) { ... expression refused ... }
//   ...
//   stop();                                          // at shutdown
//
// One loop thread sleeps until the earliest due time of all jobs, starts every due job in a
// thread of its own and then sets that job's next due time from the waking time, so periods
// count from the start of a run and missed runs are not caught up. A run that comes due
// while the previous run of the same job is still going is dropped, silently; runs of
// different jobs never wait for each other. Jobs handle their own failures: nothing is
// retried. Schedule expressions are described in schedule.h; times are the host's local time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "service/init/cron/clock.h"
#include "service/init/cron/schedule.h"
#include "service/util/errors/error.h"

namespace kesto::cron {

using Job = std::function<void()>;
using EntryID = int;  // 1, 2, ... in the order jobs are added
using Cleanup = std::function<void()>;

class Cron {
 public:
  explicit Cron(std::shared_ptr<Clock> clock = SystemClock());
  ~Cron();  // stops the loop (as Stop)
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // Schedules `job` under the schedule expression `expr`. While the scheduler runs, the first run is due at
  // the schedule's first activation after now ("@every d": d after now, at a whole second); the job does not
  // run at once. A refused expression (or an empty job) schedules nothing and returns the fault. Safe from
  // any thread, also from a running job.
  Error AddFunc(std::string_view expr, Job job, EntryID* id = nullptr);

  // Starts the loop thread; does nothing when it already runs. Due times of the jobs added
  // so far are counted from now. Fails only when no thread can be made.
  Error Start();

  // Stops the loop: once it returns no further run starts. Runs already started go on to
  // their end and are not waited for (see WaitRuns). Does nothing when not running; the
  // scheduler may be started again.
  Error Stop();

  // Waits at most `timeout` of real time until no run is going; true when none is.
  bool WaitRuns(std::chrono::nanoseconds timeout) const;

  // The next due time of a job, or nothing (unknown id, not running, or no further run).
  std::optional<TimePoint> NextRun(EntryID id) const;

 private:
  struct JobState {
    Job fn;
    std::atomic<bool> running{false};  // set by the loop thread, cleared by the run's thread
  };
  struct Runs {
    mutable std::mutex mu;
    mutable std::condition_variable idle;
    int active = 0;  // guarded by mu
    void Done();
  };
  struct Entry {
    EntryID id;
    std::shared_ptr<const Schedule> schedule;
    std::shared_ptr<JobState> job;
    std::optional<TimePoint> next;
  };

  void Loop();
  void StartRun(const std::shared_ptr<JobState>& job);

  const std::shared_ptr<Clock> clock_;
  // Shared with the run threads, which may outlive the scheduler.
  const std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();

  std::mutex life_mu_;  // serialises Start and Stop
  std::thread loop_;    // guarded by life_mu_

  mutable std::mutex mu_;
  std::unique_ptr<Timer> timer_;  // the loop's, while it runs; guarded by mu_
  std::vector<Entry> entries_;    // guarded by mu_
  EntryID next_id_ = 1;           // guarded by mu_
  bool running_ = false;          // guarded by mu_
  bool stopping_ = false;         // guarded by mu_
};

// Makes the scheduler on `clock` (the host's wall clock in the service), starts it, and
// returns it with its clean-up, which stops it and logs "cron stop error: %s" if stopping
// fails. Fails only when the loop thread cannot be made.
Error InitCron(std::shared_ptr<Cron>* out, Cleanup* cleanup, std::shared_ptr<Clock> clock = SystemClock());

}  // namespace kesto::cron
