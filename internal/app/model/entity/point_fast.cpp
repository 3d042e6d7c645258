// The fast path of ReadPoint: simdjson validates and parses the payload in one pass and the
// reading is taken from its document. It accepts only what it can read exactly as the strict
// reader would; everything else (invalid UTF-8, deep nesting, numbers outside the 64-bit and
// double ranges, kind errors, syntax errors) goes to the strict reader, which
// gives the result and the error text.
#include <simdjson.h>

#include <cstdint>
#include <string>

#include "internal/app/model/entity/point.h"
#include "internal/app/model/entity/point_detail.h"

namespace kesto::entity {
namespace {

using nlohmann::json;
namespace dom = simdjson::dom;

// Well below the strict reader's limit: deeper payloads are left to it so that both count
// depth the same way.
constexpr std::size_t kFastMaxDepth = 64;

// Converts one value below "fields"; false when the strict reader must decide. `minus_zero`:
// the payload spells "-0" somewhere.
bool Convert(dom::element e, json& out, std::size_t depth, bool minus_zero) {
  switch (e.type()) {
    case dom::element_type::OBJECT: {
      if (depth >= kFastMaxDepth) return false;
      out = json::object();
      for (dom::key_value_pair kv : dom::object(e)) {
        // A repeated key keeps the later value, in sorted position, as the strict reader does.
        if (!Convert(kv.value, out[std::string(kv.key)], depth + 1, minus_zero)) return false;
      }
      return true;
    }
    case dom::element_type::ARRAY: {
      if (depth >= kFastMaxDepth) return false;
      out = json::array();
      for (dom::element item : dom::array(e)) {
        out.push_back(nullptr);
        if (!Convert(item, out.back(), depth + 1, minus_zero)) return false;
      }
      return true;
    }
    case dom::element_type::INT64: {
      // The strict reader keeps a number without a sign as unsigned, a negative one as signed.
      // "-0" reads as a signed 0 there; this parser does not say whether the sign was written.
      std::int64_t v = e.get_int64().value_unsafe();
      if (v == 0 && minus_zero) return false;
      if (v >= 0) {
        out = static_cast<std::uint64_t>(v);
      } else {
        out = v;
      }
      return true;
    }
    case dom::element_type::UINT64: out = std::uint64_t(e.get_uint64().value_unsafe()); return true;
    case dom::element_type::DOUBLE: out = e.get_double().value_unsafe(); return true;
    case dom::element_type::STRING: out = std::string(e.get_string().value_unsafe()); return true;
    case dom::element_type::BOOL: out = e.get_bool().value_unsafe(); return true;
    case dom::element_type::NULL_VALUE: out = nullptr; return true;
  }
  return false;
}

struct FastParser {
  dom::parser parser{simdjson::SIMDJSON_MAXSIZE_BYTES};
  std::string padded;
  FastParser() {
    if (parser.allocate(1 << 16, kFastMaxDepth + 2)) {
      // Left unallocated: the first parse allocates or fails, and then the strict reader reads.
    }
  }
};

}  // namespace

namespace detail {

bool ReadPointFast(std::string_view payload, Point& out) {
  thread_local FastParser fp;
  // The parser needs readable padding after the text; the payload's own buffer may not have it.
  fp.padded.assign(payload);
  fp.padded.append(simdjson::SIMDJSON_PADDING, '\0');
  if (payload.size() > fp.parser.capacity() && fp.parser.allocate(payload.size(), kFastMaxDepth + 2)) return false;
  dom::element root;
  if (fp.parser.parse(fp.padded.data(), payload.size(), false).get(root)) return false;
  dom::object obj;
  if (root.get(obj)) return false;

  const bool minus_zero = payload.find("-0") != std::string_view::npos;
  out = Point{};
  for (dom::key_value_pair kv : obj) {
    dom::element v = kv.value;
    switch (ClassifyPointKey(kv.key)) {
      case PointKey::kIgnore: break;
      case PointKey::kId:
        if (v.is_null()) break;
        if (!v.is_string()) return false;
        out.ID.assign(v.get_string().value_unsafe());
        break;
      case PointKey::kTime:
        if (v.is_null()) break;
        if (v.type() != dom::element_type::INT64) return false;
        out.UnixTime = v.get_int64().value_unsafe();
        break;
      case PointKey::kFields:
        if (v.is_null()) {
          out.Fields.clear();
          break;
        }
        if (!v.is_object()) return false;
        for (dom::key_value_pair f : dom::object(v)) {
          if (!Convert(f.value, out.Fields[std::string(f.key)], 2, minus_zero)) return false;
        }
        break;
    }
  }
  return true;
}

}  // namespace detail
}  // namespace kesto::entity
