#include "service/init/httpserver/worker_pool.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace kesto::httpserver {

struct WorkerPool::State {
  std::size_t min_threads = 1;
  std::size_t max_threads = 1;
  std::chrono::milliseconds idle_keep{0};
  std::chrono::microseconds stall{0};

  std::mutex mu;
  std::condition_variable work_cv;        // tasks queued or stopping
  std::condition_variable supervisor_cv;  // a task waits with no thread free, or stopping
  std::condition_variable done_cv;        // a thread ended
  // All below guarded by mu.
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;    // worker threads alive
  std::size_t idle = 0;       // workers free to take a task (waiting, or just started)
  std::uint64_t started = 0;  // tasks taken so far: the supervisor's measure of progress
  bool supervisor_alive = false;
  bool supervisor_asleep = false;  // waiting for a reason to watch
  bool stopping = false;
};

WorkerPool::WorkerPool(std::size_t min_threads, std::size_t max_threads, std::chrono::milliseconds idle_keep,
                       std::chrono::microseconds stall)
    : st_(std::make_shared<State>()) {
  st_->max_threads = std::max<std::size_t>(max_threads, 1);
  st_->min_threads = std::clamp<std::size_t>(min_threads, 1, st_->max_threads);
  st_->idle_keep = idle_keep;
  st_->stall = stall;
  std::lock_guard lock(st_->mu);
  for (std::size_t i = 0; i < st_->min_threads; ++i) SpawnLocked(st_);
  st_->supervisor_alive = true;
  std::thread(&WorkerPool::Supervise, st_).detach();
}

WorkerPool::~WorkerPool() { Join(); }

void WorkerPool::SpawnLocked(const std::shared_ptr<State>& st) {
  ++st->threads;
  ++st->idle;  // free for the next task from the start
  // Detached: a thread that outlives an idle period ends by itself; Join waits on the count.
  std::thread(&WorkerPool::Loop, st).detach();
}

void WorkerPool::Submit(std::function<void()> task) {
  std::lock_guard lock(st_->mu);
  st_->queue.push_back(std::move(task));
  if (st_->queue.size() <= st_->idle) {
    st_->work_cv.notify_one();
  } else if (st_->supervisor_asleep) {
    // More tasks than free threads: they may be stuck; let the supervisor watch.
    st_->supervisor_asleep = false;
    st_->supervisor_cv.notify_one();
  }
}

void WorkerPool::Join() {
  std::unique_lock lock(st_->mu);
  st_->stopping = true;
  st_->work_cv.notify_all();
  st_->supervisor_cv.notify_all();
  st_->done_cv.wait(lock, [&] { return st_->threads == 0 && !st_->supervisor_alive; });
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(st_->mu);
  return st_->threads;
}

void WorkerPool::Loop(std::shared_ptr<State> st) {
  std::unique_lock lock(st->mu);
  // This thread is counted idle except while it runs a task.
  for (;;) {
    bool woke = st->work_cv.wait_for(lock, st->idle_keep, [&] { return !st->queue.empty() || st->stopping; });
    if (!st->queue.empty()) {
      std::function<void()> task = std::move(st->queue.front());
      st->queue.pop_front();
      --st->idle;
      ++st->started;
      lock.unlock();
      task();
      task = nullptr;  // release what the task holds before waiting again
      lock.lock();
      ++st->idle;
      continue;
    }
    if (st->stopping) break;
    if (!woke && st->threads > st->min_threads) break;
  }
  --st->idle;
  --st->threads;
  st->done_cv.notify_all();
}

void WorkerPool::Supervise(std::shared_ptr<State> st) {
  std::unique_lock lock(st->mu);
  for (;;) {
    if (st->stopping) {
      // Join drains the queue: make sure someone is there to run it.
      if (!st->queue.empty() && st->threads == 0) SpawnLocked(st);
      break;
    }
    if (st->queue.size() <= st->idle) {
      // Every queued task has a free thread: nothing to watch. Sleep without polling.
      st->supervisor_asleep = true;
      st->supervisor_cv.wait(lock, [&] { return !st->supervisor_asleep || st->stopping; });
      st->supervisor_asleep = false;
      continue;
    }
    const std::uint64_t seen = st->started;
    st->supervisor_cv.wait_for(lock, st->stall, [&] { return st->stopping; });
    if (st->stopping) continue;
    // No task started during a whole window while tasks wait and every thread is inside a
    // task: the threads are blocked. Give each waiting task a thread of its own. (A thread
    // that is free but not yet scheduled is no reason to grow.)
    if (st->started == seen && st->idle == 0 && !st->queue.empty()) {
      std::size_t want = st->queue.size();
      std::size_t room = st->max_threads - std::min(st->max_threads, st->threads);
      for (std::size_t i = 0; i < std::min(want, room); ++i) SpawnLocked(st);
      if (want > 0 && room > 0) st->work_cv.notify_all();
    }
  }
  st->supervisor_alive = false;
  st->done_cv.notify_all();
}

}  // namespace kesto::httpserver
