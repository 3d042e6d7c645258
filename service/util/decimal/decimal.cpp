#include "service/util/decimal/decimal.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace kesto::decimal {
namespace {

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

Error Fault(std::string_view text, std::string_view detail) {
  if (detail.empty()) return Error::New(fmt::format("can't convert {} to decimal", text));
  return Error::New(fmt::format("can't convert {} to decimal: {}", text, detail));
}

enum class ExpResult { kOk, kSyntax, kRange };

// A signed 32-bit whole number, read the way the platform's other services read exponents:
// digits left to right, a value that outgrows 32 bits is a range fault at once, any other
// character a syntax fault.
ExpResult ParseExponent(std::string_view s, std::int64_t& out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  if (i == s.size()) return ExpResult::kSyntax;
  constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
  std::uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (!IsDigit(s[i])) return ExpResult::kSyntax;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
    if (v > kMax32) return ExpResult::kRange;
  }
  if (!neg && v > static_cast<std::uint64_t>(kInt32Max)) return ExpResult::kRange;
  if (neg && v > static_cast<std::uint64_t>(kInt32Max) + 1) return ExpResult::kRange;
  out = neg ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
  return ExpResult::kOk;
}

// The fault for a text that the fast reader did not accept, in the order of the checks:
// exponent, points, digits, exponent range.
Error Diagnose(std::string_view text) {
  size_t e = text.find_first_of("eE");
  std::string_view mant = text.substr(0, e);
  std::int64_t exp = 0;
  if (e != std::string_view::npos) {
    switch (ParseExponent(text.substr(e + 1), exp)) {
      case ExpResult::kSyntax:
        return Fault(text, "exponent is not numeric");
      case ExpResult::kRange:
        return Fault(text, "fractional part too long");
      case ExpResult::kOk:
        break;
    }
  }
  size_t point = std::string_view::npos;
  for (size_t i = 0; i < mant.size(); ++i) {
    if (mant[i] != '.') continue;
    if (point != std::string_view::npos) return Fault(text, "too many .s");
    point = i;
  }
  size_t i = 0;
  if (i < mant.size() && (mant[i] == '+' || mant[i] == '-')) ++i;
  bool digits = false;
  for (; i < mant.size(); ++i) {
    if (IsDigit(mant[i])) {
      digits = true;
    } else if (mant[i] != '.') {
      return Fault(text, "");
    }
  }
  if (!digits) return Fault(text, "");
  if (point != std::string_view::npos) exp -= static_cast<std::int64_t>(mant.size() - point - 1);
  if (exp < kInt32Min || exp > kInt32Max) return Fault(text, "fractional part too long");
  // Every fault is caught above; the fast reader refuses nothing else.
  return Fault(text, "");
}

// The exact value of the mantissa `digits` (digits with at most one point, the point
// already counted in exp10) × 10^exp10, rounded to the nearest double by the standard
// library's correctly rounded reader. Kept out of line: long mantissas and large exponents are
// rare, and the common path stays small.
[[gnu::noinline]] double SlowValue(bool neg, std::string_view digits, std::int64_t exp10) {
  std::string buf;
  buf.reserve(digits.size() + 24);
  for (char c : digits) {
    if (c == '.' || (buf.empty() && c == '0')) continue;  // no point, no leading zeros
    buf.push_back(c);
  }
  if (buf.empty()) return 0.0;  // a decimal zero carries no sign
  const size_t sig = buf.size();
  buf.push_back('e');
  buf.append(std::to_string(exp10));
  double v = 0;
  auto [ptr, ec] = std::from_chars(buf.data(), buf.data() + buf.size(), v);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    // Without leading zeros the count of digits tells the magnitude.
    v = exp10 + static_cast<std::int64_t>(sig) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return neg ? -v : v;
}

}  // namespace

Error ParseAny(std::string_view text, double& out) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t i = 0;
  bool neg = false;
  if (i < n && (p[i] == '+' || p[i] == '-')) {
    neg = p[i] == '-';
    ++i;
  }
  // Mantissa digits gathered into m while they fit (19 digits always do).
  std::uint64_t m = 0;
  const size_t int_start = i;
  for (unsigned d; i < n && (d = static_cast<unsigned char>(p[i] - '0')) < 10; ++i) m = m * 10 + d;
  size_t digits = i - int_start;
  size_t frac = 0;
  if (i < n && p[i] == '.') {
    const size_t frac_start = ++i;
    for (unsigned d; i < n && (d = static_cast<unsigned char>(p[i] - '0')) < 10; ++i) m = m * 10 + d;
    frac = i - frac_start;
    digits += frac;
  }
  if (digits == 0) return Diagnose(text);
  std::int64_t exp = 0;
  if (i < n) {
    if ((p[i] | 0x20) != 'e') return Diagnose(text);
    if (ParseExponent(text.substr(i + 1), exp) != ExpResult::kOk) return Diagnose(text);
  }
  const std::int64_t exp10 = exp - static_cast<std::int64_t>(frac);
  if (exp10 < kInt32Min || exp10 > kInt32Max) return Diagnose(text);

  // Up to 19 digits m is exact. When it is also an exact double and so is the power of ten,
  // one rounding gives the nearest double.
  constexpr std::uint64_t kExact = 1ull << 53;
  if (digits <= 19) {
    if (m == 0) {  // a decimal zero carries no sign
      out = 0.0;
      return {};
    }
    if (m <= kExact && exp10 >= -22 && exp10 <= 22) {
      double v = static_cast<double>(m);
      v = exp10 < 0 ? v / kPow10[-exp10] : v * kPow10[exp10];
      out = neg ? -v : v;
      return {};
    }
  }
  out = SlowValue(neg, text.substr(int_start, digits + (frac > 0 ? 1 : 0)), exp10);
  return {};
}

}  // namespace kesto::decimal
