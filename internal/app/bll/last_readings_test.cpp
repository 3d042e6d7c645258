/*
 * Checks replacement and sort order on one thread, lookup without creation, then parallel writers
 * with a reader. Samples are filled by position (level, volume, mass, time, outcome, standard
 * values), so reordering the fields of ReadingSample would change what these tests store.
 */
#include "internal/app/bll/last_readings.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kesto::bll {
namespace {

TEST(ProjectReadingsTest, LastReadingReplacesTheRecordAndKeepsTheLastConversionTime) {
  ProjectReadings r;
  // T02 goes in before T01, so the order checked below comes from the sort.
  r.Put("T02", {1, {}, {}, 50, "no_table", {}});
  r.Put("T01", {1235, 5050, 4292.5, 100, "converted", {}});
  r.Put("T01", {9999, {}, {}, 200, "no_row", {}});

  auto all = r.Snapshot();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].tank, "T01");  // sorted by tank
  EXPECT_EQ(all[0].level, 9999);
  EXPECT_FALSE(all[0].tj.has_value());
  EXPECT_FALSE(all[0].zhiliang.has_value());
  EXPECT_EQ(all[0].time, 200);
  EXPECT_EQ(all[0].outcome, "no_row");
  EXPECT_EQ(all[0].converted_time, 100) << "the last conversion stays known after a failed reading";
  EXPECT_EQ(all[1].tank, "T02");
  EXPECT_FALSE(all[1].converted_time.has_value());

  r.Put("T01", {1240, 5100, 4335, 300, "converted", {}});
  all = r.Snapshot();
  EXPECT_EQ(all[0].converted_time, 300);
  EXPECT_EQ(all[0].tj, 5100);
  EXPECT_EQ(r.Size(), 2u);
}

TEST(LastReadingsTest, FindNeverMakesAProject) {
  LastReadings all;
  EXPECT_EQ(all.Find("p1"), nullptr);
  // Would find the entry if the first call had made one.
  EXPECT_EQ(all.Find("p1"), nullptr);
  ProjectReadings& p1 = all.ForProject("p1");
  EXPECT_EQ(&all.ForProject("p1"), &p1);
  EXPECT_EQ(all.Find("p1"), &p1);
  EXPECT_EQ(all.Find("p2"), nullptr);
}

// Handlers record on many threads while the endpoint reads: every tank ends with one record
// (its last reading), none torn.
TEST(ProjectReadingsTest, ConcurrentRecordsAndSnapshots) {
  ProjectReadings r;
  constexpr int kThreads = 4, kTanks = 64, kRounds = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        for (int k = 0; k < kTanks; ++k) {
          // Each thread has its own band of values, such as 2199 for thread 2 in round 199; one
          // value in all numeric fields lets the reader notice a record mixed from two writes.
          const double v = t * 1000 + i;
          r.Put("T" + std::to_string(k), {v, v, v, static_cast<std::int64_t>(v), "converted", {}});
        }
      }
    });
  }
  std::thread reader([&] {
    for (int i = 0; i < 50; ++i) {
      for (const LastReading& x : r.Snapshot()) {
        ASSERT_EQ(x.level, x.tj);
        ASSERT_EQ(x.converted_time, x.time);
      }
    }
  });
  for (auto& w : writers) w.join();
  reader.join();
  auto all = r.Snapshot();
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kTanks));
  for (const LastReading& x : all) {
    // Whichever thread wrote a tank last, that was its round 199: 3199 % 1000 = 199. This holds
    // only while kRounds is at most 1000.
    EXPECT_EQ(static_cast<int>(*x.level) % 1000, kRounds - 1) << x.tank;
  }
}

}  // namespace
}  // namespace kesto::bll
