#pragma once
// The capacity table page for depot operators: the project's tanks with their status, each
// table drawn as a curve with its findings, a trial level, and an upload with a preview. Its
// files (page/ and the pinned uPlot chart package) are compiled into the binary; the page
// loads nothing from elsewhere.
//
// The router mounts `Serve` for GET below "/kesto-server/ui/" when the page is switched on.

#include <string>
#include <string_view>
#include <vector>

#include "service/init/httpserver/handler.h"

namespace kesto::ui {

// Answers a GET for `name`, the path below the mount point without a leading "/" ("" is
// "index.html"): 200 with the file's content type, or 404 "text/plain; charset=utf-8".
// Names are looked up in a fixed table; no request text ever reaches the file system.
// Sets status, "Content-Type", "Cache-Control" and body only.
void Serve(std::string_view name, httpserver::Response& res);

// The names of the page's files.
std::vector<std::string> PageFileNames();

}  // namespace kesto::ui
