#include "service/init/redisdb/conn.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kesto::redisdb::internal {

namespace {

timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  // A zero time limit would mean "no limit" to the socket; keep at least one millisecond.
  const auto ms = std::max<std::int64_t>(d.count(), 1);
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return tv;
}

void AppendCommand(std::string* out, const Args& cmd) {
  fmt::format_to(std::back_inserter(*out), "*{}\r\n", cmd.size());
  for (const std::string& a : cmd) {
    fmt::format_to(std::back_inserter(*out), "${}\r\n", a.size());
    out->append(a);
    out->append("\r\n");
  }
}

}  // namespace

std::optional<std::chrono::milliseconds> CallTimeout(const Context& ctx, std::chrono::milliseconds limit) {
  const auto remaining = ctx.Remaining();
  if (!remaining) return limit;
  if (*remaining <= Clock::duration::zero()) return std::nullopt;
  // Round up so that a deadline a few microseconds away still gets a (short) try.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*remaining);
  return std::min(limit, left);
}

bool SplitAddr(const std::string& addr, std::string* host, int* port) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 >= addr.size()) return false;
  std::string h = addr.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  int p = 0;
  for (std::size_t i = colon + 1; i < addr.size(); ++i) {
    const char c = addr[i];
    if (c < '0' || c > '9') return false;
    p = p * 10 + (c - '0');
    if (p > 65535) return false;
  }
  if (p == 0) return false;
  // An empty host means this machine, as for the platform's other clients.
  *host = h.empty() ? "127.0.0.1" : h;
  *port = p;
  return true;
}

Error Conn::Dial(const std::string& addr, const Settings& s, std::chrono::milliseconds timeout,
                 std::unique_ptr<Conn>* out) {
  std::string host;
  int port = 0;
  if (!SplitAddr(addr, &host, &port)) return Error::New(fmt::format("redis: invalid address \"{}\"", addr));
  ContextPtr ctx(redisConnectWithTimeout(host.c_str(), port, ToTimeval(timeout)));
  if (!ctx) return Error::New(fmt::format("redis: dial {}: out of memory", addr));
  if (ctx->err) {
    std::string what = ctx->errstr;
    if (what.find("Operation now in progress") != std::string::npos || what.find("timed out") != std::string::npos)
      what = "i/o timeout";
    return Error::New(fmt::format("redis: dial {}: {}", addr, what));
  }
  std::unique_ptr<Conn> conn(new Conn(std::move(ctx), addr));
  if (!s.password.empty()) {
    ReplyPtr reply;
    if (Error err = conn->Do({"AUTH", s.password}, timeout, &reply)) return err;
    if (reply->type == REDIS_REPLY_ERROR) return Error::New(std::string(reply->str, reply->len));
  }
  *out = std::move(conn);
  return {};
}

Error Conn::Fail(const std::string& op, const std::string& what) {
  broken_ = true;
  return Error::New(fmt::format("redis: {} {}: {}", op, addr_, what));
}

Error Conn::SetTimeout(std::chrono::milliseconds timeout) {
  if (timeout == applied_timeout_) return {};
  if (redisSetTimeout(ctx_.get(), ToTimeval(timeout)) != REDIS_OK) return Fail("set timeout", ctx_->errstr);
  applied_timeout_ = timeout;
  return {};
}

Error Conn::Do(const Args& cmd, std::chrono::milliseconds timeout, ReplyPtr* reply) {
  std::vector<ReplyPtr> replies;
  if (Error err = RoundTrip({cmd}, timeout, &replies)) return err;
  *reply = std::move(replies.front());
  return {};
}

Error Conn::RoundTrip(const std::vector<Args>& cmds, std::chrono::milliseconds timeout,
                      std::vector<ReplyPtr>* replies) {
  if (broken_) return Error::New(fmt::format("redis: connection to {} is broken", addr_));
  if (Error err = SetTimeout(timeout)) return err;

  out_.clear();
  for (const Args& cmd : cmds) AppendCommand(&out_, cmd);
  std::size_t sent = 0;
  while (sent < out_.size()) {
    // MSG_NOSIGNAL: a peer that closed the connection is an error of this call, not a
    // SIGPIPE that ends the process.
    const ssize_t n = ::send(ctx_->fd, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail("write", "i/o timeout");
      return Fail("write", std::strerror(errno));
    }
    sent += static_cast<std::size_t>(n);
  }
  // Keep a large request's buffer from staying with the pooled connection.
  if (out_.capacity() > (1u << 20)) std::string().swap(out_);

  replies->clear();
  replies->reserve(cmds.size());
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    void* raw = nullptr;
    // The output buffer of the hiredis context is always empty, so this only reads.
    if (redisGetReply(ctx_.get(), &raw) != REDIS_OK || raw == nullptr) {
      if (raw) freeReplyObject(raw);
      std::string what = ctx_->errstr;
      // A blocking read that hit SO_RCVTIMEO reports EAGAIN's text.
      if (ctx_->err == REDIS_ERR_IO && what == std::strerror(EAGAIN)) what = "i/o timeout";
      if (ctx_->err == REDIS_ERR_EOF) what = "EOF";
      if (what.empty()) what = "no reply";
      return Fail("read", what);
    }
    replies->emplace_back(static_cast<redisReply*>(raw));
  }
  return {};
}

PooledConn& PooledConn::operator=(PooledConn&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

void PooledConn::Release() {
  if (pool_ && conn_) pool_->Put(std::move(conn_));
  pool_.reset();
  conn_.reset();
}

Error Pool::Get(const Context& ctx, PooledConn* out) {
  const auto timeout = CallTimeout(ctx, settings_.timeout);
  if (!timeout) return Error::New(kDeadlineExceeded);
  // go-redis waits for a pooled connection up to the read limit plus one second.
  auto wait_until = Clock::now() + settings_.timeout + std::chrono::seconds(1);
  if (auto dl = ctx.Deadline()) wait_until = std::min(wait_until, *dl);

  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return Error::New(kClientClosed);
    if (!idle_.empty()) {
      out->pool_ = shared_from_this();
      out->conn_ = std::move(idle_.back());
      idle_.pop_back();
      return {};
    }
    if (open_ < settings_.pool_size) break;
    if (cv_.wait_until(lock, wait_until) == std::cv_status::timeout && idle_.empty() &&
        open_ >= settings_.pool_size) {
      if (ctx.Deadline() && Clock::now() >= *ctx.Deadline()) return Error::New(kDeadlineExceeded);
      return Error::New("redis: connection pool timeout");
    }
  }
  ++open_;
  lock.unlock();

  std::unique_ptr<Conn> conn;
  Error err = Conn::Dial(addr_, settings_, *timeout, &conn);
  if (err) {
    lock.lock();
    --open_;
    cv_.notify_one();
    return err;
  }
  out->pool_ = shared_from_this();
  out->conn_ = std::move(conn);
  return {};
}

void Pool::Put(std::unique_ptr<Conn> conn) {
  std::unique_ptr<Conn> drop;
  {
    std::lock_guard lock(mu_);
    if (closed_ || conn->broken()) {
      drop = std::move(conn);
      --open_;
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  cv_.notify_one();
  // `drop` closes the socket outside the lock.
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  cv_.notify_all();
}

Error PoolRoundTrip(Pool& pool, const Context& ctx, const std::vector<Args>& cmds, std::vector<ReplyPtr>* replies) {
  PooledConn conn;
  if (Error err = pool.Get(ctx, &conn)) return err;
  const auto timeout = CallTimeout(ctx, pool.settings().timeout);
  if (!timeout) return Error::New(kDeadlineExceeded);
  return conn->RoundTrip(cmds, *timeout, replies);
}

}  // namespace kesto::redisdb::internal
