#include "service/init/cron/clock.h"

#include <algorithm>

namespace kesto::cron {
namespace {

class SystemTimer : public Timer {
 public:
  void WaitUntil(std::unique_lock<std::mutex>& lock, TimePoint deadline) override {
    if (deadline == TimePoint::max()) {
      cv_.wait(lock);
      return;
    }
    // An absolute wait on the wall clock: due times are wall-clock instants, so a step of
    // the host's clock moves the wake-up with it.
    cv_.wait_until(lock, deadline);
  }
  void Wake() override { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

class SystemClockImpl : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  std::unique_ptr<Timer> NewTimer(std::mutex&) override { return std::make_unique<SystemTimer>(); }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClockImpl>();
  return clock;
}

class ManualClock::ManualTimer : public Timer {
 public:
  ManualTimer(ManualClock& clock, std::mutex& owner) : clock_(clock), owner_(owner) {
    std::lock_guard<std::mutex> g(clock_.mu_);
    clock_.timers_.push_back(this);
  }

  ~ManualTimer() override {
    std::lock_guard<std::mutex> g(clock_.mu_);
    std::erase(clock_.timers_, this);
    clock_.changed_.notify_all();
  }

  void WaitUntil(std::unique_lock<std::mutex>& lock, TimePoint deadline) override {
    {
      std::lock_guard<std::mutex> g(clock_.mu_);
      if (clock_.now_ >= deadline) return;
      waiting_ = true;
      deadline_ = deadline;
      clock_.changed_.notify_all();
    }
    // The caller holds `lock` from the check above until cv_.wait releases it, and AdvanceTo
    // takes that same mutex before notifying, so a wake-up cannot fall between the two.
    cv_.wait(lock);
    std::lock_guard<std::mutex> g(clock_.mu_);
    waiting_ = false;
  }

  // Called with the owner's mutex held.
  void Wake() override {
    MarkBusy();
    cv_.notify_all();
  }

  // Called by AdvanceTo without the clock's mutex.
  void Notify() {
    std::lock_guard<std::mutex> g(owner_);
    Wake();
  }

  // Both guarded by the clock's mu_.
  bool Idle() const { return waiting_ && deadline_ > clock_.now_; }
  bool Due() const { return waiting_ && deadline_ <= clock_.now_; }

 private:
  // A woken timer counts as busy at once, not only once its thread runs again: the thread
  // may wait for a different deadline afterwards.
  void MarkBusy() {
    std::lock_guard<std::mutex> g(clock_.mu_);
    waiting_ = false;
    clock_.changed_.notify_all();
  }

  ManualClock& clock_;
  std::mutex& owner_;
  std::condition_variable cv_;
  bool waiting_ = false;  // guarded by clock_.mu_
  TimePoint deadline_;    // guarded by clock_.mu_
};

ManualClock::ManualClock(TimePoint start) : now_(start) {}

TimePoint ManualClock::Now() const {
  std::lock_guard<std::mutex> g(mu_);
  return now_;
}

std::unique_ptr<Timer> ManualClock::NewTimer(std::mutex& mu) {
  return std::make_unique<ManualTimer>(*this, mu);
}

void ManualClock::AdvanceTo(TimePoint t) {
  std::vector<ManualTimer*> due;
  {
    std::lock_guard<std::mutex> g(mu_);
    now_ = std::max(now_, t);
    for (auto* timer : timers_) {
      if (timer->Due()) due.push_back(timer);
    }
    changed_.notify_all();  // SleepUntil callers
  }
  for (auto* timer : due) timer->Notify();
  std::unique_lock<std::mutex> g(mu_);
  changed_.wait_for(g, std::chrono::seconds(10), [&] {
    return std::all_of(timers_.begin(), timers_.end(),
                       [](const ManualTimer* timer) { return timer->Idle(); });
  });
}

void ManualClock::Advance(std::chrono::nanoseconds d) { AdvanceTo(Now() + d); }

void ManualClock::SleepUntil(TimePoint t) {
  std::unique_lock<std::mutex> g(mu_);
  changed_.wait(g, [&] { return now_ >= t; });
}

}  // namespace kesto::cron
