/*
 * Checks duration parsing, then schedule expressions, by running tables of text through the
 * parsers and comparing either the value or the exact error message. Parse hands back a Schedule
 * through a shared pointer, and Next then maps an instant to the following run, or to an empty
 * optional when there is none. Expected instants are built with Local, which reads the process
 * time zone, so the global environment has to set that zone before a test body runs.
 */
#include "service/init/cron/schedule.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "service/init/cron/test_time.h"

namespace kesto::cron {
namespace {

using namespace std::chrono_literals;
using testing::Local;

// Fixes the zone before any thread of any test exists.
class CentralEuropeanTime : public ::testing::Environment {
 public:
  void SetUp() override { testing::UseCentralEuropeanTime(); }
};
// The pointer exists for its initialiser: registration happens during static initialisation,
// before the tests start, and googletest then owns the environment, so it must not be deleted
// here. Without it the daylight-saving cases would depend on the machine's own zone.
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new CentralEuropeanTime);

// Fractions scale with their unit, so 1.5h is 5400 s, or 90min. A digit on one side of the point
// is enough (".5s", "1.s"), and "0" is accepted without a unit. The last two rows are the ends of
// the signed 64-bit range; the minimum's magnitude is one more than the maximum, so it cannot be
// parsed as a positive value and then negated.
TEST(ParseDuration, GoSyntax) {
  struct Case {
    const char* in;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"300s", 300s},
      {"1m30s", 90s},
      {"500ms", 500ms},
      {"90.5s", 90500ms},
      {"1h", 1h},
      {"1.5h", 90min},
      {"-1.5h", -90min},
      {"+5s", 5s},
      {"0", 0s},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"3\xC2\xB5s", 3us},
      {"3\xCE\xBCs", 3us},
      {"0.000000001s", 1ns},
      {"9223372036854775807ns", std::chrono::nanoseconds::max()},
      {"-9223372036854775808ns", std::chrono::nanoseconds::min()},
  };
  for (const auto& c : cases) {
    // A start value that no row expects shows that ParseDuration writes its result; with zero
    // here, the "0" row would pass even if nothing were stored.
    std::chrono::nanoseconds got{-12345};
    auto err = ParseDuration(c.in, &got);
    EXPECT_FALSE(err) << c.in << ": " << err.message();
    EXPECT_EQ(got, c.want) << c.in;
  }
}

// Units are case-sensitive, and the unit text runs up to the next digit or point, which is why a
// space ends up inside the quoted unit. 3000000h is 1.08e19 ns: above the signed 64-bit maximum of
// about 9.22e18 yet below the unsigned one, so the limit must be tested against the signed range
// and not just by watching for wraparound.
TEST(ParseDuration, Faults) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"300", "time: missing unit in duration \"300\""},
      {"1.5", "time: missing unit in duration \"1.5\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"5 s", "time: unknown unit \" s\" in duration \"5 s\""},
      {"5S", "time: unknown unit \"S\" in duration \"5S\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : cases) {
    std::chrono::nanoseconds got{};
    EXPECT_EQ(ParseDuration(c.in, &got).message(), c.err) << c.in;
  }
}

// The delay is cut down to whole seconds and raised to at least one: 90.5s gives 90s, 1999ms gives
// 1s, and 500ms, 0 and -5s each give 1s.
TEST(EverySchedule, RoundsToWholeSecondsAndDueAtWholeSecond) {
  const TimePoint added = Local(2024, 1, 15, 10, 0, 0, 700);
  struct Case {
    const char* expr;
    std::chrono::seconds delay;
  } cases[] = {
      {"@every 300s", 300s}, {"@every 500ms", 1s}, {"@every 90.5s", 90s}, {"@every 1m30s", 90s},
      {"@every 1h", 1h},     {"@every 0", 1s},     {"@every -5s", 1s},    {"@every 1999ms", 1s},
  };
  for (const auto& c : cases) {
    std::shared_ptr<const Schedule> s;
    ASSERT_FALSE(Parse(c.expr, &s)) << c.expr;
    // Parse returns the base type, and the delay is read through EverySchedule, so the cast also
    // proves which kind of schedule "@every" produces.
    auto every = std::dynamic_pointer_cast<const EverySchedule>(s);
    ASSERT_NE(every, nullptr) << c.expr;
    EXPECT_EQ(every->delay(), c.delay) << c.expr;
    // The fraction of a second of the current time is dropped.
    EXPECT_EQ(s->Next(added), Local(2024, 1, 15, 10, 0, 0) + c.delay) << c.expr;
  }
  std::shared_ptr<const Schedule> s;
  ASSERT_FALSE(Parse("@every 300s", &s));
  EXPECT_EQ(s->Next(added), Local(2024, 1, 15, 10, 5, 0));
  // Feeding a result back into Next moves on by one full delay, so repeated runs keep their
  // spacing.
  EXPECT_EQ(s->Next(Local(2024, 1, 15, 10, 5, 0)), Local(2024, 1, 15, 10, 10, 0));
  // Far-future times that would overflow mean "no further run".
  EXPECT_EQ(s->Next(TimePoint::max() - 10s), std::nullopt);
}

TEST(Parse, ExpressionsAndTheirNextRun) {
  // Monday 15 January 2024, 10:00:00.700 local time.
  const TimePoint from = Local(2024, 1, 15, 10, 0, 0, 700);
  // Fields run second, minute, hour, day of month, month, day of week. A start with a step
  // continues to the field's end, so 7/20 means seconds 7, 27 and 47, while 5-10/2 means 5, 7 and
  // 9. An empty want stands for no run.
  struct Case {
    const char* expr;
    std::optional<TimePoint> want;
  } cases[] = {
      {"0 * * * * *", Local(2024, 1, 15, 10, 1, 0)},
      {"* * * * * *", Local(2024, 1, 15, 10, 0, 1)},
      {"*/15 * * * * *", Local(2024, 1, 15, 10, 0, 15)},
      {"5-10/2 * * * * *", Local(2024, 1, 15, 10, 0, 5)},
      {"7/20 * * * * *", Local(2024, 1, 15, 10, 0, 7)},
      {"10/60 * * * * *", Local(2024, 1, 15, 10, 0, 10)},  // a step of the whole range: the start only
      {"  30   5 10 * * *  ", Local(2024, 1, 15, 10, 5, 30)},
      {"0 0 9 * * *", Local(2024, 1, 16, 9, 0, 0)},
      {"0 0 1,3-4 * * *", Local(2024, 1, 16, 1, 0, 0)},
      {"0 0 12 * * MON-FRI", Local(2024, 1, 15, 12, 0, 0)},
      {"0 0 12 * * sat,Sun", Local(2024, 1, 20, 12, 0, 0)},
      {"0 0 0 * FEB *", Local(2024, 2, 1, 0, 0, 0)},
      {"0 0 0 29 2 *", Local(2024, 2, 29, 0, 0, 0)},
      {"0 0 0 20 * 3", Local(2024, 1, 17, 0, 0, 0)},  // both days restricted: either matches
      {"0 0 0 20 * ?", Local(2024, 1, 20, 0, 0, 0)},  // one is a wildcard: both must match
      {"0 0 0 */2 * 3", Local(2024, 1, 17, 0, 0, 0)},
      {"0 0 0 30 2 *", std::nullopt},  // never
      {"@yearly", Local(2025, 1, 1, 0, 0, 0)},
      {"@annually", Local(2025, 1, 1, 0, 0, 0)},
      {"@monthly", Local(2024, 2, 1, 0, 0, 0)},
      {"@weekly", Local(2024, 1, 21, 0, 0, 0)},
      {"@daily", Local(2024, 1, 16, 0, 0, 0)},
      {"@midnight", Local(2024, 1, 16, 0, 0, 0)},
      {"@hourly", Local(2024, 1, 15, 11, 0, 0)},
  };
  for (const auto& c : cases) {
    std::shared_ptr<const Schedule> s;
    auto err = Parse(c.expr, &s);
    // Stops the test on a failure, because s would be null when Next is called on it below.
    ASSERT_FALSE(err) << c.expr << ": " << err.message();
    EXPECT_EQ(s->Next(from), c.want) << c.expr;
  }
}

TEST(Parse, DaylightSavingChanges) {
  std::shared_ptr<const Schedule> s;
  // 31 March 2024 has no 02:30 (02:00 becomes 03:00): that day has no run.
  ASSERT_FALSE(Parse("0 30 2 * * *", &s));
  EXPECT_EQ(s->Next(Local(2024, 3, 30, 12, 0, 0)), Local(2024, 4, 1, 2, 30, 0));
  // 27 October 2024 has 02:30 twice (03:00 summer time becomes 02:00): both run.
  const TimePoint first = Local(2024, 10, 27, 0, 0, 0) + 150min;  // the summer-time one
  // Adding 150 elapsed minutes to midnight names the earlier 02:30 without ambiguity; Local(…, 2,
  // 30, 0) would leave the choice between the two to mktime.
  EXPECT_EQ(s->Next(Local(2024, 10, 27, 0, 0, 0)), first);
  EXPECT_EQ(s->Next(first), first + 1h);
  EXPECT_EQ(s->Next(first + 1h), Local(2024, 10, 28, 2, 30, 0));
  // Daily midnight runs stay at local midnight across both changes.
  ASSERT_FALSE(Parse("@daily", &s));
  // Next looks strictly after its argument: starting exactly on a midnight run yields the
  // following midnight, not the same instant.
  EXPECT_EQ(s->Next(Local(2024, 3, 31, 0, 0, 0)), Local(2024, 4, 1, 0, 0, 0));
  EXPECT_EQ(s->Next(Local(2024, 10, 27, 0, 0, 0)), Local(2024, 10, 28, 0, 0, 0));
  // The repeated hour makes this local day 25 hours long, so adding a fixed 24 hours would land on
  // 23:00.
  EXPECT_EQ(s->Next(Local(2024, 10, 27, 0, 0, 0)).value() - Local(2024, 10, 27, 0, 0, 0), 25h);
}

// A step may equal the number of values in its field but not exceed it: 10/60 parses in the table
// above, 0-59/61 does not. The bound also matters for huge steps, since 10 + 4294967290 would wrap
// to 4 in unsigned 32-bit arithmetic. For "-1" and "1,,2" the text that fails is an empty piece
// left by splitting, hence the blank in the message.
TEST(Parse, RefusedExpressions) {
  struct Case {
    const char* expr;
    const char* err;
  } cases[] = {
      {"", "empty schedule expression"},
      {"0 * * * *", "expected exactly 6 fields, found 5: [0 * * * *]"},
      {"*/5 * * * *", "expected exactly 6 fields, found 5: [*/5 * * * *]"},
      {"0 0 0 * * * 2024", "expected exactly 6 fields, found 7: [0 0 0 * * * 2024]"},
      {"60 * * * * *", "end of range (60) above maximum (59): 60"},
      {"* 0-60 * * * *", "end of range (60) above maximum (59): 0-60"},
      {"* * 24 * * *", "end of range (24) above maximum (23): 24"},
      {"* * * 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"* * * * 13 *", "end of range (13) above maximum (12): 13"},
      {"* * * * * 7", "end of range (7) above maximum (6): 7"},
      {"5-1 * * * * *", "beginning of range (5) beyond end of range (1): 5-1"},
      {"*/0 * * * * *", "step of range should be a positive number: */0"},
      {"10/4294967290 * * * * *", "step of range (4294967290) above the field's range (60): 10/4294967290"},
      {"* 0-59/61 * * * *", "step of range (61) above the field's range (60): 0-59/61"},
      {"* * */25 * * *", "step of range (25) above the field's range (24): */25"},
      {"* * * 1/32 * *", "step of range (32) above the field's range (31): 1/32"},
      {"* * * * * SUN/8", "step of range (8) above the field's range (7): SUN/8"},
      {"1/2/3 * * * * *", "too many slashes: 1/2/3"},
      {"1-2-3 * * * * *", "too many hyphens: 1-2-3"},
      {"-1 * * * * *", "failed to parse int from : invalid syntax"},
      {"1,,2 * * * * *", "failed to parse int from : invalid syntax"},
      {"x * * * * *", "failed to parse int from x: invalid syntax"},
      {"* * * * * FOO", "failed to parse int from FOO: invalid syntax"},
      {"*/-2 * * * * *", "negative number (-2) not allowed: -2"},
      {"99999999999 * * * * *", "failed to parse int from 99999999999: value out of range"},
      {"@every", "unrecognized descriptor: @every"},
      {"@every 5", "failed to parse duration @every 5: time: missing unit in duration \"5\""},
      {"@every 5 s", "failed to parse duration @every 5 s: time: unknown unit \" s\" in duration \"5 s\""},
      {"@fortnightly", "unrecognized descriptor: @fortnightly"},
      {"@DAILY", "unrecognized descriptor: @DAILY"},
  };
  for (const auto& c : cases) {
    std::shared_ptr<const Schedule> s;
    EXPECT_EQ(Parse(c.expr, &s).message(), c.err) << c.expr;
    // A refused expression must leave the caller's pointer null, so no partly built schedule can
    // be used.
    EXPECT_EQ(s, nullptr) << c.expr;
  }
}

}  // namespace
}  // namespace kesto::cron
