#include "testsupport/rabbitmq.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kesto::testsupport {

namespace {

namespace fs = std::filesystem;

// The command line that runs one of RabbitMQ's scripts as the "rabbitmq" user, in its home
// folder (where the Erlang cookie lives). Debian's /usr/sbin wrappers switch users with su,
// which puts the server into a session of its own that the test could not end by process
// group; setpriv keeps it in ours.
std::vector<std::string> RabbitCommand(const std::string& name, const std::vector<std::string>& args) {
  std::string script = "/usr/lib/rabbitmq/bin/" + name;
  if (::access(script.c_str(), X_OK) != 0) {
    std::string dir = FindProgram(name);
    script = (dir.empty() ? std::string("/usr/sbin") : dir) + "/" + name;
  }
  std::vector<std::string> argv;
  if (::geteuid() == 0) {
    argv = {"setpriv", "--reuid=rabbitmq", "--regid=rabbitmq", "--init-groups"};
  }
  argv.insert(argv.end(), {"/bin/sh", "-c", "cd \"$HOME\" && exec \"$0\" \"$@\"", script});
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string RabbitHome() {
  const passwd* pw = ::getpwnam("rabbitmq");
  return pw && pw->pw_dir ? pw->pw_dir : "/var/lib/rabbitmq";
}

// Hands `root` and everything below it to the "rabbitmq" user: the server refuses to start
// when it cannot write its feature-flags file and logs there.
bool ChownTree(const std::string& root, std::string* error) {
  const passwd* pw = ::getpwnam("rabbitmq");
  if (pw == nullptr) {
    *error = "no user \"rabbitmq\" on this machine (is rabbitmq-server installed?)";
    return false;
  }
  std::error_code ec;
  auto chown_one = [&](const fs::path& p) {
    if (::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      *error = "chown " + p.string() + " failed (starting RabbitMQ needs root)";
      return false;
    }
    return true;
  };
  if (!chown_one(root)) return false;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!chown_one(it->path())) return false;
  }
  return true;
}

}  // namespace

RabbitMQServer::~RabbitMQServer() { Stop(); }

std::map<std::string, std::string> RabbitMQServer::Env() const {
  return {
      {"RABBITMQ_NODENAME", node_},
      {"RABBITMQ_NODE_IP_ADDRESS", host_},
      {"RABBITMQ_NODE_PORT", std::to_string(port_)},
      {"RABBITMQ_DIST_PORT", std::to_string(dist_port_)},
      {"RABBITMQ_MNESIA_BASE", dir_ + "/mnesia"},
      {"RABBITMQ_LOG_BASE", dir_ + "/log"},
      {"RABBITMQ_CONFIG_FILE", dir_ + "/rabbitmq.conf"},
      {"RABBITMQ_ENABLED_PLUGINS_FILE", dir_ + "/enabled_plugins"},
      {"RABBITMQ_PID_FILE", dir_ + "/rabbitmq.pid"},
      {"RABBITMQ_CONF_ENV_FILE", dir_ + "/rabbitmq-env.conf"},
      {"ERL_EPMD_PORT", std::to_string(epmd_port_)},
      {"HOME", RabbitHome()},
  };
}

bool RabbitMQServer::Start(std::string* error) {
  std::string err;
  if (!error) error = &err;
  if (server_) return true;
  dir_ = MakeTempDir("kesto-rabbitmq");
  port_ = FreePort();
  dist_port_ = FreePort();
  epmd_port_ = FreePort();
  while (dist_port_ == port_) dist_port_ = FreePort();
  while (epmd_port_ == port_ || epmd_port_ == dist_port_) epmd_port_ = FreePort();
  node_ = "kesto-" + std::to_string(port_) + "@localhost";

  fs::create_directories(dir_ + "/mnesia");
  fs::create_directories(dir_ + "/log");
  {
    std::ofstream conf(dir_ + "/rabbitmq.conf");
    conf << "listeners.tcp.default = " << host_ << ":" << port_ << "\n"
         << "loopback_users.guest = true\n";
  }
  std::ofstream(dir_ + "/enabled_plugins") << "[].\n";
  std::ofstream(dir_ + "/rabbitmq-env.conf") << "# per-test node: settings come from the environment\n";
  // The folder is made private to root by MakeTempDir; the server runs as "rabbitmq".
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  if (!ChownTree(dir_, error)) return false;

  // An epmd of our own on its own port: the node registers there and Stop can end it by pid
  // without touching an epmd that serves other Erlang programs.
  epmd_ = std::make_unique<Process>(
      std::vector<std::string>{"epmd", "-port", std::to_string(epmd_port_), "-address", "127.0.0.1"},
      std::map<std::string, std::string>{}, dir_ + "/epmd.log");
  if (!WaitForPort(epmd_port_, std::chrono::seconds(10))) {
    *error =
        "epmd did not start on port " + std::to_string(epmd_port_) + ":\n" + ReadFile(dir_ + "/epmd.log");
    Stop();
    return false;
  }

  return StartNode(error);
}

bool RabbitMQServer::StartNode(std::string* error) {
  std::string err;
  if (!error) error = &err;
  if (server_) return true;
  if (dir_.empty()) {
    *error = "StartNode before Start";
    return false;
  }
  server_ = std::make_unique<Process>(RabbitCommand("rabbitmq-server", {}), Env(), dir_ + "/server.log");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  bool listening = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!server_->Running()) break;
    if (WaitForPort(port_, std::chrono::milliseconds(250))) {
      listening = true;
      break;
    }
  }
  if (listening) {
    // The AMQP listener opens late in the boot; the diagnostics check confirms the node is
    // fully up (it opens a connection and completes the protocol handshake).
    while (std::chrono::steady_clock::now() < deadline && server_->Running()) {
      std::string out;
      int rc = RunCommand(
          RabbitCommand("rabbitmq-diagnostics", {"-n", node_, "-q", "check_port_connectivity"}), &out, Env());
      if (rc == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  *error = "rabbitmq-server node " + node_ + " did not become ready; its log:\n" + Log();
  Stop();
  return false;
}

bool RabbitMQServer::Running() { return server_ && server_->Running(); }

void RabbitMQServer::StopNode() {
  if (!server_) return;
  // With the pid file, rabbitmqctl waits until the node's VM has exited.
  if (server_->Running()) Ctl({"stop", dir_ + "/rabbitmq.pid"});
  server_->Stop(std::chrono::seconds(15));
  server_.reset();
}

int RabbitMQServer::Ctl(const std::vector<std::string>& args, std::string* output) {
  std::vector<std::string> all{"-n", node_};
  all.insert(all.end(), args.begin(), args.end());
  return RunCommand(RabbitCommand("rabbitmqctl", all), output, Env());
}

int RabbitMQServer::OpenChannels() {
  std::string out;
  if (Ctl({"list_connections", "-q", "--no-table-headers", "channels"}, &out) != 0) return -1;
  int total = 0;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    try {
      total += std::stoi(line);
    } catch (...) {
      return -1;
    }
  }
  return total;
}

void RabbitMQServer::Stop() {
  StopNode();
  if (epmd_) {
    epmd_->Stop();
    epmd_.reset();
  }
  if (!dir_.empty()) {
    RemoveTree(dir_);
    dir_.clear();
  }
}

std::string RabbitMQServer::Log() const {
  if (dir_.empty()) return "";
  std::string text = ReadFile(dir_ + "/server.log");
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir_ + "/log", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    text += "\n--- " + it->path().filename().string() + "\n" + ReadFile(it->path().string());
  }
  return text;
}

}  // namespace kesto::testsupport
