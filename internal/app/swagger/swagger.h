#pragma once
// The service's API description: a Swagger 2.0 document filled from `SwaggerInfo` at each
// request, and the interactive page that renders it. Both are compiled into the binary; the
// running service needs no file beside it.
//
// The engine mounts `Serve` for GET below "/kesto-server/swagger/":
//   swagger::Serve(sub_path_after_the_prefix, res);

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/init/httpserver/handler.h"

namespace kesto::swagger {

// The values inserted into the document template.
struct Spec {
  std::string Version;
  std::string Host;
  std::string BasePath;
  std::vector<std::string> Schemes;
  std::string Title;
  std::string Description;
  std::string InfoInstanceName;
  std::string SwaggerTemplate;
  std::string LeftDelim;
  std::string RightDelim;

  // The document: the template with the schemes inserted as a JSON array, the description
  // JSON-escaped, and the title, version, host and base path as they are.
  std::string ReadDoc() const;
};

// This service's values: base path "/kesto-server", schemes "http" and "https", instance
// name "swagger". Registered under "swagger" when the program starts.
extern Spec SwaggerInfo;

// The registry of described instances. Register replaces an earlier entry of the same name;
// `spec` must outlive its registration.
void Register(const std::string& name, const Spec* spec);
// The document of the instance, or nullopt when none is registered under `name`.
std::optional<std::string> ReadDoc(const std::string& name = "swagger");

// Answers a GET for `name`, the path below the mount point without a leading "/":
//  - "doc.json": 200 "application/json; charset=utf-8" with the document of "swagger";
//    500 with no body when nothing is registered;
//  - "index.html" and the page's own files (scripts, style sheets, icons,
//    "oauth2-redirect.html"): 200 with their content type;
//  - any other name: 404, "text/plain; charset=utf-8", a short text.
// Names are looked up in a fixed table; no request text ever reaches the file system.
// Sets status, "Content-Type" and body only; the caller keeps its other headers.
void Serve(std::string_view name, httpserver::Response& res);

// The names of the page's files that `Serve` answers (besides "doc.json").
std::vector<std::string> PageFileNames();

}  // namespace kesto::swagger
