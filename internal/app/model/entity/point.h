#pragma once
// JSON reading and writing of live readings (Point).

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

}  // namespace kesto::entity
