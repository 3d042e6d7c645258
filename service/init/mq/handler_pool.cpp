#include "service/init/mq/handler_pool.h"

#include <algorithm>
#include <exception>

#include "service/logger/logger.h"

namespace kesto::mq {

namespace {
// The pool whose worker the current thread is, so that WaitScope counts only this pool's
// workers.
thread_local HandlerPool* current_pool = nullptr;
}  // namespace

std::size_t HandlerPool::DefaultWorkers() {
  std::size_t cores = std::thread::hardware_concurrency();
  return std::max<std::size_t>(32, 4 * cores);
}

HandlerPool::HandlerPool(const HandlerPoolOptions& options)
    : worker_count_(options.workers > 0 ? options.workers : DefaultWorkers()),
      capacity_(std::max<std::size_t>(1, options.queue_capacity)),
      hard_limit_(2 * std::max<std::size_t>(1, options.queue_capacity)) {
  threads_.reserve(worker_count_);
  for (std::size_t i = 0; i < worker_count_; ++i) threads_.emplace_back([this] { Run(); });
}

HandlerPool::~HandlerPool() { Shutdown(); }

HandlerPool::Result HandlerPool::Submit(Task task) {
  std::unique_lock lk(mu_);
  while (!stopped_ && queue_.size() >= capacity_) {
    if (waiting_workers_ == worker_count_) {
      // Waiting could never end: every worker waits for this thread.
      if (queue_.size() >= hard_limit_) {
        ++dropped_;
        return Result::kDropped;
      }
      ++overflow_admissions_;
      break;
    }
    not_full_.wait(lk);
  }
  if (stopped_) return Result::kStopped;
  queue_.push_back(std::move(task));
  high_water_ = std::max(high_water_, queue_.size());
  not_empty_.notify_one();
  return Result::kQueued;
}

void HandlerPool::Run() {
  current_pool = this;
  std::unique_lock lk(mu_);
  while (true) {
    not_empty_.wait(lk, [this] { return stopped_ || !queue_.empty(); });
    if (stopped_) return;
    Task task = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    lk.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      // A handler cannot report failures; an escaping exception must not end the worker.
      logger::Errorf("MQ handler exception: {}", e.what());
    } catch (...) {
      logger::Errorf("MQ handler exception: {}", "unknown");
    }
    task = nullptr;  // release captured payloads outside the lock
    lk.lock();
  }
}

HandlerPool::WaitScope::WaitScope(HandlerPool* pool) {
  if (pool == nullptr || current_pool != pool) return;
  pool_ = pool;
  std::lock_guard lk(pool_->mu_);
  ++pool_->waiting_workers_;
  // The submitting side may now admit beyond the capacity.
  if (pool_->waiting_workers_ == pool_->worker_count_) pool_->not_full_.notify_all();
}

HandlerPool::WaitScope::~WaitScope() {
  if (pool_ == nullptr) return;
  std::lock_guard lk(pool_->mu_);
  --pool_->waiting_workers_;
}

void HandlerPool::Shutdown() {
  {
    std::lock_guard lk(mu_);
    if (stopped_ && threads_.empty()) return;
    stopped_ = true;
    queue_.clear();
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // a handler that shuts the client down finishes by itself
    } else if (t.joinable()) {
      t.join();
    }
  }
}

std::size_t HandlerPool::high_water() const {
  std::lock_guard lk(mu_);
  return high_water_;
}

std::size_t HandlerPool::dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

std::size_t HandlerPool::overflow_admissions() const {
  std::lock_guard lk(mu_);
  return overflow_admissions_;
}

}  // namespace kesto::mq
