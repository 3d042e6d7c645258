#include "service/web/middleware/middleware.h"

namespace kesto::web::middleware {

bool SkipHandler(const Context& c, const std::vector<SkipperFunc>& skippers) {
  for (const auto& skip : skippers) {
    if (skip && skip(c)) return true;
  }
  return false;
}

namespace {
bool HasAnyPrefix(const std::string& path, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes) {
    if (path.compare(0, p.size(), p) == 0 && path.size() >= p.size()) return true;
  }
  return false;
}
}  // namespace

SkipperFunc AllowPathPrefixNoSkipper(std::vector<std::string> prefixes) {
  return [prefixes = std::move(prefixes)](const Context& c) { return !HasAnyPrefix(c.Path(), prefixes); };
}

SkipperFunc AllowPathPrefixSkipper(std::vector<std::string> prefixes) {
  return [prefixes = std::move(prefixes)](const Context& c) { return HasAnyPrefix(c.Path(), prefixes); };
}

}  // namespace kesto::web::middleware
