#include "internal/app/ui/ui.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "internal/app/ui/page_files.h"

namespace kesto::ui {
namespace {

namespace http = boost::beast::http;

std::string_view ContentType(std::string_view name) {
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

void Serve(std::string_view name, httpserver::Response& res) {
  if (name.empty()) name = "index.html";
  // An exact match against the compiled-in table: "../x", encoded forms and absolute paths
  // are simply names that are not in it.
  for (std::size_t i = 0; i < kPageFileCount; ++i) {
    if (kPageFiles[i].name == name) {
      res.result(http::status::ok);
      res.set(http::field::content_type, ContentType(name));
      // The files change only with the binary; the page itself is always asked again so that
      // a new binary's page is seen at once.
      res.set(http::field::cache_control, name == "index.html" ? "no-cache" : "max-age=3600");
      res.body().assign(kPageFiles[i].data.data(), kPageFiles[i].data.size());
      return;
    }
  }
  res.result(http::status::not_found);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = "404 page not found";
}

std::vector<std::string> PageFileNames() {
  std::vector<std::string> names;
  names.reserve(kPageFileCount);
  for (std::size_t i = 0; i < kPageFileCount; ++i) names.emplace_back(kPageFiles[i].name);
  return names;
}

}  // namespace kesto::ui
