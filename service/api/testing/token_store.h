#pragma once
// An in-memory stand-in for the key-value store, for the api tests only: the hash "authToken"
// with a read counter, a switch that makes reads fail, a check that reads never overlap, and a
// hold that keeps the reads of one field waiting (a slow store for one project).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "service/init/redisdb/redisdb.h"

namespace kesto::api::testing {

class TokenStore final : public redisdb::Client {
 public:
  void Put(const std::string& project, const std::string& json) {
    std::lock_guard lock(mu_);
    fields_[project] = json;
  }
  void Remove(const std::string& project) {
    std::lock_guard lock(mu_);
    fields_.erase(project);
  }
  // Every read fails with `text` (none: reads work again).
  void FailWith(std::string text) {
    std::lock_guard lock(mu_);
    fail_ = std::move(text);
  }
  // Reads of `field` wait until Release().
  void Hold(std::string field) {
    std::lock_guard lock(mu_);
    held_ = std::move(field);
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_.clear();
    }
    cv_.notify_all();
  }
  // Waits up to `limit` until a read of the held field is waiting; true when one is.
  bool WaitUntilHeld(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return waiting_ > 0; });
  }
  int Reads() const { return reads_; }
  bool Overlapped() const { return overlapped_; }

  redisdb::Result<std::string> HGet(const Context&, std::string_view key, std::string_view field) override {
    {
      std::unique_lock lock(mu_);
      if (!held_.empty() && held_ == field) {
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return held_ != field; });
        --waiting_;
      }
    }
    if (busy_.exchange(true)) overlapped_ = true;
    std::this_thread::yield();
    ++reads_;
    redisdb::Result<std::string> r;
    {
      std::lock_guard lock(mu_);
      if (!fail_.empty()) {
        r.Err = Error::New(fail_);
      } else if (auto it = fields_.find(std::string(field)); key != "authToken" || it == fields_.end()) {
        r.Err = redisdb::Nil();
      } else {
        r.Val = it->second;
      }
    }
    busy_ = false;
    return r;
  }

  // Not used by the REST client.
  redisdb::Result<std::string> Get(const Context&, std::string_view) override { return {{}, Unused()}; }
  redisdb::Result<std::vector<std::optional<std::string>>> HMGet(const Context&, std::string_view,
                                                                 const std::vector<std::string>&) override {
    return {{}, Unused()};
  }
  redisdb::Result<std::int64_t> Del(const Context&, const std::vector<std::string>&) override { return {0, Unused()}; }
  redisdb::Result<std::int64_t> HDel(const Context&, std::string_view, const std::vector<std::string>&) override {
    return {0, Unused()};
  }
  redisdb::Result<std::string> Set(const Context&, std::string_view, std::string_view,
                                   std::chrono::milliseconds) override {
    return {{}, Unused()};
  }
  redisdb::Result<std::int64_t> HSet(const Context&, std::string_view, const std::vector<std::string>&) override {
    return {0, Unused()};
  }
  redisdb::Result<bool> HMSet(const Context&, std::string_view, const std::vector<std::string>&) override {
    return {false, Unused()};
  }
  redisdb::Result<bool> HSetNX(const Context&, std::string_view, std::string_view, std::string_view) override {
    return {false, Unused()};
  }
  redisdb::Result<bool> SetNX(const Context&, std::string_view, std::string_view, std::chrono::milliseconds) override {
    return {false, Unused()};
  }
  Error Unlock(std::string_view, std::string_view) override { return Unused(); }
  redisdb::Result<std::map<std::string, std::string>> HGetAll(const Context&, std::string_view) override {
    return {{}, Unused()};
  }
  redisdb::Result<std::int64_t> Exists(const Context&, const std::vector<std::string>&) override { return {0, Unused()}; }
  std::unique_ptr<redisdb::Pipeliner> TxPipeline() override { return nullptr; }
  std::unique_ptr<redisdb::Pipeliner> Pipeline() override { return nullptr; }
  Error Ping(const Context&) override { return Unused(); }

 private:
  static Error Unused() { return Error::New("not supported by the test store"); }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> fields_;
  std::string fail_;
  std::string held_;  // guarded by mu_
  int waiting_ = 0;   // reads waiting for the held field; guarded by mu_
  std::atomic<int> reads_{0};
  std::atomic<bool> busy_{false};
  std::atomic<bool> overlapped_{false};
};

}  // namespace kesto::api::testing
