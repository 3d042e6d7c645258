#pragma once
// URLs of the platform's REST services: the service endpoints, the form encoding of query
// parameters and the written-out form of a URL.
//
//   URL u = MakeURL(cfg, Service::kCore, "core/node", {{"query", R"({"filter":{}})"}});
//   u.String();  // "http://core:9000/core/node?query=%7B%22filter%22%3A%7B%7D%7D"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/config/sections.h"

namespace kesto::api {

// The platform services. With an empty API.Host each is reached at its default endpoint:
// its own name on port 9000, the name being the first segment of its paths.
enum class Service { kCore, kDriver, kExt, kEvent, kWarning, kGateway, kFlow, kSpm, kDataSourceProxy, kMigration };

// "core:9000", "driver:9000", "ext:9000", "event:9000", "warning:9000", "gateway:9000",
// "flow:9000", "spm:9000", "ds:9000" (data-source proxy), "api:9000" (migration).
std::string_view DefaultEndpoint(Service s);

// A URL record. Path holds plain text (escaped when written out); RawQuery is already encoded.
struct URL {
  std::string Scheme;
  std::string Host;
  std::string Path;
  std::string RawQuery;

  // scheme "://" host, the path with a leading "/" and escaped for a URL path (only bytes other
  // than letters, digits and - _ . ~ $ & + , / : ; = @ become %XX), then "?" and the raw query
  // when there is one.
  std::string String() const;
};

// Form encoding of parameters: keys in ascending byte order, key=value joined by "&"; a space
// becomes "+", every byte other than letters, digits and - _ . ~ becomes %XX (upper-case hex).
// A key given twice keeps its values in the order given.
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& params);
// One key or value escaped as in EncodeForm.
std::string QueryEscape(std::string_view s);

// The URL of an operation: scheme Schema, host Host or the service's default endpoint,
// `path` as given, `params` form-encoded (none: no query).
URL MakeURL(const config::APIConfig& cfg, Service s, std::string path,
            const std::vector<std::pair<std::string, std::string>>& params = {});

}  // namespace kesto::api
