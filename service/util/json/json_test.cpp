/*
 * Pins down the exact text the JSON writers produce and what the parser leaves behind on failure.
 * Tables feed AppendFloat and AppendString one input per row, while the other tests serialise
 * whole values in compact or indented form. An Error is true when it holds a failure, so
 * EXPECT_FALSE around a call means that the call succeeded.
 */
#include "service/util/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
  struct Case {
    std::string in;
    const char* out;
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
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.out);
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
