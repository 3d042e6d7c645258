/*
 * Builds the answer headers for cross-origin requests once at startup and returns a handler that
 * chooses among them per request. The configured origins are checked as written, then trimmed,
 * lower-cased and kept with two header lists in one shared object that the handler only reads. A
 * request without an Origin, or whose origin is its own Host, passes untouched; an unlisted origin
 * is stopped with 403; a listed one gets the normal or the preflight list.
 */
#include <algorithm>
#include <cctype>
#include <set>

#include "service/web/middleware/middleware.h"
#include "service/web/mime.h"

namespace kesto::web::middleware {

namespace {

// The casts to unsigned char are needed because the cctype functions are undefined for negative
// char values, which UTF-8 bytes can be.
std::string TrimLower(std::string_view s, bool lower) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  if (lower) {
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  return out;
}

// Trimmed, lower-cased, duplicates dropped, order kept.
std::vector<std::string> Normalize(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& v : values) {
    std::string n = TrimLower(v, true);
    if (seen.insert(n).second) out.push_back(std::move(n));
  }
  return out;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Cors {
  bool allow_all = false;
  std::vector<std::string> origins;
  HeaderList normal;
  HeaderList preflight;

  bool Allowed(const std::string& origin) const {
    if (allow_all) return true;
    return std::find(origins.begin(), origins.end(), origin) != origins.end();
  }
};

void Apply(Context& c, const HeaderList& headers) {
  for (const auto& [k, v] : headers) {
    // A preflight list can hold three Vary entries; setting the header instead of adding to it
    // would leave only the last.
    if (k == "Vary") {
      c.AddHeader(k, v);
    } else {
      c.Header(k, v);
    }
  }
}

}  // namespace

Error CORSMiddleware(const config::CORS& cfg, HandlerFunc& out) {
  if (cfg.AllowOrigins.empty()) return Error::New("conflict settings: all origins disabled");
  for (const auto& o : cfg.AllowOrigins) {
    if (o.find('*') == std::string::npos && o.rfind("http://", 0) != 0 && o.rfind("https://", 0) != 0) {
      return Error::New("bad origin: origins must contain '*' or include http://,https://");
    }
  }
  auto cors = std::make_shared<Cors>();
  for (const auto& o : cfg.AllowOrigins) {
    if (o == "*") cors->allow_all = true;
  }
  cors->origins = Normalize(cfg.AllowOrigins);

  if (cfg.AllowCredentials) {
    cors->normal.emplace_back("Access-Control-Allow-Credentials", "true");
    cors->preflight.emplace_back("Access-Control-Allow-Credentials", "true");
  }
  if (!cfg.AllowMethods.empty()) {
    std::vector<std::string> methods = Normalize(cfg.AllowMethods);
    // Normalize lower-cased the names to find duplicates; methods go out in upper case, so " get",
    // "POST", "post" end as "GET,POST".
    for (auto& m : methods) {
      for (char& ch : m) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    cors->preflight.emplace_back("Access-Control-Allow-Methods", Join(methods));
  }
  if (!cfg.AllowHeaders.empty()) {
    std::vector<std::string> headers = Normalize(cfg.AllowHeaders);
    for (auto& h : headers) h = CanonicalHeaderKey(h);
    cors->preflight.emplace_back("Access-Control-Allow-Headers", Join(headers));
  }
  if (cfg.MaxAge > 0) cors->preflight.emplace_back("Access-Control-Max-Age", std::to_string(cfg.MaxAge));
  if (cors->allow_all) {
    cors->normal.emplace_back("Access-Control-Allow-Origin", "*");
    cors->preflight.emplace_back("Access-Control-Allow-Origin", "*");
  } else {
    // The answer differs by Origin, so a shared cache must not reuse it for another one.
    cors->normal.emplace_back("Vary", "Origin");
    cors->preflight.emplace_back("Vary", "Origin");
    cors->preflight.emplace_back("Vary", "Access-Control-Request-Method");
    cors->preflight.emplace_back("Vary", "Access-Control-Request-Headers");
  }

  out = [cors](Context& c) {
    std::string origin = c.GetHeader("Origin");
    if (origin.empty()) return;  // not a cross-origin request
    std::string host = c.GetHeader("Host");
    if (origin == "http://" + host || origin == "https://" + host) return;  // same origin
    if (!cors->Allowed(origin)) {
      c.AbortWithStatus(403);
      return;
    }
    bool preflight = c.Method() == "OPTIONS";
    Apply(c, preflight ? cors->preflight : cors->normal);
    // The header can name one origin or "*", so the request's own origin is echoed rather than the
    // list.
    if (!cors->allow_all) c.Header("Access-Control-Allow-Origin", origin);
    // A preflight ends here and the route does not run; a plain return lets the chain go on.
    if (preflight) c.AbortWithStatus(204);
  };
  return Error();
}

}  // namespace kesto::web::middleware
