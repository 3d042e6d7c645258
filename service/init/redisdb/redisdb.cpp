#include "service/init/redisdb/redisdb.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <climits>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "service/init/redisdb/conn.h"
#include "service/init/redisdb/reply.h"
#include "service/init/redisdb/slot.h"
#include "service/logger/logger.h"

namespace kesto::redisdb {

namespace {

using internal::Args;
using internal::Outcome;
using internal::ParseRedirect;
using internal::PlainOutcomes;
using internal::Pool;
using internal::ReplyPtr;
using internal::ReplyText;
using internal::ServerError;
using internal::Settings;
using internal::StartsWith;
using internal::ToInt;
using internal::ToOptList;
using internal::ToOptText;
using internal::ToStatusOK;
using internal::ToText;
using internal::TxOutcomes;

// Deletes KEYS[1] only while it still holds ARGV[1] (the lock owner's random value).
constexpr std::string_view kUnlockScript =
    "\n"
    "if redis.call(\"get\",KEYS[1]) == ARGV[1] then\n"
    "    return redis.call(\"del\",KEYS[1])\n"
    "else\n"
    "    return 0\n"
    "end";

// A Lua script with its SHA-1 digest (lower-case hex), for EVALSHA.
struct Script {
  std::string src;
  std::string hash;

  explicit Script(std::string_view text) : src(text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(src.data(), src.size(), md, &len, EVP_sha1(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < len; ++i) {
      hash.push_back(kHex[md[i] >> 4]);
      hash.push_back(kHex[md[i] & 0xf]);
    }
  }
};

// SET's expiry words, as the platform's Go client writes them: whole seconds as EX, anything
// finer as PX; zero or negative means no expiry.
void AppendExpiry(Args* cmd, std::chrono::milliseconds expiration) {
  if (expiration.count() <= 0) return;
  if (expiration.count() % 1000 == 0) {
    cmd->push_back("EX");
    cmd->push_back(std::to_string(expiration.count() / 1000));
  } else {
    cmd->push_back("PX");
    cmd->push_back(std::to_string(expiration.count()));
  }
}

std::string Upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// The key a command is routed by, or nullptr for commands without a key.
const std::string* CommandKey(const Args& cmd) {
  if (cmd.size() < 2) return nullptr;
  static const std::set<std::string> kKeyless = {"PING",   "ECHO",   "INFO",    "TIME",    "DBSIZE", "SCRIPT",
                                                 "CLUSTER", "CONFIG", "CLIENT", "COMMAND", "FLUSHALL", "FLUSHDB",
                                                 "AUTH",   "HELLO",  "SELECT",  "MULTI",   "EXEC",   "DISCARD",
                                                 "ASKING", "READONLY", "WAIT", "SLOWLOG", "MEMORY", "LATENCY"};
  const std::string name = Upper(cmd[0]);
  if (name == "EVAL" || name == "EVALSHA" || name == "EVAL_RO" || name == "EVALSHA_RO" || name == "FCALL") {
    if (cmd.size() < 4 || cmd[2] == "0") return nullptr;
    return &cmd[3];
  }
  if (kKeyless.count(name)) return nullptr;
  return &cmd[1];
}

int CommandSlot(const Args& cmd) {
  const std::string* key = CommandKey(cmd);
  return key ? KeySlot(*key) : -1;
}

std::vector<Args> WrapInMulti(const std::vector<Args>& cmds) {
  std::vector<Args> all;
  all.reserve(cmds.size() + 2);
  all.push_back({"MULTI"});
  all.insert(all.end(), cmds.begin(), cmds.end());
  all.push_back({"EXEC"});
  return all;
}

// What the two clients share: the typed operations over one "run a command" primitive.
class ClientBase : public Client, public std::enable_shared_from_this<ClientBase> {
 public:
  // Runs one command and hands back its reply (an error reply is a reply); an error means no
  // reply was had.
  virtual Error Do(const Context& ctx, const Args& cmd, ReplyPtr* reply) = 0;
  // Runs queued commands together (inside MULTI/EXEC when `tx`), one outcome per command.
  virtual Error Batch(const Context& ctx, const std::vector<Args>& cmds, bool tx, std::vector<Outcome>* outs) = 0;
  // Closes every connection; an error when the client was closed already.
  virtual Error Close() = 0;

  // The context of one command as a whole — waiting for a connection, connecting, sending,
  // receiving, following redirections, reloading the slot map: the caller's deadline, or
  // kCommandLimits call limits from now, whichever comes first.
  Context CommandContext(const Context& ctx) const { return ctx.WithTimeout(kCommandLimits * limit_); }

  Result<std::string> Get(const Context& ctx, std::string_view key) override {
    return Run(ctx, {"GET", std::string(key)}, ToText);
  }
  Result<std::string> HGet(const Context& ctx, std::string_view key, std::string_view field) override {
    return Run(ctx, {"HGET", std::string(key), std::string(field)}, ToText);
  }
  Result<std::vector<std::optional<std::string>>> HMGet(const Context& ctx, std::string_view key,
                                                        const std::vector<std::string>& fields) override {
    Args cmd{"HMGET", std::string(key)};
    cmd.insert(cmd.end(), fields.begin(), fields.end());
    return Run(ctx, std::move(cmd), ToOptList);
  }
  Result<std::int64_t> Del(const Context& ctx, const std::vector<std::string>& keys) override {
    Args cmd{"DEL"};
    cmd.insert(cmd.end(), keys.begin(), keys.end());
    return Run(ctx, std::move(cmd), ToInt);
  }
  Result<std::int64_t> HDel(const Context& ctx, std::string_view key, const std::vector<std::string>& fields) override {
    Args cmd{"HDEL", std::string(key)};
    cmd.insert(cmd.end(), fields.begin(), fields.end());
    return Run(ctx, std::move(cmd), ToInt);
  }
  Result<std::string> Set(const Context& ctx, std::string_view key, std::string_view value,
                          std::chrono::milliseconds expiration) override {
    Args cmd{"SET", std::string(key), std::string(value)};
    AppendExpiry(&cmd, expiration);
    return Run(ctx, std::move(cmd), ToText);
  }
  Result<std::int64_t> HSet(const Context& ctx, std::string_view key, const std::vector<std::string>& values) override {
    Args cmd{"HSET", std::string(key)};
    cmd.insert(cmd.end(), values.begin(), values.end());
    return Run(ctx, std::move(cmd), ToInt);
  }
  Result<bool> HMSet(const Context& ctx, std::string_view key, const std::vector<std::string>& values) override {
    Args cmd{"HMSET", std::string(key)};
    cmd.insert(cmd.end(), values.begin(), values.end());
    return Run(ctx, std::move(cmd), ToStatusOK);
  }
  Result<bool> HSetNX(const Context& ctx, std::string_view key, std::string_view field,
                      std::string_view value) override {
    return Run(ctx, {"HSETNX", std::string(key), std::string(field), std::string(value)},
               [](const redisReply* r) -> Result<bool> {
                 auto n = ToInt(r);
                 return {n.Val == 1, n.Err};
               });
  }
  Result<bool> SetNX(const Context& ctx, std::string_view key, std::string_view value,
                     std::chrono::milliseconds expiration) override {
    if (expiration.count() <= 0) {
      return Run(ctx, {"SETNX", std::string(key), std::string(value)}, [](const redisReply* r) -> Result<bool> {
        auto n = ToInt(r);
        return {n.Val == 1, n.Err};
      });
    }
    Args cmd{"SET", std::string(key), std::string(value)};
    AppendExpiry(&cmd, expiration);
    cmd.push_back("NX");
    // SET ... NX answers nil when the key exists: not set, and no error.
    return Run(ctx, std::move(cmd), [](const redisReply* r) -> Result<bool> {
      if (r->type == REDIS_REPLY_NIL) return {false, {}};
      return ToStatusOK(r);
    });
  }
  Error Unlock(std::string_view key, std::string_view randomValue) override {
    const Context ctx = CommandContext(Context{});
    ReplyPtr reply;
    if (Error err = Do(ctx, {"EVALSHA", script_.hash, "1", std::string(key), std::string(randomValue)}, &reply))
      return err;
    if (reply->type == REDIS_REPLY_ERROR && StartsWith(ReplyText(reply.get()), "NOSCRIPT")) {
      // The server does not know the digest yet (first use, restart or SCRIPT FLUSH): send the
      // text, which also loads it for the next EVALSHA.
      if (Error err = Do(ctx, {"EVAL", script_.src, "1", std::string(key), std::string(randomValue)}, &reply))
        return err;
    }
    if (reply->type == REDIS_REPLY_ERROR) return ServerError(reply.get());
    return {};
  }
  Result<std::map<std::string, std::string>> HGetAll(const Context& ctx, std::string_view key) override {
    return Run(ctx, {"HGETALL", std::string(key)}, internal::ToStringMap);
  }
  Result<std::int64_t> Exists(const Context& ctx, const std::vector<std::string>& keys) override {
    Args cmd{"EXISTS"};
    cmd.insert(cmd.end(), keys.begin(), keys.end());
    return Run(ctx, std::move(cmd), ToInt);
  }
  std::unique_ptr<Pipeliner> TxPipeline() override;
  std::unique_ptr<Pipeliner> Pipeline() override;

 protected:
  // One limit each for connecting, sending and receiving.
  static constexpr int kCommandLimits = 3;

  explicit ClientBase(std::chrono::milliseconds limit) : limit_(limit), script_(kUnlockScript) {}

  template <class F>
  auto Run(const Context& ctx, const Args& cmd, F convert) -> decltype(convert(nullptr)) {
    ReplyPtr reply;
    if (Error err = Do(CommandContext(ctx), cmd, &reply)) return {{}, err};
    return convert(reply.get());
  }

  const std::chrono::milliseconds limit_;
  const Script script_;
};

class PipelineImpl : public Pipeliner {
 public:
  PipelineImpl(std::shared_ptr<ClientBase> owner, bool tx) : owner_(std::move(owner)), tx_(tx) {}

  void Do(std::vector<std::string> args) override { cmds_.push_back(std::move(args)); }

  Result<std::vector<std::optional<std::string>>> Exec(const Context& ctx) override {
    std::vector<Args> cmds;
    cmds.swap(cmds_);
    Result<std::vector<std::optional<std::string>>> res;
    res.Val.resize(cmds.size());
    if (cmds.empty()) return res;
    std::vector<Outcome> outs;
    if (Error err = owner_->Batch(owner_->CommandContext(ctx), cmds, tx_, &outs)) {
      res.Err = err;
      return res;
    }
    for (std::size_t i = 0; i < outs.size(); ++i) {
      Error err = outs[i].err;
      if (!err && outs[i].reply) {
        auto text = ToOptText(outs[i].reply.get());
        res.Val[i] = std::move(text.Val);
        err = text.Err;
      }
      if (err && !res.Err) res.Err = err;
    }
    return res;
  }

 private:
  std::shared_ptr<ClientBase> owner_;
  const bool tx_;
  std::vector<Args> cmds_;
};

std::unique_ptr<Pipeliner> ClientBase::TxPipeline() { return std::make_unique<PipelineImpl>(shared_from_this(), true); }
std::unique_ptr<Pipeliner> ClientBase::Pipeline() { return std::make_unique<PipelineImpl>(shared_from_this(), false); }

// One Redis server.
class RedisClient final : public ClientBase {
 public:
  RedisClient(std::string addr, Settings s)
      : ClientBase(s.timeout), pool_(std::make_shared<Pool>(std::move(addr), std::move(s))) {}

  Error Do(const Context& ctx, const Args& cmd, ReplyPtr* reply) override {
    std::vector<ReplyPtr> replies;
    if (Error err = internal::PoolRoundTrip(*pool_, ctx, {cmd}, &replies)) return err;
    *reply = std::move(replies.front());
    return {};
  }

  Error Batch(const Context& ctx, const std::vector<Args>& cmds, bool tx, std::vector<Outcome>* outs) override {
    std::vector<ReplyPtr> replies;
    if (Error err = internal::PoolRoundTrip(*pool_, ctx, tx ? WrapInMulti(cmds) : cmds, &replies)) return err;
    if (tx) return TxOutcomes(std::move(replies), cmds.size(), outs);
    *outs = PlainOutcomes(std::move(replies));
    return {};
  }

  Error Ping(const Context& ctx) override {
    auto r = Run(ctx, {"PING"}, ToText);
    return r.Err;
  }

  Error Close() override {
    if (closed_.exchange(true)) return Error::New(internal::kClientClosed);
    pool_->Close();
    return {};
  }

 private:
  std::shared_ptr<Pool> pool_;
  // Atomic: the clean-up may run on another thread than the operations.
  std::atomic<bool> closed_{false};
};

// A Redis cluster: each command goes to the master of its key's slot.
class RedisClusterClient final : public ClientBase {
 public:
  RedisClusterClient(std::vector<std::string> seeds, Settings s)
      : ClientBase(s.timeout), settings_(std::move(s)), seeds_(std::move(seeds)), slots_(kSlotCount) {}

  Error Do(const Context& ctx, const Args& cmd, ReplyPtr* reply) override {
    const int slot = CommandSlot(cmd);
    std::shared_ptr<Pool> pool;
    if (Error err = Route(ctx, slot, &pool)) return err;
    bool asking = false;
    // Redirections are routing, not retries: a slot may move once more while we follow it.
    for (int hop = 0;; ++hop) {
      std::vector<ReplyPtr> replies;
      Error err = asking ? internal::PoolRoundTrip(*pool, ctx, {{"ASKING"}, cmd}, &replies)
                         : internal::PoolRoundTrip(*pool, ctx, {cmd}, &replies);
      if (err) {
        // The node may have gone away with its slots: learn the map again before the next call.
        stale_ = true;
        return err;
      }
      *reply = std::move(replies.back());
      auto rd = ParseRedirect(reply->get(), pool->addr());
      if (!rd || hop >= kMaxRedirects) return {};
      bool created = false;
      if (Error e = Node(rd->addr, &pool, &created)) return e;
      // A node the map does not know yet: the next reload learns it, or drops its pool.
      if (created) stale_ = true;
      asking = rd->ask;
      if (!rd->ask) {
        std::unique_lock lock(mu_);
        slots_[rd->slot] = pool;
        stale_ = true;
      }
    }
  }

  Error Batch(const Context& ctx, const std::vector<Args>& cmds, bool tx, std::vector<Outcome>* outs) override {
    return tx ? TxBatch(ctx, cmds, outs) : PlainBatch(ctx, cmds, outs);
  }

  Error Ping(const Context& ctx) override {
    if (Error err = Refresh(ctx)) return err;
    auto r = Run(ctx, {"PING"}, ToText);
    return r.Err;
  }

  Error Close() override {
    std::vector<std::shared_ptr<Pool>> pools;
    {
      std::unique_lock lock(mu_);
      if (closed_) return Error::New(internal::kClientClosed);
      closed_ = true;
      for (auto& [addr, pool] : nodes_) pools.push_back(pool);
      // A redirection may have put a pool in the map that a reload had just dropped.
      for (auto& pool : slots_) {
        if (pool) pools.push_back(pool);
      }
    }
    for (auto& p : pools) p->Close();
    return {};
  }

 private:
  static constexpr int kMaxRedirects = 5;

  // The pool of the node at `addr`, created on first use (then `*created` is set).
  Error Node(const std::string& addr, std::shared_ptr<Pool>* out, bool* created = nullptr) {
    {
      std::shared_lock lock(mu_);
      if (closed_) return Error::New(internal::kClientClosed);
      if (auto it = nodes_.find(addr); it != nodes_.end()) {
        *out = it->second;
        return {};
      }
    }
    std::unique_lock lock(mu_);
    if (closed_) return Error::New(internal::kClientClosed);
    auto& pool = nodes_[addr];
    if (!pool) {
      pool = std::make_shared<Pool>(addr, settings_);
      if (created) *created = true;
    }
    *out = pool;
    return {};
  }

  // The master of `slot` (any node for -1), reloading the slot map first when it is stale.
  Error Route(const Context& ctx, int slot, std::shared_ptr<Pool>* out) {
    if (stale_) {
      Error err = Refresh(ctx);
      std::shared_lock lock(mu_);
      if (err && !known_) return err;
    }
    {
      std::shared_lock lock(mu_);
      if (closed_) return Error::New(internal::kClientClosed);
      if (slot >= 0 && slots_[slot]) {
        *out = slots_[slot];
        return {};
      }
      // A keyless command, or a slot no master serves (the node then answers CLUSTERDOWN).
      for (const auto& p : slots_) {
        if (p) {
          *out = p;
          return {};
        }
      }
    }
    return Node(seeds_.front(), out);
  }

  // Loads the slot map (CLUSTER SLOTS) from the first node that answers: the known masters,
  // then the configured addresses. The whole reload is bounded by one call limit, so frozen
  // nodes cost one limit, not one per node; a caller that finds a reload running waits for it
  // only until its own deadline. Pools of nodes that no longer serve a slot are dropped; their
  // connections close as soon as no command is using them.
  Error Refresh(const Context& parent) {
    const Context ctx = parent.WithTimeout(settings_.timeout);
    std::unique_lock refresh_lock(refresh_mu_, std::defer_lock);
    if (!refresh_lock.try_lock_until(*ctx.Deadline()))
      return Error::New("redis: slot map reload still running at the deadline");
    if (!stale_) return {};  // another caller just did it
    std::vector<std::string> candidates;
    {
      std::shared_lock lock(mu_);
      std::set<const Pool*> seen;
      for (const auto& p : slots_) {
        if (p && seen.insert(p.get()).second) candidates.push_back(p->addr());
      }
    }
    for (const std::string& seed : seeds_) {
      if (std::find(candidates.begin(), candidates.end(), seed) == candidates.end()) candidates.push_back(seed);
    }
    Error last = Error::New("redis: no cluster node to ask for the slot map");
    for (const std::string& addr : candidates) {
      std::shared_ptr<Pool> pool;
      if (Error err = Node(addr, &pool)) return err;
      std::vector<ReplyPtr> replies;
      if (Error err = internal::PoolRoundTrip(*pool, ctx, {{"CLUSTER", "SLOTS"}}, &replies)) {
        last = err;
        if (ctx.Expired()) break;
        continue;
      }
      std::vector<internal::SlotRange> ranges;
      if (Error err = internal::ParseClusterSlots(replies.front().get(), addr, &ranges)) {
        last = err;
        continue;
      }
      std::vector<std::shared_ptr<Pool>> map(kSlotCount);
      for (const auto& range : ranges) {
        std::shared_ptr<Pool> node;
        if (Error err = Node(range.addr, &node)) return err;
        std::fill(map.begin() + range.start, map.begin() + range.end + 1, node);
      }
      std::vector<std::shared_ptr<Pool>> dropped;  // released outside the lock
      std::unique_lock lock(mu_);
      slots_.swap(map);
      std::set<const Pool*> live;
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (i == 0 || slots_[i] != slots_[i - 1]) live.insert(slots_[i].get());
      }
      for (auto it = nodes_.begin(); it != nodes_.end();) {
        if (live.count(it->second.get())) {
          ++it;
        } else {
          dropped.push_back(std::move(it->second));
          it = nodes_.erase(it);
        }
      }
      known_ = true;
      stale_ = false;
      lock.unlock();
      return {};
    }
    return last;
  }

  Error PlainBatch(const Context& ctx, const std::vector<Args>& cmds, std::vector<Outcome>* outs) {
    outs->assign(cmds.size(), Outcome{});
    // Group by node, keeping each node's commands in their queued order.
    std::vector<std::pair<std::shared_ptr<Pool>, std::vector<std::size_t>>> groups;
    for (std::size_t i = 0; i < cmds.size(); ++i) {
      std::shared_ptr<Pool> pool;
      if (Error err = Route(ctx, CommandSlot(cmds[i]), &pool)) return err;
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == pool; });
      if (it == groups.end()) it = groups.insert(groups.end(), {pool, {}});
      it->second.push_back(i);
    }
    for (auto& [pool, idx] : groups) {
      std::vector<Args> part;
      part.reserve(idx.size());
      for (std::size_t i : idx) part.push_back(cmds[i]);
      std::vector<ReplyPtr> replies;
      if (Error err = internal::PoolRoundTrip(*pool, ctx, part, &replies)) {
        stale_ = true;
        for (std::size_t i : idx) (*outs)[i].err = err;
        continue;
      }
      auto got = PlainOutcomes(std::move(replies));
      for (std::size_t k = 0; k < idx.size(); ++k) (*outs)[idx[k]] = std::move(got[k]);
    }
    // Commands whose slot had moved are sent again, one by one, where they were redirected.
    for (std::size_t i = 0; i < cmds.size(); ++i) {
      const Outcome& o = (*outs)[i];
      if (!o.reply || !ParseRedirect(o.reply.get(), "")) continue;
      ReplyPtr reply;
      if (Error err = Do(ctx, cmds[i], &reply)) {
        (*outs)[i] = Outcome{nullptr, err};
        continue;
      }
      std::vector<ReplyPtr> one;
      one.push_back(std::move(reply));
      (*outs)[i] = std::move(PlainOutcomes(std::move(one)).front());
    }
    return {};
  }

  Error TxBatch(const Context& ctx, const std::vector<Args>& cmds, std::vector<Outcome>* outs) {
    for (int attempt = 0;; ++attempt) {
      std::shared_ptr<Pool> pool;
      for (const Args& cmd : cmds) {
        const int slot = CommandSlot(cmd);
        if (slot < 0) continue;
        std::shared_ptr<Pool> p;
        if (Error err = Route(ctx, slot, &p)) return err;
        if (pool && p != pool)
          return Error::New("redis: TxPipeline keys belong to different cluster nodes; keep them in one slot");
        pool = p;
      }
      if (!pool) {
        if (Error err = Route(ctx, -1, &pool)) return err;
      }
      std::vector<ReplyPtr> replies;
      if (Error err = internal::PoolRoundTrip(*pool, ctx, WrapInMulti(cmds), &replies)) {
        stale_ = true;
        return err;
      }
      // A slot that moved refuses the queued command with MOVED and EXEC aborts, so nothing
      // ran: learn the map again and send the transaction once more to the new master.
      bool moved = false;
      for (std::size_t i = 1; i + 1 < replies.size(); ++i) {
        if (auto rd = ParseRedirect(replies[i].get(), pool->addr()); rd && !rd->ask) moved = true;
      }
      if (moved && attempt < kMaxRedirects) {
        stale_ = true;
        continue;
      }
      return TxOutcomes(std::move(replies), cmds.size(), outs);
    }
  }

  const Settings settings_;
  const std::vector<std::string> seeds_;
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Pool>> nodes_;  // guarded by mu_
  std::vector<std::shared_ptr<Pool>> slots_;                      // guarded by mu_: master per slot
  bool known_ = false;                                            // guarded by mu_: slots_ loaded once
  bool closed_ = false;                                           // guarded by mu_
  std::timed_mutex refresh_mu_;                                   // one slot-map reload at a time
  // Atomic: set by any failing call, cleared by the reload, read before routing.
  std::atomic<bool> stale_{true};
};

}  // namespace

int DefaultPoolSize() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<int>(10 * cores);
}

Error NewRedisDB(const config::Redis& cfg, std::shared_ptr<Client>* out, Cleanup* cleanup) {
  return NewRedisDB(cfg, Options{}, out, cleanup);
}

Error NewRedisDB(const config::Redis& cfg, const Options& opts, std::shared_ptr<Client>* out, Cleanup* cleanup) {
  *cleanup = [] {};
  out->reset();
  if (cfg.Addrs.empty()) return Error::New("Redis客户端配置错误: Redis.Addrs is empty, no address to connect to");

  Settings s;
  s.password = cfg.Password;
  s.timeout = opts.Timeout;
  s.pool_size = cfg.PoolSize > 0 ? static_cast<int>(std::min<std::int64_t>(cfg.PoolSize, INT_MAX)) : DefaultPoolSize();

  std::shared_ptr<ClientBase> client;
  if (Upper(cfg.Type) == "CLUSTER") {
    client = std::make_shared<RedisClusterClient>(cfg.Addrs, s);
  } else {
    client = std::make_shared<RedisClient>(cfg.Addrs.front(), s);
  }
  *cleanup = [client] {
    if (Error err = client->Close()) logger::Errorf("redis close error: {}", err.message());
  };
  if (Error err = client->Ping(Context{})) return Error::Wrap(err, "Redis客户端Ping错误");
  *out = client;
  return {};
}

}  // namespace kesto::redisdb
