#include <malloc.h>

#include <string>

#include "service/init/httpserver/handler.h"

namespace kesto::httpserver {

namespace {
// Freed body memory beyond this is handed back to the system at once: glibc keeps freed
// blocks of up to 32 MiB in its arenas, so a burst of large bodies would otherwise leave the
// process at its peak size.
constexpr std::uint64_t kTrimAfter = 8ull << 20;
}  // namespace

bool BodyBudget::TryReserve(std::uint64_t n) {
  std::lock_guard lock(mu_);
  if (!FitsLocked(n)) return false;
  used_ += n;
  return true;
}

bool BodyBudget::Reserve(std::uint64_t n) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, wait_, [&] { return FitsLocked(n); })) return false;
  used_ += n;
  return true;
}

void BodyBudget::Release(std::uint64_t n) {
  bool trim = false;
  {
    std::lock_guard lock(mu_);
    used_ -= n < used_ ? n : used_;
    released_untrimmed_ += n;
    if (released_untrimmed_ >= kTrimAfter) {
      released_untrimmed_ = 0;
      trim = true;
    }
  }
  cv_.notify_all();
  if (trim) malloc_trim(0);
}

std::uint64_t BodyBudget::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

void HttpHandler::ServeRefused(Request& req, Response& res, Refusal why) {
  namespace http = boost::beast::http;
  const auto status = static_cast<http::status>(static_cast<unsigned>(why));
  res = Response{status, req.message.version() == 10 ? 10u : 11u};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::to_string(static_cast<unsigned>(why)) + " " + std::string(http::obsolete_reason(status));
}

}  // namespace kesto::httpserver
