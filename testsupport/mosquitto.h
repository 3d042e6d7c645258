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

class MosquittoServer : public ServerProcess {
 public:
  MosquittoServer() : ServerProcess("mosquitto.log") {}

  // Before Start: only this user, with this password, may connect.
  void RequireLogin(std::string user, std::string password);

  // Starts the broker and waits until it accepts connections. False (with the reason and the
  // broker's log in `error`) when it cannot be started; a test must then fail, not skip.
  bool Start(std::string* error);

 private:
  std::string user_;
  std::string password_;
};

}  // namespace kesto::testsupport
