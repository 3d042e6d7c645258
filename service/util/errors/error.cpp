/*
 * Builds errors as shared, constant records and reads them back. The factories fill a new Impl,
 * and copies of an Error share it, so nothing may change it afterwards. The accessors treat a null
 * impl_ as "no error" and answer with empty values.
 */
#include "service/util/errors/error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>

namespace kesto {

struct Error::Impl {
  std::string message;
  Error cause;
  std::string stack;
  std::any detail;
};

namespace {
// message() and stack() return references, so the empty answer needs an object that outlives the
// call.
const std::string kEmpty;
}

Error Error::New(std::string message) {
  Error e;
  e.impl_ = std::make_shared<const Impl>(Impl{std::move(message), Error(), std::string(), std::any()});
  return e;
}

Error Error::WithStack(std::string message) {
  Error e;
  // Skips the frames of CaptureStack and WithStack, so the stack starts at the caller.
  e.impl_ = std::make_shared<const Impl>(Impl{std::move(message), Error(), CaptureStack(2), std::any()});
  return e;
}

Error Error::Wrap(const Error& cause, std::string_view message) {
  std::string text(message);
  // The cause's text already includes its own causes, so nested wraps read "a: b: c". Without a
  // cause the message stands alone.
  if (cause) {
    text += ": ";
    text += cause.message();
  }
  Error e;
  e.impl_ = std::make_shared<const Impl>(Impl{std::move(text), cause, std::string(), std::any()});
  return e;
}

Error Error::WithDetail(std::string message, std::any detail) {
  Error e;
  e.impl_ = std::make_shared<const Impl>(Impl{std::move(message), Error(), std::string(), std::move(detail)});
  return e;
}

const std::any* Error::detail() const {
  return impl_ && impl_->detail.has_value() ? &impl_->detail : nullptr;
}

const std::string& Error::message() const { return impl_ ? impl_->message : kEmpty; }
Error Error::cause() const { return impl_ ? impl_->cause : Error(); }
const std::string& Error::stack() const { return impl_ ? impl_->stack : kEmpty; }

std::string Error::Detailed() const {
  if (!impl_) return std::string();
  std::string out = impl_->message;
  // Takes the outermost stack found along the causes and stops there.
  for (Error e = *this; e; e = e.cause()) {
    if (!e.stack().empty()) {
      out += "\n";
      out += e.stack();
      break;
    }
  }
  return out;
}

std::string CaptureStack(int skip_frames) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // One allocated block holds the array and its strings, so a single free releases it; on null,
  // frames print as "?".
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = skip_frames; i < n; ++i) {
    std::string line = symbols ? symbols[i] : "?";
    // Demangle the "(mangled+0x..)" part where there is one, so the stack reads as C++.
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    // Leaves frames without a name, such as "(+0x1a)", as they are.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && demangled) {
        line = line.substr(0, open + 1) + demangled + line.substr(plus);
      }
      std::free(demangled);
    }
    if (!out.empty()) out += "\n";
    out += "\t" + line;
  }
  std::free(symbols);
  return out;
}

}  // namespace kesto
