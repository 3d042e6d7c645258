#pragma once
// Assembly of the service's HTTP engine from the configuration and the route registrar.

#include <memory>
#include <string>
#include <vector>

#include "internal/app/router/router.h"
#include "service/config/sections.h"
#include "service/metrics/metrics.h"
#include "service/util/errors/error.h"
#include "service/web/engine.h"

namespace kesto::engine {

// The parts of the configuration the engine reads.
struct EngineConfig {
  std::string RunMode;   // "debug" (also when empty), "test" or "release"
  bool Swagger = false;  // serve the API description below "/kesto-server/swagger/"
  config::HTTP HTTP;
  config::CORS CORS;
  config::GZIP GZIP;
  // Paths answered without a request-log record (the probes and the metrics).
  std::vector<std::string> QuietPaths;
  // When set, every request is counted by route and status (ops::RequestCounter).
  metrics::CounterFamily* Requests = nullptr;
};

// The engine with its middleware chain (trace, body copy, request log — these three only for
// the router's prefixes —, recovery, CORS when enabled, gzip when enabled), the router's
// routes, the API description when Swagger is on, 404/405 answers through the chain.
// Errors (start-up must end): a RunMode other than "debug", "test", "release" or empty
// ("unknown RunMode \"x\": use \"debug\", \"test\" or \"release\""); CORS settings that the
// CORS layer refuses.
Error InitGinEngine(const EngineConfig& cfg, router::IRouter& router, std::shared_ptr<web::Engine>& out);

}  // namespace kesto::engine
