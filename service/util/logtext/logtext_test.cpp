/*
 * Runs each text through both routes, formatting a Clip view and calling ClipString, and expects
 * the same result from both. A last check covers the default limit with a payload far above it.
 */
#include "service/util/logtext/logtext.h"

#include <gtest/gtest.h>

#include <string>

namespace kesto::logtext {
namespace {

TEST(ClipTest, Cases) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max;
    std::string want;
  };
  const std::string big(41943040, 'x');
  // In the 4-byte cut, byte 4 lies inside the second character, so PrefixLength steps back once
  // and keeps 3 bytes. In the run of 0x80 bytes it steps back four times, gives up and keeps the
  // full 5.
  const Case cases[] = {
      {"short text whole", "abc", 8, "abc"},
      {"exactly the limit whole", "abcdefgh", 8, "abcdefgh"},
      {"longer cut with its length", "abcdefghij", 8, "abcdefgh… (10 bytes)"},
      // "油" is 3 bytes: a cut at 4 bytes would split the second character.
      {"cut never splits a character", "油罐罐", 4, "油… (9 bytes)"},
      {"cut right after a character", "油罐罐", 6, "油罐… (9 bytes)"},
      {"bytes that are not UTF-8 cut where they stand", std::string(10, '\x80'), 5,
       std::string(5, '\x80') + "… (10 bytes)"},
      {"empty", "", 8, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fmt::format("{}", Clip(c.text, c.max)), c.want);
    EXPECT_EQ(ClipString(c.text, c.max), c.want);
  }
  std::string out = fmt::format("payload:{}", Clip(big));
  EXPECT_EQ(out, "payload:" + std::string(kDefaultMax, 'x') + "… (41943040 bytes)");
}

}  // namespace
}  // namespace kesto::logtext
