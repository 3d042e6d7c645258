#include "service/util/json/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace kesto::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) {
    // The bounds test comes first, so a sequence cut off by the end of the text counts as invalid
    // and is not read past.
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (c < 0x80) return 1;
  // C0 and C1 could only start overlong forms, so they fall through to 0, as do stray continuation
  // bytes.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// The bytes a JSON string holds as they are: printable ASCII but '"', '\\', '<', '>' and '&'.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return plain;
}();

// The end of the run of plain bytes of `s` that starts at `from`.
size_t PlainRunEnd(std::string_view s, size_t from) {
  while (from < s.size() && kPlainByte[static_cast<unsigned char>(s[from])]) ++from;
  return from;
}

// The longest text QuotedPlain takes.
constexpr size_t kQuotedPlainMax = 64;

// `s` quoted, written at `w` (kQuotedPlainMax + 2 bytes at least), when it has at most
// kQuotedPlainMax bytes and all are plain (names and ids, as a rule); returns the end, or
// nullptr for any other text (then escaped by AppendEscaped).
char* QuotedPlain(char* w, std::string_view s) {
  if (s.size() > kQuotedPlainMax) return nullptr;
  *w++ = '"';
  for (char c : s) {
    if (!kPlainByte[static_cast<unsigned char>(c)]) return nullptr;
    *w++ = c;
  }
  *w++ = '"';
  return w;
}

void AppendEscaped(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Copy a run of printable ASCII that needs no escape in one go.
    const size_t run = PlainRunEnd(s, i);
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break JavaScript parsers.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += (s[i + 2] == '\xA8') ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
}

// Appends v to out and returns at the first fault, leaving out partly written; MarshalImpl keeps
// such a rest from the caller. Object members come in the tree's own iteration order.
template <class J>
Error Write(const J& v, std::string& out, std::string_view prefix, std::string_view indent, int depth,
            bool pretty) {
  // Starts a line with the prefix once and the indent d times. Children use depth + 1 and the
  // closing bracket depth, which lines it up with the line that opened it.
  auto newline = [&](int d) {
    out += '\n';
    out += prefix;
    for (int k = 0; k < d; ++k) out += indent;
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return {};
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return {};
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return {};
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return {};
    case nlohmann::json::value_t::number_float:
      return AppendFloat(out, v.template get<double>());
    case nlohmann::json::value_t::string:
      AppendString(out, v.template get_ref<const std::string&>());
      return {};
    case nlohmann::json::value_t::binary:
      // JSON has no form for raw bytes, so a binary value is written as null and raises no fault.
      out += "null";
      return {};
    case nlohmann::json::value_t::array: {
      // Returns before any line break, so an empty array stays "[]" in indented output too.
      if (v.empty()) {
        out += "[]";
        return {};
      }
      out += '[';
      bool first = true;
      for (const auto& el : v) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(depth + 1);
        if (auto e = Write(el, out, prefix, indent, depth + 1, pretty)) return e;
      }
      if (pretty) newline(depth);
      out += ']';
      return {};
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return {};
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(depth + 1);
        AppendString(out, it.key());
        out += pretty ? ": " : ":";
        if (auto e = Write(it.value(), out, prefix, indent, depth + 1, pretty)) return e;
      }
      if (pretty) newline(depth);
      out += '}';
      return {};
    }
  }
  return {};
}

// On a fault out is cleared, so neither a partial text nor the caller's earlier content remains.
template <class J>
Error MarshalImpl(const J& v, std::string& out, std::string_view prefix, std::string_view indent, bool pretty) {
  std::string buf;
  if (auto e = Write(v, buf, prefix, indent, 0, pretty)) {
    out.clear();
    return e;
  }
  out = std::move(buf);
  return {};
}

template <class J>
Error UnmarshalImpl(std::string_view text, J& out) {
  try {
    // The parser throws before the assignment takes place, so out keeps its old tree when the text
    // is refused.
    out = J::parse(text.begin(), text.end());
    return {};
  } catch (const typename J::exception& e) {
    return Error::New(e.what());
  }
}

}  // namespace

namespace {

// The longest text FloatText and RoundedText write: a sign, "0.", 5 zeros and 17 digits
// (plain from 1e-6), 21 digits (plain below 1e21) or "-d.16 digitse-324".
constexpr size_t kFloatTextMax = 26;

Error NotFinite(double v) {
  return Error::New(std::isnan(v) ? "json: unsupported value: NaN"
                    : v > 0       ? "json: unsupported value: +Inf"
                                  : "json: unsupported value: -Inf");
}

// AppendFloat's text of the finite `v`, written at `w`; returns its end.
char* FloatText(char* w, double v) {
  // The shortest digits that round-trip, as "-d.ddde±XX" (sign and at least two exponent
  // digits always written); laid out below as Go does: plain from 1e-6 up to 1e21
  // (zero-padded, never the exact binary expansion), else exponent form.
  // On the path of every published number: laid out in a buffer on the stack and appended
  // once. Gathering the digits in a std::string (an allocation for 16 digits or more), parsing
  // the exponent with from_chars and appending piece by piece cost as much as the conversion.
  char sci[32];
  const char* const sci_end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  // The exponent is "e", its sign and 2 or 3 digits.
  const char* const e_pos = sci_end[-4] == 'e' ? sci_end - 4 : sci_end - 5;
  const bool exp_negative = e_pos[1] == '-';
  int exp10 = 0;
  for (const char* c = e_pos + 2; c < sci_end; ++c) exp10 = exp10 * 10 + (*c - '0');
  if (exp_negative) exp10 = -exp10;

  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // The mantissa as written, then Go's exponent: "1e-07" -> "1e-7"; two digits at least
    // for positive exponents only.
    for (const char* c = sci; c < e_pos; ++c) *w++ = *c;
    *w++ = 'e';
    *w++ = exp_negative ? '-' : '+';
    const int e = exp_negative ? -exp10 : exp10;
    if (e < 10 && !exp_negative) *w++ = '0';
    return std::to_chars(w, w + 4, e).ptr;
  }
  // Plain form. The mantissa is "-d.ddd" or "-d": its first digit, then the others.
  const char* m = sci;
  if (*m == '-') *w++ = *m++;
  if (a == 0) {
    *w++ = '0';
    return w;
  }
  const char first = *m;
  const char* rest = m[1] == '.' ? m + 2 : m + 1;
  const int more = static_cast<int>(e_pos - rest);  // digits after the first
  const int point = exp10 + 1;                        // digits before the decimal point
  auto copy = [&w](const char* from, int count) {
    std::memcpy(w, from, static_cast<size_t>(count));
    w += count;
  };
  if (point <= 0) {  // 0.000ddd
    *w++ = '0';
    *w++ = '.';
    std::memset(w, '0', static_cast<size_t>(-point));
    w += -point;
    *w++ = first;
    copy(rest, more);
  } else if (point > more) {  // ddd000
    *w++ = first;
    copy(rest, more);
    std::memset(w, '0', static_cast<size_t>(point - 1 - more));
    w += point - 1 - more;
  } else {  // dd.dd
    *w++ = first;
    copy(rest, point - 1);
    *w++ = '.';
    copy(rest + point - 1, more - (point - 1));
  }
  return w;
}

// AppendRounded's text of `v` when `v` is a whole number of 10^-decimals (see there), written
// at `w`; returns its end, or nullptr (nothing written) for any other value.
char* RoundedText(char* w, double v, int decimals) {
  // The same text as FloatText's. Let k be the whole number with v = k / 10^d, rounded as
  // the division rounds. The decimal k / 10^d reads back to v; any other decimal that did
  // would lie within one ulp of it, but one with no more significant digits lies at least
  // 10^-d away, and below 10^(15-d) an ulp is under 10^-d. So k / 10^d, trailing zeros
  // dropped, is the shortest text of v; and plain, as FloatText writes it from 10^-6 (d at
  // most 6) up to 1e21. Zero (and its sign) and every other value are left to FloatText.
  static constexpr double kPow10[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};
  if (decimals < 0 || decimals > 6) return nullptr;
  const double scale = kPow10[decimals];
  if (!(std::fabs(v) * scale < 1e15)) return nullptr;  // NaN and infinities too
  // The nearest whole number (|v * 10^d| < 1e15 fits; a value off it fails the check below).
  const double scaled = v * scale;
  const auto k = static_cast<std::int64_t>(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
  if (k == 0 || static_cast<double>(k) / scale != v) return nullptr;
  // Written as digits from the end, the point placed `decimals` from it.
  const bool negative = k < 0;
  auto whole = static_cast<std::uint64_t>(negative ? -k : k);
  char digits[24];
  char* const digits_end = digits + sizeof digits;
  char* d = digits_end;
  int fraction = decimals;
  // The fraction's trailing zeros are not written.
  while (fraction > 0 && whole % 10 == 0) {
    whole /= 10;
    --fraction;
  }
  for (int i = 0; i < fraction; ++i) {
    *--d = static_cast<char>('0' + whole % 10);
    whole /= 10;
  }
  if (fraction > 0) *--d = '.';
  do {
    *--d = static_cast<char>('0' + whole % 10);
    whole /= 10;
  } while (whole != 0);
  if (negative) *--d = '-';
  const auto n = static_cast<size_t>(digits_end - d);
  std::memcpy(w, d, n);
  return w + n;
}

// The number's text at `w`: RoundedText's when it applies, else FloatText's. `v` is finite.
char* NumberText(char* w, double v, int decimals) {
  char* end = RoundedText(w, v, decimals);
  return end ? end : FloatText(w, v);
}

}  // namespace

Error AppendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) return NotFinite(v);
  char buf[kFloatTextMax];
  out.append(buf, static_cast<size_t>(FloatText(buf, v) - buf));
  return {};
}

Error AppendRounded(std::string& out, double v, int decimals) {
  if (!std::isfinite(v)) return NotFinite(v);
  char buf[kFloatTextMax];
  out.append(buf, static_cast<size_t>(NumberText(buf, v, decimals) - buf));
  return {};
}

Error AppendNumberMember(std::string& out, char sep, std::string_view name, double v, int decimals) {
  if (!std::isfinite(v)) return NotFinite(v);
  // A published reading's fields: a short plain name (the rule) goes out with its number in
  // one append, from a buffer on the stack; a separate append per piece cost more than the
  // piece itself.
  char buf[1 + kQuotedPlainMax + 2 + 1 + kFloatTextMax];
  buf[0] = sep;
  if (char* w = QuotedPlain(buf + 1, name)) {
    *w++ = ':';
    w = NumberText(w, v, decimals);
    out.append(buf, static_cast<size_t>(w - buf));
    return {};
  }
  out += sep;
  AppendString(out, name);
  out += ':';
  out.append(buf, static_cast<size_t>(NumberText(buf, v, decimals) - buf));
  return {};
}

void AppendString(std::string& out, std::string_view s) {
  // Names and ids need no escape as a rule: a short one goes out quoted in one append (quote,
  // text and quote appended one by one cost nearly twice as much for a reading's names).
  char buf[kQuotedPlainMax + 2];
  if (const char* end = QuotedPlain(buf, s)) {
    out.append(buf, static_cast<size_t>(end - buf));
    return;
  }
  out += '"';
  AppendEscaped(out, s);
  out += '"';
}

// The escaped text without the surrounding quotes, for callers that place it inside a string of
// their own.
std::string EscapeString(std::string_view s) {
  std::string out;
  AppendEscaped(out, s);
  return out;
}

Error Marshal(const Value& v, std::string& out) { return MarshalImpl(v, out, "", "", false); }
Error Marshal(const Ordered& v, std::string& out) { return MarshalImpl(v, out, "", "", false); }
Error MarshalIndent(const Value& v, std::string& out, std::string_view prefix, std::string_view indent) {
  return MarshalImpl(v, out, prefix, indent, true);
}
Error MarshalIndent(const Ordered& v, std::string& out, std::string_view prefix, std::string_view indent) {
  return MarshalImpl(v, out, prefix, indent, true);
}
// Drops the fault: a tree holding NaN or an infinity gives an empty string, which is not valid
// JSON and so cannot be mistaken for a result.
std::string Marshal(const Value& v) {
  std::string out;
  (void)Marshal(v, out);
  return out;
}
std::string Marshal(const Ordered& v) {
  std::string out;
  (void)Marshal(v, out);
  return out;
}
Error Unmarshal(std::string_view text, Value& out) { return UnmarshalImpl(text, out); }
Error Unmarshal(std::string_view text, Ordered& out) { return UnmarshalImpl(text, out); }

}  // namespace kesto::json
