#pragma once
// The files of the capacity table page, compiled into the binary (generated at build time from
// page/ and the pinned uPlot package).

#include <cstddef>
#include <string_view>

namespace kesto::ui {

struct PageFile {
  std::string_view name;  // file name below the mount point, e.g. "app.js"
  std::string_view data;
};

extern const PageFile kPageFiles[];
extern const std::size_t kPageFileCount;

}  // namespace kesto::ui
