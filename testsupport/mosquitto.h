#pragma once
// A real mosquitto broker on a free loopback port, for tests. Anonymous clients are allowed
// (user names and passwords are accepted and ignored) unless RequireLogin was called before
// Start. The broker is stopped by the destructor.
//
//   testsupport::MosquittoServer broker;
//   std::string err;
//   ASSERT_TRUE(broker.Start(&err)) << err;
//   cfg.Host = broker.host(); cfg.Port = broker.port();

#include <memory>
#include <string>

#include "testsupport/process.h"

namespace kesto::testsupport {

class MosquittoServer {
 public:
  MosquittoServer() = default;
  MosquittoServer(const MosquittoServer&) = delete;
  MosquittoServer& operator=(const MosquittoServer&) = delete;
  ~MosquittoServer();  // Stop()

  // Before Start: only this user, with this password, may connect.
  void RequireLogin(std::string user, std::string password);

  // Starts the broker and waits until it accepts connections. False (with the reason and the
  // broker's log in `error`) when it cannot be started; a test must then fail, not skip.
  bool Start(std::string* error);

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  bool Running();
  // Ends the broker at once (SIGKILL): its clients see their connections drop.
  void Kill();
  // Ends the broker gracefully and removes its folder.
  void Stop();
  // The broker's own log so far (for failure messages).
  std::string Log() const;

 private:
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::string dir_;
  std::string user_;
  std::string password_;
  std::unique_ptr<Process> proc_;
};

}  // namespace kesto::testsupport
