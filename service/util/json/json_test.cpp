#include "service/util/json/json.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

namespace kesto::json {
namespace {

// Rows sit on both sides of each switch of form: 1e-6 prints as 0.000001 but 9.99e-7 keeps its
// exponent, and 1e20 prints in full but 1e21 does not. Negative zero keeps its sign.
TEST(AppendFloat, GoNumberForms) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {5050, "5050"},         {4292.5, "4292.5"},     {0.1, "0.1"},
      {-0.0, "-0"},           {0, "0"},               {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},   {1e-7, "1e-7"},         {1e21, "1e+21"},
      {1e20, "100000000000000000000"},                {123456789.125, "123456789.125"},
      {1.5e300, "1.5e+300"},  {5e-324, "5e-324"},     {0.30000000000000004, "0.30000000000000004"},
      {-2.5e-10, "-2.5e-10"}, {1.2345678901234568e20, "123456789012345680000"},
      {9.999999999999999e20, "999999999999999900000"}, {1e100, "1e+100"}, {1.5e-5, "0.000015"},
      {-1234.5, "-1234.5"}, {1e9, "1000000000"}, {2e-300, "2e-300"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop because AppendFloat appends; a shared string would carry the
    // earlier rows' text.
    std::string out;
    EXPECT_FALSE(AppendFloat(out, c.in)) << c.out;
    EXPECT_EQ(out, c.out);
  }
}

// A decimal number's sign, significant digits (no leading or trailing zeros) and the power of
// ten of its first digit, from plain or exponent form.
struct Decimal {
  bool negative = false;
  std::string digits;
  int exp10 = 0;
  bool operator==(const Decimal&) const = default;
};
Decimal ParseDecimal(std::string_view s) {
  Decimal d;
  size_t i = 0;
  if (i < s.size() && s[i] == '-') d.negative = true, ++i;
  int point = -1;  // digits before the point
  int seen = 0;    // digits read, leading zeros included
  int lead = 0;    // leading zeros
  for (; i < s.size() && s[i] != 'e'; ++i) {
    if (s[i] == '.') {
      point = seen;
      continue;
    }
    if (d.digits.empty() && s[i] == '0') {
      ++lead;
    } else {
      d.digits += s[i];
    }
    ++seen;
  }
  if (point < 0) point = seen;
  int e = i < s.size() ? std::atoi(std::string(s.substr(i + 1)).c_str()) : 0;
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  d.exp10 = d.digits.empty() ? 0 : point - lead - 1 + e;
  return d;
}

// Over many doubles: the text reads back to the same double, has the digits of an independent
// shortest form (fmt's), and is plain exactly from 1e-6 up to 1e21, without needless zeros.
TEST(AppendFloat, ShortestDigitsInGoLayoutOverManyDoubles) {
  std::mt19937_64 rng(20240611);
  std::vector<double> values = {std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::denorm_min(), 1e21, std::nextafter(1e21, 0), 1e-6,
                                std::nextafter(1e-6, 0), 9007199254740993.0, 0.1 + 0.2};
  std::uniform_real_distribution<double> log10(-9, 23);
  for (int i = 0; i < 100000; ++i) {
    std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) values.push_back(v);
    const double scaled = std::pow(10, log10(rng)) * (rng() % 2 ? 1 : -1);
    values.push_back(scaled);
    values.push_back(std::round(scaled * 1e4) / 1e4);  // 4 decimals, as VCF20
    values.push_back(static_cast<double>(static_cast<std::int64_t>(rng() >> (rng() % 64))));
  }
  int failures = 0;
  for (double v : values) {
    std::string out = "x";
    ASSERT_FALSE(AppendFloat(out, v));
    ASSERT_EQ(out[0], 'x');
    const std::string_view text = std::string_view(out).substr(1);
    const double a = std::fabs(v);
    const bool exponent_form = a != 0 && (a < 1e-6 || a >= 1e21);
    const std::string shortest = fmt::format("{}", v);
    const double back = std::strtod(std::string(text).c_str(), nullptr);
    bool ok = back == v && std::signbit(back) == std::signbit(v) && ParseDecimal(text) == ParseDecimal(shortest) &&
              (text.find('e') != std::string_view::npos) == exponent_form;
    if (!exponent_form && text.find('.') != std::string_view::npos) {
      ok = ok && text.back() != '0';  // no trailing zeros after the point
    }
    const std::string_view unsigned_text = text.substr(text[0] == '-' ? 1 : 0);
    ok = ok && !(unsigned_text.size() > 1 && unsigned_text[0] == '0' && unsigned_text[1] != '.');  // no leading zeros
    if (!ok && ++failures <= 10) ADD_FAILURE() << fmt::format("{:a}: {} (fmt: {})", v, text, shortest);
  }
  EXPECT_EQ(failures, 0);
}

// AppendRounded writes what AppendFloat writes: every whole number of ten-thousandths up to
// ±30 (all factors a table can give, and more), whole numbers of 10^-d for each d near the
// ends of the range taken, and values that are no such number (left to AppendFloat).
TEST(AppendRounded, WritesAsAppendFloat) {
  auto same = [](double v, int decimals) {
    std::string want = "x";
    Error want_err = AppendFloat(want, v);
    std::string got = "x";
    Error got_err = AppendRounded(got, v, decimals);
    return got == want && got_err.message() == want_err.message();
  };
  int failures = 0;
  auto check = [&](double v, int decimals) {
    if (!same(v, decimals) && ++failures <= 10) ADD_FAILURE() << fmt::format("{:a} ({} decimals)", v, decimals);
  };
  for (int k = -300000; k <= 300000; ++k) check(k / 1e4, 4);
  std::mt19937_64 rng(7);
  const double pow10[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  for (int d = 0; d <= 8; ++d) {
    for (int i = 0; i < 20000; ++i) {
      // Whole numbers of 10^-d from 1 up to past 1e15 and 1e21, and values in between.
      const double x = std::pow(10, std::uniform_real_distribution<double>(-d - 1, 22)(rng)) * (rng() % 2 ? 1 : -1);
      check(std::round(x * pow10[d]) / pow10[d], d);
      check(x, d);
    }
  }
  const double inf = std::numeric_limits<double>::infinity();
  for (double v : {0.0, -0.0, 1e-6, 1e-7, 0.98748003, 0.9875, -0.9875, 1.0, 1e11, 99999999999.9999, 1e15, 1e21,
                   std::nextafter(0.9875, 1.0), std::nan(""), inf, -inf}) {
    for (int d : {-1, 0, 1, 4, 6, 7, 8, 9}) check(v, d);
  }
  EXPECT_EQ(failures, 0);
}

// AppendNumberMember writes the bytes of its four pieces appended one by one, or fails as
// AppendFloat does and appends nothing.
TEST(AppendNumberMember, WritesAsItsPieces) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::string names[] = {"TJ", "zhiliang20", "", std::string(64, 'n'), std::string(65, 'n'), "a<b", "罐",
                               std::string("\x01", 1)};
  const struct {
    double v;
    int decimals;
  } numbers[] = {{5050, -1}, {0.9875, 4}, {0.98748003, 4}, {-0.0, 4}, {1e21, -1}, {-2.5e-10, -1},
                 {5208.0650000000005, -1}, {1.7976931348623157e308, -1}, {std::nan(""), -1}, {inf, 4}, {-inf, -1}};
  for (const std::string& name : names) {
    for (const auto& n : numbers) {
      for (char sep : {'{', ','}) {
        SCOPED_TRACE(fmt::format("{} {} {}", name, n.v, n.decimals));
        std::string want = "x";
        want += sep;
        AppendString(want, name);
        want += ':';
        Error want_err = AppendRounded(want, n.v, n.decimals);
        std::string got = "x";
        Error got_err = AppendNumberMember(got, sep, name, n.v, n.decimals);
        EXPECT_EQ(got_err.message(), want_err.message());
        EXPECT_EQ(got, want_err ? "x" : want);
      }
    }
  }
}

TEST(AppendFloat, RefusesNaNAndInfinity) {
  std::string out;
  EXPECT_EQ(AppendFloat(out, std::nan("")).message(), "json: unsupported value: NaN");
  EXPECT_EQ(AppendFloat(out, std::numeric_limits<double>::infinity()).message(), "json: unsupported value: +Inf");
  EXPECT_EQ(out, "");
  std::string m;
  // The key precedes the NaN in the output, so an empty result shows that no partial object such
  // as {"a": is left behind.
  EXPECT_TRUE(Marshal(Value{{"a", std::nan("")}}, m));
  EXPECT_EQ(m, "");
}

TEST(AppendString, EscapesLikeGo) {
  const std::string p64(64, 'p'), p65(65, 'p'), p70(70, 'p');
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"\\", R"("q\"\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"油罐", "\"油罐\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"", R"("")"},
      {std::string("a\0b\x7f", 4), "\"a\\u0000b\x7f\""},
      // Plain texts on either side of the length appended at once, and plain runs before and
      // after an escape.
      {p64, '"' + p64 + '"'},
      {p65, '"' + p65 + '"'},
      {p70 + "<", '"' + p70 + R"(\u003c")"},
      {"TJ20&" + p70, R"("TJ20\u0026)" + p70 + '"'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Appended after what the output holds.
    std::string out = "[";
    AppendString(out, c.in);
    EXPECT_EQ(out, "[" + c.out);
  }
}

TEST(Marshal, KeyOrderAndIndent) {
  Value sorted = {{"b", 1}, {"a", {1.5, "x", nullptr, true}}};
  EXPECT_EQ(Marshal(sorted), R"({"a":[1.5,"x",null,true],"b":1})");
  Ordered ordered;
  ordered["id"] = "n1";
  ordered["fields"] = Ordered::object();
  ordered["time"] = 1700000000000LL;
  EXPECT_EQ(Marshal(ordered), R"({"id":"n1","fields":{},"time":1700000000000})");
  Ordered nested;
  nested["A"] = Ordered{{"B", Ordered::array()}, {"C", nullptr}};
  std::string out;
  ASSERT_FALSE(MarshalIndent(nested, out, "", " "));
  EXPECT_EQ(out, "{\n \"A\": {\n  \"B\": [],\n  \"C\": null\n }\n}");
}

TEST(Unmarshal, ReportsParseErrors) {
  Value v = 7;
  // The input stops before the member's value, so parsing fails and the 7 stored earlier must
  // survive.
  EXPECT_TRUE(Unmarshal("{\"a\":", v));
  EXPECT_EQ(v, 7);
  EXPECT_FALSE(Unmarshal(R"({"a":[1,2.5]})", v));
  EXPECT_EQ(v["a"][1], 2.5);
}

}  // namespace
}  // namespace kesto::json
