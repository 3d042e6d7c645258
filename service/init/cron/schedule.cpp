/*
 * Turns a schedule expression or a duration text into values and computes when a schedule next
 * fires in local time. Parse picks one of two paths: text starting with '@' is rewritten to six
 * fields or becomes an EverySchedule, the rest goes field by field through ParseField, ParseRange
 * and Bits into the 64-bit masks of a FieldSchedule. Next then searches those masks against the
 * broken-down local time. A fault comes back as an Error that tests true, and the caller's output
 * is written only once parsing has succeeded. The schedules keep no state between calls to Next.
 */
#include "service/init/cron/schedule.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <cctype>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

namespace kesto::cron {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// ---- durations ----------------------------------------------------------------------------

constexpr std::uint64_t kNegLimit = std::uint64_t{1} << 63;  // |min int64|

std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits into *x; false on overflow past 1<<63.
bool LeadingInt(std::string_view& s, std::uint64_t* x) {
  std::size_t i = 0;
  std::uint64_t v = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Checked before multiplying: at or below this bound, v * 10 + 9 still fits 64 bits, so the
    // second check sees the true value. 1<<63 itself passes because a negative duration may need
    // it; ParseDuration refuses it for positive ones.
    if (v > kNegLimit / 10) return false;
    v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (v > kNegLimit) return false;
  }
  s.remove_prefix(i);
  *x = v;
  return true;
}

// Consumes leading digits of a fraction; digits past the precision of *x are dropped.
void LeadingFraction(std::string_view& s, std::uint64_t* x, double* scale) {
  std::size_t i = 0;
  std::uint64_t v = 0;
  double sc = 1;
  bool overflow = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // The remaining digits are still stepped over, so that the text left in s starts at the unit.
    if (overflow) continue;
    if (v > (kNegLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kNegLimit) {
      overflow = true;
      continue;
    }
    v = y;
    // The scale grows only with digits that were kept, so v / sc is the fraction: "25" gives v =
    // 25 and sc = 100.
    sc *= 10;
  }
  s.remove_prefix(i);
  *x = v;
  *scale = sc;
}

// Compares the whole unit text, so "m" and "ms" cannot be confused, and case matters: "S" is
// unknown.
bool UnitValue(std::string_view u, std::uint64_t* ns) {
  static constexpr std::pair<std::string_view, std::uint64_t> kUnits[] = {
      {"ns", 1},           {"us", 1000},      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1000},                                          // U+03BC Greek mu
      {"ms", 1000000},     {"s", 1000000000}, {"m", 60ull * 1000000000}, {"h", 3600ull * 1000000000},
  };
  for (const auto& [name, value] : kUnits) {
    if (u == name) {
      *ns = value;
      return true;
    }
  }
  return false;
}

// ---- schedule fields --------------------------------------------------------------------------

struct Bounds {
  unsigned min, max;
  const std::vector<std::string_view>* names;  // names[i] is the value min + i; may be null
};

const std::vector<std::string_view> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov", "dec"};
const std::vector<std::string_view> kDowNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

const Bounds kSeconds{0, 59, nullptr};
const Bounds kMinutes{0, 59, nullptr};
const Bounds kHours{0, 23, nullptr};
const Bounds kDom{1, 31, nullptr};
const Bounds kMonths{1, 12, &kMonthNames};
// Numbered like tm_wday, with Sunday as 0. A 7 for Sunday is above the maximum and is refused.
const Bounds kDow{0, 6, &kDowNames};

// Keeps empty pieces and returns at least one, so callers may read element 0 unchecked. "1,,2"
// gives "1", "" and "2", and the empty piece is later refused by ParseUint. The views point into
// the caller's text.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto pos = s.find(sep);
    out.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return out;
    s.remove_prefix(pos + 1);
  }
}

Error ParseUint(std::string_view expr, unsigned* out) {
  std::string_view digits = expr;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Error::New(fmt::format("failed to parse int from {}: invalid syntax", expr));
  std::uint64_t v = 0;
  for (char c : digits) {
    if (!IsDigit(c)) return Error::New(fmt::format("failed to parse int from {}: invalid syntax", expr));
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit v is refused long before it could wrap.
    if (v > std::numeric_limits<unsigned>::max()) {
      return Error::New(fmt::format("failed to parse int from {}: value out of range", expr));
    }
  }
  if (neg && v != 0) return Error::New(fmt::format("negative number (-{}) not allowed: {}", v, expr));
  *out = static_cast<unsigned>(v);
  return {};
}

// A name must match in full after lowering: "JAN" gives 1 + 0 = 1, while "january" falls through
// to ParseUint and fails there. Numbers remain valid in fields that have names.
Error ParseIntOrName(std::string_view expr, const Bounds& b, unsigned* out) {
  if (b.names != nullptr) {
    std::string lower(expr);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::size_t i = 0; i < b.names->size(); ++i) {
      if (lower == (*b.names)[i]) {
        *out = b.min + static_cast<unsigned>(i);
        return {};
      }
    }
  }
  return ParseUint(expr, out);
}

// Sets one bit per chosen value: 0, 59, 15 sets bits 0, 15, 30 and 45. The step must not be 0, or
// the loop would not end; ParseRange refuses that first. Values reach 59 at most, which leaves bit
// 63 free for kStarBit.
std::uint64_t Bits(unsigned min, unsigned max, unsigned step) {
  std::uint64_t bits = 0;
  for (std::uint64_t i = min; i <= max; i += step) bits |= std::uint64_t{1} << i;
  return bits;
}

// One element of a field's list: "*", "?", "a", "a-b", each with an optional "/step".
Error ParseRange(std::string_view expr, const Bounds& b, std::uint64_t* out) {
  // The step is cut off before the range, so "10-40/15" becomes "10-40" and "15", which selects
  // 10, 25 and 40.
  auto range_and_step = Split(expr, '/');
  if (range_and_step.size() > 2) return Error::New(fmt::format("too many slashes: {}", expr));
  auto low_and_high = Split(range_and_step[0], '-');
  if (low_and_high.size() > 2) return Error::New(fmt::format("too many hyphens: {}", expr));

  unsigned start = 0, end = 0, step = 1;
  std::uint64_t extra = 0;
  if (low_and_high[0] == "*" || low_and_high[0] == "?") {
    if (low_and_high.size() != 1)
      return Error::New(fmt::format("a range cannot start with a wildcard: {}", expr));
    start = b.min;
    end = b.max;
    extra = FieldSchedule::kStarBit;
  } else {
    if (auto err = ParseIntOrName(low_and_high[0], b, &start)) return err;
    end = start;
    if (low_and_high.size() == 2) {
      if (auto err = ParseIntOrName(low_and_high[1], b, &end)) return err;
    }
  }
  if (range_and_step.size() == 2) {
    if (auto err = ParseUint(range_and_step[1], &step)) return err;
    // "a/step" means "a-max/step".
    if (low_and_high.size() == 1) end = b.max;
    // A stepped wildcard no longer stands for every day.
    if (step > 1) extra = 0;
  }
  if (start < b.min) {
    return Error::New(fmt::format("beginning of range ({}) below minimum ({}): {}", start, b.min, expr));
  }
  if (end > b.max)
    return Error::New(fmt::format("end of range ({}) above maximum ({}): {}", end, b.max, expr));
  // Ranges do not wrap around: hours "22-2" must be written "22-23,0-2". This also catches an
  // open-ended start past the maximum, such as "60/5" in seconds, where end was set to 59.
  if (start > end) {
    return Error::New(fmt::format("beginning of range ({}) beyond end of range ({}): {}", start, end, expr));
  }
  if (step == 0) return Error::New(fmt::format("step of range should be a positive number: {}", expr));
  // A step beyond the field's span could only ever pick the start, and a huge one would wrap
  // the walk over the field's values around to small values.
  const unsigned span = b.max - b.min + 1;
  if (step > span) {
    return Error::New(fmt::format("step of range ({}) above the field's range ({}): {}", step, span, expr));
  }
  *out = Bits(start, end, step) | extra;
  return {};
}

// Joins the elements of the list by OR, so "1,15" sets bits 1 and 15. A star bit from one element
// survives the join: "*,5" still counts as a wildcard.
Error ParseField(std::string_view field, const Bounds& b, std::uint64_t* out) {
  std::uint64_t bits = 0;
  for (auto expr : Split(field, ',')) {
    std::uint64_t r = 0;
    if (auto err = ParseRange(expr, b, &r)) return err;
    bits |= r;
  }
  *out = bits;
  return {};
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Treats a run of whitespace as one separator and drops it at both ends, so no empty field is
// produced.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !IsSpace(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

Error ParseFields(std::string_view expr, std::shared_ptr<const Schedule>* out) {
  auto fields = Fields(expr);
  if (fields.size() != 6) {
    return Error::New(
        fmt::format("expected exactly 6 fields, found {}: [{}]", fields.size(), fmt::join(fields, " ")));
  }
  auto s = std::make_shared<FieldSchedule>();
  // The order here is the order of the fields in the expression; swapping two rows would silently
  // change the meaning of schedules. The pointers refer into *s, which is handed out only after
  // all six fields have parsed.
  const std::array<std::pair<const Bounds*, std::uint64_t*>, 6> targets = {{
      {&kSeconds, &s->second},
      {&kMinutes, &s->minute},
      {&kHours, &s->hour},
      {&kDom, &s->dom},
      {&kMonths, &s->month},
      {&kDow, &s->dow},
  }};
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (auto err = ParseField(fields[i], *targets[i].first, targets[i].second)) return err;
  }
  *out = std::move(s);
  return {};
}

// Names match exactly, including case. "@every" needs exactly one space before the duration: a
// second one would become part of the duration and be refused.
Error ParseDescriptor(std::string_view expr, std::shared_ptr<const Schedule>* out) {
  static constexpr std::pair<std::string_view, std::string_view> kDescriptors[] = {
      {"@yearly", "0 0 0 1 1 *"}, {"@annually", "0 0 0 1 1 *"}, {"@monthly", "0 0 0 1 * *"},
      {"@weekly", "0 0 0 * * 0"}, {"@daily", "0 0 0 * * *"},    {"@midnight", "0 0 0 * * *"},
      {"@hourly", "0 0 * * * *"},
  };
  for (const auto& [name, fields] : kDescriptors) {
    if (expr == name) return ParseFields(fields, out);
  }
  constexpr std::string_view kEvery = "@every ";
  if (expr.starts_with(kEvery)) {
    nanoseconds d{};
    if (auto err = ParseDuration(expr.substr(kEvery.size()), &d)) {
      return Error::New(fmt::format("failed to parse duration {}: {}", expr, err.message()));
    }
    *out = std::make_shared<EverySchedule>(d);
    return {};
  }
  return Error::New(fmt::format("unrecognized descriptor: {}", expr));
}

// Local midnight starting day `mday` of month `mon` (both may overflow; mktime normalises),
// and always later than `after`: where that midnight does not exist mktime may land before it.
std::time_t LocalMidnight(int year, int mon, int mday, std::time_t after) {
  std::tm x{};
  x.tm_year = year;
  x.tm_mon = mon;
  x.tm_mday = mday;
  // Lets mktime work out whether daylight-saving time applies on that date.
  x.tm_isdst = -1;
  std::time_t r = std::mktime(&x);
  // The result must move forward or the search in FieldSchedule::Next would not end. Where
  // midnight is skipped and mktime lands at 23:00 the day before, the search goes on one second at
  // a time until the date changes.
  return r > after ? r : after + 1;
}

}  // namespace

// "@every 500ms" becomes 1 s and "@every 90.5s" becomes 90 s. Zero and negative durations also
// become 1 s, so Next always lies after its argument.
EverySchedule::EverySchedule(nanoseconds d)
    : delay_(d < seconds(1) ? seconds(1) : std::chrono::floor<seconds>(d)) {}

std::optional<TimePoint> EverySchedule::Next(TimePoint t) const {
  auto frac = t.time_since_epoch() % seconds(1);
  // The remainder is negative for times before the epoch; adding a second makes the subtraction
  // below round down there too.
  if (frac < TimePoint::duration::zero()) frac += seconds(1);
  TimePoint base = t - frac;
  // Compared by subtraction, since base + delay_ could itself overflow.
  if (base > TimePoint::max() - delay_) return std::nullopt;
  return base + delay_;
}

// Searches by jumping to the next candidate. For "0 30 9 * * 1" from Monday 15 January 2024,
// 10:00:00.7, it starts at 10:00:01, moves hour by hour to Tuesday 00:00, day by day to Monday the
// 22nd, then by hours to 09:00 and by minutes to 09:30:00.
std::optional<TimePoint> FieldSchedule::Next(TimePoint t) const {
  // Starting at the next whole second makes the result strictly later than t, even when t itself
  // matches.
  std::time_t s = static_cast<std::time_t>(std::chrono::floor<seconds>(t.time_since_epoch()).count()) + 1;
  std::tm tm{};
  if (localtime_r(&s, &tm) == nullptr) return std::nullopt;
  // Ends the search for dates that do not exist, such as 30 February, which would otherwise go on
  // without end.
  const int year_limit = tm.tm_year + 5;
  auto has = [](std::uint64_t bits, int v) { return (bits >> v) & 1; };
  // Each step moves to the start of the next candidate month, day, hour, minute or second,
  // then starts over, since the move may have changed a coarser field.
  for (;;) {
    if (localtime_r(&s, &tm) == nullptr || tm.tm_year > year_limit) return std::nullopt;
    if (!has(month, tm.tm_mon + 1)) {
      s = LocalMidnight(tm.tm_year, tm.tm_mon + 1, 1, s);
      continue;
    }
    bool dom_match = has(dom, tm.tm_mday);
    bool dow_match = has(dow, tm.tm_wday);
    bool day_match = ((dom | dow) & kStarBit) ? dom_match && dow_match : dom_match || dow_match;
    if (!day_match) {
      s = LocalMidnight(tm.tm_year, tm.tm_mon, tm.tm_mday + 1, s);
      continue;
    }
    if (!has(hour, tm.tm_hour)) {
      // Adds elapsed seconds instead of asking mktime, so an hour repeated by a clock change is
      // visited both times. At 10:20:15 this adds 3600 - 1200 - 15 = 2385, giving 11:00:00.
      s += 3600 - tm.tm_min * 60 - tm.tm_sec;
      continue;
    }
    if (!has(minute, tm.tm_min)) {
      s += 60 - tm.tm_sec;
      continue;
    }
    if (!has(second, tm.tm_sec)) {
      s += 1;
      continue;
    }
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(seconds(s)));
  }
}

Error Parse(std::string_view expr, std::shared_ptr<const Schedule>* out) {
  if (expr.empty()) return Error::New("empty schedule expression");
  // Only the very first character is looked at: " @daily" with a leading space is taken as fields
  // and refused for their number.
  if (expr[0] == '@') return ParseDescriptor(expr, out);
  return ParseFields(expr, out);
}

Error ParseDuration(std::string_view text, nanoseconds* out) {
  const std::string_view orig = text;
  auto invalid = [&] { return Error::New("time: invalid duration " + Quote(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    *out = nanoseconds(0);
    return {};
  }
  if (s.empty()) return invalid();
  std::uint64_t d = 0;
  // Each round takes one number with its unit and adds it to d: "1m30s" gives 60 s, then 30 s, in
  // nanoseconds.
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    std::uint64_t v = 0, f = 0;
    double scale = 1;
    std::size_t before = s.size();
    if (!LeadingInt(s, &v)) return invalid();
    bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t at = s.size();
      LeadingFraction(s, &f, &scale);
      post = at != s.size();
    }
    // Digits on one side of the point are enough: "5.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return Error::New("time: missing unit in duration " + Quote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t unit = 0;
    if (!UnitValue(u, &unit))
      return Error::New("time: unknown unit " + Quote(u) + " in duration " + Quote(orig));
    // Dividing the limit avoids overflow in the multiplication that follows.
    if (v > kNegLimit / unit) return invalid();
    v *= unit;
    // For "1.5h", f is 5 and scale is 10, so 5 * (3600 s / 10) adds 1800 s.
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kNegLimit) return invalid();
    }
    d += v;
    if (d > kNegLimit) return invalid();
  }
  // The smallest int64 has no positive counterpart, so 1<<63 gets its own branch instead of being
  // negated.
  if (neg) {
    *out = nanoseconds(d == kNegLimit ? std::numeric_limits<std::int64_t>::min()
                                      : -static_cast<std::int64_t>(d));
    return {};
  }
  if (d > kNegLimit - 1) return invalid();
  *out = nanoseconds(static_cast<std::int64_t>(d));
  return {};
}

}  // namespace kesto::cron
