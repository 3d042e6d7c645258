#pragma once
// Error values: a text (exactly the text the service reports), an optional cause and, where
// one is wanted, the call stack at the point of creation. A default-constructed Error means
// "no error". Errors are immutable and cheap to copy.

#include <any>
#include <memory>
#include <string>
#include <string_view>

namespace kesto {

class Error {
 public:
  Error() = default;  // no error

  // An error with the given text.
  static Error New(std::string message);
  // An error with the given text that also records the current call stack.
  static Error WithStack(std::string message);
  // An error whose text is `message` + ": " + cause's text, keeping the cause.
  static Error Wrap(const Error& cause, std::string_view message);
  // An error with the given text that also carries a typed record (for instance the answer
  // description of an HTTP error), which callers get back with detail().
  static Error WithDetail(std::string message, std::any detail);

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The error's text; empty when there is no error.
  const std::string& message() const;
  // The error this one wraps, or no error.
  Error cause() const;
  // The call stack captured by WithStack, or empty.
  const std::string& stack() const;
  // The detailed form: the text, then the call stack on the following lines when one was
  // captured (the form of the "stack" log field).
  std::string Detailed() const;
  // The record given to WithDetail, or nullptr.
  const std::any* detail() const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// Captures the current call stack as text, one frame per line.
std::string CaptureStack(int skip_frames = 1);

}  // namespace kesto
