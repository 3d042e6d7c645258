#pragma once
// The worker pool that runs the MQTT variant's message handlers off the MQTT library's
// network thread.
//
// The network thread only copies each message (topic and payload, one buffer) into a bounded
// ring and returns; it never waits. When the ring is full the message is dropped and Submit
// says so (the caller writes the rate-limited record); so is a message that would take the
// bytes queued past the byte bound. Memory is bounded by the byte bound (plus one message)
// and the messages being handled (at most one per worker). SubmitWaiting, for at-least-once
// delivery, waits for room instead of dropping.
//
// Wake-ups are batched: a worker that runs out of work lingers for a short while before it
// sleeps, and while one worker is awake and free, new messages wake nobody — the lingering
// worker collects them all at once (at the end of its linger, or as soon as a batch has
// built up). Only when every awake worker is inside a handler does a new message wake a
// sleeping worker, so a slow or blocked handler never holds back the messages behind it while
// other workers are free. Workers take one message at a time, so handlers of one
// subscription run concurrently in no fixed order.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/init/mq/mq.h"

namespace kesto::mq {

class HandlerPool {
 public:
  // Called on a worker thread for every queued message; the views are valid during the call.
  using Sink = std::function<void(std::string_view topic, std::string_view payload)>;

  HandlerPool(const HandlerPoolOptions& options, Sink sink);
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;
  ~HandlerPool();  // Shutdown()

  // max(32, 4 × hardware threads); see HandlerPoolOptions::workers.
  static std::size_t DefaultWorkers();
  static constexpr std::size_t kDefaultCapacity = 8192;
  static constexpr std::size_t kDefaultQueueBytes = std::size_t{64} << 20;

  enum class Result { kQueued, kDropped, kStopped };
  // Copies the message into the queue for a worker; never waits. kDropped: the queue is full
  // (messages or bytes).
  // kStopped: the pool no longer accepts messages (Drain or Shutdown was called).
  Result Submit(std::string_view topic, std::string_view payload);
  // Like Submit, but with the queue full it waits for room instead of dropping, until the pool
  // stops accepting (then kStopped). Never kDropped. For at-least-once delivery, where the
  // caller's thread waiting is what holds the broker back.
  Result SubmitWaiting(std::string_view topic, std::string_view payload);

  // Stops accepting messages and waits until every queued message has been handled and no
  // handler runs any more (a worker that calls Drain itself is not waited for), or until
  // `deadline`. Returns the number of messages still queued then (0: all handled).
  std::size_t Drain(std::chrono::steady_clock::time_point deadline);

  // Stops accepting messages and drops the queued ones without waiting for the running
  // handlers. Returns the number of messages dropped. For a drain that ran out of time: what it
  // left is handled by no one, and the record of it can say so at once.
  std::size_t DropQueued();

  // Stops accepting messages, drops the queued ones and waits for the running handlers to
  // finish (a worker that calls Shutdown itself is not waited for). Returns the number of
  // messages dropped. Idempotent.
  std::size_t Shutdown();

  std::size_t workers() const { return worker_count_; }
  std::size_t capacity() const { return slots_.size(); }
  std::size_t byte_capacity() const { return byte_capacity_; }
  // Observations for tests and benchmarks.
  struct Stats {
    std::uint64_t queued = 0;      // messages accepted by Submit
    std::uint64_t dropped = 0;     // messages refused with the queue full
    std::uint64_t handled = 0;     // messages whose handler returned (or threw)
    std::uint64_t wakeups = 0;     // times a sleeping or lingering worker was woken by Submit
    std::uint64_t waits = 0;       // times SubmitWaiting found the queue full and waited
    std::size_t high_water = 0;    // most messages ever queued at once
    std::size_t depth = 0;         // messages queued now
    std::size_t bytes = 0;         // bytes (topic and payload) queued now
    std::size_t draining = 0;      // callers waiting in Drain now
  };
  Stats stats() const;

 private:
  struct Message {
    std::string bytes;  // topic, then payload
    std::size_t topic_size = 0;
  };

  void Run();
  // Under mu_: wakes one sleeping worker unless one is already on its way.
  bool ClaimWakeLocked();
  // Stops accepting and empties the queue; returns how many messages it held. mu_ held.
  std::size_t DropQueuedLocked();

  const std::size_t worker_count_;
  const std::size_t byte_capacity_;
  const Sink sink_;

  mutable std::mutex mu_;
  std::condition_variable sleep_cv_;   // workers waiting without a time limit
  std::condition_variable linger_cv_;  // the one lingering worker
  std::condition_variable idle_cv_;    // Drain waiting for the pool to empty
  std::condition_variable space_cv_;   // SubmitWaiting waiting for room
  std::vector<Message> slots_;         // ring; guarded by mu_
  std::size_t head_ = 0;               // guarded by mu_
  std::size_t size_ = 0;               // guarded by mu_
  std::size_t bytes_ = 0;              // guarded by mu_: bytes of the queued messages
  std::size_t looking_ = 0;            // guarded by mu_: awake workers outside a handler
  std::size_t sleeping_ = 0;           // guarded by mu_: workers in sleep_cv_
  std::size_t busy_ = 0;               // guarded by mu_: workers inside a handler
  std::size_t drain_waiters_ = 0;      // guarded by mu_
  std::size_t space_waiters_ = 0;      // guarded by mu_
  bool wake_pending_ = false;          // guarded by mu_: a sleeper was notified, not yet up
  bool lingering_ = false;             // guarded by mu_: a worker waits in linger_cv_
  bool linger_woken_ = false;          // guarded by mu_
  bool accepting_ = true;              // guarded by mu_
  bool stopped_ = false;               // guarded by mu_
  Stats stats_;                        // guarded by mu_
  std::vector<std::thread> threads_;   // guarded by mu_ after construction
};

}  // namespace kesto::mq
