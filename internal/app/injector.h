#pragma once
// Assembly of the service from the loaded configuration.
//
// Components are built in this order, each from its own section: job scheduler (started at
// once), key-value store client (Redis), platform REST client, message bus client, document
// store client, business object, upload handler, router, HTTP engine. When a step fails, what
// was built before it is released newest first and the error is returned. The clean-up of a
// successful assembly releases, in this order: the scheduler's jobs (it stops, and the refresh
// runs still going are waited for, up to the HTTP shutdown time limit, 10 s when unset), then
// document store, message bus (which first finishes the readings it has already received),
// key-value store, scheduler.

#include <functional>
#include <memory>

#include "internal/app/bll/kesto_server.h"
#include "internal/app/config/config.h"
#include "service/metrics/metrics.h"
#include "service/util/errors/error.h"
#include "service/web/engine.h"

namespace kesto::app {

// The result of assembly.
struct Injector {
  std::shared_ptr<web::Engine> Engine;
  std::shared_ptr<bll::KestoServer> KestoServerBll;
  // Every metric of the process (served at /kesto-server/metrics); kept until the clean-up
  // has released the components that count into it.
  std::shared_ptr<metrics::Registry> Metrics;
};

// Environment variable that replaces the refresh schedule "@every 300s" by "@every <n>s" (a
// whole number of seconds, at least 1). Meant for tests and the local demo only; the service
// never sets it.
inline constexpr const char* kRefreshEveryEnv = "KESTO_REFRESH_EVERY_SECONDS";

// The refresh schedule: "@every 300s", or what kRefreshEveryEnv asks for when it holds a
// valid number of seconds.
std::string RefreshSchedule();

// Builds the components from `cfg` (see above). On success `*cleanup` releases them; on error
// nothing is left to release.
Error BuildInjector(const appconfig::Config& cfg, Injector* out, std::function<void()>* cleanup);

}  // namespace kesto::app
