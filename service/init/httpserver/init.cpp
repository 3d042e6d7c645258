#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "service/init/httpserver/httpserver.h"
#include "service/logger/logger.h"

namespace kesto::httpserver {

namespace {

// Serving failed: the process cannot do its job. Nothing is cleaned up.
[[noreturn]] void Fail(const Error& err) {
  std::string text = err.message() + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::_Exit(2);
}

// Servers whose shutdown passed its deadline with requests still running. They stay alive
// (and the process may exit under them) instead of making anyone wait for those requests.
void Park(std::shared_ptr<Server> server) {
  static std::mutex mu;
  static auto* parked = new std::vector<std::shared_ptr<Server>>();  // never destroyed on purpose
  std::lock_guard lock(mu);
  parked->push_back(std::move(server));
}

}  // namespace

CleanupFunc InitHTTPServer(const Context& ctx, const config::HTTP& cfg,
                           std::shared_ptr<HttpHandler> handler) {
  std::string addr = fmt::format("{}:{}", cfg.Host, cfg.Port);
  ServerOptions opts;
  opts.address = addr;
  if (!cfg.CertFile.empty() && !cfg.KeyFile.empty()) {
    opts.cert_file = cfg.CertFile;
    opts.key_file = cfg.KeyFile;
  }
  opts.body_limit = BodyLimit(cfg.MaxContentLength);
  auto seconds = [](std::int64_t configured, std::chrono::milliseconds fallback) {
    return configured > 0 ? std::chrono::milliseconds(std::chrono::seconds(configured)) : fallback;
  };
  opts.idle_timeout = seconds(cfg.IdleTimeout, opts.idle_timeout);
  opts.header_timeout = seconds(cfg.HeaderTimeout, opts.header_timeout);
  opts.body_timeout = seconds(cfg.BodyTimeout, opts.body_timeout);
  opts.body_total_timeout = seconds(cfg.BodyTotalTimeout, opts.body_total_timeout);
  opts.write_timeout = seconds(cfg.WriteTimeout, opts.write_timeout);
  if (cfg.MaxConnections > 0) opts.max_connections = static_cast<std::size_t>(cfg.MaxConnections);
  if (cfg.MaxBodyMemory > 0) opts.body_memory = static_cast<std::uint64_t>(cfg.MaxBodyMemory);
  auto server = std::make_shared<Server>(std::move(opts), std::move(handler));

  std::thread([ctx, server, addr] {
    logger::WithContext(ctx).Infof("HTTP server is running at {}.", addr);
    if (Error err = server->Listen()) {
      if (err.message() == "http: Server closed") return;  // shut down before it listened
      Fail(err);
    }
    server->Serve([](const Error& err) { Fail(err); });
  }).detach();

  const std::int64_t timeout = cfg.ShutdownTimeout;
  return [ctx, server, timeout]() mutable {
    if (!server) return;  // already shut down
    Context deadline = ctx.WithTimeout(std::chrono::seconds(timeout));
    server->SetKeepAlivesEnabled(false);
    if (Error err = server->Shutdown(deadline)) {
      logger::WithContext(deadline).Errorf("{}", err.message());
      Park(std::move(server));
    }
    server.reset();
  };
}

}  // namespace kesto::httpserver
