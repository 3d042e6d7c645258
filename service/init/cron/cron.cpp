#include "service/init/cron/cron.h"

#include <exception>
#include <system_error>

#include "service/logger/logger.h"

namespace kesto::cron {
namespace {

void RunJob(const Job& fn) {
  // An exception must not end the whole service from a job's thread; the job's own
  // failures are its business, so it is only recorded.
  try {
    fn();
  } catch (const std::exception& e) {
    logger::Errorf("cron job error: {}", e.what());
  } catch (...) {
    logger::Errorf("cron job error: unknown exception");
  }
}

}  // namespace

void Cron::Runs::Done() {
  std::lock_guard<std::mutex> g(mu);
  if (--active == 0) idle.notify_all();
}

Cron::Cron(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

Cron::~Cron() { Stop(); }

Error Cron::AddFunc(std::string_view expr, Job job, EntryID* id) {
  if (!job) return Error::New("cron: empty job");
  std::shared_ptr<const Schedule> schedule;
  if (auto err = Parse(expr, &schedule)) return err;
  std::lock_guard<std::mutex> g(mu_);
  Entry e{next_id_++, schedule, std::make_shared<JobState>(), std::nullopt};
  e.job->fn = std::move(job);
  if (running_) e.next = schedule->Next(clock_->Now());
  if (id != nullptr) *id = e.id;
  entries_.push_back(std::move(e));
  if (timer_) timer_->Wake();  // the new job may be due before the loop's current wake-up
  return {};
}

Error Cron::Start() {
  std::lock_guard<std::mutex> life(life_mu_);
  {
    std::lock_guard<std::mutex> g(mu_);
    if (running_) return {};
    TimePoint now = clock_->Now();
    for (auto& e : entries_) e.next = e.schedule->Next(now);
    // Made here rather than in the loop thread, so a test clock knows of the loop from the
    // start.
    timer_ = clock_->NewTimer(mu_);
    running_ = true;
    stopping_ = false;
  }
  try {
    loop_ = std::thread(&Cron::Loop, this);
  } catch (const std::system_error& e) {
    std::lock_guard<std::mutex> g(mu_);
    running_ = false;
    timer_.reset();
    return Error::New(e.what());
  }
  return {};
}

Error Cron::Stop() {
  std::lock_guard<std::mutex> life(life_mu_);
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!running_) return {};
    stopping_ = true;
    timer_->Wake();
  }
  // A loop that could not be joined before has been told to stop and ends by itself.
  if (!loop_.joinable()) return {};
  try {
    loop_.join();
  } catch (const std::system_error& e) {
    // The scheduler stays marked as running, so nothing it may still use is replaced.
    loop_.detach();
    return Error::New(e.what());
  }
  std::lock_guard<std::mutex> g(mu_);
  running_ = false;
  timer_.reset();
  for (auto& e : entries_) e.next.reset();
  return {};
}

bool Cron::WaitRuns(std::chrono::nanoseconds timeout) const {
  std::unique_lock<std::mutex> g(runs_->mu);
  return runs_->idle.wait_for(g, timeout, [&] { return runs_->active == 0; });
}

std::optional<TimePoint> Cron::NextRun(EntryID id) const {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& e : entries_) {
    if (e.id == id) return e.next;
  }
  return std::nullopt;
}

void Cron::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    TimePoint earliest = TimePoint::max();
    for (const auto& e : entries_) {
      if (e.next && *e.next < earliest) earliest = *e.next;
    }
    timer_->WaitUntil(lock, earliest);
    if (stopping_) break;
    // Woken by the clock, by a new job or spuriously: whatever is due now starts, and its
    // next due time counts from this waking time, not from the missed due time.
    TimePoint now = clock_->Now();
    for (auto& e : entries_) {
      if (!e.next || *e.next > now) continue;
      StartRun(e.job);
      e.next = e.schedule->Next(now);
    }
  }
}

void Cron::StartRun(const std::shared_ptr<JobState>& job) {
  // Skip-if-still-running: the flag stays set from here until the run's thread is done.
  if (job->running.exchange(true)) return;
  {
    std::lock_guard<std::mutex> g(runs_->mu);
    ++runs_->active;
  }
  try {
    std::thread([job, runs = runs_] {
      RunJob(job->fn);
      job->running.store(false);  // before Done, so WaitRuns implies the guard is free
      runs->Done();
    }).detach();
  } catch (const std::system_error& e) {
    job->running.store(false);
    runs_->Done();
    logger::Errorf("cron job start error: {}", e.what());
  }
}

Error InitCron(std::shared_ptr<Cron>* out, Cleanup* cleanup, std::shared_ptr<Clock> clock) {
  auto c = std::make_shared<Cron>(std::move(clock));
  if (auto err = c->Start()) return err;
  *out = c;
  *cleanup = [c] {
    if (auto err = c->Stop()) logger::Errorf("cron stop error: {}", err.message());
  };
  return {};
}

}  // namespace kesto::cron
