#pragma once
// Test helpers for the bus clients: a collector of what subscription handlers receive.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "service/init/mq/mq.h"

namespace kesto::mq::mqtest {

// Topic, its parts, payload.
using Received = std::tuple<std::string, std::vector<std::string>, std::string>;

// Collects what handlers receive; handlers may call it from many threads.
class Inbox {
 public:
  void Add(const std::string& topic, const std::vector<std::string>& parts, std::string_view payload) {
    std::lock_guard lk(mu_);
    items_.emplace_back(topic, parts, std::string(payload));
    cv_.notify_all();
  }
  Handler AsHandler() {
    return [this](const std::string& t, const std::vector<std::string>& p, std::string_view b) { Add(t, p, b); };
  }
  // All items once at least n have arrived (or what is there after the timeout).
  std::vector<Received> WaitFor(std::size_t n, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return items_.size() >= n; });
    return items_;
  }
  std::size_t size() {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> items_;
};

}  // namespace kesto::mq::mqtest
