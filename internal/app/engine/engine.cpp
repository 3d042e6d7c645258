#include "internal/app/engine/engine.h"

#include <fmt/format.h>

#include <cstdio>

#include "internal/app/ops/ops.h"
#include "internal/app/swagger/swagger.h"
#include "service/errors/errors.h"
#include "service/web/middleware/middleware.h"
#include "service/web/web.h"

namespace kesto::engine {

namespace mw = web::middleware;

Error InitGinEngine(const EngineConfig& cfg, router::IRouter& router, std::shared_ptr<web::Engine>& out) {
  out.reset();
  const std::string mode = cfg.RunMode.empty() ? "debug" : cfg.RunMode;
  if (mode != "debug" && mode != "test" && mode != "release") {
    return Error::New(
        fmt::format("unknown RunMode \"{}\": use \"debug\", \"test\" or \"release\"", cfg.RunMode));
  }

  auto app = std::make_shared<web::Engine>();
  app->Settings().form.max_memory = 32 << 20;
  app->NoRoute([](web::Context& c) { web::ResError(c, errors::ErrNotFound); });
  app->NoMethod([](web::Context& c) { web::ResError(c, errors::ErrMethodNotAllow); });

  const std::vector<std::string> prefixes = router.Prefixes();
  const std::vector<mw::SkipperFunc> own_paths{mw::AllowPathPrefixNoSkipper(prefixes)};

  // Counted first, so the count sees the status the rest of the chain settled on.
  if (cfg.Requests) app->Use(ops::RequestCounter(*app, *cfg.Requests));
  app->Use(mw::TraceMiddleware(own_paths));
  app->Use(mw::CopyBodyMiddleware(cfg.HTTP, own_paths));
  std::vector<mw::SkipperFunc> logged = own_paths;
  if (!cfg.QuietPaths.empty()) {
    logged.push_back([quiet = cfg.QuietPaths](const web::Context& c) {
      for (const auto& p : quiet) {
        if (c.Path() == p) return true;
      }
      return false;
    });
  }
  app->Use(mw::LoggerMiddleware(cfg.HTTP, std::move(logged)));
  app->Use(mw::RecoveryMiddleware());
  app->Use(mw::CrossSiteMiddleware(cfg.CORS, cfg.HTTP));
  if (cfg.CORS.Enable) {
    web::HandlerFunc cors;
    if (Error err = mw::CORSMiddleware(cfg.CORS, cors)) return err;
    app->Use(std::move(cors));
  }
  if (cfg.GZIP.Enable) app->Use(mw::GzipMiddleware(cfg.GZIP));

  (void)router.Register(*app);  // never fails

  if (cfg.Swagger) {
    app->GET("/kesto-server/swagger/*any", [](web::Context& c) {
      std::string name = c.Param("any");
      if (!name.empty() && name.front() == '/') name.erase(0, 1);
      if (name.empty()) {
        c.Redirect(301, "/kesto-server/swagger/index.html");
        return;
      }
      swagger::Serve(name, c.Response());
      // The page writer fills status and body itself; note the size for the request log.
      std::string body = std::move(c.Response().body());
      c.ReplaceBody(std::move(body));
    });
  }

  if (mode == "debug") {
    for (const auto& r : app->Routes()) {
      std::printf("[ENGINE-debug] %-6s %-40s (%zu handlers)\n", r.method.c_str(), r.path.c_str(), r.handlers);
    }
    std::fflush(stdout);
  }
  out = std::move(app);
  return Error();
}

}  // namespace kesto::engine
