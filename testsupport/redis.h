#pragma once
// Real redis-server processes on free loopback ports, for tests: one server, or a cluster of
// three masters made with `redis-cli --cluster create`. Nothing is persisted. Servers stop with
// their owner.
//
//   testsupport::RedisServer redis;
//   std::string err;
//   ASSERT_TRUE(redis.Start(&err)) << err;
//   cfg.Addrs = {redis.addr()};
//
//   testsupport::RedisCluster cluster;
//   ASSERT_TRUE(cluster.Start(&err)) << err;   // waits for cluster_state:ok on every node
//   cfg.Type = "cluster"; cfg.Addrs = cluster.Addrs();

#include <memory>
#include <string>
#include <vector>

#include "testsupport/process.h"

namespace kesto::testsupport {

class RedisServer : public ServerProcess {
 public:
  RedisServer() : ServerProcess("redis.log") {}

  // Before Start: clients must authenticate with this password (--requirepass).
  void RequirePassword(std::string password) { password_ = std::move(password); }
  // Before Start: run as a cluster node (no slots until a cluster is created).
  void EnableCluster() { cluster_ = true; }

  // Starts the server and waits until it accepts connections. False (with the reason and the
  // server's log in `error`) when it cannot be started; a test must then fail, not skip.
  bool Start(std::string* error);

  std::string addr() const { return host_ + ":" + std::to_string(port_); }
  const std::string& password() const { return password_; }

  // Runs redis-cli against this server (authenticated when a password is set); returns its
  // output (trailing line break removed) and sets `*rc` to its exit status when given.
  std::string Cli(const std::vector<std::string>& args, int* rc = nullptr) const;

  // Freezes (SIGSTOP) or thaws (SIGCONT) the server: connections stay open, nothing answers.
  void Pause();
  void Resume();

 private:
  std::string password_;
  bool cluster_ = false;
};

class RedisCluster {
 public:
  RedisCluster() = default;
  RedisCluster(const RedisCluster&) = delete;
  RedisCluster& operator=(const RedisCluster&) = delete;

  // Before Start: every node requires this password.
  void RequirePassword(std::string password) { password_ = std::move(password); }

  // Starts three nodes, assigns the slots among them and waits until every node reports
  // cluster_state:ok and sees all slots (up to 60 s). False (with the reason) on failure.
  bool Start(std::string* error);
  void Stop();

  std::vector<std::string> Addrs() const;
  std::vector<std::unique_ptr<RedisServer>>& nodes() { return nodes_; }
  // The node whose CLUSTER SLOTS answer lists it as master of `slot`, or nullptr.
  RedisServer* MasterOf(int slot);
  // Waits until every node agrees that `slot` is served by `node` (after a migration).
  bool WaitSlotOwner(int slot, RedisServer* node, std::string* error);

 private:
  std::string password_;
  std::vector<std::unique_ptr<RedisServer>> nodes_;
};

}  // namespace kesto::testsupport
