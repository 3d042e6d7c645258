/*
 * Checks CopyByJson from a record to a generic tree and back, its fault texts, and the number
 * conversion on a very deep tree. Point stands for a typed end, with hooks that the JSON library
 * finds by argument type.
 */
#include "service/util/json/copy.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kesto::json {
namespace {

struct Point {
  std::int64_t X = 0;
  std::string Name;
};
void to_json(Value& j, const Point& p) { j = Value{{"X", p.X}, {"Name", p.Name}}; }
void from_json(const Value& j, Point& p) {
  // The throw lets the Errors test show that an exception from a hook comes back as an Error.
  if (!j.at("X").is_number_integer()) throw std::runtime_error("X is not an integer");
  p.X = j.at("X").get<std::int64_t>();
  p.Name = j.at("Name").get<std::string>();
}

TEST(CopyByJsonTest, MissingEnds) {
  Value v;
  Point p;
  EXPECT_EQ((CopyByJson<Value, Point>(nullptr, &p).message()), "dst cannot be nil");
  EXPECT_EQ((CopyByJson<Value, Point>(&v, nullptr).message()), "src cannot be nil");
}

TEST(CopyByJsonTest, RecordToTreeAndBack) {
  Point src{9007199254740993, "a<b"};  // 2^53 + 1
  Value tree;
  ASSERT_FALSE(CopyByJson(&tree, &src));
  // A generic tree holds numbers as 64-bit floats: 2^53 + 1 rounds to 2^53.
  ASSERT_TRUE(tree["X"].is_number_float());
  EXPECT_EQ(tree["X"].get<double>(), 9007199254740992.0);
  EXPECT_EQ(tree["Name"], "a<b");

  Point back;
  ASSERT_FALSE(CopyByJson(&back, &tree));
  // The float is written as 9007199254740992, without point or exponent, so it is read back as an
  // integer and passes the check in from_json.
  EXPECT_EQ(back.X, 9007199254740992);
  EXPECT_EQ(back.Name, "a<b");
}

TEST(CopyByJsonTest, Errors) {
  Value bad = std::numeric_limits<double>::quiet_NaN();
  Value out;
  EXPECT_EQ(CopyByJson(&out, &bad).message(), "unable to marshal src: json: unsupported value: NaN");

  Value tree = {{"X", "text"}, {"Name", "n"}};
  Point p;
  EXPECT_EQ(CopyByJson(&p, &tree).message(), "unable to unmarshal into dst: X is not an integer");
}

TEST(NumbersToFloatTest, DeepNestingDoesNotRecurse) {
  // With 100000 levels, a walk that made one call per level could exhaust the call stack.
  std::string text(100000, '[');
  text += "1";
  text += std::string(100000, ']');
  Value v;
  ASSERT_FALSE(Unmarshal(text, v));
  NumbersToFloat(v);
  const Value* inner = &v;
  while (inner->is_array()) inner = &(*inner)[0];
  EXPECT_TRUE(inner->is_number_float());
}

}  // namespace
}  // namespace kesto::json
