#pragma once
// A pool of threads for request handlers that grows when its threads are stuck. Handlers may
// block for a long time (the document store, up to 30 s), so a queued task must not wait
// behind them: when tasks are queued, no thread is free and no task has been started for
// `stall` (the threads are all blocked), a supervisor starts threads for the waiting tasks,
// up to `max_threads`. Short handlers never make it grow, so the pool stays at `min_threads`
// under ordinary load. Threads above `min_threads` end after `idle_keep` without work.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace kesto::httpserver {

class WorkerPool {
 public:
  WorkerPool(std::size_t min_threads, std::size_t max_threads,
             std::chrono::milliseconds idle_keep = std::chrono::seconds(30),
             std::chrono::microseconds stall = std::chrono::milliseconds(2));
  ~WorkerPool();  // Join()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; never blocks. Tasks must not throw. Tasks queued before Join returns are
  // all run.
  void Submit(std::function<void()> task);
  // Waits until every queued task has run and every thread has ended.
  void Join();

  std::size_t threads() const;  // worker threads alive now

 private:
  struct State;
  static void Loop(std::shared_ptr<State> st);
  static void Supervise(std::shared_ptr<State> st);
  static void SpawnLocked(const std::shared_ptr<State>& st);

  // Shared with the threads, which run detached and end on their own.
  std::shared_ptr<State> st_;
};

}  // namespace kesto::httpserver
