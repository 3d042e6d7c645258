#include "internal/app/router/router.h"

#include <string_view>
#include <vector>

#include "internal/app/api/live_readings.h"
#include "internal/app/ui/ui.h"
#include "service/errors/errors.h"
#include "service/web/web.h"

namespace kesto::router {

namespace {

// A path below "/tankCapacity/", split into its segments.
struct TablePath {
  enum Kind { kNone, kOne, kConvert, kVersions, kVersion, kRestore } kind = kNone;
  std::string tank;     // decoded
  std::string version;  // decoded
};

// {tank} | {tank}/convert | {tank}/versions | {tank}/versions/{id} | {tank}/versions/{id}/restore
// A segment is never empty; a "/" inside one arrives encoded ("%2F") and stays data.
TablePath ParseTablePath(std::string_view rest) {
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::vector<std::string_view> segs;
  while (segs.size() <= 4) {
    const auto slash = rest.find('/');
    segs.push_back(rest.substr(0, slash));
    if (segs.back().empty()) return {};
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  TablePath p;
  const auto n = segs.size();
  if (n == 1) {
    p.kind = TablePath::kOne;
  } else if (n == 2 && segs[1] == "convert") {
    p.kind = TablePath::kConvert;
  } else if (n == 2 && segs[1] == "versions") {
    p.kind = TablePath::kVersions;
  } else if (n == 3 && segs[1] == "versions") {
    p.kind = TablePath::kVersion;
  } else if (n == 4 && segs[1] == "versions" && segs[3] == "restore") {
    p.kind = TablePath::kRestore;
  } else {
    return {};
  }
  p.tank = web::SegmentValue(segs[0]);
  if (n >= 3) p.version = web::SegmentValue(segs[2]);
  return p;
}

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
    const TablePath p = ParseTablePath(c.Param("rest"));
    if (p.kind == TablePath::kNone) {
      web::ResError(c, errors::ErrNotFound);
      return;
    }
    // The POST-only routes next to the tables keep their wrong-method answer.
    if (p.kind == TablePath::kRestore || (p.kind == TablePath::kOne && (p.tank == "upload" || p.tank == "check"))) {
      c.Header("Allow", "POST");
      web::ResError(c, errors::ErrMethodNotAllow);
      return;
    }
    if (!api) {
      web::ResError(c, errors::ErrInternalServer);
      return;
    }
    switch (p.kind) {
      case TablePath::kConvert:
        api->Convert(c, p.tank);
        break;
      case TablePath::kVersions:
        api->Versions(c, p.tank);
        break;
      case TablePath::kVersion:
        api->Version(c, p.tank, p.version);
        break;
      default:
        if (c.Query("format") == "csv") {
          api->Csv(c, p.tank);
        } else {
          api->One(c, p.tank);
        }
    }
  });
  // Registered after "upload" and "check", which match first.
  g.POST("/tankCapacity/*rest", [api = TankCapacityAPI](web::Context& c) {
    // "upload/" and "check/" keep the engine's trailing-slash redirect to their routes, which
    // this catch-all would otherwise take for unknown paths.
    const std::string& rest = c.Param("rest");
    if (rest == "/upload/" || rest == "/check/") {
      std::string location = "/kesto-server/tankCapacity" + rest.substr(0, rest.size() - 1);
      if (!c.RawQuery().empty()) location += "?" + c.RawQuery();
      c.Redirect(307, location);
      return;
    }
    const TablePath p = ParseTablePath(rest);
    if (p.kind == TablePath::kNone) {
      web::ResError(c, errors::ErrNotFound);
      return;
    }
    if (p.kind != TablePath::kRestore) {
      c.Header("Allow", "GET");
      web::ResError(c, errors::ErrMethodNotAllow);
      return;
    }
    if (!api) {
      web::ResError(c, errors::ErrInternalServer);
      return;
    }
    api->Restore(c, p.tank, p.version);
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
