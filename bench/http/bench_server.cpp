// Benchmark server: the service's HTTP engine (release mode, the whole middleware chain, no
// upload API object) behind the service's HTTP server on 127.0.0.1:PORT, until SIGTERM.
// Log records are formatted as in service but dropped, so the disk does not set the pace.
//
//   kesto_http_bench_server PORT [trivial]
//
// "trivial" serves a fixed 404 without the engine (the server alone), on a worker thread.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "internal/app/engine/engine.h"
#include "internal/app/router/router.h"
#include "service/init/httpserver/httpserver.h"
#include "service/logger/logger.h"

namespace {

namespace http = boost::beast::http;

class DropWriter : public kesto::logger::Writer {
 public:
  kesto::Error Write(std::string_view) override { return {}; }
};

class Trivial404 : public kesto::httpserver::HttpHandler {
 public:
  void ServeHTTP(kesto::httpserver::Request&, kesto::httpserver::Response& res) override {
    res.result(http::status::not_found);
    res.set(http::field::content_type, "application/json; charset=utf-8");
    res.body() = R"({"code":404,"message":"资源不存在"})";
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const bool trivial = argc > 2 && std::string(argv[2]) == "trivial";
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts: only sigwait sees them

  kesto::logger::SetOutput(std::make_shared<DropWriter>());
  std::shared_ptr<kesto::httpserver::HttpHandler> handler;
  if (trivial) {
    handler = std::make_shared<Trivial404>();
  } else {
    kesto::engine::EngineConfig cfg;
    cfg.RunMode = "release";
    kesto::router::Router router(nullptr);
    std::shared_ptr<kesto::web::Engine> engine;
    if (kesto::Error err = kesto::engine::InitGinEngine(cfg, router, engine)) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      return 1;
    }
    handler = engine;
  }

  kesto::httpserver::ServerOptions opts;
  opts.address = std::string("127.0.0.1:") + argv[1];
  // For experiments: KESTO_BENCH_IO_THREADS / KESTO_BENCH_WORKERS override the defaults.
  if (const char* v = std::getenv("KESTO_BENCH_IO_THREADS")) opts.io_threads = std::strtoul(v, nullptr, 10);
  if (const char* v = std::getenv("KESTO_BENCH_WORKERS")) opts.min_workers = std::strtoul(v, nullptr, 10);
  kesto::httpserver::Server server(opts, handler);
  if (kesto::Error err = server.Listen()) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 2;
  }
  server.Serve();
  int sig = 0;
  sigwait(&set, &sig);
  server.Shutdown(kesto::Context().WithTimeout(std::chrono::seconds(2)));
  return 0;
}
