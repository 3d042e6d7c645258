/*
 * Runs tables of texts through Parse and compares the instant or the fault text that comes back.
 * Accepted rows are compared in seconds, nanoseconds and UnixMilli, which pins the reading and the
 * cut to milliseconds together. Refused rows pin the exact wording of the fault and that the
 * caller's seconds keep their old value. The last test reads one text in two further zones, which
 * shows that the offset is taken from the argument.
 */
#include "service/util/datetime/datetime.h"

#include <gtest/gtest.h>

#include <string>

namespace kesto::datetime {
namespace {

// The expected seconds are the wall clock less 28800. Half a second before the epoch shows the
// sign rule: 07:59:59.5 in CST is second -1 plus 500000000 ns, so UnixMilli gives -1000 + 500 =
// -500. In the fraction rows missing digits count as zeros (.123 is 123000000 ns) and digits after
// the ninth are dropped, not rounded.
TEST(DateTime, ReadsCstWallClock) {
  struct Case {
    std::string text;
    std::int64_t unix_seconds;
    std::int32_t nanos;
    std::int64_t millis;
  } cases[] = {
      // 2024-01-05 00:30:00 UTC
      {"2024-01-05 08:30:00", 1704414600, 0, 1704414600000},
      {"2024-01-05 8:30:00", 1704414600, 0, 1704414600000},
      {"1970-01-01 08:00:00", 0, 0, 0},
      {"1970-01-01 07:59:59.5", -1, 500000000, -500},
      {"2024-02-29 23:59:59", 1709222399, 0, 1709222399000},
      {"2000-02-29 12:00:00", 951796800, 0, 951796800000},
      {"2024-01-05 08:30:00.123", 1704414600, 123000000, 1704414600123},
      {"2024-01-05 08:30:00,5", 1704414600, 500000000, 1704414600500},
      {"2024-01-05 08:30:00.1234567899999", 1704414600, 123456789, 1704414600123},
      {"0000-01-01 08:00:00", -62167219200, 0, -62167219200000},
      {"9999-12-31 23:59:59", 253402271999, 0, 253402271999000},
  };
  for (const auto& c : cases) {
    Instant got;
    Error err = Parse(c.text, cstZone, got);
    // Ends the test at a refused row, so the comparisons below do not run on an instant that Parse
    // did not fill.
    ASSERT_FALSE(err) << c.text << ": " << err.message();
    EXPECT_EQ(got.unix_seconds, c.unix_seconds) << c.text;
    EXPECT_EQ(got.nanos, c.nanos) << c.text;
    EXPECT_EQ(got.UnixMilli(), c.millis) << c.text;
  }
}

TEST(DateTime, RefusesWithFaultText) {
  // The middle of a layout fault, followed by the unread rest and the layout piece it failed to
  // match. In "2024-01-05 123:30:00" the hour takes the two digits 12, so the rest "3:30:00" is
  // what meets ":". Range and extra-text rows go without this part.
  const std::string as = " as \"2006-01-02 15:04:05\": cannot parse ";
  struct Case {
    std::string text;
    std::string fault;
  } cases[] = {
      {"", "parsing time \"\"" + as + "\"\" as \"2006\""},
      {"2024/01/05 08:30:00", "parsing time \"2024/01/05 08:30:00\"" + as + "\"/01/05 08:30:00\" as \"-\""},
      {"24-01-05 08:30:00", "parsing time \"24-01-05 08:30:00\"" + as + "\"24-01-05 08:30:00\" as \"2006\""},
      {"2024-1-05 08:30:00", "parsing time \"2024-1-05 08:30:00\"" + as + "\"1-05 08:30:00\" as \"01\""},
      {"2024-01-5 08:30:00", "parsing time \"2024-01-5 08:30:00\"" + as + "\"5 08:30:00\" as \"02\""},
      {"2024-01-05T08:30:00", "parsing time \"2024-01-05T08:30:00\"" + as + "\"T08:30:00\" as \" \""},
      {"2024-01-05  08:30:00", "parsing time \"2024-01-05  08:30:00\"" + as + "\" 08:30:00\" as \"15\""},
      {"2024-01-05 123:30:00", "parsing time \"2024-01-05 123:30:00\"" + as + "\"3:30:00\" as \":\""},
      {"2024-01-05 08:3:00", "parsing time \"2024-01-05 08:3:00\"" + as + "\"3:00\" as \"04\""},
      {"2024-01-05 08:30", "parsing time \"2024-01-05 08:30\"" + as + "\"\" as \":\""},
      {"2024-01-05 08:30:0", "parsing time \"2024-01-05 08:30:0\"" + as + "\"0\" as \"05\""},
      {"2024-01-05 08:30:00 ", "parsing time \"2024-01-05 08:30:00 \": extra text: \" \""},
      {"2024-01-05 08:30:00.", "parsing time \"2024-01-05 08:30:00.\": extra text: \".\""},
      {"2024-01-05 08:30:00Z", "parsing time \"2024-01-05 08:30:00Z\": extra text: \"Z\""},
      {" 2024-01-05 08:30:00",
       "parsing time \" 2024-01-05 08:30:00\"" + as + "\" 2024-01-05 08:30:00\" as \"2006\""},
      {"2024-13-05 08:30:00", "parsing time \"2024-13-05 08:30:00\": month out of range"},
      {"2024-00-05 08:30:00", "parsing time \"2024-00-05 08:30:00\": month out of range"},
      {"2024-02-30 08:30:00", "parsing time \"2024-02-30 08:30:00\": day out of range"},
      {"2023-02-29 08:30:00", "parsing time \"2023-02-29 08:30:00\": day out of range"},
      {"1900-02-29 08:30:00", "parsing time \"1900-02-29 08:30:00\": day out of range"},
      {"2024-04-31 08:30:00", "parsing time \"2024-04-31 08:30:00\": day out of range"},
      {"2024-01-00 08:30:00", "parsing time \"2024-01-00 08:30:00\": day out of range"},
      {"2024-01-05 24:00:00", "parsing time \"2024-01-05 24:00:00\": hour out of range"},
      {"2024-01-05 08:60:00", "parsing time \"2024-01-05 08:60:00\": minute out of range"},
      {"2024-01-05 08:30:60", "parsing time \"2024-01-05 08:30:60\": second out of range"},
      // Control and non-ASCII bytes are shown escaped.
      {"2024-01-05 08:30:00\n", "parsing time \"2024-01-05 08:30:00\\x0a\": extra text: \"\\x0a\""},
      {"2024年", "parsing time \"2024\\xe5\\xb9\\xb4\"" + as + "\"\\xe5\\xb9\\xb4\" as \"-\""},
      {"\"x\\", "parsing time \"\\\"x\\\\\"" + as + "\"\\\"x\\\\\" as \"2006\""},
  };
  for (const auto& c : cases) {
    // Starts away from the default of zero, so that zeros written on a failure would show up.
    Instant got{7, 7};
    Error err = Parse(c.text, cstZone, got);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.message(), c.fault);
    EXPECT_EQ(got.unix_seconds, 7);
  }
}

TEST(DateTime, OtherZones) {
  Instant got;
  ASSERT_FALSE(Parse("2024-01-05 08:30:00", FixedZone{"UTC", 0}, got));
  // With offset 0 the wall clock is already UTC: the CST result 1704414600 plus 28800 is
  // 1704443400.
  EXPECT_EQ(got.unix_seconds, 1704443400);
  ASSERT_FALSE(Parse("2024-01-05 08:30:00", FixedZone{"EST", -5 * 3600}, got));
  // West of UTC the offset is negative, so taking it away adds: 08:30 EST is 13:30 UTC, 18000
  // seconds later.
  EXPECT_EQ(got.unix_seconds, 1704443400 + 5 * 3600);
}

}  // namespace
}  // namespace kesto::datetime
