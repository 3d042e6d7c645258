#pragma once
// The date-time reader for measuring times of uploads.
//
// Accepted text, with nothing before or after (not even a space):
//   YYYY-MM-DD H:MM:SS            four-digit year, two-digit month and day, one space, an hour
//   YYYY-MM-DD HH:MM:SS[.f…]      of one or two digits, two-digit minute and second, and
//                                 optionally "." or "," followed by digits of a fraction of a
//                                 second (digits beyond nanoseconds are ignored)
// Example: "2024-01-05 08:30:00". Month 1–12, a day that exists in that month (leap years
// included), hour 0–23, minute and second 0–59.
//
// The text is a wall-clock time in a fixed zone; cstZone ("CST", 8 hours east of UTC) is the
// zone of the platform, so "2024-01-05 08:30:00" is the instant 2024-01-05 00:30:00 UTC.
//
// Fault texts name the text and the layout "2006-01-02 15:04:05", for instance
//   parsing time "2024/01/05 08:30:00" as "2006-01-02 15:04:05": cannot parse "/01/05 08:30:00" as "-"
//   parsing time "2024-13-05 08:30:00": month out of range
//   parsing time "2024-01-05 08:30:00 ": extra text: " "

#include <cstdint>
#include <string_view>

#include "service/util/errors/error.h"

namespace kesto::datetime {

// A zone at a fixed offset from UTC.
struct FixedZone {
  std::string_view name;
  int offset_seconds;  // east of UTC
};

inline constexpr FixedZone cstZone{"CST", 8 * 3600};

// An instant: whole seconds since 1970-01-01 00:00:00 UTC and the nanoseconds after them
// (0–999,999,999, also for instants before 1970).
struct Instant {
  std::int64_t unix_seconds = 0;
  std::int32_t nanos = 0;

  // Milliseconds since the epoch, the fraction cut toward the earlier millisecond.
  std::int64_t UnixMilli() const { return unix_seconds * 1000 + nanos / 1000000; }
};

// Reads `text` as a wall-clock time in `zone`. On failure `out` is unchanged.
Error Parse(std::string_view text, const FixedZone& zone, Instant& out);

// Days since 1970-01-01 of a proleptic Gregorian date (month 1–12, day 1–31).
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day);

}  // namespace kesto::datetime
