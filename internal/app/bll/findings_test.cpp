/*
 * Tests FindFlaws on tables built in memory, and the refresh-status record as well. One
 * table-driven test compares the full list of codes for each case, so a missing, extra or
 * misplaced finding fails it. The tests after it pick out single findings with Find and check
 * their rows, heights, ranges and JSON form, then the list caps on a table of thousands of rows.
 */
#include "internal/app/bll/findings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/app/bll/refresh_status.h"

namespace kesto::bll {
namespace {

// All rows share one density, and the default 0.85 lies inside the limits, so a case reports
// density_range only when it passes a density of its own.
entity::Guan Table(std::string type, std::vector<std::pair<double, double>> rows, double density = 0.85) {
  entity::Guan g;
  g.GuanBianHao = "T01";
  g.Type = std::move(type);
  for (auto [h, v] : rows) g.GuanDatas.push_back({h, v, density});
  return g;
}

std::vector<std::string> Codes(const std::vector<Finding>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.code);
  return out;
}

// The pointer leads into `fs` and is good only until that vector is changed or reassigned; null
// means no finding has the code.
const Finding* Find(const std::vector<Finding>& fs, const std::string& code) {
  for (const auto& f : fs) {
    if (f.code == code) return &f;
  }
  return nullptr;
}

using V = std::vector<std::string>;

TEST(FindingsTest, EachFindingAndCombinations) {
  struct Case {
    std::string name;
    entity::Guan table;
    V codes;
  } cases[] = {
      {"clean cm table", Table("cm", {{100, 2000}, {101, 2010}, {102, 2020}}), {}},
      {"clean mm table with fractional heights", Table("mm", {{1000.5, 2000}, {1001, 2001}}), {}},
      {"no rows", Table("cm", {}), {"too_few_rows"}},
      {"one row", Table("mm", {{100, 1}}), {"too_few_rows"}},
      {"height twice", Table("mm", {{100, 1}, {101, 2}, {101, 2}}), {"duplicate_height"}},
      {"+0 and -0 are one height", Table("mm", {{0.0, 1}, {-0.0, 1}}), {"duplicate_height"}},
      {"out of order", Table("mm", {{100, 1}, {102, 3}, {101, 2}}), {"height_order"}},
      {"volume falls", Table("mm", {{100, 10}, {101, 9}, {102, 11}}), {"volume_decrease"}},
      {"equal volume is fine", Table("mm", {{100, 10}, {101, 10}}), {}},
      {"cm missing centimetre", Table("cm", {{100, 1}, {101, 2}, {103, 4}}), {"cm_gap"}},
      {"mm table: gaps are not findings", Table("mm", {{100, 1}, {103, 4}}), {}},
      {"Cm is a millimetre table", Table("Cm", {{100, 1}, {103, 4}}), {}},
      {"density low", Table("mm", {{1, 1}, {2, 2}}, 0.49), {"density_range"}},
      {"density high", Table("mm", {{1, 1}, {2, 2}}, 1.2), {"density_range"}},
      {"density at the limits", Table("mm", {{1, 1}, {2, 2}}, 1.1), {}},
      {"unordered cm table with a falling volume, a duplicate, a gap and bad density",
       Table("cm", {{100, 1}, {105, 5}, {102, 3}, {102, 3}, {103, 2}}, 2),
       {"duplicate_height", "height_order", "volume_decrease", "cm_gap", "density_range"}},
      {"one row with bad density", Table("cm", {{1, 1}}, 0), {"too_few_rows", "density_range"}},
  };
  for (const auto& c : cases) {
    auto fs = FindFlaws(c.table);
    // The order of the codes counts too. In the unordered case the heights sort to 100, 102, 102,
    // 103, 105: 103 holds 2 against 3 at 102, and 101 and 104 are missing.
    EXPECT_EQ(Codes(fs), c.codes) << c.name;
    for (const auto& f : fs) EXPECT_FALSE(f.message.empty()) << c.name << " " << f.code;
  }
}

TEST(FindingsTest, RowsHeightsAndRanges) {
  // Rows: 0:100 1:101 2:101 3:104 4:103(volume below 104? no: below 101) 5:110
  auto t = Table("cm", {{100, 10}, {101, 11}, {101, 12}, {104, 14}, {103, 9}, {110, 20}});
  auto fs = FindFlaws(t);
  const Finding* dup = Find(fs, "duplicate_height");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->rows, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(dup->heights, (std::vector<double>{101}));
  EXPECT_NE(dup->message.find("最后"), std::string::npos) << dup->message;

  const Finding* order = Find(fs, "height_order");
  ASSERT_TRUE(order);
  // Only row 4 drops below its predecessor, 103 after 104; the 110 after it is higher again.
  EXPECT_EQ(order->rows, (std::vector<std::size_t>{4}));

  // 103 holds 9, below the 12 of 101 (the last row of that height).
  const Finding* fall = Find(fs, "volume_decrease");
  ASSERT_TRUE(fall);
  EXPECT_EQ(fall->rows, (std::vector<std::size_t>{4}));
  EXPECT_EQ(fall->heights, (std::vector<double>{103}));

  const Finding* gap = Find(fs, "cm_gap");
  ASSERT_TRUE(gap);
  ASSERT_EQ(gap->ranges.size(), 2u);
  EXPECT_EQ(gap->ranges[0].from, 102);
  EXPECT_EQ(gap->ranges[0].to, 102);
  EXPECT_EQ(gap->ranges[1].from, 105);
  EXPECT_EQ(gap->ranges[1].to, 109);
  // One centimetre in 102 to 102 and five in 105 to 109 make six, while `count` is the number of
  // ranges, two.
  EXPECT_NE(gap->message.find("缺少6个整厘米"), std::string::npos) << gap->message;

  // The conversion goes through to_json. The expected text is parsed and dumped again so that both
  // sides print numbers alike, and the ordered type makes the key order part of the comparison.
  nlohmann::ordered_json j = *gap;
  EXPECT_EQ(j.dump(), nlohmann::ordered_json::parse(
                          R"({"code":"cm_gap","message":")" + gap->message +
                          R"(","count":2,"rows":[],"heights":[],"ranges":[[102.0,102.0],[105.0,109.0]]})")
                          .dump());
}

TEST(FindingsTest, CentimetreGapsAtFractionalEndsAndHugeSpans) {
  // Fractional lowest/highest heights: only the whole centimetres inside count.
  auto fs = FindFlaws(Table("cm", {{99.5, 1}, {100, 2}, {102, 3}, {102.7, 4}}));
  const Finding* gap = Find(fs, "cm_gap");
  ASSERT_TRUE(gap);
  ASSERT_EQ(gap->ranges.size(), 1u);
  // The ends 99.5 and 102.7 round inwards to 100 and 102, leaving 101 as the one whole height not
  // listed.
  EXPECT_EQ(gap->ranges[0].from, 101);
  EXPECT_EQ(gap->ranges[0].to, 101);

  // A span of a billion centimetres is described in ranges, not walked centimetre by centimetre.
  fs = FindFlaws(Table("cm", {{0, 1}, {1e9, 2}}));
  // Assigning `fs` replaced the findings `gap` pointed into, so it has to be looked up again.
  gap = Find(fs, "cm_gap");
  ASSERT_TRUE(gap);
  ASSERT_EQ(gap->ranges.size(), 1u);
  EXPECT_EQ(gap->ranges[0].from, 1);
  EXPECT_EQ(gap->ranges[0].to, 1e9 - 1);
}

TEST(FindingsTest, FiveThousandRows) {
  std::vector<std::pair<double, double>> rows;
  for (int i = 0; i < 5000; ++i) rows.push_back({100.0 + i, 1000.0 + 3.5 * i});
  auto clean = Table("cm", rows);
  EXPECT_TRUE(FindFlaws(clean).empty());

  // Every second height listed twice: thousands concerned, lists capped, counts whole.
  auto dirty = clean;
  for (int i = 0; i < 5000; i += 2) dirty.GuanDatas.push_back(dirty.GuanDatas[i]);
  auto fs = FindFlaws(dirty);
  const Finding* dup = Find(fs, "duplicate_height");
  ASSERT_TRUE(dup);
  // 2,500 heights now occur twice, and the count takes in both rows of each.
  EXPECT_EQ(dup->count, 5000u);
  EXPECT_EQ(dup->rows.size(), kMaxListed);
  EXPECT_EQ(dup->heights.size(), kMaxListed);
  // The first appended row is 100 after 5099, the one place where the height falls.
  EXPECT_TRUE(Find(fs, "height_order"));
}

TEST(RefreshStatusTest, RecordsTheLatestPerProject) {
  EXPECT_FALSE(refresh_status::Last("rs_none"));
  refresh_status::Record("rs_a", 2000);
  refresh_status::Record("rs_a", 1000);  // older: ignored
  refresh_status::Record("rs_b", 500);
  // The late 1000 leaves 2000 in place, and the 500 of rs_b does not touch it.
  EXPECT_EQ(refresh_status::Last("rs_a"), 2000);
  EXPECT_EQ(refresh_status::Last("rs_b"), 500);
}

}  // namespace
}  // namespace kesto::bll
