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

class MongoServer {
 public:
  MongoServer() = default;
  MongoServer(const MongoServer&) = delete;
  MongoServer& operator=(const MongoServer&) = delete;
  ~MongoServer();  // Stop()

  // Starts the server and waits until it accepts connections. False (with the reason and the
  // server's log in `error`) when it cannot be started; a test must then fail, not skip.
  bool Start(std::string* error);

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  std::string Uri() const;
  // "mongod" or "ferretdb": which server runs.
  const std::string& kind() const { return kind_; }
  bool Running();
  // Ends the server at once (SIGKILL); its data folder stays until Stop.
  void Kill();
  // Ends the server gracefully and removes its data folder.
  void Stop();
  // The server's own log so far (for failure messages).
  std::string Log() const;

 private:
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::string kind_;
  std::string dir_;
  std::unique_ptr<Process> proc_;
};

}  // namespace kesto::testsupport
