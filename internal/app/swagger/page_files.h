#pragma once
// The files of the interactive page, compiled into the binary (generated at build time from
// the pinned swagger-ui-dist package and this folder's page/ files).

#include <cstddef>
#include <string_view>

namespace kesto::swagger {

struct PageFile {
  std::string_view name;  // file name below the mount point, e.g. "swagger-ui.css"
  std::string_view data;
};

extern const PageFile kPageFiles[];
extern const std::size_t kPageFileCount;

}  // namespace kesto::swagger
