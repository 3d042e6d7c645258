#pragma once
// The two readers behind ReadPoint, for the tests and benchmarks that compare them.

#include <string_view>

#include "internal/app/model/entity/guan.h"
#include "service/util/errors/error.h"

namespace kesto::entity {

enum class PointKey { kIgnore, kId, kFields, kTime };

// The record field a top-level key of a reading names: an exact name first, then the same
// name without regard to case.
PointKey ClassifyPointKey(std::string_view key);

namespace detail {

// The strict reader: every input, every error text.
Error ReadPointStrict(std::string_view payload, Point& out);

// The fast reader: true when it has read `payload` exactly as the strict reader would (with
// no error); false when it leaves the payload to the strict reader (`out` is then unspecified).
bool ReadPointFast(std::string_view payload, Point& out);

}  // namespace detail
}  // namespace kesto::entity
