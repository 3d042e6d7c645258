/*
 * Puts service URLs together and writes them out as text. MakeURL chooses the host and
 * form-encodes the parameters into RawQuery; String later escapes the path but copies RawQuery
 * unchanged, so its percent signs are not escaped twice. Path and query follow different rules:
 * "/" stays in a path and becomes %2F in a query. Escaping works byte by byte, so a UTF-8
 * character outside ASCII turns into several %XX groups.
 */
#include "service/api/url.h"

#include <algorithm>

namespace kesto::api {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Reserved characters a URL path may carry as they are; "?" (and "#", "%", ...) may not.
bool PathSafe(unsigned char c) {
  if (Unreserved(c)) return true;
  switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// The unsigned type keeps c >> 4 within 0 to 15 for bytes above 127 as well: 0xE6 gives digits 14
// and 6, written as "%E6".
void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

std::string_view DefaultEndpoint(Service s) {
  switch (s) {
    case Service::kCore: return "core:9000";
    case Service::kDriver: return "driver:9000";
    case Service::kExt: return "ext:9000";
    case Service::kEvent: return "event:9000";
    case Service::kWarning: return "warning:9000";
    case Service::kGateway: return "gateway:9000";
    case Service::kFlow: return "flow:9000";
    case Service::kSpm: return "spm:9000";
    case Service::kDataSourceProxy: return "ds:9000";
    case Service::kMigration: return "api:9000";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new service is not listed.
  return "core:9000";
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& params) {
  // Sorting pointers leaves the caller's vector untouched and copies no strings. The sort must be
  // stable: b=1, a=2, b=0 has to give a=2&b=1&b=0.
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(params.size());
  for (const auto& p : params) sorted.push_back(&p);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* p : sorted) {
    // An empty out marks the first pair; even an empty key with an empty value has written "=" by
    // the next round.
    if (!out.empty()) out += '&';
    out += QueryEscape(p->first);
    out += '=';
    out += QueryEscape(p->second);
  }
  return out;
}

std::string URL::String() const {
  std::string out = Scheme;
  out += "://";
  out += Host;
  // "core/node" and "/core/node" give the same URL, and an empty path becomes "/".
  if (Path.empty() || Path.front() != '/') out += '/';
  for (unsigned char c : Path) {
    if (PathSafe(c)) {
      out += static_cast<char>(c);
    } else {
      // "%" is escaped as well, so Path must hold plain text: "a%20b" would be written as
      // "a%2520b".
      AppendEscaped(out, c);
    }
  }
  if (!RawQuery.empty()) {
    out += '?';
    out += RawQuery;
  }
  return out;
}

URL MakeURL(const config::APIConfig& cfg, Service s, std::string path,
            const std::vector<std::pair<std::string, std::string>>& params) {
  URL u;
  u.Scheme = cfg.Schema;
  u.Host = cfg.Host.empty() ? std::string(DefaultEndpoint(s)) : cfg.Host;
  u.Path = std::move(path);
  if (!params.empty()) u.RawQuery = EncodeForm(params);
  return u;
}

}  // namespace kesto::api
