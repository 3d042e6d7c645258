#include "service/util/datetime/datetime.h"

#include <string>

namespace kesto::datetime {
namespace {

constexpr std::string_view kLayout = "2006-01-02 15:04:05";

bool IsDigit(std::string_view s, size_t i) {
  return i < s.size() && static_cast<unsigned char>(s[i] - '0') < 10;
}

// Quoted for a fault text: control characters and bytes outside ASCII as \xNN, so that a
// hostile text cannot break the log record it ends up in.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

Error CannotParse(std::string_view text, std::string_view rest, std::string_view elem) {
  return Error::New("parsing time " + Quote(text) + " as " + Quote(kLayout) + ": cannot parse " +
                    Quote(rest) + " as " + Quote(elem));
}

Error OutOfRange(std::string_view text, std::string_view what) {
  return Error::New("parsing time " + Quote(text) + ": " + std::string(what) + " out of range");
}

// Reads a number of exactly `width` digits (or, with `flexible`, one or two) from the front
// of `rest`.
bool Number(std::string_view& rest, int width, bool flexible, int& out) {
  int v = 0, k = 0;
  for (; k < width && IsDigit(rest, static_cast<size_t>(k)); ++k) v = v * 10 + (rest[k] - '0');
  if (k < width && !(flexible && k >= 1)) return false;
  rest.remove_prefix(static_cast<size_t>(k));
  out = v;
  return true;
}

bool Literal(std::string_view& rest, char c) {
  if (rest.empty() || rest.front() != c) return false;
  rest.remove_prefix(1);
  return true;
}

bool IsLeap(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

Error Parse(std::string_view text, const FixedZone& zone, Instant& out) {
  std::string_view rest = text;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Each element in layout order; a range fault is reported as soon as its element is read,
  // the day only once the whole text is known to be well formed.
  if (!Number(rest, 4, false, year)) return CannotParse(text, rest, "2006");
  if (!Literal(rest, '-')) return CannotParse(text, rest, "-");
  if (!Number(rest, 2, false, month)) return CannotParse(text, rest, "01");
  if (month < 1 || month > 12) return OutOfRange(text, "month");
  if (!Literal(rest, '-')) return CannotParse(text, rest, "-");
  if (!Number(rest, 2, false, day)) return CannotParse(text, rest, "02");
  if (!Literal(rest, ' ')) return CannotParse(text, rest, " ");
  if (!Number(rest, 2, true, hour)) return CannotParse(text, rest, "15");
  if (hour > 23) return OutOfRange(text, "hour");
  if (!Literal(rest, ':')) return CannotParse(text, rest, ":");
  if (!Number(rest, 2, false, minute)) return CannotParse(text, rest, "04");
  if (minute > 59) return OutOfRange(text, "minute");
  if (!Literal(rest, ':')) return CannotParse(text, rest, ":");
  if (!Number(rest, 2, false, second)) return CannotParse(text, rest, "05");
  if (second > 59) return OutOfRange(text, "second");
  std::int32_t nanos = 0;
  if (rest.size() >= 2 && (rest[0] == '.' || rest[0] == ',') && IsDigit(rest, 1)) {
    size_t k = 1;
    std::int32_t scale = 100000000;
    for (; IsDigit(rest, k); ++k) {
      nanos += (rest[k] - '0') * scale;
      scale /= 10;  // reaches 0 after nine digits: later digits add nothing
    }
    rest.remove_prefix(k);
  }
  if (!rest.empty()) return Error::New("parsing time " + Quote(text) + ": extra text: " + Quote(rest));
  if (day < 1 || day > DaysIn(month, year)) return OutOfRange(text, "day");

  std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  out.unix_seconds = days * 86400 + hour * 3600 + minute * 60 + second - zone.offset_seconds;
  out.nanos = nanos;
  return {};
}

}  // namespace kesto::datetime
