/*
 * Keeps what callers publish and subscribe in two vectors behind one mutex, which also guards the
 * error to fail with. Consume, and Publish while recording, look at that error before storing, so
 * a refused call leaves no entry. The accessors return copies, so a test can read them, or call a
 * stored handler, while other threads go on publishing.
 */
#pragma once
// Test double of the message bus for the live handler's unit tests, fuzzer and benchmark:
// records what is published and subscribed (or drops it), and fails on request.

#include <mutex>
#include <string>
#include <vector>

#include "service/init/mq/mq.h"

namespace kesto::bll::testing {

class FakeMQ : public mq::MQ {
 public:
  struct Publication {
    Context ctx;
    std::vector<std::string> parts;
    std::string payload;
  };
  struct Subscription {
    Context ctx;
    std::vector<std::string> parts;
    int split_count = 0;
    mq::Handler handler;
  };

  explicit FakeMQ(bool record = true) : record_(record) {}

  void AddCallback(std::shared_ptr<mq::Callback>) override {}
  Error Consume(const Context& ctx, const std::vector<std::string>& parts, int split_count,
                mq::Handler handler) override {
    std::lock_guard lock(mu_);
    if (fail_with_) return fail_with_;
    subscriptions_.push_back({ctx, parts, split_count, std::move(handler)});
    return {};
  }
  bool IsConnected() override { return true; }
  Error Publish(const Context& ctx, const std::vector<std::string>& parts, std::string_view payload) override {
    // Leaves before the lock and the error check, so with record false even a preceding FailWith
    // does not make Publish fail.
    if (!record_) return {};
    std::lock_guard lock(mu_);
    if (fail_with_) return fail_with_;
    publications_.push_back({ctx, parts, std::string(payload)});
    return {};
  }
  Error UnSubscription(const Context&, const std::vector<std::string>&) override { return {}; }

  void FailWith(Error err) {
    std::lock_guard lock(mu_);
    fail_with_ = std::move(err);
  }
  std::vector<Publication> publications() const {
    std::lock_guard lock(mu_);
    return publications_;
  }
  std::vector<Subscription> subscriptions() const {
    std::lock_guard lock(mu_);
    return subscriptions_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    // Subscriptions and the error stay as they are; calling FailWith with a default Error is what
    // lifts a failure.
    publications_.clear();
  }

 private:
  const bool record_;
  mutable std::mutex mu_;
  Error fail_with_;
  std::vector<Publication> publications_;
  std::vector<Subscription> subscriptions_;
};

}  // namespace kesto::bll::testing
