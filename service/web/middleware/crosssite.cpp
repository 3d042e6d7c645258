#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/core/string.hpp>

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
  bool any_host = false;
  std::vector<std::string> hosts;  // lower case
};

// At most one record per interval: refusals by an unlisted name come from every page a
// rebinding site serves, as often as it likes, and must not flood the log.
class RefusalRecords {
 public:
  // Counts one refusal; returns the refusals the record due now covers, 0 when none is due.
  std::uint64_t Count() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(mu_);
    ++pending_;
    if (written_ && now - last_ < std::chrono::seconds(10)) return 0;
    written_ = true;
    last_ = now;
    return std::exchange(pending_, 0);
  }

 private:
  std::mutex mu_;
  std::uint64_t pending_ = 0;  // guarded by mu_
  bool written_ = false;       // guarded by mu_
  std::chrono::steady_clock::time_point last_{};  // guarded by mu_
};

// Whether a browser sent the request: browsers name the page's origin ("Origin") or the
// request's context ("Sec-Fetch-Site", "-Mode", "-Dest", "-User"); programs send neither.
bool FromBrowser(const Context& c) {
  for (const auto& field : c.Request().message) {
    const boost::beast::string_view name = field.name_string();
    if (boost::beast::iequals(name, "Origin")) return true;
    if (name.size() > 10 && boost::beast::iequals(name.substr(0, 10), "Sec-Fetch-")) return true;
  }
  return false;
}

// Whether a "Host" value names the service by an address (IPv4, or IPv6 in brackets) or by
// "localhost" or a listed name, the port stripped. No attacker can make a browser address an
// IP literal or "localhost" under a site of his own.
bool TrustedHost(std::string_view host, const Allowed& allowed) {
  const std::string h = Lower(host);
  if (!h.empty() && h.front() == '[') {
    const std::size_t close = h.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < h.size() && h[close + 1] != ':') return false;
    const std::string inner = h.substr(1, close - 1);
    in6_addr v6{};
    return inet_pton(AF_INET6, inner.c_str(), &v6) == 1;
  }
  const std::string name = h.substr(0, h.find(':'));
  if (name.empty()) return false;
  in_addr v4{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return true;
  if (name == "localhost") return true;
  return std::find(allowed.hosts.begin(), allowed.hosts.end(), name) != allowed.hosts.end();
}

}  // namespace

const errors::ResponseError ErrCrossSite = errors::NewResponseText(403, 403, "跨站请求被拒绝");

HandlerFunc CrossSiteMiddleware(const config::CORS& cors, const config::HTTP& http) {
  auto allowed = std::make_shared<Allowed>();
  if (cors.Enable) {
    for (const std::string& o : cors.AllowOrigins) {
      std::string n = Lower(o);
      if (n == "*") allowed->any = true;
      allowed->origins.push_back(std::move(n));
    }
  }
  for (const std::string& h : http.AllowedHosts) {
    std::string n = Lower(h);
    if (n == "*") allowed->any_host = true;
    allowed->hosts.push_back(std::move(n));
  }
  auto records = std::make_shared<RefusalRecords>();
  return [allowed, records](Context& c) {
    if (!allowed->any_host && FromBrowser(c) && !TrustedHost(c.GetHeader("Host"), *allowed)) {
      // Checked for every method: a page of a rebinding site is same-origin to the browser,
      // so without this it could read every answer, not only send uploads.
      if (std::uint64_t n = records->Count()) {
        logger::WithContext(c.Ctx())
            .Warnf("拒绝未列入 HTTP.AllowedHosts 的主机名: {} {} Host[{}] Origin[{}] (自上条记录起共拒绝 {} 次)",
                   c.Method(), logtext::Clip(c.Path(), 256), logtext::Clip(c.GetHeader("Host"), 256),
                   logtext::Clip(c.GetHeader("Origin"), 256), n);
      }
      ResError(c, ErrCrossSite);
      return;
    }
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
