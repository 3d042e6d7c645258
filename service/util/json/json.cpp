/*
 * Writes JSON trees as compact or indented text and reads text back into trees. Marshal and
 * MarshalIndent go through MarshalImpl, which lets the recursive Write fill a private buffer and
 * hands it over when the whole tree succeeded. Strings and keys pass through AppendEscaped, floats
 * through AppendFloat, the one step that can refuse a value. Reading is left to the library's
 * parser, whose exceptions are turned into Error values.
 */
#include "service/util/json/json.h"

#include <charconv>
#include <cmath>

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

void AppendEscaped(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Copy a run of printable ASCII that needs no escape in one go.
    size_t run = i;
    while (run < s.size()) {
      auto r = static_cast<unsigned char>(s[run]);
      // Besides what JSON requires, the run stops at <, > and &, which are escaped so that the
      // output can stand inside HTML.
      if (r < 0x20 || r >= 0x80 || r == '"' || r == '\\' || r == '<' || r == '>' || r == '&') break;
      ++run;
    }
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
      // Steps on by a single byte, so each bad byte gets its own replacement: a three-byte
      // sequence cut after two bytes yields two of them.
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

// Appends v as a JSON number. NaN and the infinities have no JSON form and are refused before out
// is touched.
Error AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) return Error::New("json: unsupported value: NaN");
  if (std::isinf(v)) return Error::New(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  // The shortest digits that round-trip, as "d.ddde±XX"; laid out below as Go does: plain
  // from 1e-6 up to 1e21 (zero-padded, never the exact binary expansion), else exponent form.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exp10 = 0;
  // from_chars reads a minus but not a plus, so a plus is stepped over first.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);

  double a = std::fabs(v);
  // Zero is below 1e-6 as well and has to be kept out of the exponent form. 1e21 is written as
  // "1e+21", while 1e20 takes the plain form.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out.append(mantissa);
    out += 'e';
    out += exp10 < 0 ? '-' : '+';
    int e = exp10 < 0 ? -exp10 : exp10;
    // "1e-07" -> "1e-7": Go keeps two exponent digits only for positive exponents.
    if (e < 10 && exp10 >= 0) out += '0';
    out += std::to_string(e);
    return {};
  }
  std::string digits;
  bool negative = false;
  for (char c : mantissa) {
    if (c == '-') negative = true;
    else if (c != '.') digits += c;
  }
  if (negative) out += '-';
  // Tested after the sign is written, so negative zero comes out as "-0".
  if (a == 0) {
    out += '0';
    return {};
  }
  // Three layouts follow from this. 0.00012 has digits "12" and exponent -4, so point is -3: "0.",
  // three zeros, "12". 1e20 has digit "1" and point 21, so 20 zeros follow. 123.4 has digits
  // "1234" and point 3, which splits them into "123" and "4".
  int point = exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
  return {};
}

void AppendString(std::string& out, std::string_view s) {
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
