#pragma once
// The key-value store client: the platform's Redis, a single server or a cluster.
//
//   std::shared_ptr<redisdb::Client> rdb;
//   redisdb::Cleanup cleanup;
//   if (Error err = redisdb::NewRedisDB(cfg.Redis, &rdb, &cleanup)) { cleanup(); ... }
//   auto [token, err] = rdb->HGet(ctx, "authToken", project);
//   if (redisdb::IsNil(err)) ... // no such hash or field
//
// Every operation but Unlock, TxPipeline and Pipeline takes a context (its deadline bounds
// the call besides the 10 s connect/read/write limits) and returns the reply with an error.
// Limits bound whole steps, not single system calls: connecting, sending a request and
// receiving all of its replies each end within the call limit, however slowly a server
// trickles its bytes, and a command as a whole (waiting for a pooled connection and, on a
// cluster, redirections and slot-map reloads included) ends within three call limits or at
// the context's deadline, whichever comes first.
//
// Replies are bounded whatever the server sends: a reply larger than 64 MiB (framing
// included), with more than 1048576 array elements at all levels together, or with arrays
// nested deeper than 7 levels fails its command with an error naming the limit, e.g.
// "redis: read 10.0.0.5:6379: reply exceeds the size limit of 64 MiB", and the connection
// is closed, never lent again.
// A missing key or field is the nil reply: an error whose text is "redis: nil", told apart
// from every other error by IsNil. Operations are safe from any number of threads at once.

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/config/sections.h"
#include "service/context/context.h"
#include "service/util/errors/error.h"

namespace kesto::redisdb {

using Cleanup = std::function<void()>;

// A command's outcome: the reply value and the error (no error on success).
template <class T>
struct Result {
  T Val{};
  Error Err;
};

namespace detail {
struct NilTag {};
}  // namespace detail

// The nil reply ("redis: nil"): a missing key, hash or field.
inline Error Nil() { return Error::WithDetail("redis: nil", detail::NilTag{}); }
// True only for the nil reply; connection, protocol and server errors are never nil.
inline bool IsNil(const Error& err) {
  const std::any* d = err ? err.detail() : nullptr;
  return d != nullptr && std::any_cast<detail::NilTag>(d) != nullptr;
}

// A queue of commands sent together. Exec runs them (inside MULTI/EXEC for TxPipeline) and
// returns one result per queued command, in order; the first failing command's error is also
// returned.
class Pipeliner {
 public:
  virtual ~Pipeliner() = default;
  // Queues one command given as its words, e.g. {"HSET", "k", "f", "v"}.
  virtual void Do(std::vector<std::string> args) = 0;
  // Sends the queued commands and empties the queue. Each reply is given as text (integers
  // in decimal; nil as an empty optional).
  virtual Result<std::vector<std::optional<std::string>>> Exec(const Context& ctx) = 0;
};

// The operations of the store. Implementations: single server and cluster.
class Client {
 public:
  virtual ~Client() = default;

  virtual Result<std::string> Get(const Context& ctx, std::string_view key) = 0;
  virtual Result<std::string> HGet(const Context& ctx, std::string_view key, std::string_view field) = 0;
  // One entry per field; empty optional for a missing field.
  virtual Result<std::vector<std::optional<std::string>>> HMGet(const Context& ctx, std::string_view key,
                                                                const std::vector<std::string>& fields) = 0;
  virtual Result<std::int64_t> Del(const Context& ctx, const std::vector<std::string>& keys) = 0;
  virtual Result<std::int64_t> HDel(const Context& ctx, std::string_view key,
                                    const std::vector<std::string>& fields) = 0;
  // SET key value [PX expiration] (no expiry when zero). Reply: the status text ("OK").
  virtual Result<std::string> Set(const Context& ctx, std::string_view key, std::string_view value,
                                  std::chrono::milliseconds expiration) = 0;
  // values: field, value, field, value, ...
  virtual Result<std::int64_t> HSet(const Context& ctx, std::string_view key,
                                    const std::vector<std::string>& values) = 0;
  virtual Result<bool> HMSet(const Context& ctx, std::string_view key, const std::vector<std::string>& values) = 0;
  virtual Result<bool> HSetNX(const Context& ctx, std::string_view key, std::string_view field,
                              std::string_view value) = 0;
  // SET key value NX [PX expiration]; true when the key was set.
  virtual Result<bool> SetNX(const Context& ctx, std::string_view key, std::string_view value,
                             std::chrono::milliseconds expiration) = 0;
  // Deletes `key` only when its value equals `randomValue` (compare-and-delete script, run by
  // its SHA-1 and loaded when the server does not know it). A different value or a missing
  // key is no error.
  virtual Error Unlock(std::string_view key, std::string_view randomValue) = 0;
  virtual Result<std::map<std::string, std::string>> HGetAll(const Context& ctx, std::string_view key) = 0;
  virtual Result<std::int64_t> Exists(const Context& ctx, const std::vector<std::string>& keys) = 0;
  virtual std::unique_ptr<Pipeliner> TxPipeline() = 0;
  virtual std::unique_ptr<Pipeliner> Pipeline() = 0;
  // Checks that the server answers a PING (a cluster: that the slot map loads and a node
  // answers), within the call limit or the context's deadline, whichever comes first.
  virtual Error Ping(const Context& ctx) = 0;
};

// Limits of the connection. The defaults are the service's; tests shorten them.
struct Options {
  // Connect, write and read limit of every call (each a whole step, see above); a context
  // deadline that comes first wins.
  std::chrono::milliseconds Timeout{std::chrono::seconds(10)};
};

// Connections per server node when Redis.PoolSize is 0 or negative: ten per CPU core (the
// default of the platform's Go clients).
int DefaultPoolSize();

// Opens the client from the `Redis` section (cluster when Type upper-cased is exactly
// "CLUSTER", else a single server on the first address) and PINGs it.
// Errors: "Redis客户端Ping错误: <cause>" when the PING fails; an error naming the missing
// address when Addrs is empty. A clean-up is always handed back (run it on failure too); it
// closes every connection and logs "redis close error: <text>" if closing fails.
//
// Cluster: commands go to the master of their key's slot (CRC16 of the key or of its {hash
// tag}); MOVED and ASK answers are followed and a MOVED, or a redirection to a node not in
// the map, reloads the slot map (CLUSTER SLOTS). A reload drops the pools of nodes that no
// longer serve a slot. One reload runs at a time; a command (or Ping) that finds one running
// waits for it only until its own deadline.
// Multi-key commands (Del, Exists) go to the slot of their first key, so their keys must share
// a slot. A Pipeline is split by node; a TxPipeline must stay on one node (else it fails
// before anything is sent) and its keys in one slot (else the server refuses it).
// Each server node has a pool of up to PoolSize connections (DefaultPoolSize() when 0); a
// connection that failed is closed, never lent again.
Error NewRedisDB(const config::Redis& cfg, std::shared_ptr<Client>* out, Cleanup* cleanup);
Error NewRedisDB(const config::Redis& cfg, const Options& opts, std::shared_ptr<Client>* out, Cleanup* cleanup);

}  // namespace kesto::redisdb
