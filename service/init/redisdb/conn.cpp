#include "service/init/redisdb/conn.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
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

Error ReplyGuard::Feed(std::string_view bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    if (state_ == State::kBulk) {
      // Bulk data is taken whole; its declared length was checked against the limits.
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(bulk_left_, end - p));
      p += take;
      bulk_left_ -= take;
      bytes_ += take;
      if (bulk_left_ == 0) ItemDone();
      continue;
    }
    if (state_ == State::kLine && !cr_ && type_ != '$' && type_ != '*') {
      // The text of a status, error or integer line, up to its '\r', taken at once.
      const void* cr = std::memchr(p, '\r', static_cast<std::size_t>(end - p));
      const char* stop = cr ? static_cast<const char*>(cr) : end;
      bytes_ += static_cast<std::size_t>(stop - p);
      if (bytes_ > kMaxReplyBytes) return Error::New("reply exceeds the size limit of 64 MiB");
      p = stop;
      if (p == end) break;
    }
    const char c = *p++;
    if (++bytes_ > kMaxReplyBytes) return Error::New("reply exceeds the size limit of 64 MiB");
    if (state_ == State::kType) {
      if (c != '+' && c != '-' && c != ':' && c != '$' && c != '*')
        return Error::New(fmt::format("malformed reply: type byte 0x{:02x}", static_cast<unsigned char>(c)));
      type_ = c;
      cr_ = false;
      number_.clear();
      state_ = State::kLine;
      continue;
    }
    // A line, up to "\r\n".
    if (cr_ && c == '\n') {
      if (Error err = Line()) return err;
      continue;
    }
    if (type_ == '$' || type_ == '*') {
      // A length: an optional minus and at most 19 digits, nothing else.
      if (c == '\r' && !cr_) {
        cr_ = true;
        continue;
      }
      const bool digit = c >= '0' && c <= '9';
      if (cr_ || number_.size() >= 20 || !(digit || (c == '-' && number_.empty())))
        return Error::New("malformed reply: bad length");
      number_.push_back(c);
      continue;
    }
    cr_ = c == '\r';
  }
  return {};
}

Error ReplyGuard::Line() {
  cr_ = false;
  state_ = State::kType;
  if (type_ != '$' && type_ != '*') {
    ItemDone();
    return {};
  }
  std::int64_t n = 0;
  const auto [ptr, ec] = std::from_chars(number_.data(), number_.data() + number_.size(), n);
  if (ec != std::errc{} || ptr != number_.data() + number_.size() || n < -1)
    return Error::New("malformed reply: bad length");
  if (n == -1 || (type_ == '*' && n == 0)) {
    ItemDone();  // nil, or an empty array
    return {};
  }
  if (type_ == '$') {
    if (static_cast<std::uint64_t>(n) + 2 > kMaxReplyBytes - bytes_)
      return Error::New("reply exceeds the size limit of 64 MiB");
    bulk_left_ = static_cast<std::uint64_t>(n) + 2;
    state_ = State::kBulk;
    return {};
  }
  if (n > kMaxReplyElements - elements_) return Error::New("reply exceeds the limit of 1048576 elements");
  if (open_.size() >= kMaxReplyDepth) return Error::New("reply exceeds the nesting limit of 7 levels");
  elements_ += n;
  open_.push_back(n);
  return {};
}

void ReplyGuard::ItemDone() {
  state_ = State::kType;
  // A finished item may finish its array, which is an item of the array around it.
  while (!open_.empty()) {
    if (--open_.back() > 0) return;
    open_.pop_back();
  }
  bytes_ = 0;
  elements_ = 0;
  ++replies_;
}

Error Conn::Dial(const std::string& addr, const Settings& s, const Bounds& bounds, std::unique_ptr<Conn>* out) {
  std::string host;
  int port = 0;
  if (!SplitAddr(addr, &host, &port)) return Error::New(fmt::format("redis: invalid address \"{}\"", addr));
  const auto connect_end = bounds.PhaseEnd();
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(connect_end - Clock::now());
  if (left.count() <= 0) return Error::New(kDeadlineExceeded);
  ContextPtr ctx(redisConnectWithTimeout(host.c_str(), port, ToTimeval(left)));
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
    if (Error err = conn->Do({"AUTH", s.password}, bounds, &reply)) return err;
    if (reply->type == REDIS_REPLY_ERROR) return Error::New(std::string(reply->str, reply->len));
  }
  *out = std::move(conn);
  return {};
}

Error Conn::Fail(const std::string& op, const std::string& what) {
  broken_ = true;
  return Error::New(fmt::format("redis: {} {}: {}", op, addr_, what));
}

Error Conn::Wait(short events, Clock::time_point end, const char* op) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return Fail(op, "i/o timeout");
    pollfd pfd{ctx_->fd, events, 0};
    const int n = ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX)));
    if (n > 0) return {};  // ready, or an error condition that the next call reports
    if (n < 0 && errno != EINTR) return Fail(op, std::strerror(errno));
  }
}

Error Conn::Do(const Args& cmd, const Bounds& bounds, ReplyPtr* reply) {
  std::vector<ReplyPtr> replies;
  if (Error err = RoundTrip({cmd}, bounds, &replies)) return err;
  *reply = std::move(replies.front());
  return {};
}

Error Conn::RoundTrip(const std::vector<Args>& cmds, const Bounds& bounds, std::vector<ReplyPtr>* replies) {
  if (broken_) return Error::New(fmt::format("redis: connection to {} is broken", addr_));
  if (bounds.deadline && Clock::now() >= *bounds.deadline) return Error::New(kDeadlineExceeded);

  out_.clear();
  for (const Args& cmd : cmds) AppendCommand(&out_, cmd);
  const auto write_end = bounds.PhaseEnd();
  std::size_t sent = 0;
  while (sent < out_.size()) {
    // MSG_NOSIGNAL: a peer that closed the connection is an error of this call, not a
    // SIGPIPE that ends the process. MSG_DONTWAIT: the wait is ours, bounded by write_end.
    const ssize_t n = ::send(ctx_->fd, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (Error err = Wait(POLLOUT, write_end, "write")) return err;
        continue;
      }
      return Fail("write", std::strerror(errno));
    }
    sent += static_cast<std::size_t>(n);
  }
  // Keep a large request's buffer from staying with the pooled connection.
  if (out_.capacity() > (1u << 20)) std::string().swap(out_);

  // Every reply of the exchange must be in by one end, however the bytes are spread out.
  const auto read_end = bounds.PhaseEnd();
  redisReader* reader = ctx_->reader;
  ReplyGuard guard;
  replies->clear();
  replies->reserve(cmds.size());
  char buf[16 * 1024];
  while (replies->size() < cmds.size()) {
    // The parser is asked only for replies the guard has seen end: asked after every piece,
    // it would scan a long unfinished line again each time.
    if (guard.replies() > replies->size()) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader, &raw) != REDIS_OK || raw == nullptr) {
        if (raw) freeReplyObject(raw);
        return Fail("read", reader->errstr[0] ? reader->errstr : "malformed reply");
      }
      replies->emplace_back(static_cast<redisReply*>(raw));
      continue;
    }
    if (Error err = Wait(POLLIN, read_end, "read")) return err;
    const ssize_t n = ::recv(ctx_->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return Fail("read", "EOF");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Fail("read", std::strerror(errno));
    }
    const std::string_view got(buf, static_cast<std::size_t>(n));
    if (Error err = guard.Feed(got)) return Fail("read", err.message());
    if (redisReaderFeed(reader, got.data(), got.size()) != REDIS_OK) return Fail("read", "out of memory");
  }
  // Bytes beyond the replies asked for belong to no command: the next one must not read them.
  if (reader->len > reader->pos) broken_ = true;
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
  if (ctx.Expired()) return Error::New(kDeadlineExceeded);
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
  Error err = Conn::Dial(addr_, settings_, Bounds::Of(ctx, settings_.timeout), &conn);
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
  return conn->RoundTrip(cmds, Bounds::Of(ctx, pool.settings().timeout), replies);
}

}  // namespace kesto::redisdb::internal
