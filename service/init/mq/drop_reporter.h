#pragma once
// Counting of dropped messages with a rate-limited record: at most one record per interval,
// carrying the number dropped since the previous one, so that a peer sending nothing but
// unacceptable messages cannot flood the log.
//
//   if (std::uint64_t n = drops.Count()) logger::Errorf("… dropped {} since the last record", n);

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace kesto::mq {

class DropReporter {
 public:
  static constexpr std::chrono::milliseconds kDefaultInterval{10000};

  explicit DropReporter(std::chrono::milliseconds interval = kDefaultInterval) : interval_(interval) {}

  // Counts one drop at `now`. Returns the number of drops that the record due now covers (this
  // one and those not reported yet), or 0 when a record was written less than an interval ago.
  // Safe from any thread.
  std::uint64_t Count(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
    total_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lk(mu_);
    ++pending_;
    if (reported_ && now - last_ < interval_) return 0;
    reported_ = true;
    last_ = now;
    const std::uint64_t n = pending_;
    pending_ = 0;
    return n;
  }

  // Every drop counted so far.
  std::uint64_t total() const { return total_.load(std::memory_order_relaxed); }

 private:
  const std::chrono::milliseconds interval_;
  // Atomic: counted by the receiving threads, read by the metrics scrape without the lock.
  std::atomic<std::uint64_t> total_{0};
  std::mutex mu_;
  std::uint64_t pending_ = 0;                     // guarded by mu_: drops since the last record
  bool reported_ = false;                         // guarded by mu_
  std::chrono::steady_clock::time_point last_{};  // guarded by mu_
};

}  // namespace kesto::mq
