#pragma once
// Connections to one Redis server and their pool. Internal to redisdb: the clients in
// redisdb.cpp are the only users. Only conn.cpp and reply.cpp call hiredis functions.
//
// A connection is a blocking hiredis context. Requests are written by us (RESP arrays sent
// with MSG_NOSIGNAL, so a peer that went away gives an error instead of SIGPIPE) and replies
// are read by hiredis. Every call is bounded by the connect/read/write limit of the settings,
// shortened to the context's deadline when that comes first. A connection that saw any I/O or
// protocol error is broken: the pool closes it instead of lending it again.

#include <hiredis/hiredis.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

struct Settings {
  std::string password;
  // Connect, read and write limit of every call.
  std::chrono::milliseconds timeout{10000};
  // Connections per server; at least 1.
  int pool_size = 1;
};

// The time left for a call made under `ctx`: the settings' limit or the context's remaining
// time, whichever is shorter. Nullopt when the context's deadline has passed.
std::optional<std::chrono::milliseconds> CallTimeout(const Context& ctx, std::chrono::milliseconds limit);

inline const char* kDeadlineExceeded = "context deadline exceeded";
inline const char* kClientClosed = "redis: client is closed";

// "host:port" (or "[v6]:port") → host and port. False when the text is not of that form.
bool SplitAddr(const std::string& addr, std::string* host, int* port);

class Conn {
 public:
  // Connects to `addr` and authenticates with the settings' password (when one is set).
  static Error Dial(const std::string& addr, const Settings& s, std::chrono::milliseconds timeout,
                    std::unique_ptr<Conn>* out);

  // Sends every command at once, then reads one reply per command into `replies` (in order).
  // An error means the exchange failed as a whole (the connection is then broken); error
  // replies of the server are replies, not errors here.
  Error RoundTrip(const std::vector<Args>& cmds, std::chrono::milliseconds timeout, std::vector<ReplyPtr>* replies);
  // One command, one reply.
  Error Do(const Args& cmd, std::chrono::milliseconds timeout, ReplyPtr* reply);

  bool broken() const { return broken_; }
  const std::string& addr() const { return addr_; }

 private:
  Conn(ContextPtr ctx, std::string addr) : ctx_(std::move(ctx)), addr_(std::move(addr)) {}
  Error SetTimeout(std::chrono::milliseconds timeout);
  Error Fail(const std::string& op, const std::string& what);

  ContextPtr ctx_;
  std::string addr_;
  std::chrono::milliseconds applied_timeout_{-1};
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
