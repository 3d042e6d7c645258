// The key-value store client against real redis-server processes on loopback: one table of
// operations run against a single server and against a 3-node cluster, then the behaviour of
// each kind (redirections, password, a frozen server, the choice of the kind).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "service/init/redisdb/redisdb.h"
#include "service/init/redisdb/slot.h"
#include "service/logger/logger.h"
#include "testsupport/log_capture.h"
#include "testsupport/redis.h"

namespace kesto::redisdb {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Optional;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using testsupport::RedisCluster;
using testsupport::RedisServer;

// The compare-and-delete script as the server must receive it (104 bytes).
const std::string kUnlockText =
    "\nif redis.call(\"get\",KEYS[1]) == ARGV[1] then\n    return redis.call(\"del\",KEYS[1])\nelse\n    return 0\nend";

std::string Sha1Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha1(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// A client with its clean-up, closed when it goes out of scope.
struct Opened {
  std::shared_ptr<Client> client;
  Cleanup cleanup;
  Error err;
  ~Opened() {
    if (cleanup) cleanup();
  }
  Client* operator->() const { return client.get(); }
};

std::unique_ptr<Opened> Open(const config::Redis& cfg, const Options& opts = {}) {
  auto o = std::make_unique<Opened>();
  o->err = NewRedisDB(cfg, opts, &o->client, &o->cleanup);
  return o;
}

// ---------------------------------------------------------------------------------------------
// One server and one cluster for the whole program: creating a cluster takes seconds.

RedisServer* g_single = nullptr;
RedisCluster* g_cluster = nullptr;

class Servers : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string err;
    single_ = std::make_unique<RedisServer>();
    ASSERT_TRUE(single_->Start(&err)) << err;
    cluster_ = std::make_unique<RedisCluster>();
    ASSERT_TRUE(cluster_->Start(&err)) << err;
    g_single = single_.get();
    g_cluster = cluster_.get();
  }
  void TearDown() override {
    g_single = nullptr;
    g_cluster = nullptr;
    cluster_.reset();
    single_.reset();
  }

 private:
  std::unique_ptr<RedisServer> single_;
  std::unique_ptr<RedisCluster> cluster_;
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Servers);

enum class Kind { kSingle, kCluster };

config::Redis ConfigFor(Kind kind) {
  config::Redis cfg;
  if (kind == Kind::kSingle) {
    cfg.Addrs = {g_single->addr()};
  } else {
    cfg.Type = "cluster";
    cfg.Addrs = g_cluster->Addrs();
  }
  return cfg;
}

// Runs redis-cli on every server of the kind (for SCRIPT FLUSH and the like).
void CliAll(Kind kind, const std::vector<std::string>& args) {
  if (kind == Kind::kSingle) {
    g_single->Cli(args);
    return;
  }
  for (auto& n : g_cluster->nodes()) n->Cli(args);
}

// ---------------------------------------------------------------------------------------------
// The operation table: every case runs against both kinds. Keys are unique per case and kind;
// keys used together by one command share a hash tag.

struct OpCase {
  const char* name;
  std::function<void(Client& c, Kind kind, const std::string& p)> run;  // p: key prefix
};

const Context kCtx;

std::int64_t Pttl(Client& c, const std::string& key) {
  auto p = c.Pipeline();
  p->Do({"PTTL", key});
  auto r = p->Exec(kCtx);
  EXPECT_FALSE(r.Err) << r.Err.message();
  return r.Val.at(0) ? std::stoll(*r.Val[0]) : -100;
}

const OpCase kOps[] = {
    {"GetNil",
     [](Client& c, Kind, const std::string& p) {
       auto r = c.Get(kCtx, p + "missing");
       EXPECT_TRUE(IsNil(r.Err));
       EXPECT_EQ(r.Err.message(), "redis: nil");
       ASSERT_FALSE(c.Set(kCtx, p + "k", "v", 0ms).Err);
       r = c.Get(kCtx, p + "k");
       EXPECT_FALSE(r.Err) << r.Err.message();
       EXPECT_EQ(r.Val, "v");
     }},
    {"HGetNilAndValue",
     [](Client& c, Kind, const std::string& p) {
       EXPECT_TRUE(IsNil(c.HGet(kCtx, p + "nohash", "f").Err));
       ASSERT_FALSE(c.HSet(kCtx, p + "h", {"f", "token-1"}).Err);
       EXPECT_TRUE(IsNil(c.HGet(kCtx, p + "h", "nofield").Err));
       auto r = c.HGet(kCtx, p + "h", "f");
       EXPECT_FALSE(r.Err) << r.Err.message();
       EXPECT_EQ(r.Val, "token-1");
     }},
    {"WrongTypeIsNotNil",
     [](Client& c, Kind, const std::string& p) {
       ASSERT_FALSE(c.Set(kCtx, p + "s", "v", 0ms).Err);
       auto r = c.HGet(kCtx, p + "s", "f");
       ASSERT_TRUE(r.Err);
       EXPECT_FALSE(IsNil(r.Err));
       EXPECT_THAT(r.Err.message(), StartsWith("WRONGTYPE"));
     }},
    {"HMGetMissingField",
     [](Client& c, Kind, const std::string& p) {
       ASSERT_FALSE(c.HSet(kCtx, p + "h", {"a", "1", "b", ""}).Err);
       auto r = c.HMGet(kCtx, p + "h", {"a", "zz", "b"});
       EXPECT_FALSE(r.Err) << r.Err.message();
       EXPECT_THAT(r.Val, ElementsAre(Optional(std::string("1")), std::nullopt, Optional(std::string(""))));
       r = c.HMGet(kCtx, p + "nohash", {"a"});
       EXPECT_FALSE(r.Err);
       EXPECT_THAT(r.Val, ElementsAre(std::nullopt));
     }},
    {"DelAndExistsCount",
     [](Client& c, Kind, const std::string& p) {
       const std::string a = "{" + p + "}a", b = "{" + p + "}b", z = "{" + p + "}z";
       ASSERT_FALSE(c.Set(kCtx, a, "1", 0ms).Err);
       ASSERT_FALSE(c.Set(kCtx, b, "2", 0ms).Err);
       auto e = c.Exists(kCtx, {a, b, z});
       EXPECT_FALSE(e.Err) << e.Err.message();
       EXPECT_EQ(e.Val, 2);
       auto d = c.Del(kCtx, {a, b, z});
       EXPECT_FALSE(d.Err) << d.Err.message();
       EXPECT_EQ(d.Val, 2);
       EXPECT_EQ(c.Exists(kCtx, {a, b}).Val, 0);
       EXPECT_EQ(c.Del(kCtx, {a}).Val, 0);
     }},
    {"HSetHDelCounts",
     [](Client& c, Kind, const std::string& p) {
       auto s = c.HSet(kCtx, p + "h", {"a", "1", "b", "2"});
       EXPECT_FALSE(s.Err) << s.Err.message();
       EXPECT_EQ(s.Val, 2);
       EXPECT_EQ(c.HSet(kCtx, p + "h", {"a", "3", "c", "4"}).Val, 1);  // a is updated, not added
       EXPECT_EQ(c.HGet(kCtx, p + "h", "a").Val, "3");
       auto d = c.HDel(kCtx, p + "h", {"a", "zz"});
       EXPECT_FALSE(d.Err);
       EXPECT_EQ(d.Val, 1);
     }},
    {"SetWithExpiration",
     [](Client& c, Kind, const std::string& p) {
       auto r = c.Set(kCtx, p + "ms", "v", 1500ms);
       EXPECT_FALSE(r.Err) << r.Err.message();
       EXPECT_EQ(r.Val, "OK");
       const auto ms = Pttl(c, p + "ms");
       EXPECT_GT(ms, 0);
       EXPECT_LE(ms, 1500);
       ASSERT_FALSE(c.Set(kCtx, p + "s", "v", 100s).Err);
       EXPECT_GT(Pttl(c, p + "s"), 90'000);
       ASSERT_FALSE(c.Set(kCtx, p + "s", "v", 0ms).Err);  // no expiry, and the old one is gone
       EXPECT_EQ(Pttl(c, p + "s"), -1);
     }},
    {"HMSetHGetAll",
     [](Client& c, Kind, const std::string& p) {
       auto r = c.HMSet(kCtx, p + "h", {"x", "1", "y", "2"});
       EXPECT_FALSE(r.Err) << r.Err.message();
       EXPECT_TRUE(r.Val);
       auto all = c.HGetAll(kCtx, p + "h");
       EXPECT_FALSE(all.Err);
       EXPECT_EQ(all.Val, (std::map<std::string, std::string>{{"x", "1"}, {"y", "2"}}));
       all = c.HGetAll(kCtx, p + "nohash");
       EXPECT_FALSE(all.Err);  // a missing hash is an empty map, not nil
       EXPECT_TRUE(all.Val.empty());
     }},
    {"HSetNXAndSetNX",
     [](Client& c, Kind, const std::string& p) {
       EXPECT_TRUE(c.HSetNX(kCtx, p + "h", "f", "first").Val);
       auto again = c.HSetNX(kCtx, p + "h", "f", "second");
       EXPECT_FALSE(again.Err);
       EXPECT_FALSE(again.Val);
       EXPECT_EQ(c.HGet(kCtx, p + "h", "f").Val, "first");

       EXPECT_TRUE(c.SetNX(kCtx, p + "plain", "1", 0ms).Val);
       auto plain = c.SetNX(kCtx, p + "plain", "2", 0ms);
       EXPECT_FALSE(plain.Err);
       EXPECT_FALSE(plain.Val);
       EXPECT_EQ(Pttl(c, p + "plain"), -1);

       auto ttl = c.SetNX(kCtx, p + "ttl", "1", 30s);
       EXPECT_FALSE(ttl.Err) << ttl.Err.message();
       EXPECT_TRUE(ttl.Val);
       ttl = c.SetNX(kCtx, p + "ttl", "2", 30s);
       EXPECT_FALSE(ttl.Err) << ttl.Err.message();  // taken: false, not an error
       EXPECT_FALSE(ttl.Val);
       EXPECT_EQ(c.Get(kCtx, p + "ttl").Val, "1");
       EXPECT_GT(Pttl(c, p + "ttl"), 20'000);
     }},
    {"Unlock",
     [](Client& c, Kind kind, const std::string& p) {
       ASSERT_FALSE(c.Set(kCtx, p + "lock", "mine", 0ms).Err);
       EXPECT_FALSE(c.Unlock(p + "lock", "theirs"));
       EXPECT_EQ(c.Get(kCtx, p + "lock").Val, "mine");  // a different value leaves the key
       EXPECT_FALSE(c.Unlock(p + "lock", "mine"));
       EXPECT_TRUE(IsNil(c.Get(kCtx, p + "lock").Err));
       EXPECT_FALSE(c.Unlock(p + "lock", "mine"));  // missing key: no error

       // The server forgot the script: Unlock sends its text, which loads it again.
       CliAll(kind, {"SCRIPT", "FLUSH"});
       ASSERT_FALSE(c.Set(kCtx, p + "lock", "mine", 0ms).Err);
       Error err = c.Unlock(p + "lock", "mine");
       EXPECT_FALSE(err) << err.message();
       EXPECT_TRUE(IsNil(c.Get(kCtx, p + "lock").Err));
       // The text the server now knows is the 104-byte script, under its SHA-1.
       ASSERT_EQ(kUnlockText.size(), 104u);
       auto known = c.Pipeline();
       known->Do({"EVALSHA", Sha1Hex(kUnlockText), "1", p + "lock", "x"});
       auto r = known->Exec(kCtx);
       EXPECT_FALSE(r.Err) << r.Err.message();
       EXPECT_THAT(r.Val, ElementsAre(Optional(std::string("0"))));
     }},
    {"Pipeline",
     [](Client& c, Kind, const std::string& p) {
       // Keys without a common tag: on a cluster they land on different nodes.
       auto pipe = c.Pipeline();
       std::vector<std::string> keys;
       for (int i = 0; i < 6; ++i) keys.push_back(p + "pk" + std::to_string(i));
       for (const auto& k : keys) pipe->Do({"SET", k, "v-" + k});
       for (const auto& k : keys) pipe->Do({"GET", k});
       pipe->Do({"HSET", p + "ph", "f", "1"});
       pipe->Do({"HGET", p + "ph", "nofield"});
       auto r = pipe->Exec(kCtx);
       EXPECT_FALSE(r.Err) << r.Err.message();
       ASSERT_EQ(r.Val.size(), 14u);
       for (std::size_t i = 0; i < keys.size(); ++i) {
         EXPECT_EQ(r.Val[i], "OK");
         EXPECT_EQ(r.Val[6 + i], "v-" + keys[i]);
       }
       EXPECT_EQ(r.Val[12], "1");
       EXPECT_EQ(r.Val[13], std::nullopt);
       // The queue is empty after Exec; a failing command's error is returned.
       pipe->Do({"HGET", keys[0], "f"});
       r = pipe->Exec(kCtx);
       ASSERT_EQ(r.Val.size(), 1u);
       EXPECT_THAT(r.Err.message(), StartsWith("WRONGTYPE"));
     }},
    {"TxPipeline",
     [](Client& c, Kind, const std::string& p) {
       const std::string n = "{" + p + "}n", m = "{" + p + "}m";
       auto tx = c.TxPipeline();
       tx->Do({"INCR", n});
       tx->Do({"INCRBY", n, "5"});
       tx->Do({"SET", m, "x"});
       tx->Do({"GET", m});
       auto r = tx->Exec(kCtx);
       EXPECT_FALSE(r.Err) << r.Err.message();
       EXPECT_THAT(r.Val, ElementsAre(Optional(std::string("1")), Optional(std::string("6")),
                                      Optional(std::string("OK")), Optional(std::string("x"))));
       // A command refused while queuing aborts the whole transaction.
       tx->Do({"INCR", n});
       tx->Do({"NOSUCHCOMMAND", n});
       r = tx->Exec(kCtx);
       EXPECT_TRUE(r.Err);
       EXPECT_EQ(c.Get(kCtx, n).Val, "6");
     }},
};

class Ops : public ::testing::TestWithParam<Kind> {};

TEST_P(Ops, Table) {
  auto c = Open(ConfigFor(GetParam()));
  ASSERT_FALSE(c->err) << c->err.message();
  const std::string kind = GetParam() == Kind::kSingle ? "single" : "cluster";
  for (const OpCase& op : kOps) {
    SCOPED_TRACE(op.name);
    op.run(*c->client, GetParam(), kind + ":" + op.name + ":");
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Ops, ::testing::Values(Kind::kSingle, Kind::kCluster),
                         [](const auto& info) { return info.param == Kind::kSingle ? "Single" : "Cluster"; });

// ---------------------------------------------------------------------------------------------
// Cluster routing.

TEST(Cluster, FollowsAskAndMovedWhileASlotMigrates) {
  auto c = Open(ConfigFor(Kind::kCluster));
  ASSERT_FALSE(c->err) << c->err.message();
  const std::string key = "migrating-token";
  ASSERT_FALSE(c.get()->client->HSet(kCtx, key, {"p1", "tok"}).Err);  // slot map now cached

  const int slot = KeySlot(key);
  RedisServer* from = g_cluster->MasterOf(slot);
  ASSERT_NE(from, nullptr);
  RedisServer* to = nullptr;
  for (auto& n : g_cluster->nodes()) {
    if (n.get() != from) to = n.get();
  }
  const std::string from_id = from->Cli({"CLUSTER", "MYID"});
  const std::string to_id = to->Cli({"CLUSTER", "MYID"});
  const std::string s = std::to_string(slot);
  ASSERT_EQ(to->Cli({"CLUSTER", "SETSLOT", s, "IMPORTING", from_id}), "OK");
  ASSERT_EQ(from->Cli({"CLUSTER", "SETSLOT", s, "MIGRATING", to_id}), "OK");
  ASSERT_EQ(from->Cli({"MIGRATE", to->host(), std::to_string(to->port()), key, "0", "5000"}), "OK");

  // Mid-migration the old master answers ASK for the moved key.
  auto mid = c.get()->client->HGet(kCtx, key, "p1");
  EXPECT_FALSE(mid.Err) << mid.Err.message();
  EXPECT_EQ(mid.Val, "tok");

  for (auto& n : g_cluster->nodes()) ASSERT_EQ(n->Cli({"CLUSTER", "SETSLOT", s, "NODE", to_id}), "OK");
  std::string err;
  ASSERT_TRUE(g_cluster->WaitSlotOwner(slot, to, &err)) << err;

  // Now the old master answers MOVED; the client follows it and learns the new map.
  for (int i = 0; i < 3; ++i) {
    auto r = c.get()->client->HGet(kCtx, key, "p1");
    EXPECT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(r.Val, "tok");
  }
  // Pipelines and transactions follow the new owner too.
  auto pipe = c.get()->client->Pipeline();
  pipe->Do({"HGET", key, "p1"});
  auto pr = pipe->Exec(kCtx);
  EXPECT_FALSE(pr.Err) << pr.Err.message();
  EXPECT_THAT(pr.Val, ElementsAre(Optional(std::string("tok"))));
  auto tx = c.get()->client->TxPipeline();
  tx->Do({"HGET", key, "p1"});
  auto tr = tx->Exec(kCtx);
  EXPECT_FALSE(tr.Err) << tr.Err.message();
  EXPECT_THAT(tr.Val, ElementsAre(Optional(std::string("tok"))));
}

TEST(Cluster, TxPipelineAcrossNodesIsRefusedBeforeSending) {
  auto c = Open(ConfigFor(Kind::kCluster));
  ASSERT_FALSE(c->err) << c->err.message();
  // Two keys whose slots have different masters.
  std::string a = "tx-a", b;
  RedisServer* owner_a = g_cluster->MasterOf(KeySlot(a));
  for (int i = 0; i < 100 && b.empty(); ++i) {
    std::string k = "tx-b" + std::to_string(i);
    if (g_cluster->MasterOf(KeySlot(k)) != owner_a) b = k;
  }
  ASSERT_FALSE(b.empty());
  auto tx = c.get()->client->TxPipeline();
  tx->Do({"SET", a, "1"});
  tx->Do({"SET", b, "1"});
  auto r = tx->Exec(kCtx);
  ASSERT_TRUE(r.Err);
  EXPECT_THAT(r.Err.message(), HasSubstr("different cluster nodes"));
  EXPECT_EQ(c.get()->client->Exists(kCtx, {a}).Val, 0);
  EXPECT_EQ(c.get()->client->Exists(kCtx, {b}).Val, 0);
}

// Connections to `node` whose last command was GET: this client's (the servers' own links
// for MIGRATE and redis-cli run other commands).
int GetConnections(const RedisServer& node) {
  const std::string list = node.Cli({"CLIENT", "LIST"});
  int n = 0;
  for (std::size_t pos = 0; (pos = list.find(" cmd=get ", pos)) != std::string::npos; ++pos) ++n;
  return n;
}

// Moves `slot` (with `key`) from `from` to `to`; every node in `all` is told the new owner.
void MoveSlot(int slot, const std::string& key, RedisServer* from, RedisServer* to,
              const std::vector<RedisServer*>& all) {
  const std::string from_id = from->Cli({"CLUSTER", "MYID"});
  const std::string to_id = to->Cli({"CLUSTER", "MYID"});
  const std::string s = std::to_string(slot);
  ASSERT_EQ(to->Cli({"CLUSTER", "SETSLOT", s, "IMPORTING", from_id}), "OK");
  ASSERT_EQ(from->Cli({"CLUSTER", "SETSLOT", s, "MIGRATING", to_id}), "OK");
  ASSERT_EQ(from->Cli({"MIGRATE", to->host(), std::to_string(to->port()), key, "0", "5000"}), "OK");
  for (RedisServer* n : all) ASSERT_EQ(n->Cli({"CLUSTER", "SETSLOT", s, "NODE", to_id}), "OK");
}

// True once every node in `all` reports `want` in its CLUSTER INFO (bounded wait).
bool AllReport(const std::vector<RedisServer*>& all, const std::string& want) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    bool ok = true;
    for (RedisServer* n : all) ok = ok && n->Cli({"CLUSTER", "INFO"}).find(want) != std::string::npos;
    if (ok) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(Cluster, PoolOfANodeThatLeftTheSlotMapIsClosed) {
  // A cluster of its own: a fourth node joins, serves one slot for a while, then gives it back.
  RedisCluster cluster;
  std::string err;
  ASSERT_TRUE(cluster.Start(&err)) << err;
  RedisServer extra;
  extra.EnableCluster();
  ASSERT_TRUE(extra.Start(&err)) << err;
  std::vector<RedisServer*> all{&extra};
  for (auto& n : cluster.nodes()) all.push_back(n.get());
  // The node's bus port is its own (not port + 10000): MEET must name it.
  const std::string bus = extra.Cli({"CONFIG", "GET", "cluster-port"});
  const std::string bus_port = bus.substr(bus.rfind('\n') + 1);
  ASSERT_EQ(cluster.nodes().front()->Cli({"CLUSTER", "MEET", extra.host(), std::to_string(extra.port()), bus_port}),
            "OK");
  ASSERT_TRUE(AllReport(all, "cluster_known_nodes:4"));
  ASSERT_TRUE(AllReport(all, "cluster_state:ok"));

  config::Redis cfg;
  cfg.Type = "cluster";
  cfg.Addrs = cluster.Addrs();
  auto c = Open(cfg);
  ASSERT_FALSE(c->err) << c->err.message();
  Client& client = *c->client;
  const std::string key = "leaving-node-token";
  const int slot = KeySlot(key);
  ASSERT_FALSE(client.Set(kCtx, key, "tok", 0ms).Err);
  RedisServer* home = cluster.MasterOf(slot);
  ASSERT_NE(home, nullptr);

  MoveSlot(slot, key, home, &extra, all);
  EXPECT_EQ(client.Get(kCtx, key).Val, "tok");  // MOVED to the new node, which now has a pool
  EXPECT_EQ(GetConnections(extra), 1);

  MoveSlot(slot, key, &extra, home, all);
  // The first command is redirected home and marks the map stale; the next reloads it.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.Get(kCtx, key).Val, "tok");
  // The node serves no slot any more: its pool and connection are gone.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (GetConnections(extra) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(GetConnections(extra), 0) << extra.Cli({"CLIENT", "LIST"});
  // The client still reaches every slot.
  for (int i = 0; i < 20; ++i) {
    const std::string k = "after-prune-" + std::to_string(i);
    EXPECT_FALSE(client.Set(kCtx, k, k, 0ms).Err);
    EXPECT_EQ(client.Get(kCtx, k).Val, k);
  }
}

TEST(Cluster, PingKeepsItsDeadlineWhileASlotMapReloadIsStuck) {
  // A frozen master makes a reload without a deadline of its own last the whole call limit.
  // Pings with a one-second deadline, as the readiness probe sends them, must not queue behind
  // it. The node timeout is raised first so the freeze does not fail the cluster over.
  for (auto& n : g_cluster->nodes()) ASSERT_EQ(n->Cli({"CONFIG", "SET", "cluster-node-timeout", "60000"}), "OK");
  auto c = Open(ConfigFor(Kind::kCluster), Options{.Timeout = 6s});
  ASSERT_FALSE(c->err) << c->err.message();
  Client& client = *c->client;

  // The master that a reload asks first: the one serving slot 0.
  RedisServer* frozen = g_cluster->MasterOf(0);
  ASSERT_NE(frozen, nullptr);
  std::string key;
  for (int i = 0; key.empty(); ++i) {
    if (g_cluster->MasterOf(KeySlot("frozen-" + std::to_string(i))) == frozen) key = "frozen-" + std::to_string(i);
  }
  frozen->Pause();
  // A failed call marks the slot map stale.
  EXPECT_TRUE(client.Get(kCtx.WithTimeout(200ms), key).Err);
  std::thread stuck([&] { (void)client.Get(kCtx, "any-key"); });  // reloads, held by the frozen node
  std::this_thread::sleep_for(300ms);  // let it start its reload (a ping first would only hide the fault)

  std::vector<std::chrono::steady_clock::duration> took(4);
  std::vector<std::thread> pings;
  for (std::size_t i = 0; i < took.size(); ++i) {
    pings.emplace_back([&, i] {
      const auto start = std::chrono::steady_clock::now();
      (void)client.Ping(kCtx.WithTimeout(1s));
      took[i] = std::chrono::steady_clock::now() - start;
    });
  }
  for (auto& t : pings) t.join();
  frozen->Resume();
  stuck.join();
  for (auto& n : g_cluster->nodes()) n->Cli({"CONFIG", "SET", "cluster-node-timeout", "5000"});
  for (auto d : took) EXPECT_LT(d, 2500ms) << "a ping waited behind the reload";
  // Everything answers again once the node is back.
  EXPECT_FALSE(client.Ping(kCtx.WithTimeout(5s)));
}

// ---------------------------------------------------------------------------------------------
// Start-up.

TEST(Start, TypeChoosesTheKind) {
  // Against a server without cluster support: only the cluster client fails its check.
  struct Case {
    const char* type;
    bool cluster;
  };
  const Case cases[] = {{"cluster", true},        {"Cluster", true}, {"CLUSTER", true}, {"cLuStEr", true},
                        {" cluster", false},      {"cluster ", false}, {"redis-cluster", false},
                        {"", false},              {"single", false}};
  for (const Case& tc : cases) {
    config::Redis cfg;
    cfg.Type = tc.type;
    cfg.Addrs = {g_single->addr()};
    auto c = Open(cfg);
    if (tc.cluster) {
      ASSERT_TRUE(c->err) << "'" << tc.type << "'";
      EXPECT_THAT(c->err.message(), StartsWith("Redis客户端Ping错误: "));
      EXPECT_THAT(c->err.message(), HasSubstr("cluster support disabled"));
    } else {
      EXPECT_FALSE(c->err) << "'" << tc.type << "': " << c->err.message();
    }
  }
}

TEST(Start, SingleServerUsesTheFirstAddressOnly) {
  config::Redis cfg;
  cfg.Addrs = {g_single->addr(), "127.0.0.1:1", "not-an-address"};
  auto ok = Open(cfg);
  EXPECT_FALSE(ok->err) << ok->err.message();
  cfg.Addrs = {"127.0.0.1:1", g_single->addr()};
  auto bad = Open(cfg);
  ASSERT_TRUE(bad->err);
  EXPECT_THAT(bad->err.message(), StartsWith("Redis客户端Ping错误: redis: dial 127.0.0.1:1"));
}

TEST(Start, PasswordIsSentAndRefusalsReported) {
  RedisServer server;
  server.RequirePassword("s3cret");
  std::string err;
  ASSERT_TRUE(server.Start(&err)) << err;
  for (Kind kind : {Kind::kSingle}) {
    (void)kind;
    config::Redis cfg;
    cfg.Addrs = {server.addr()};
    cfg.Password = "wrong";
    auto wrong = Open(cfg);
    ASSERT_TRUE(wrong->err);
    EXPECT_THAT(wrong->err.message(), StartsWith("Redis客户端Ping错误: WRONGPASS"));
    cfg.Password = "";
    auto none = Open(cfg);
    ASSERT_TRUE(none->err);
    EXPECT_THAT(none->err.message(), StartsWith("Redis客户端Ping错误: NOAUTH"));
    cfg.Password = "s3cret";
    auto right = Open(cfg);
    ASSERT_FALSE(right->err) << right->err.message();
    EXPECT_TRUE(IsNil(right.get()->client->HGet(kCtx, "authToken", "p").Err));
  }
}

TEST(Start, ClusterWithPassword) {
  RedisCluster cluster;
  cluster.RequirePassword("s3cret");
  std::string err;
  ASSERT_TRUE(cluster.Start(&err)) << err;
  config::Redis cfg;
  cfg.Type = "cluster";
  cfg.Addrs = cluster.Addrs();
  cfg.Password = "wrong";
  auto wrong = Open(cfg);
  ASSERT_TRUE(wrong->err);
  EXPECT_THAT(wrong->err.message(), StartsWith("Redis客户端Ping错误: WRONGPASS"));
  cfg.Password = "s3cret";
  auto right = Open(cfg);
  ASSERT_FALSE(right->err) << right->err.message();
  // Keys on every node: each node's connections authenticate.
  for (int i = 0; i < 20; ++i) {
    const std::string k = "k" + std::to_string(i);
    ASSERT_FALSE(right.get()->client->Set(kCtx, k, k, 0ms).Err);
    EXPECT_EQ(right.get()->client->Get(kCtx, k).Val, k);
  }
}

// ---------------------------------------------------------------------------------------------
// Failures after start-up.

TEST(Failure, FrozenServerGivesAnErrorWithinTheLimit) {
  RedisServer server;
  std::string err;
  ASSERT_TRUE(server.Start(&err)) << err;
  config::Redis cfg;
  cfg.Addrs = {server.addr()};
  cfg.PoolSize = 1;  // the one connection must not be lent again after its failure
  auto c = Open(cfg, Options{.Timeout = 1s});
  ASSERT_FALSE(c->err) << c->err.message();
  Client& client = *c->client;
  ASSERT_FALSE(client.HSet(kCtx, "h", {"a", "A", "b", "B"}).Err);
  // A client whose own limit (30 s) is far from the deadline below, so that ending at the
  // deadline cannot be mistaken for ending at the limit.
  auto patient = Open(cfg, Options{.Timeout = 30s});
  ASSERT_FALSE(patient->err) << patient->err.message();

  server.Pause();
  auto start = std::chrono::steady_clock::now();
  auto r = client.HGet(kCtx, "h", "a");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.Err);
  EXPECT_FALSE(IsNil(r.Err));
  EXPECT_THAT(r.Err.message(), HasSubstr("i/o timeout"));
  EXPECT_LT(took, 8s);

  // A context deadline shorter than the limit ends the call at the deadline.
  start = std::chrono::steady_clock::now();
  r = patient->client->HGet(kCtx.WithTimeout(300ms), "h", "a");
  took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.Err);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 15s);  // generous for a loaded machine, and half the client's limit
  server.Resume();

  // The connection that timed out still has the late answer to "a" in its socket; a reused
  // connection would hand that to the next caller. The next call must see its own answer.
  auto b = client.HGet(kCtx, "h", "b");
  EXPECT_FALSE(b.Err) << b.Err.message();
  EXPECT_EQ(b.Val, "B");
  EXPECT_FALSE(client.Unlock("nolock", "x"));
}

TEST(Failure, ExpiredContextSendsNothing) {
  auto c = Open(ConfigFor(Kind::kSingle));
  ASSERT_FALSE(c->err) << c->err.message();
  auto ctx = kCtx.WithDeadline(Context::Clock::now() - 1s);
  auto r = c.get()->client->Set(ctx, "expired-ctx", "v", 0ms);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.message(), "context deadline exceeded");
  EXPECT_TRUE(IsNil(c.get()->client->Get(kCtx, "expired-ctx").Err));
}

TEST(Failure, KilledServerIsAnErrorAndCloseTwiceIsLogged) {
  auto server = std::make_unique<RedisServer>();
  std::string err;
  ASSERT_TRUE(server->Start(&err)) << err;
  config::Redis cfg;
  cfg.Addrs = {server->addr()};
  auto c = Open(cfg);
  ASSERT_FALSE(c->err) << c->err.message();
  server->Kill();
  auto r = c.get()->client->HGet(kCtx, "authToken", "p");
  ASSERT_TRUE(r.Err);
  EXPECT_FALSE(IsNil(r.Err));

  testsupport::LogCapture log("text");
  c->cleanup();
  EXPECT_EQ(log.Text(), "");
  auto after = c.get()->client->HGet(kCtx, "authToken", "p");
  EXPECT_EQ(after.Err.message(), "redis: client is closed");
  c->cleanup();  // closing again fails: logged, not thrown
  EXPECT_THAT(log.Text(), HasSubstr("redis close error: redis: client is closed"));
  EXPECT_THAT(log.Text(), HasSubstr("level=error"));
  c->cleanup = nullptr;
}

TEST(Concurrency, ManyThreadsShareASmallPool) {
  for (Kind kind : {Kind::kSingle, Kind::kCluster}) {
    config::Redis cfg = ConfigFor(kind);
    cfg.PoolSize = 2;
    auto c = Open(cfg);
    ASSERT_FALSE(c->err) << c->err.message();
    Client& client = *c->client;
    for (int i = 0; i < 8; ++i) ASSERT_FALSE(client.HSet(kCtx, "conc" + std::to_string(i), {"f", std::to_string(i)}).Err);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          const int k = (t + i) % 8;
          auto r = client.HGet(kCtx, "conc" + std::to_string(k), "f");
          if (r.Err || r.Val != std::to_string(k)) ++wrong;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    if (kind == Kind::kSingle) {
      // No more than PoolSize connections were opened to the server.
      const std::string clients = g_single->Cli({"CLIENT", "LIST"});
      int hget = 0;
      for (std::size_t pos = 0; (pos = clients.find("cmd=hget", pos)) != std::string::npos; ++pos) ++hget;
      EXPECT_GE(hget, 1);
      EXPECT_LE(hget, 2) << clients;
    }
  }
}

}  // namespace
}  // namespace kesto::redisdb
