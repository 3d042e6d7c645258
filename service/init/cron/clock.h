#pragma once
// The scheduler's time source. The scheduler reads the time and sleeps only through a Clock,
// so tests drive it with a ManualClock and never wait through real intervals.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace kesto::cron {

using TimePoint = std::chrono::system_clock::time_point;

// Lets one thread sleep until a time of its clock. The thread guards its state with the mutex
// the timer was made for; whoever changes that state does so under the mutex and then calls
// Wake.
class Timer {
 public:
  virtual ~Timer() = default;

  // Called with `lock` held on the timer's mutex. Releases it while blocked and returns with
  // it held again once the clock has reached `deadline`, or Wake was called, or spuriously:
  // the caller re-checks its state. TimePoint::max() waits for Wake only.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, TimePoint deadline) = 0;

  // Wakes the thread in WaitUntil. Called with the timer's mutex held.
  virtual void Wake() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // The current wall-clock time.
  virtual TimePoint Now() const = 0;

  // A timer for a thread whose state `mu` guards; `mu` must outlive it. Made before that
  // thread starts and destroyed once it no longer waits.
  virtual std::unique_ptr<Timer> NewTimer(std::mutex& mu) = 0;
};

// The host's wall clock (std::chrono::system_clock).
std::shared_ptr<Clock> SystemClock();

// A clock that moves only when told to. Every timer it made counts as busy from its making
// until it waits for a deadline still to come; AdvanceTo returns only when no timer is busy,
// so after it returns the scheduler has started every run that was due (the runs themselves go
// on in their own threads). Not to be advanced while one of its timers is being destroyed.
class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start);

  TimePoint Now() const override;
  std::unique_ptr<Timer> NewTimer(std::mutex& mu) override;

  // Moves the time forward to `t` (an earlier `t` leaves it unchanged), wakes every timer whose
  // deadline has come and every SleepUntil whose time has come, and waits until no timer is
  // busy (bounded by a few seconds of real time, so a stuck waiter cannot hang the caller).
  void AdvanceTo(TimePoint t);
  void Advance(std::chrono::nanoseconds d);

  // Blocks the calling thread until Now() reaches `t`; for jobs that stand for long runs.
  void SleepUntil(TimePoint t);

 private:
  class ManualTimer;
  friend class ManualTimer;

  mutable std::mutex mu_;
  std::condition_variable changed_;   // time moved or a timer changed state
  TimePoint now_;                     // guarded by mu_
  std::vector<ManualTimer*> timers_;  // guarded by mu_
};

}  // namespace kesto::cron
