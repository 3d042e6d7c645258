#pragma once
// The seam between the HTTP server (connections, TLS, parsing, shutdown) and the HTTP engine
// (routes, middleware, answers). The server reads a whole request, calls ServeHTTP on a worker
// thread (handlers may block on the document store, which must not hold up an I/O thread) —
// or, for requests the handler says it answers at once, right on the I/O thread — and writes
// the response it gets back. A request whose body the server will not take (too large, too
// slow, no memory left for it) goes to ServeRefused instead, with its header only.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace kesto::httpserver {

// The process-wide budget for request bodies held in memory (as received and as decoded).
// Bytes are reserved before they are held and released when the request is done; a
// reservation that does not fit waits briefly for others to be released, then fails. One
// request alone always fits, so a limit below the body limit cannot starve every request.
class BodyBudget {
 public:
  // `limit` bytes at most; a reservation that does not fit waits up to `wait`.
  BodyBudget(std::uint64_t limit, std::chrono::milliseconds wait) : limit_(limit), wait_(wait) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Reserves `n` bytes when they fit now (or nothing else is reserved); never waits.
  bool TryReserve(std::uint64_t n);
  // Reserves `n` bytes, waiting up to wait() for them to fit (blocks the calling thread).
  bool Reserve(std::uint64_t n);
  // Gives `n` reserved bytes back. After large releases the allocator returns freed memory
  // to the system, so a burst of large bodies does not leave the process large.
  void Release(std::uint64_t n);

  std::uint64_t limit() const { return limit_; }
  std::chrono::milliseconds wait() const { return wait_; }
  std::uint64_t used() const;

 private:
  bool FitsLocked(std::uint64_t n) const { return used_ == 0 || (used_ <= limit_ && n <= limit_ - used_); }

  const std::uint64_t limit_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t used_ = 0;            // guarded by mu_
  std::uint64_t released_untrimmed_ = 0;  // guarded by mu_
};

// Bytes of a BodyBudget held for one request; released when destroyed. Movable only.
class BodyReservation {
 public:
  BodyReservation() = default;
  explicit BodyReservation(std::shared_ptr<BodyBudget> budget) : budget_(std::move(budget)) {}
  BodyReservation(BodyReservation&& o) noexcept : budget_(std::move(o.budget_)), bytes_(o.bytes_) { o.bytes_ = 0; }
  BodyReservation& operator=(BodyReservation&& o) noexcept {
    if (this != &o) {
      Reset();
      budget_ = std::move(o.budget_);
      bytes_ = o.bytes_;
      o.bytes_ = 0;
    }
    return *this;
  }
  ~BodyReservation() { Reset(); }

  // Holds `n` more bytes: at once or not at all, or (`wait`) waiting as BodyBudget::Reserve.
  // Always succeeds without a budget.
  bool Grow(std::uint64_t n, bool wait = false) {
    if (!budget_ || n == 0) return true;
    bool ok = wait ? budget_->Reserve(n) : budget_->TryReserve(n);
    if (ok) bytes_ += n;
    return ok;
  }
  // Gives up to `n` bytes back early (memory freed before the request ends).
  void Shrink(std::uint64_t n) {
    n = n < bytes_ ? n : bytes_;
    if (budget_ && n > 0) budget_->Release(n);
    bytes_ -= n;
  }
  void Reset() { Shrink(bytes_); }
  std::uint64_t bytes() const { return bytes_; }
  bool has_budget() const { return budget_ != nullptr; }

 private:
  std::shared_ptr<BodyBudget> budget_;
  std::uint64_t bytes_ = 0;
};

struct Request {
  // Declared first so that it is released last, after the body's memory is freed.
  BodyReservation reservation;
  boost::beast::http::request<boost::beast::http::string_body> message;
  std::string remote_addr;  // peer "ip:port"
  bool tls = false;
};

using Response = boost::beast::http::response<boost::beast::http::string_body>;

// Request bodies: the server refuses (413) a body longer than BodyLimit(HTTP.MaxContentLength)
// bytes as received (after de-chunking, before any gzip decoding), so a handler never sees
// more than that. 0 or negative MaxContentLength means 64 MiB.
inline constexpr std::uint64_t kDefaultBodyLimit = 64ull << 20;
constexpr std::uint64_t BodyLimit(std::int64_t max_content_length) {
  return max_content_length > 0 ? static_cast<std::uint64_t>(max_content_length) : kDefaultBodyLimit;
}

// Why the server refuses a request after its header: the answer's status.
enum class Refusal : unsigned {
  kBodyTimeout = 408,   // the body did not arrive within the time limits
  kBodyTooLarge = 413,  // the body is longer than the body limit
  kNoMemory = 503,      // the body budget stayed full
};

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // Fills `res` (status, headers, body) for `req`. May be called from many threads at once.
  // Must not throw.
  virtual void ServeHTTP(Request& req, Response& res) = 0;
  // True when ServeHTTP answers `req` from memory alone, never waiting on a store, a peer or a
  // slow handler's lock; the server then calls ServeHTTP on the I/O thread and spares the
  // hand-over to a worker. Must be cheap and must not throw. The default says no.
  virtual bool AnswersAtOnce(const Request& req) const {
    (void)req;
    return false;
  }
  // Answers a request the server refuses after reading its header; `req` holds the header
  // and no body, and the connection closes after the answer. Called on the I/O thread: must
  // answer from memory. The default is a plain-text answer with the refusal's status.
  virtual void ServeRefused(Request& req, Response& res, Refusal why);
};

}  // namespace kesto::httpserver
