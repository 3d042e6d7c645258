#pragma once
// gzip streams for the body copy and answer compression (zlib).

#include <cstdint>
#include <string>
#include <string_view>

namespace kesto::web::middleware {

enum class GunzipResult {
  kOK,        // the whole stream decompressed
  kNotGzip,   // the input does not start like a gzip stream; `out` is untouched
  kFault,     // the stream breaks off or is corrupt; `out` holds what came before the fault
  kTooLarge,  // the output would exceed `limit` bytes; `out` is unspecified
};

// Decompresses a gzip stream (several members in a row are read as one) through a 64 KiB
// window: the result is measured first (GunzipSize) and then written into a string of
// exactly that size, so no more than the decompressed size itself is ever held.
GunzipResult Gunzip(std::string_view in, std::int64_t limit, std::string& out);
// What Gunzip would give, without keeping it: `size` is the number of bytes decompressed
// (up to the fault for kFault); nothing is allocated beyond the window.
GunzipResult GunzipSize(std::string_view in, std::int64_t limit, std::uint64_t& size);

// `in` as one gzip member at `level` (9: best compression).
std::string Gzip(std::string_view in, int level);

}  // namespace kesto::web::middleware
