#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "service/errors/errors.h"
#include "service/logger/logger.h"
#include "service/util/logtext/logtext.h"
#include "service/web/middleware/middleware.h"
#include "service/web/web.h"

namespace kesto::web::middleware {

namespace {

std::string Lower(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

bool Safe(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

struct Allowed {
  bool any = false;
  std::vector<std::string> origins;  // lower case
};

}  // namespace

const errors::ResponseError ErrCrossSite = errors::NewResponseText(403, 403, "跨站请求被拒绝");

HandlerFunc CrossSiteMiddleware(const config::CORS& cors) {
  auto allowed = std::make_shared<Allowed>();
  if (cors.Enable) {
    for (const std::string& o : cors.AllowOrigins) {
      std::string n = Lower(o);
      if (n == "*") allowed->any = true;
      allowed->origins.push_back(std::move(n));
    }
  }
  return [allowed](Context& c) {
    if (Safe(c.Method())) return;
    const bool has_origin = c.HasHeader("Origin");
    const std::string origin = Lower(c.GetHeader("Origin"));
    if (has_origin) {
      // A browser names the page's origin on every state-changing request; the request is the
      // service's own page's (scheme and host as the browser addressed the service) or that
      // of a front-end the operator allowed.
      const std::string host = Lower(c.GetHeader("Host"));
      if (!host.empty() && (origin == "http://" + host || origin == "https://" + host)) return;
      if (allowed->any) return;
      if (std::find(allowed->origins.begin(), allowed->origins.end(), origin) != allowed->origins.end()) return;
    } else if (Lower(c.GetHeader("Sec-Fetch-Site")) != "cross-site") {
      // Neither header: a program (curl, the platform's services), not a browser led by a
      // page of another site.
      return;
    }
    logger::WithContext(c.Ctx())
        .Warnf("拒绝跨站请求: {} {} Origin[{}] Sec-Fetch-Site[{}]", c.Method(), logtext::Clip(c.Path(), 256),
               logtext::Clip(c.GetHeader("Origin"), 256), logtext::Clip(c.GetHeader("Sec-Fetch-Site"), 64));
    ResError(c, ErrCrossSite);
  };
}

}  // namespace kesto::web::middleware
