#pragma once
// Schedules and the schedule parser.
//
// A schedule expression is either six space-separated fields, "second minute hour day-of-month month
// day-of-week" (the seconds field is required: five fields are refused), or a descriptor:
//
//   @yearly, @annually   "0 0 0 1 1 *"
//   @monthly             "0 0 0 1 * *"
//   @weekly              "0 0 0 * * 0"
//   @daily, @midnight    "0 0 0 * * *"
//   @hourly              "0 0 * * * *"
//   @every <duration>    a fixed interval, e.g. "@every 300s", "@every 1m30s"
//
// Field values: second 0-59, minute 0-59, hour 0-23, day of month 1-31, month 1-12 or
// JAN-DEC, day of week 0-6 (0 = Sunday) or SUN-SAT (names without regard to case). Each field
// is a comma-separated list of "*" or "?" (every value), a value "a", a range "a-b", each
// optionally followed by "/step" (1 up to the number of values of the field, e.g. 60 for
// seconds); "a/step" means "a-max/step". When both day fields are
// restricted a day matches either; when one of them is "*" or "?" both must match.
// Times are reckoned in the host's local time zone: an hour skipped by a daylight-saving
// change has no runs that day, an hour that repeats runs its matching times twice.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "service/init/cron/clock.h"
#include "service/util/errors/error.h"

namespace kesto::cron {

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first activation strictly after `t`, or nothing when there is none (within five years).
  virtual std::optional<TimePoint> Next(TimePoint t) const = 0;
};

// "@every": activations `delay` apart, always at a whole second.
class EverySchedule : public Schedule {
 public:
  // `d` is raised to one second if shorter and cut down to whole seconds.
  explicit EverySchedule(std::chrono::nanoseconds d);
  // t + delay, less t's fraction of a second.
  std::optional<TimePoint> Next(TimePoint t) const override;
  std::chrono::seconds delay() const { return delay_; }

 private:
  std::chrono::seconds delay_;
};

// A six-field expression: one bit per allowed value of each field.
class FieldSchedule : public Schedule {
 public:
  std::uint64_t second = 0, minute = 0, hour = 0, dom = 0, month = 0, dow = 0;

  // Set in dom or dow when the field was "*" or "?" (changes how the day fields combine).
  static constexpr std::uint64_t kStarBit = std::uint64_t{1} << 63;

  std::optional<TimePoint> Next(TimePoint t) const override;
};

// Parses a schedule expression as described above. The error names the fault, e.g.
// "expected exactly 6 fields, found 5: [0 * * * *]".
Error Parse(std::string_view expr, std::shared_ptr<const Schedule>* out);

// Parses a duration the way Go's time.ParseDuration does: an optional sign, then one or more
// decimal numbers (a fraction allowed), each with a unit "ns", "us" ("µs", "μs"), "ms", "s",
// "m" or "h", e.g. "300s", "1m30s", "500ms", "90.5s", "-1.5h"; "0" alone needs no unit.
Error ParseDuration(std::string_view text, std::chrono::nanoseconds* out);

}  // namespace kesto::cron
