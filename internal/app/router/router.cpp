#include "internal/app/router/router.h"

#include "internal/app/api/live_readings.h"
#include "internal/app/ui/ui.h"
#include "service/errors/errors.h"
#include "service/web/web.h"

namespace kesto::router {

namespace {

constexpr std::string_view kConvertSuffix = "/convert";

}  // namespace

std::vector<std::string> Router::Prefixes() const { return {"/kesto-server/"}; }

Error Router::Register(web::Engine& app) {
  RegisterAPI(app);
  return Error();
}

void Router::RegisterAPI(web::Engine& app) {
  auto g = app.Group("/kesto-server");
  // The handler holds its own reference: the engine may outlive this registrar.
  g.POST("/tankCapacity/upload", [api = KestoServerAPI](web::Context& c) {
    if (!api) {
      web::ResError(c, errors::ErrInternalServer);
      return;
    }
    api->SaveOne(c);
  });

  g.GET("/tankCapacity", [api = TankCapacityAPI](web::Context& c) {
    if (!api) {
      web::ResError(c, errors::ErrInternalServer);
      return;
    }
    api->List(c);
  });
  // Registered before the tank routes below, which would take "live" for a tank number.
  g.GET("/tankCapacity/live", [](web::Context& c) { app::api::LiveReadings(c); });
  g.POST("/tankCapacity/check", [api = TankCapacityAPI](web::Context& c) {
    if (!api) {
      web::ResError(c, errors::ErrInternalServer);
      return;
    }
    api->Check(c);
  });
  g.GET("/tankCapacity/*rest", [api = TankCapacityAPI](web::Context& c) {
    std::string tank = c.Param("rest");
    if (!tank.empty() && tank.front() == '/') tank.erase(0, 1);
    bool convert = false;
    if (tank.size() > kConvertSuffix.size() && tank.ends_with(kConvertSuffix)) {
      tank.resize(tank.size() - kConvertSuffix.size());
      convert = true;
    }
    // A tank number is one path segment: a "/" in it arrives encoded ("%2F") and is data.
    if (tank.empty() || tank.find('/') != std::string::npos) {
      web::ResError(c, errors::ErrNotFound);
      return;
    }
    tank = web::SegmentValue(tank);
    // The POST-only routes next to the tables keep their wrong-method answer.
    if (!convert && (tank == "upload" || tank == "check")) {
      c.Header("Allow", "POST");
      web::ResError(c, errors::ErrMethodNotAllow);
      return;
    }
    if (!api) {
      web::ResError(c, errors::ErrInternalServer);
      return;
    }
    if (convert) {
      api->Convert(c, tank);
    } else {
      api->One(c, tank);
    }
  });

  if (ServeUI) {
    g.GET("/ui/*any", [](web::Context& c) {
      std::string name = c.Param("any");
      if (!name.empty() && name.front() == '/') name.erase(0, 1);
      if (name.empty()) name = "index.html";
      ui::Serve(name, c.Response());
      // The page writer fills status and body itself; note the size for the request log.
      std::string body = std::move(c.Response().body());
      c.ReplaceBody(std::move(body));
    });
  }
}

}  // namespace kesto::router
