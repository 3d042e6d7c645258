#pragma once
// A real RabbitMQ node on free loopback ports, for tests. Every node is private to its owner:
// its own node name, AMQP and distribution ports, data and log folders, and its own epmd on a
// port of its own (so that stopping it never touches an epmd that other programs use). The
// user "guest" (password "guest") may connect over loopback; the virtual host is "/".
//
//   testsupport::RabbitMQServer broker;
//   std::string err;
//   ASSERT_TRUE(broker.Start(&err)) << err;   // about 8 s
//   cfg.Host = broker.host(); cfg.Port = broker.port();
//
// rabbitmq-server only runs as the "rabbitmq" user, so the node's folders are handed to that
// user; starting requires root (or that user).

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/process.h"

namespace kesto::testsupport {

class RabbitMQServer {
 public:
  RabbitMQServer() = default;
  RabbitMQServer(const RabbitMQServer&) = delete;
  RabbitMQServer& operator=(const RabbitMQServer&) = delete;
  ~RabbitMQServer();  // Stop()

  // Starts the node and waits until it is ready (rabbitmq-diagnostics check_port_connectivity).
  // False (with the reason and the node's log in `error`) when it cannot be started; a test
  // must then fail, not skip.
  bool Start(std::string* error);

  const std::string& host() const { return host_; }
  int port() const { return port_; }                 // AMQP port
  const std::string& node() const { return node_; }  // e.g. "kesto-41234@localhost"
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  bool Running();

  // A broker restart: StopNode stops the node the way an operator does (its clients are told
  // the connection is closed) and keeps its folder, ports, epmd and data (users, virtual
  // hosts, durable exchanges); StartNode starts the same node again on the same port and waits
  // until it is ready, like Start.
  void StopNode();
  bool StartNode(std::string* error);

  // Runs rabbitmqctl against this node, e.g. Ctl({"list_channels", "-q"}, &out); returns its
  // exit status. Each call starts an Erlang VM (about a second).
  int Ctl(const std::vector<std::string>& args, std::string* output = nullptr);
  // The number of channels the node has open over all connections, or -1 when unknown.
  int OpenChannels();

  // Stops the node (rabbitmqctl stop, then the process group), its epmd, and removes its folder.
  void Stop();
  std::string Log() const;

 private:
  std::map<std::string, std::string> Env() const;

  std::string host_ = "127.0.0.1";
  std::string user_ = "guest";
  std::string password_ = "guest";
  int port_ = 0;
  int dist_port_ = 0;
  int epmd_port_ = 0;
  std::string node_;
  std::string dir_;
  std::unique_ptr<Process> epmd_;
  std::unique_ptr<Process> server_;
};

}  // namespace kesto::testsupport
