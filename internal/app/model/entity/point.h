#pragma once
// JSON reading and writing of live readings (Point).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/app/model/entity/guan.h"
#include "service/util/errors/error.h"

namespace kesto::entity {

// Deepest nesting of arrays and objects a reading may have; deeper payloads are refused
// (keeps every later walk over the values shallow).
inline constexpr int kMaxPointDepth = 1000;

// Reads one reading, strictly. The payload must be a JSON object (or null, which gives an
// empty reading). Keys are matched to "id", "fields" and "time" without regard to case (an
// exact match preferred), in document order, later keys overwriting earlier ones; other keys
// are ignored. A null value leaves its field as it is ("fields": null empties the map). A
// repeated "fields" object adds to the entries read so far.
// Fails — and then `out` is unspecified — when the payload is not valid JSON (or nests deeper
// than kMaxPointDepth), is not an object, or a known key has the wrong kind of value: "id" not
// a string, "fields" not an object, "time" not an integer literal (no fraction, no exponent)
// within the signed 64-bit range. The error text describes the fault.
Error ReadPoint(std::string_view payload, Point& out);

// Appends the compact form {"id":…,"fields":{…},"time":…}: keys in that order, field names in
// sorted order, numbers as the platform writes them (kesto::json::AppendFloat); empty fields
// are written as null. Fails only for a non-finite number, leaving `out` as it was.
Error WritePoint(const Point& p, std::string& out);

// A field of a reading that holds a number (WriteNumberPoint).
struct NumberField {
  std::string_view name;
  double value = 0;
  // 0–6: the value is rounded to that many decimals, and then written faster
  // (json::AppendRounded; the same text whether it is or not); -1: nothing known.
  int decimals = -1;
};

// Appends the same bytes as WritePoint of a Point with `id`, these fields (as doubles) and
// `time`, without building the Point's field map: for a reading that only carries numbers
// known to the caller, such as the live handler's converted reading, whose map nodes, one
// allocation each, cost more than writing them. `fields` must come in the order WritePoint
// writes a map's fields: names sorted byte-wise, none twice. Fails only for a non-finite
// number (the first in that order, with WritePoint's error text), leaving `out` as it was.
Error WriteNumberPoint(std::string_view id, std::span<const NumberField> fields, std::int64_t time, std::string& out);

}  // namespace kesto::entity
