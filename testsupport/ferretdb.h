#pragma once
// A MongoDB-wire server on a free loopback port, for tests: a real `mongod` when one is on
// PATH, otherwise FerretDB (a MongoDB-compatible server) with its embedded SQLite backend,
// found on PATH or in the repository's .tools/bin (scripts/install-deps.sh puts it there).
// Each server has its own data folder, removed when it stops; the destructor stops it.
//
//   testsupport::MongoServer store;
//   std::string err;
//   ASSERT_TRUE(store.Start(&err)) << err;
//   cfg.Addr = store.Uri();   // "mongodb://127.0.0.1:PORT/"

#include <memory>
#include <string>

#include "testsupport/process.h"

namespace kesto::testsupport {

class MongoServer : public ServerProcess {
 public:
  MongoServer() : ServerProcess("server.log") {}

  // Starts the server and waits until it accepts connections. False (with the reason and the
  // server's log in `error`) when it cannot be started; a test must then fail, not skip.
  bool Start(std::string* error);

  std::string Uri() const;
  // Freezes the server where it stands (SIGSTOP) and returns once it is stopped: connections
  // stay open and nothing is answered. Resume (SIGCONT) lets it go on; a paused server must be resumed before it is
  // stopped.
  void Pause();
  void Resume();
  // "mongod" or "ferretdb": which server runs.
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

}  // namespace kesto::testsupport
