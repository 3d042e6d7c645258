/*
 * Checks the decimal reader through Parse, which reads short plain numbers itself and hands other
 * texts to ParseAny. The rows therefore reach the inline path, the exact-double path, the slow
 * path for long mantissas or large exponents, and the diagnosis of refused texts. Values, the sign
 * of zero and fault texts have a test apiece, since a plain comparison cannot tell -0 from +0.
 */
#include "service/util/decimal/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kesto::decimal {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// "0.1e1" gathers m = 1 with one fraction digit, so the power of ten is 1 - 1 = 0 and the value 1.
// "9007199254740993" is 2^53 + 1, too large for the exact path, and goes to the slow one. "1e400"
// overflows there: 400 plus one digit is above 0, which gives infinity, while "1e-400" gives -399
// and so zero.
TEST(Decimal, ReadsValues) {
  struct Case {
    std::string text;
    double want;
  } cases[] = {
      {"100", 100},
      {"2000.5", 2000.5},
      {"-0.85", -0.85},
      {"+1.5", 1.5},
      {".5", 0.5},
      {"-.5", -0.5},
      {"5.", 5},
      {"007", 7},
      {"1e3", 1000},
      {"1E-2", 0.01},
      {"1.25e+2", 125},
      {"0.1", 0.1},
      {"0.1e1", 1},
      {"123.4", 123.4},
      {"1e0000000000000000000005", 1e5},
      // Beyond the fast path: long mantissas and large exponents are still the nearest double.
      {"9007199254740993", 9007199254740992.0},  // halfway: ties to even
      {"9007199254740995", 9007199254740996.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"0.30000000000000000000000000000000000001", 0.3},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"4.9e-324", 4.9e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1e23", 1e23},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e2147483647", kInf},
      {"1e-400", 0},
      {"1e-2147483648", 0},
  };
  for (const auto& c : cases) {
    double got = -12345;
    Error err = Parse(c.text, got);
    ASSERT_FALSE(err) << c.text << ": " << err.message();
    // Compared without a tolerance, because the reader promises the nearest double and a result
    // one step away is wrong.
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// A zero mantissa leaves Parse for ParseAny, which returns 0.0 before it applies the sign or looks
// at the power of ten.
TEST(Decimal, ZeroHasNoSign) {
  for (const char* text : {"0", "-0", "-0.000", "+0e5", "-0e-999"}) {
    double got = 1;
    ASSERT_FALSE(Parse(text, got)) << text;
    EXPECT_EQ(got, 0.0) << text;
    EXPECT_FALSE(std::signbit(got)) << text;
  }
}

// Rows with two faults fix the order of the checks: "1.2.3e4.5" reports its exponent, not its
// points. "0.1e-2147483648" has a written exponent that fits 32 bits, but the one fraction digit
// takes it to -2147483649, out of range.
TEST(Decimal, RefusesWithFaultText) {
  struct Case {
    // A std::string keeps its length, so the row with a zero byte stays two bytes long.
    std::string text;
    std::string fault;
  } cases[] = {
      {"", "can't convert  to decimal"},
      {"abc", "can't convert abc to decimal"},
      {" 100", "can't convert  100 to decimal"},
      {"100 ", "can't convert 100  to decimal"},
      {"1,000", "can't convert 1,000 to decimal"},
      {"1_000", "can't convert 1_000 to decimal"},
      {".", "can't convert . to decimal"},
      {"-", "can't convert - to decimal"},
      {"+-1", "can't convert +-1 to decimal"},
      {".-5", "can't convert .-5 to decimal"},
      {"1-", "can't convert 1- to decimal"},
      {"inf", "can't convert inf to decimal"},
      {"NaN", "can't convert NaN to decimal"},
      {"0x10", "can't convert 0x10 to decimal"},
      {std::string("1\0", 2), std::string("can't convert 1\0 to decimal", 27)},
      {"1.2.3", "can't convert 1.2.3 to decimal: too many .s"},
      {"..", "can't convert .. to decimal: too many .s"},
      {"1.2.3e4", "can't convert 1.2.3e4 to decimal: too many .s"},
      {"1e", "can't convert 1e to decimal: exponent is not numeric"},
      {"e5", "can't convert e5 to decimal"},
      {"1e1.5", "can't convert 1e1.5 to decimal: exponent is not numeric"},
      {"1e+", "can't convert 1e+ to decimal: exponent is not numeric"},
      {"1e5e6", "can't convert 1e5e6 to decimal: exponent is not numeric"},
      {"1.2.3e4.5", "can't convert 1.2.3e4.5 to decimal: exponent is not numeric"},  // exponent first
      {"x1e 5", "can't convert x1e 5 to decimal: exponent is not numeric"},
      {"1e2147483648", "can't convert 1e2147483648 to decimal: fractional part too long"},
      {"1e-2147483649", "can't convert 1e-2147483649 to decimal: fractional part too long"},
      {"1e99999999999", "can't convert 1e99999999999 to decimal: fractional part too long"},
      {"0.1e-2147483648", "can't convert 0.1e-2147483648 to decimal: fractional part too long"},
  };
  for (const auto& c : cases) {
    double got = 42;
    Error err = Parse(c.text, got);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.message(), c.fault);
    EXPECT_EQ(got, 42) << "value changed on failure: " << c.text;
  }
}

}  // namespace
}  // namespace kesto::decimal
