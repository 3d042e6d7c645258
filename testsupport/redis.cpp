/*
 * Starts redis-server processes on loopback, alone or as a cluster of three masters, and inspects
 * them with redis-cli. Cli runs one command and returns its text, which the cluster code then
 * searches or parses. RedisCluster::Start launches the nodes, joins them, then polls until every
 * node reports a complete cluster. MasterOf and WaitSlotOwner need that Start to have succeeded.
 */
#include "testsupport/redis.h"

#include <signal.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace kesto::testsupport {

namespace {

std::string Program(const std::string& name) {
  std::string dir = FindProgram(name);
  return (dir.empty() ? std::string("/usr/bin") : dir) + "/" + name;
}

std::string Chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

bool RedisServer::Start(std::string* error) {
  const std::string program = Program("redis-server");
  dir_ = MakeTempDir("kesto-redis");
  // The chosen port may be taken between FreePort and the server's bind; try a few ports.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    // No snapshots or append-only file are written. An empty logfile name sends the log to stdout,
    // which lands in LogPath(), and staying in the foreground keeps the server in the process
    // group that Stop ends.
    std::vector<std::string> argv = {program,     "--port",       std::to_string(port_), "--bind", host_,
                                     "--save",    "",             "--appendonly",        "no",     "--dir",
                                     dir_,        "--logfile",    "",                    "--daemonize", "no"};
    if (!password_.empty()) argv.insert(argv.end(), {"--requirepass", password_});
    // Port 56000 + 10000 would give 66000, above the limit of 65535. The config file is named
    // after the port so that a retry on another port doesn't read what a failed attempt left.
    if (cluster_) {
      // The cluster bus port is given explicitly: port + 10000 may lie outside the port range.
      argv.insert(argv.end(), {"--cluster-enabled", "yes", "--cluster-config-file",
                               dir_ + "/nodes-" + std::to_string(port_) + ".conf", "--cluster-node-timeout", "5000",
                               "--cluster-port", std::to_string(FreePort())});
    }
    proc_ = StartListening(argv, LogPath(), port_, std::chrono::seconds(10));
    if (proc_) return true;
  }
  if (error) *error = "redis-server (" + program + ") did not start; its log:\n" + Log();
  return false;
}

std::string RedisServer::Cli(const std::vector<std::string>& args, int* rc) const {
  std::vector<std::string> argv = {Program("redis-cli"), "-h", host_, "-p", std::to_string(port_)};
  // The child's stderr is captured with its stdout, so the password warning would otherwise be
  // mixed into the returned text.
  if (!password_.empty()) argv.insert(argv.end(), {"-a", password_, "--no-auth-warning"});
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  const int status = RunCommand(argv, &out);
  if (rc) *rc = status;
  return Chomp(out);
}

void RedisServer::Pause() {
  // SIGSTOP leaves the sockets open, so clients meet silence rather than a closed connection, and
  // Running() stays true.
  if (proc_) proc_->Signal(SIGSTOP);
}

void RedisServer::Resume() {
  if (proc_) proc_->Signal(SIGCONT);
}

bool RedisCluster::Start(std::string* error) {
  for (int i = 0; i < 3; ++i) {
    auto node = std::make_unique<RedisServer>();
    node->EnableCluster();
    if (!password_.empty()) node->RequirePassword(password_);
    if (!node->Start(error)) return false;
    nodes_.push_back(std::move(node));
  }
  std::vector<std::string> argv = {Program("redis-cli"), "--cluster", "create"};
  for (const auto& a : Addrs()) argv.push_back(a);
  // With 0 replicas all three nodes become masters. --cluster-yes skips the prompt, which could
  // not be answered with stdin on /dev/null.
  argv.insert(argv.end(), {"--cluster-replicas", "0", "--cluster-yes"});
  if (!password_.empty()) argv.insert(argv.end(), {"-a", password_, "--no-auth-warning"});
  std::string out;
  if (RunCommand(argv, &out) != 0) {
    if (error) *error = "redis-cli --cluster create failed:\n" + out;
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    bool ok = true;
    // Each node has its own view of the cluster, so the loop asks all of them and one that lags
    // keeps the wait going.
    for (const auto& n : nodes_) {
      const std::string info = n->Cli({"CLUSTER", "INFO"});
      if (info.find("cluster_state:ok") == std::string::npos ||
          info.find("cluster_slots_ok:16384") == std::string::npos || info.find("cluster_known_nodes:3") == std::string::npos)
        ok = false;
    }
    if (ok) return true;
    if (std::chrono::steady_clock::now() > deadline) {
      if (error) *error = "the cluster did not reach cluster_state:ok:\n" + nodes_.front()->Cli({"CLUSTER", "INFO"});
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Pointers handed out by MasterOf are invalid after this.
void RedisCluster::Stop() { nodes_.clear(); }

std::vector<std::string> RedisCluster::Addrs() const {
  std::vector<std::string> out;
  for (const auto& n : nodes_) out.push_back(n->addr());
  return out;
}

// The address of the master that `viewer` sees serving `slot`, from its CLUSTER NODES: one
// line per node: id addr@bus flags master ping pong epoch state slot-ranges...
static std::string OwnerSeenBy(const RedisServer& viewer, int slot) {
  std::istringstream lines(viewer.Cli({"CLUSTER", "NODES"}));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    // Words 0 to 7 are fixed and ranges begin at index 8, so a master with fewer than 9 words
    // serves no slot. The flags may read "myself,master", hence find.
    if (w.size() < 9 || w[2].find("master") == std::string::npos) continue;
    for (std::size_t i = 8; i < w.size(); ++i) {
      if (w[i].empty() || w[i].front() == '[') continue;  // a migrating/importing marker
      const auto dash = w[i].find('-');
      // "0-5460" gives lo 0 and hi 5460; "7000" has no dash and gives 7000 for both.
      const int lo = std::stoi(w[i].substr(0, dash));
      const int hi = dash == std::string::npos ? lo : std::stoi(w[i].substr(dash + 1));
      if (slot >= lo && slot <= hi) return w[1].substr(0, w[1].find('@'));
    }
  }
  return {};
}

RedisServer* RedisCluster::MasterOf(int slot) {
  // Only the first node is asked, so its answer may lag after a slot moves; WaitSlotOwner is the
  // call that checks every view. The returned node stays owned by the cluster.
  const std::string addr = OwnerSeenBy(*nodes_.front(), slot);
  for (const auto& n : nodes_) {
    if (n->addr() == addr) return n.get();
  }
  return nullptr;
}

bool RedisCluster::WaitSlotOwner(int slot, RedisServer* node, std::string* error) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    bool ok = true;
    for (const auto& n : nodes_) {
      // The slot counts as settled only when every node, not just the new owner, names this
      // address; the node passed in must not be null.
      if (OwnerSeenBy(*n, slot) != node->addr()) ok = false;
    }
    if (ok) return true;
    if (std::chrono::steady_clock::now() > deadline) {
      if (error) *error = "slot " + std::to_string(slot) + " did not settle on " + node->addr();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace kesto::testsupport
