#pragma once
// Connections to one Redis server and their pool. Internal to redisdb: the clients in
// redisdb.cpp are the only users. Only conn.cpp and reply.cpp call hiredis functions.
//
// A connection is a hiredis context used for connecting only: requests are written and
// replies read here, with poll() against the time left, so a limit bounds a whole phase of an
// exchange (sending the request, receiving every reply) rather than each system call — a peer
// that trickles a byte now and then cannot hold a command past its limit. Received bytes pass
// the reply limits (ReplyGuard) before hiredis buffers them. A connection that saw any I/O,
// protocol or limit error is broken: the pool closes it instead of lending it again.

#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/context/context.h"
#include "service/util/errors/error.h"

namespace kesto::redisdb::internal {

using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

struct ContextDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

// Limits of one reply, whatever the server sends. The store holds small records (a token is a
// few hundred bytes); these only keep a faulty or hostile server from exhausting the process.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{64} << 20;  // bytes of one reply, framing included
inline constexpr std::int64_t kMaxReplyElements = 1 << 20;           // array elements of one reply, all levels
inline constexpr std::size_t kMaxReplyDepth = 7;                     // arrays nested in one another

// Follows a stream of replies (RESP2) as its bytes arrive and refuses it as soon as one reply
// goes beyond a limit above or is not RESP, before the parser has buffered or allocated for
// it. Feed it every received byte in order; a fresh guard per exchange.
class ReplyGuard {
 public:
  // An error naming the limit (or "malformed reply") once the bytes so far break one; after
  // an error the stream must be dropped.
  Error Feed(std::string_view bytes);
  // Replies completed so far.
  std::size_t replies() const { return replies_; }

 private:
  enum class State { kType, kLine, kBulk };
  Error Line();
  void ItemDone();

  State state_ = State::kType;
  char type_ = 0;
  bool cr_ = false;             // the line's last byte was '\r'
  std::string number_;          // the length of a '$' or '*' line, as text
  std::uint64_t bulk_left_ = 0;  // bulk bytes still to come, its "\r\n" included
  std::vector<std::int64_t> open_;  // elements still to come in each open array, outermost first
  std::size_t bytes_ = 0;          // of the current reply
  std::int64_t elements_ = 0;      // of the current reply
  std::size_t replies_ = 0;
};

struct Settings {
  std::string password;
  // Limit of each step of a call: connecting, sending the request, receiving the replies.
  std::chrono::milliseconds timeout{10000};
  // Connections per server; at least 1.
  int pool_size = 1;
};

// When the phases of one exchange must end: each (connecting, sending the request, receiving
// the replies) within `limit` of its start, and all of them by `deadline` when there is one.
struct Bounds {
  std::chrono::milliseconds limit;
  std::optional<Clock::time_point> deadline;

  static Bounds Of(const Context& ctx, std::chrono::milliseconds limit) { return {limit, ctx.Deadline()}; }
  // The end of a phase that starts now.
  Clock::time_point PhaseEnd() const {
    const auto end = Clock::now() + limit;
    return deadline ? std::min(end, *deadline) : end;
  }
};

inline const char* kDeadlineExceeded = "context deadline exceeded";
inline const char* kClientClosed = "redis: client is closed";

// "host:port" (or "[v6]:port") → host and port. False when the text is not of that form.
bool SplitAddr(const std::string& addr, std::string* host, int* port);

class Conn {
 public:
  // Connects to `addr` and authenticates with the settings' password (when one is set).
  static Error Dial(const std::string& addr, const Settings& s, const Bounds& bounds, std::unique_ptr<Conn>* out);

  // Sends every command at once, then reads one reply per command into `replies` (in order).
  // An error means the exchange failed as a whole (the connection is then broken); error
  // replies of the server are replies, not errors here.
  Error RoundTrip(const std::vector<Args>& cmds, const Bounds& bounds, std::vector<ReplyPtr>* replies);
  // One command, one reply.
  Error Do(const Args& cmd, const Bounds& bounds, ReplyPtr* reply);

  bool broken() const { return broken_; }
  const std::string& addr() const { return addr_; }

 private:
  Conn(ContextPtr ctx, std::string addr) : ctx_(std::move(ctx)), addr_(std::move(addr)) {}
  Error Fail(const std::string& op, const std::string& what);
  // Waits until the socket is ready for `events` (POLLIN or POLLOUT) or `end` passes.
  Error Wait(short events, Clock::time_point end, const char* op);

  ContextPtr ctx_;
  std::string addr_;
  bool broken_ = false;
  std::string out_;  // request buffer, kept to reuse its capacity
};

class Pool;

// A connection borrowed from a pool; hands it back when it goes out of scope (a broken one is
// closed instead).
class PooledConn {
 public:
  PooledConn() = default;
  PooledConn(PooledConn&& o) noexcept : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)) {}
  PooledConn& operator=(PooledConn&& o) noexcept;
  PooledConn(const PooledConn&) = delete;
  PooledConn& operator=(const PooledConn&) = delete;
  ~PooledConn() { Release(); }

  Conn* operator->() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }

 private:
  friend class Pool;
  void Release();
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

// Up to `pool_size` connections to one server, opened on demand and kept idle for reuse.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(std::string addr, Settings s) : addr_(std::move(addr)), settings_(std::move(s)) {}

  // Lends an idle connection or opens a new one; waits for one to come back when all are
  // lent, up to the call limit plus one second (or the context's deadline).
  Error Get(const Context& ctx, PooledConn* out);
  // Closes the idle connections and refuses further borrowing; connections still lent are
  // closed when they come back.
  void Close();

  const std::string& addr() const { return addr_; }
  const Settings& settings() const { return settings_; }

 private:
  friend class PooledConn;
  void Put(std::unique_ptr<Conn> conn);

  const std::string addr_;
  const Settings settings_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by mu_
  int open_ = 0;                             // guarded by mu_: idle + lent + being opened
  bool closed_ = false;                      // guarded by mu_
};

// Runs `cmds` on a connection of `pool` under `ctx`; replies as in Conn::RoundTrip.
Error PoolRoundTrip(Pool& pool, const Context& ctx, const std::vector<Args>& cmds, std::vector<ReplyPtr>* replies);

}  // namespace kesto::redisdb::internal
