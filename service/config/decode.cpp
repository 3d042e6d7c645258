/*
 * Matches key names and converts scalar text for the Decoder template, and words the values quoted
 * in its errors. ParseInteger and ParseBool report failure by returning false; the decoder then
 * builds the message from JoinPath's dotted path and Describe's wording. The functions share no
 * state, so they can be called in any order.
 */
#include "service/config/decode.h"

#include <charconv>

namespace kesto::config::detail {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

template <class J>
std::string DescribeImpl(const J& v) {
  if (v.is_object()) return "a map";
  if (v.is_array()) return "a list";
  if (v.is_boolean()) return v.template get<bool>() ? "the boolean true" : "the boolean false";
  if (v.is_number()) return "the number " + NumberText(v);
  if (v.is_string()) {
    // Only texts that failed to read as a number or boolean get here: short, not secrets.
    const auto& s = v.template get_ref<const std::string&>();
    constexpr size_t kShown = 40;
    std::string shown = s.size() > kShown ? s.substr(0, kShown) + "..." : s;
    std::string out = "the text \"";
    for (char c : shown) {
      auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7F) {
        out += '?';
      } else {
        out += c;
      }
    }
    return out + "\"";
  }
  return "null";
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 is above every base, so ParseInteger's range test also rejects characters that are not
  // digits.
  return 99;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string JoinPath(const std::string& path, std::string_view name) {
  // The root has an empty path, so "HTTP" gets no leading dot and its child becomes "HTTP.Port".
  if (path.empty()) return std::string(name);
  std::string out = path;
  out += '.';
  out += name;
  return out;
}

std::string Describe(const nlohmann::ordered_json& v) { return DescribeImpl(v); }
std::string Describe(const nlohmann::json& v) { return DescribeImpl(v); }

// Sign and magnitude stay apart so that both -2^63 and the full unsigned range can be held;
// FitsMagnitude checks the field's range later. On false the outputs may hold a partial result.
bool ParseInteger(std::string_view s, bool& negative, std::uint64_t& magnitude) {
  negative = false;
  magnitude = 0;
  if (s.empty()) return true;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    ++i;
  }
  unsigned base = 10;
  // A prefix counts only with something after it: "0x" stays decimal and fails at the x, while
  // "017" is plain 17.
  if (s.size() - i > 2 && s[i] == '0') {
    char p = Lower(s[i + 1]);
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) i += 2;
  }
  if (i == s.size()) return false;
  bool last_digit = base != 10;  // "_" may follow a base prefix
  bool any = false;
  for (; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (!last_digit) return false;
      last_digit = false;
      continue;
    }
    int d = DigitValue(s[i]);
    if (d >= static_cast<int>(base)) return false;
    // Tested before multiplying, since unsigned overflow would wrap silently. In base 10,
    // 1844674407370955161 may take a final 5 but not a 6.
    if (magnitude > (UINT64_MAX - static_cast<std::uint64_t>(d)) / base) return false;
    magnitude = magnitude * base + static_cast<std::uint64_t>(d);
    last_digit = true;
    any = true;
  }
  // A trailing "_" leaves last_digit false, so "1_" is rejected.
  return any && last_digit;
}

// On false `out` is untouched, so the decoder can pass the field itself.
bool ParseBool(std::string_view s, bool& out) {
  if (s.empty() || s == "0" || s == "f" || s == "F" || s == "false" || s == "False" || s == "FALSE") {
    out = false;
    return true;
  }
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "True" || s == "TRUE") {
    out = true;
    return true;
  }
  return false;
}

std::string FloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[400];  // the fixed form of the largest double has 309 digits
  // With no precision given, to_chars writes the fewest digits that read back as the same double:
  // 0.1 gives "0.1".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (res.ec != std::errc()) return "NaN";
  return std::string(buf, res.ptr);
}

}  // namespace kesto::config::detail
