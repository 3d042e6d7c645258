// Test program: starts the service's HTTP server the way the service does and keeps it up for
// a few seconds, so tests can watch the process (exit status, standard error) from outside.
//
//   httpserver_probe HOST PORT [CERT KEY]
//
// Every request is answered 200 "ok".

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "service/init/httpserver/httpserver.h"

namespace {

class OkHandler : public kesto::httpserver::HttpHandler {
 public:
  void ServeHTTP(kesto::httpserver::Request&, kesto::httpserver::Response& res) override {
    res.body() = "ok";
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) return 64;
  kesto::config::HTTP cfg;
  cfg.Host = argv[1];
  cfg.Port = std::atoll(argv[2]);
  if (argc == 5) {
    cfg.CertFile = argv[3];
    cfg.KeyFile = argv[4];
  }
  cfg.ShutdownTimeout = 1;
  auto cleanup = kesto::httpserver::InitHTTPServer(kesto::Context(), cfg, std::make_shared<OkHandler>());
  std::this_thread::sleep_for(std::chrono::seconds(5));
  cleanup();
  return 0;
}
