/*
 * Decompresses gzip request bodies under a size limit and compresses answers. Both decompression
 * entry points run the same loop through a fixed window: one pass only counts the output, and a
 * second pass writes it into a string reserved to that count. For answers, the middleware decides
 * from the request alone, lets the rest of the chain finish, and then replaces the complete body
 * and sets the matching headers.
 */
#include "service/web/middleware/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

#include "service/web/middleware/middleware.h"

namespace kesto::web::middleware {

namespace {

// Output produced per inflate call; the counting pass overwrites the same window each round, so
// its memory does not grow with the result.
constexpr std::size_t kWindow = 64 * 1024;

// Ten bytes is the fixed part of a gzip header: two magic bytes, then the method, where 8 is
// deflate. Shorter input is not gzip.
bool LooksLikeGzip(std::string_view in) {
  return in.size() >= 10 && static_cast<unsigned char>(in[0]) == 0x1f &&
         static_cast<unsigned char>(in[1]) == 0x8b && static_cast<unsigned char>(in[2]) == 8;
}

// Owns the zlib state so that each early return in Inflate frees it. `ok` keeps the destructor
// from ending a stream that was not initialised; 16 + MAX_WBITS makes zlib expect the gzip
// wrapper.
struct Inflater {
  z_stream zs{};
  bool ok = false;
  Inflater() { ok = inflateInit2(&zs, 16 + MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ok) inflateEnd(&zs);
  }
};

// Inflates `in`, handing each piece of output to `sink` (nullptr: only counted in `total`).
GunzipResult Inflate(std::string_view in, std::int64_t limit, std::uint64_t& total,
                     const std::function<void(const char*, std::size_t)>& sink) {
  total = 0;
  if (!LooksLikeGzip(in)) return GunzipResult::kNotGzip;
  Inflater inf;
  if (!inf.ok) return GunzipResult::kNotGzip;
  z_stream& zs = inf.zs;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT32_MAX));
  // Bytes given to zlib for the current member; `fed - zs.avail_in` is therefore how many it
  // consumed, which is where the next member starts.
  std::size_t fed = zs.avail_in;
  auto window = std::make_unique<char[]>(kWindow);  // off the stack: workers' stacks are small
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(window.get());
    zs.avail_out = kWindow;
    int rc = inflate(&zs, Z_NO_FLUSH);
    std::size_t produced = kWindow - zs.avail_out;
    // Checked before the sink sees the piece, so no output beyond `limit` is handed on. With a
    // limit of 1000, a stream of 100000 bytes fails in the first round; exactly 1000 bytes pass.
    if (static_cast<std::int64_t>(total + produced) > limit) return GunzipResult::kTooLarge;
    if (sink && produced > 0) sink(window.get(), produced);
    total += produced;
    if (rc == Z_STREAM_END) {
      // Another member may follow; anything else after the stream is a fault.
      std::string_view rest = in.substr(fed - zs.avail_in);
      if (rest.empty()) return GunzipResult::kOK;
      if (!LooksLikeGzip(rest)) return GunzipResult::kFault;
      // Reuses the allocated state for the next member. `total` is not reset, so the limit covers
      // all members together.
      if (inflateReset(&zs) != Z_OK) return GunzipResult::kFault;
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
      zs.avail_in = static_cast<uInt>(std::min<std::size_t>(rest.size(), UINT32_MAX));
      in = rest;
      fed = zs.avail_in;
      continue;
    }
    // Either the window is full or the input ran out. In the second case the next call makes no
    // progress and ends the loop below.
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && produced > 0) continue;
    // Z_BUF_ERROR without progress: the input ended inside the stream.
    return GunzipResult::kFault;
  }
}

}  // namespace

GunzipResult GunzipSize(std::string_view in, std::int64_t limit, std::uint64_t& size) {
  return Inflate(in, limit, size, nullptr);
}

GunzipResult Gunzip(std::string_view in, std::int64_t limit, std::string& out) {
  std::uint64_t size = 0;
  GunzipResult measured = GunzipSize(in, limit, size);
  // A fault does not stop here: the part before it is still written, and kFault is returned at the
  // end. The two results tested return with `out` untouched.
  if (measured == GunzipResult::kNotGzip || measured == GunzipResult::kTooLarge) return measured;
  out.clear();
  // Reserved up front so that the appends do not reallocate and briefly hold two copies.
  out.reserve(size);
  std::uint64_t again = 0;
  // The same input gives the same output: the second pass ends as the first, within `size`.
  Inflate(in, static_cast<std::int64_t>(size), again,
          [&out](const char* p, std::size_t n) { out.append(p, n); });
  return measured;
}

// Compresses in a single deflate call, which works only because the buffer is sized by
// deflateBound first. Throws if zlib refuses the parameters or does not finish.
std::string Gzip(std::string_view in, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: deflateInit2 failed");
  }
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  std::size_t produced = out.size() - zs.avail_out;
  // Freed before the result is checked, so the throw below does not leak the state.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate failed");
  out.resize(produced);
  return out;
}

namespace {

// The extension of the last path segment, from its last "."; empty when it has none.
std::string_view Extension(std::string_view path) {
  // Counts down to 1 and looks at i - 1, so the unsigned index does not wrap. "/k/a.png" gives
  // ".png"; "/k/a.png.d/x" meets the slash first and gives nothing.
  for (std::size_t i = path.size(); i > 0; --i) {
    char ch = path[i - 1];
    if (ch == '/') break;
    if (ch == '.') return path.substr(i - 1);
  }
  return std::string_view();
}

bool Contains(const std::string& s, std::string_view needle) { return s.find(needle) != std::string::npos; }

void AddVary(Context& c, std::string_view value) {
  auto& res = c.Response();
  // Beast keeps fields of equal name next to each other, so the walk may stop at the first other
  // name. Whole values are compared, ignoring case.
  for (auto it = res.find(boost::beast::http::field::vary);
       it != res.end() && it->name() == boost::beast::http::field::vary; ++it) {
    if (boost::beast::iequals(it->value(), boost::beast::string_view(value.data(), value.size()))) return;
  }
  c.AddHeader("Vary", value);
}

}  // namespace

bool ShouldCompress(const Context& c, const config::GZIP& gzip) {
  if (!Contains(c.GetHeader("Accept-Encoding"), "gzip") || Contains(c.GetHeader("Connection"), "Upgrade") ||
      Contains(c.GetHeader("Content-Type"), "text/event-stream")) {
    return false;
  }
  std::string_view ext = Extension(c.Path());
  if (!ext.empty()) {
    // `ext` includes the dot, so entries must be written like ".png"; case counts.
    for (const auto& e : gzip.ExcludedExtentions) {
      if (e == ext) return false;
    }
  }
  // A byte-wise prefix: "/k/raw" also excludes "/k/rawer", and an empty entry would exclude every
  // path.
  for (const auto& p : gzip.ExcludedPaths) {
    if (c.Path().compare(0, p.size(), p) == 0) return false;
  }
  return true;
}

HandlerFunc GzipMiddleware(const config::GZIP& gzip) {
  return [gzip](Context& c) {
    if (!ShouldCompress(c, gzip)) {
      c.Next();
      return;
    }
    c.Next();
    // Answers that carry no body, and bodies a handler already encoded, stay as they are.
    int status = c.StatusCode();
    if ((status >= 100 && status < 200) || status == 204 || status == 304) return;
    if (c.Response().find(boost::beast::http::field::content_encoding) != c.Response().end()) return;
    // Compressed before the headers change, so an exception from Gzip leaves no Content-Encoding
    // on a plain body.
    c.ReplaceBody(Gzip(c.Response().body(), Z_BEST_COMPRESSION));
    c.Header("Content-Encoding", "gzip");
    AddVary(c, "Accept-Encoding");
  };
}

}  // namespace kesto::web::middleware
