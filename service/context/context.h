#pragma once
// A request or task context: an immutable chain of values with an optional deadline.
// Child contexts are new values that point at their parent; a parent never changes, so
// contexts are safe to share between threads and cheap to copy.
//
// Keys are addresses of objects private to the module that owns the value, so no other code
// can read or overwrite them:
//   namespace { const kesto::ContextKey kTraceKey{}; }
//   ctx = ctx.WithValue(&kTraceKey, std::string("abc"));

#include <any>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace kesto {

struct ContextKey {
  char unused = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;  // the empty (background) context

  // A child that carries `value` under `key`.
  Context WithValue(const ContextKey* key, std::any value) const;
  // A child with the given deadline; an earlier deadline of the parent stays in force.
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

  // The nearest value stored under `key`, or nullptr.
  const std::any* Value(const ContextKey* key) const;
  // The value under `key` when it holds a T, else nullptr.
  template <class T>
  const T* Get(const ContextKey* key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (zero when passed), or nullopt without a deadline.
  std::optional<Clock::duration> Remaining() const;
  bool Expired() const;

  // Text values (for instance the bus's "queue" and "exchange").
  Context WithText(const std::string& name, std::string value) const;
  // The text stored under `name`, or empty.
  std::string Text(const std::string& name) const;

 private:
  struct Node;
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace kesto
