#pragma once
// The decimal number reader for uploaded values (density, heights, volumes).
//
// Accepted text: an optional sign ("+" or "-"), then digits with at most one decimal point
// (at least one digit in all), then optionally "e" or "E" followed by a whole exponent with
// an optional sign. Nothing else: no spaces, no thousands separators, no "inf"/"nan", no hex.
// Examples: "100", "-0.85", ".5", "5.", "1.25e3", "7E-2".
//
// The value is the nearest double to the exact decimal value (ties to even); magnitudes
// beyond the double range become infinities, tiny ones zero. A zero mantissa gives +0.
//
// Fault texts (the argument is the whole text that was read):
//   "can't convert %s to decimal"                                  not a number
//   "can't convert %s to decimal: too many .s"                     more than one point
//   "can't convert %s to decimal: exponent is not numeric"         exponent not whole
//   "can't convert %s to decimal: fractional part too long"        exponent out of range
// The exponent is checked first, then the points, then the digits; the exponent range is
// that of a signed 32-bit number, for the written exponent and for it less the count of
// fraction digits.

#include <string_view>

#include "service/util/errors/error.h"

namespace kesto::decimal {

// Reads `text`; on success stores the value in `out`, on failure leaves `out` unchanged and
// returns the fault.
inline Error Parse(std::string_view text, double& out);

// Parse for every form; Parse itself handles the common short forms inline.
Error ParseAny(std::string_view text, double& out);

namespace internal {
inline constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
}  // namespace internal

// Plain numbers ("-123.45": a sign, at most 15 digits, a point) are read here: a table of tens
// of thousands of them is read per upload, and a call per number would cost more than the
// reading. Both the mantissa and the power of ten are then exact doubles, so one rounding
// gives the nearest double. Everything else goes to ParseAny.
inline Error Parse(std::string_view text, double& out) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t i = 0;
  if (n > 0 && (p[0] == '-' || p[0] == '+')) i = 1;
  const size_t start = i;
  unsigned long long m = 0;
  size_t point = n;  // position of the point, n when none
  for (; i < n; ++i) {
    unsigned d = static_cast<unsigned char>(p[i] - '0');
    if (d < 10) {
      m = m * 10 + d;
    } else if (p[i] == '.' && point == n) {
      point = i;
    } else {
      return ParseAny(text, out);
    }
  }
  const size_t digits = n - start - (point != n ? 1 : 0);
  if (digits == 0 || digits > 15 || m == 0) return ParseAny(text, out);
  double v = static_cast<double>(m);
  if (point != n) v /= internal::kPow10[n - 1 - point];
  out = p[0] == '-' ? -v : v;
  return {};
}

}  // namespace kesto::decimal
