#pragma once
// The worker pool that runs the MQTT variant's message handlers off the MQTT library's thread.
//
// Back-pressure: Submit waits while the queue is full, so the broker connection is read no
// faster than handlers finish. One case needs care: the MQTT library completes every send (a
// handler's Publish too) only while its receiving thread — the one that calls Submit — is
// free, so a handler waiting for its Publish waits for the submitter. When every worker waits
// like that (inside a WaitScope), waiting for a slot could never end. Submit then admits the
// message beyond the capacity, into a reserve of as many slots again, and returns at once so
// the library can complete the sends; when the reserve is full as well, the message is
// dropped (the broker would drop it too: delivery is at most once). Memory stays bounded by
// 2 × capacity messages in every case.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "service/init/mq/mq.h"

namespace kesto::mq {

class HandlerPool {
 public:
  using Task = std::function<void()>;

  explicit HandlerPool(const HandlerPoolOptions& options);
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;
  ~HandlerPool();  // Shutdown()

  // max(32, 4 × hardware threads); see HandlerPoolOptions::workers.
  static std::size_t DefaultWorkers();

  enum class Result { kQueued, kDropped, kStopped };
  // Queues `task` for a worker, waiting while the queue is full (see above). kDropped: the
  // queue and its reserve are full while every worker waits for the submitter. kStopped: the
  // pool is shut down. The task is discarded unless queued.
  Result Submit(Task task);

  // Marks the current thread, while the scope lives, as waiting for the thread that calls
  // Submit (a send of the MQTT library). Does nothing on threads that are not this pool's
  // workers.
  class WaitScope {
   public:
    explicit WaitScope(HandlerPool* pool);
    ~WaitScope();
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;

   private:
    HandlerPool* pool_ = nullptr;
  };

  // Stops accepting tasks, drops the queued ones and waits for the running ones to finish
  // (a worker that calls Shutdown itself is not waited for). Idempotent.
  void Shutdown();

  std::size_t workers() const { return worker_count_; }
  std::size_t capacity() const { return capacity_; }
  // Observations for tests and benchmarks.
  std::size_t high_water() const;           // most tasks ever queued at once
  std::size_t overflow_admissions() const;  // tasks admitted beyond the capacity
  std::size_t dropped() const;              // tasks dropped with the reserve full

 private:
  void Run();

  const std::size_t worker_count_;
  const std::size_t capacity_;
  const std::size_t hard_limit_;

  mutable std::mutex mu_;
  std::condition_variable not_empty_;    // guarded by mu_
  std::condition_variable not_full_;     // guarded by mu_
  std::deque<Task> queue_;               // guarded by mu_
  std::size_t waiting_workers_ = 0;      // guarded by mu_: workers inside a WaitScope
  std::size_t high_water_ = 0;           // guarded by mu_
  std::size_t overflow_admissions_ = 0;  // guarded by mu_
  std::size_t dropped_ = 0;              // guarded by mu_
  bool stopped_ = false;                 // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace kesto::mq
