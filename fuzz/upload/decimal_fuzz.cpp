// Fuzzes the decimal reader against an independent check of the syntax and the C library's
// correctly rounded strtod.
#include <locale.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/util/decimal/decimal.h"

static bool Digit(char c) { return c >= '0' && c <= '9'; }

// sign? (digits with at most one point, at least one digit) ([eE] sign? digits)?
static bool WellFormed(std::string_view s, bool& zero) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool digits = false, point = false;
  zero = true;
  for (; i < s.size(); ++i) {
    if (Digit(s[i])) {
      digits = true;
      if (s[i] != '0') zero = false;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!digits) return false;
  if (i == s.size()) return true;
  if (s[i] != 'e' && s[i] != 'E') return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (!Digit(s[i])) return false;
  }
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 400) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  double got = 0;
  kesto::Error err = kesto::decimal::Parse(text, got);
  bool zero = false;
  bool ok = WellFormed(text, zero);
  if (!ok) {
    if (!err) std::abort();
    if (err.message().rfind("can't convert " + text + " to decimal", 0) != 0) std::abort();
    return 0;
  }
  if (err) {
    // Only an exponent beyond 32 bits may refuse a well-formed text.
    if (err.message() != "can't convert " + text + " to decimal: fractional part too long") std::abort();
    return 0;
  }
  if (zero) {
    if (got != 0 || std::signbit(got)) std::abort();
    return 0;
  }
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  std::string plain = text[0] == '+' ? text.substr(1) : text;
  double want = strtod_l(plain.c_str(), nullptr, c_locale);
  if (!(got == want && std::signbit(got) == std::signbit(want))) std::abort();
  return 0;
}
