#include "service/init/mq/handler_pool.h"

#include <algorithm>
#include <exception>

#include "service/logger/logger.h"
#include "service/util/logtext/logtext.h"

namespace kesto::mq {

namespace {

// How long a worker that ran out of work stays awake collecting new messages before it
// sleeps. Messages that arrive meanwhile wait at most this long; in exchange a steady stream
// costs one wake-up per linger instead of one per message.
constexpr auto kLinger = std::chrono::milliseconds(1);
// Messages of at least this many bytes are checked against the bounds before they are copied
// (one more lock); smaller ones are copied first, which costs less than the extra lock.
constexpr std::size_t kPrecheckBytes = 4096;
// A lingering worker is woken early once this many messages wait.
constexpr std::size_t kBatchWake = 32;

// The pool whose worker the current thread is, so that Drain and Shutdown called from a
// handler do not wait for that handler.
thread_local const HandlerPool* current_pool = nullptr;

}  // namespace

std::size_t HandlerPool::DefaultWorkers() {
  std::size_t cores = std::thread::hardware_concurrency();
  return std::max<std::size_t>(32, 4 * cores);
}

HandlerPool::HandlerPool(const HandlerPoolOptions& options, Sink sink)
    : worker_count_(options.workers > 0 ? options.workers : DefaultWorkers()),
      byte_capacity_(options.queue_bytes > 0 ? options.queue_bytes : kDefaultQueueBytes),
      sink_(std::move(sink)),
      slots_(options.queue_capacity > 0 ? options.queue_capacity : kDefaultCapacity) {
  threads_.reserve(worker_count_);
  try {
    for (std::size_t i = 0; i < worker_count_; ++i) threads_.emplace_back([this] { Run(); });
  } catch (...) {
    Shutdown();  // the threads already started must not outlive the pool
    throw;
  }
}

HandlerPool::~HandlerPool() { Shutdown(); }

bool HandlerPool::ClaimWakeLocked() {
  if (sleeping_ == 0 || wake_pending_) return false;
  wake_pending_ = true;
  ++stats_.wakeups;
  return true;
}

HandlerPool::Result HandlerPool::Submit(std::string_view topic, std::string_view payload) {
  const std::size_t bytes = topic.size() + payload.size();
  if (bytes >= kPrecheckBytes) {
    // A large message that cannot be queued is refused before it is copied.
    std::lock_guard lk(mu_);
    if (!accepting_) return Result::kStopped;
    if (size_ == slots_.size() || (size_ > 0 && bytes_ + bytes > byte_capacity_)) {
      ++stats_.dropped;
      return Result::kDropped;
    }
  }
  // The copy is made before taking the lock, so the lock is held for a few moves only.
  Message msg;
  msg.bytes.reserve(topic.size() + payload.size());
  msg.bytes.append(topic).append(payload);
  msg.topic_size = topic.size();

  bool wake_sleeper = false;
  bool wake_lingerer = false;
  {
    std::lock_guard lk(mu_);
    if (!accepting_) return Result::kStopped;
    if (size_ == slots_.size() || (size_ > 0 && bytes_ + bytes > byte_capacity_)) {
      ++stats_.dropped;
      return Result::kDropped;
    }
    slots_[(head_ + size_) % slots_.size()] = std::move(msg);
    ++size_;
    bytes_ += bytes;
    ++stats_.queued;
    stats_.high_water = std::max(stats_.high_water, size_);
    if (looking_ == 0) {
      // Every awake worker is inside a handler: someone must come for this message.
      wake_sleeper = ClaimWakeLocked();
    } else if (lingering_ && !linger_woken_ && size_ >= kBatchWake) {
      linger_woken_ = true;
      wake_lingerer = true;
      ++stats_.wakeups;
    }
  }
  if (wake_sleeper) sleep_cv_.notify_one();
  if (wake_lingerer) linger_cv_.notify_one();
  return Result::kQueued;
}

HandlerPool::Result HandlerPool::SubmitWaiting(std::string_view topic, std::string_view payload) {
  const std::size_t bytes = topic.size() + payload.size();
  Message msg;
  msg.bytes.reserve(bytes);
  msg.bytes.append(topic).append(payload);
  msg.topic_size = topic.size();

  bool wake_sleeper = false;
  bool wake_lingerer = false;
  {
    std::unique_lock lk(mu_);
    auto full = [&] { return size_ == slots_.size() || (size_ > 0 && bytes_ + bytes > byte_capacity_); };
    if (accepting_ && full()) {
      ++stats_.waits;
      ++space_waiters_;
      // Whoever is awake must come for the queue while this thread waits.
      if (looking_ == 0 && ClaimWakeLocked()) sleep_cv_.notify_one();
      space_cv_.wait(lk, [&] { return !accepting_ || !full(); });
      --space_waiters_;
    }
    if (!accepting_) return Result::kStopped;
    slots_[(head_ + size_) % slots_.size()] = std::move(msg);
    ++size_;
    bytes_ += bytes;
    ++stats_.queued;
    stats_.high_water = std::max(stats_.high_water, size_);
    if (looking_ == 0) {
      wake_sleeper = ClaimWakeLocked();
    } else if (lingering_ && !linger_woken_ && size_ >= kBatchWake) {
      linger_woken_ = true;
      wake_lingerer = true;
      ++stats_.wakeups;
    }
  }
  if (wake_sleeper) sleep_cv_.notify_one();
  if (wake_lingerer) linger_cv_.notify_one();
  return Result::kQueued;
}

void HandlerPool::Run() {
  current_pool = this;
  std::unique_lock lk(mu_);
  ++looking_;
  bool found_nothing = false;  // the last linger ended with nothing to do
  while (!stopped_) {
    if (size_ > 0) {
      Message msg = std::move(slots_[head_]);
      head_ = (head_ + 1) % slots_.size();
      --size_;
      bytes_ -= msg.bytes.size();
      --looking_;
      ++busy_;
      // The messages behind this one must not wait for its handler while workers sleep.
      const bool wake = size_ > 0 && looking_ == 0 && ClaimWakeLocked();
      const bool room = space_waiters_ > 0;
      lk.unlock();
      if (wake) sleep_cv_.notify_one();
      if (room) space_cv_.notify_all();
      try {
        const std::string_view bytes(msg.bytes);
        sink_(bytes.substr(0, msg.topic_size), bytes.substr(msg.topic_size));
      } catch (const std::exception& e) {
        // A handler cannot report failures; an escaping exception must not end the worker.
        logger::Errorf("MQ handler exception: {}", logtext::Clip(e.what()));
      } catch (...) {
        logger::Errorf("MQ handler exception: {}", "unknown");
      }
      msg = Message{};  // free the payload outside the lock
      lk.lock();
      --busy_;
      ++looking_;
      ++stats_.handled;
      found_nothing = false;
      if (drain_waiters_ > 0 && size_ == 0) idle_cv_.notify_all();
      continue;
    }
    if (!lingering_ && !found_nothing) {
      lingering_ = true;
      linger_woken_ = false;
      linger_cv_.wait_for(lk, kLinger);
      lingering_ = false;
      found_nothing = size_ == 0;
      continue;
    }
    --looking_;
    ++sleeping_;
    sleep_cv_.wait(lk);
    --sleeping_;
    ++looking_;
    wake_pending_ = false;
    found_nothing = false;
  }
  --looking_;
}

std::size_t HandlerPool::Drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  accepting_ = false;
  // Everyone helps: no lingering, no waiting for wake-ups one by one.
  sleep_cv_.notify_all();
  linger_cv_.notify_all();
  space_cv_.notify_all();
  const std::size_t self = current_pool == this ? 1 : 0;
  ++drain_waiters_;
  idle_cv_.wait_until(lk, deadline, [&] { return stopped_ || (size_ == 0 && busy_ <= self); });
  --drain_waiters_;
  return size_;
}

std::size_t HandlerPool::DropQueuedLocked() {
  accepting_ = false;
  const std::size_t dropped = size_;
  for (; size_ > 0; --size_, head_ = (head_ + 1) % slots_.size()) slots_[head_] = Message{};
  bytes_ = 0;
  return dropped;
}

std::size_t HandlerPool::DropQueued() {
  std::size_t dropped = 0;
  {
    std::lock_guard lk(mu_);
    dropped = DropQueuedLocked();
  }
  idle_cv_.notify_all();
  space_cv_.notify_all();
  return dropped;
}

std::size_t HandlerPool::Shutdown() {
  std::vector<std::thread> threads;
  std::size_t dropped = 0;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    dropped = DropQueuedLocked();
    threads.swap(threads_);
  }
  sleep_cv_.notify_all();
  linger_cv_.notify_all();
  idle_cv_.notify_all();
  space_cv_.notify_all();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // a handler that shuts the pool down finishes by itself
    } else if (t.joinable()) {
      t.join();
    }
  }
  return dropped;
}

HandlerPool::Stats HandlerPool::stats() const {
  std::lock_guard lk(mu_);
  Stats s = stats_;
  s.depth = size_;
  s.bytes = bytes_;
  s.draining = drain_waiters_;
  return s;
}

}  // namespace kesto::mq
