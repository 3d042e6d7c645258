/*
 * Exercises the tank records of the entity package: level conversion, the project-keyed caches,
 * and the BSON, JSON and point readers and writers. Many tests are tables of cases run in a loop
 * under SCOPED_TRACE, so a failure names its case. Where two routes must give one result, such as
 * linear walk and height index, or fast and strict point reader, both are run on the same input
 * and compared exactly. An Error reads as true on failure, so ASSERT_FALSE around a read or write
 * means it succeeded.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/model/entity/cache.h"
#include "internal/app/model/entity/colliding_heights.h"
#include "internal/app/model/entity/convert.h"
#include "internal/app/model/entity/guan_bson.h"
#include "internal/app/model/entity/guan_format.h"
#include "internal/app/model/entity/point.h"
#include "internal/app/model/entity/point_detail.h"

namespace kesto::entity {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds the minimal table the tests need: a fixed tank number, the given Type and rows, and no
// index. ConvertLevel therefore walks the rows until a test calls IndexTable or sets Index itself.
Guan Table(std::string type, std::vector<GuanData> rows) {
  Guan g;
  g.GuanBianHao = "T01";
  g.Type = std::move(type);
  g.GuanDatas = std::move(rows);
  return g;
}

// ---------------------------------------------------------------------------------------------
// ConvertLevel

struct ConvertCase {
  // Expected outcome of one conversion. Cases that must not convert leave tj and mass at 0, and
  // the loop does not compare them.
  const char* name;
  Guan table;
  double yw;
  bool converted;
  double tj = 0;
  double mass = 0;
};

TEST(ConvertLevelTest, Table) {
  // Level 1235 gives cm 123.5, so tj = 5000 + 0.5 × 100 = 5050 and mass = 0.85 × 5050 = 4292.5.
  // Level 1234 gives the fraction 123.4 − 123 = 0.4000000000000057, and that excess survives as
  // 5040.000000000001, which is why the expected value is not a round 5040.
  const std::vector<GuanData> cm_rows = {{123, 5000, 0.85}, {124, 5100, 0.85}};
  const std::vector<ConvertCase> cases = {
      {"cm half way", Table("cm", cm_rows), 1235, true, 5050, 4292.5},
      {"cm fraction keeps double rounding", Table("cm", cm_rows), 1234, true, 5040.000000000001, 4284.000000000001},
      {"cm whole centimetre uses one row", Table("cm", cm_rows), 1230, true, 5000, 4250},
      {"cm missing ceiling row", Table("cm", {{123, 5000, 0.85}}), 1234, false},
      {"cm missing floor row", Table("cm", {{124, 5100, 0.85}}), 1234, false},
      {"cm last equal row wins", Table("cm", {{123, 5000, 0.5}, {123, 6000, 1}, {124, 7000, 2}}), 1230, true, 6000, 6000},
      {"cm no neighbouring rows", Table("cm", {{122, 1, 1}, {125, 2, 1}}), 1235, false},
      {"mm first equal row wins", Table("mm", {{1234, 10, 0.5}, {1234, 20, 1}}), 1234, true, 10, 5},
      {"mm no row at a fraction", Table("mm", {{1234, 10, 1}, {1235, 11, 1}}), 1234.5, false},
      {"mm empty table", Table("mm", {}), 0, false},
      {"cm empty table", Table("cm", {}), 0, false},
      {"CM is a millimetre table", Table("CM", {{1234, 77, 0.5}, {123, 1, 1}, {124, 2, 1}}), 1234, true, 77, 38.5},
      {"empty type is millimetres", Table("", {{5, 3, 2}}), 5, true, 3, 6},
      {"negative zero ceiling matches row 0", Table("cm", {{-1, 10, 1}, {0, 20, 2}}), -5, true, 15, 15},
      {"NaN height never matches", Table("mm", {{kNaN, 1, 1}}), 5, false},
      {"NaN level never matches", Table("mm", {{kNaN, 1, 1}}), kNaN, false},
      {"zero matches negative zero", Table("mm", {{-0.0, 4, 1}}), 0, true, 4, 4},
      {"negative zero level matches zero", Table("mm", {{0, 4, 1}, {-0.0, 9, 1}}), -0.0, true, 4, 4},
      {"cm last of +0 and -0 wins", Table("cm", {{0, 4, 1}, {-0.0, 9, 1}}), 0, true, 9, 9},
      {"mm heights out of order", Table("mm", {{30, 3, 1}, {10, 1, 1}, {20, 2, 1}, {10, 7, 1}}), 10, true, 1, 1},
      {"cm heights out of order", Table("cm", {{125, 9, 1}, {124, 5100, 1}, {123, 5000, 1}, {124, 1, 1}}), 1235, true,
       2500.5, 2500.5},
  };
  // Each case through the linear walk (table as built) and through the height index that the
  // capacity-table cache builds: the results must be identical.
  for (const ConvertCase& c : cases) {
    for (bool indexed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (indexed ? " (indexed)" : " (linear)"));
      // The copy is taken before indexing because an index covers one row buffer; indexing the
      // shared case and copying it afterwards would leave the copy on the linear walk, and the
      // indexed pass would test nothing new.
      Guan table = c.table;
      if (indexed) IndexTable(table);
      LevelConversion r = ConvertLevel(table, c.yw);
      ASSERT_EQ(r.converted, c.converted);
      if (c.converted) {
        EXPECT_EQ(r.tj, c.tj);  // bit-exact, no tolerance
        EXPECT_EQ(r.mass, c.mass);
      }
      // Checked for unconverted cases too: the flag follows the Type alone, so "cm" with no rows
      // sets it while "CM" does not.
      EXPECT_EQ(r.centimetre, c.table.Type == "cm");
    }
  }
}

// Odd rounds use centimetre tables (last equal row wins), even rounds millimetre tables (first
// wins), so 150 tables go through each rule.
TEST(ConvertLevelTest, IndexAgreesWithWalkOnRandomTables) {
  // Short random tables with many repeated heights (both tie-break rules matter), levels at and
  // between the heights; the indexed conversion must equal the walk bit for bit.
  std::uint64_t seed = 42;
  // A linear congruential generator that wraps modulo 2^64. The shift keeps the upper 31 bits,
  // since the low bits of such a generator repeat with short periods. The fixed start value makes
  // a failing table reproducible.
  auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed >> 33;
  };
  for (int t = 0; t < 300; ++t) {
    Guan linear = Table(t % 2 ? "cm" : "mm", {});
    int rows = static_cast<int>(next() % 40);
    for (int i = 0; i < rows; ++i) {
      // Heights run from −5 to 14. The inner cast to int must come before the subtraction: in
      // unsigned arithmetic 3 − 5 would wrap to a huge number instead of −2.
      double h = static_cast<double>(static_cast<int>(next() % 20) - 5);
      // About one row in ten becomes −0, which has to tie with +0 rows when duplicates are
      // resolved.
      if (next() % 10 == 0) h = -0.0;
      linear.GuanDatas.push_back({h, static_cast<double>(next() % 1000) / 7, 0.85});
    }
    // Copied once the rows are complete, then indexed. Adding rows after IndexTable would change
    // the length or buffer and send this side back to the walk.
    Guan indexed = linear;
    IndexTable(indexed);
    for (int l = -80; l <= 200; l += 3) {
      // Both kinds sweep the same heights, −8 to 19.9, which passes both ends of the table. A
      // centimetre table divides by 10 itself, so it gets l directly; a millimetre table gets l /
      // 10, where l = 10 hits height 1 and l = 13 falls between rows.
      double yw = t % 2 ? l : l / 10.0;
      LevelConversion a = ConvertLevel(linear, yw), b = ConvertLevel(indexed, yw);
      ASSERT_EQ(a.converted, b.converted) << "table " << t << " level " << yw;
      // Comparing the bits also tells +0 from −0, which == would treat as equal.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(a.tj), std::bit_cast<std::uint64_t>(b.tj));
      ASSERT_EQ(std::bit_cast<std::uint64_t>(a.mass), std::bit_cast<std::uint64_t>(b.mass));
    }
  }
}

TEST(ConvertLevelTest, CollidingHeightsStillFindTheirRows) {
  // Heights that all share one slot under a known seed, as an uploader who knew the seed could
  // choose them: the index must not degrade into a linear probe per row (it turns to its sorted
  // form), and every lookup must agree with the walk, duplicates, ±0 and NaN included.
  const std::uint64_t seed = 0x1234567890abcdefULL;
  // 2000 distinct heights in one slot form a run far beyond MaxRun: even 8192 slots allow only 16
  // + 4 × 13 = 68, so the sorted form must take over.
  std::vector<double> heights = testing::CollidingHeights(2000, seed);
  // Confirms the premise: the low 24 bits of each key are zero under this seed, so masking with
  // any table size up to 2^24 slots gives slot 0. If KeyOf changes, this fails first and shows
  // that the colliding heights need rebuilding.
  for (double h : heights) ASSERT_EQ(HeightIndex::KeyOf(h, seed) & 0xffffff, 0u);
  for (const char* type : {"mm", "cm"}) {
    SCOPED_TRACE(type);
    Guan linear = Table(type, {});
    for (std::size_t i = 0; i < heights.size(); ++i) {
      linear.GuanDatas.push_back({heights[i], static_cast<double>(i), 0.5});
      // The repeat has a volume 0.25 higher than its twin, so a lookup that picks the wrong one of
      // two equal heights shows up in tj as well as in the row position.
      if (i % 7 == 0) linear.GuanDatas.push_back({heights[i], static_cast<double>(i) + 0.25, 0.5});  // repeat
    }
    linear.GuanDatas.push_back({0.0, 1, 1});
    linear.GuanDatas.push_back({-0.0, 2, 1});
    linear.GuanDatas.push_back({std::numeric_limits<double>::quiet_NaN(), 3, 1});
    Guan indexed = linear;
    // Built directly instead of through IndexTable because the seed must be the one the heights
    // collide under. It takes the rows of `indexed` itself, since Covers compares the buffer
    // address, and the last-wins flag has to match the Type.
    indexed.Index = std::make_shared<const HeightIndex>(indexed.GuanDatas, indexed.Type == "cm", seed);
    ASSERT_TRUE(indexed.Index->Sorted());
    ASSERT_TRUE(indexed.Index->Covers(indexed.GuanDatas));
    std::vector<double> levels = heights;
    // Adds both zeros, a NaN that must not be found although a NaN row exists, and two values
    // meant to miss, 1.5 and −1e300.
    levels.insert(levels.end(), {0.0, -0.0, std::numeric_limits<double>::quiet_NaN(), 1.5, -1e300});
    for (double h : levels) {
      // Through the index directly (exact heights) and through the conversion.
      std::int64_t want = -1;
      // Works out the expected row independently of the index. A millimetre table stops at the
      // first match, a centimetre table goes on and keeps the last; == gives the NaN and ±0 rules
      // without special handling.
      for (std::size_t r = 0; r < linear.GuanDatas.size(); ++r) {
        if (linear.GuanDatas[r].YeweiGaodu == h) {
          want = static_cast<std::int64_t>(r);
          if (linear.Type != "cm") break;
        }
      }
      // Find takes the height as it stands, whereas ConvertLevel on a centimetre table looks for h
      // / 10 rounded down and up. Without this direct check the colliding heights of the "cm" pass
      // would hardly be looked up.
      ASSERT_EQ(indexed.Index->Find(h), want) << h;
      LevelConversion a = ConvertLevel(linear, h), b = ConvertLevel(indexed, h);
      ASSERT_EQ(a.converted, b.converted) << h;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(a.tj), std::bit_cast<std::uint64_t>(b.tj)) << h;
    }
  }
  // The same heights under any other seed are ordinary: the hash form serves them.
  std::vector<GuanData> rows;
  for (double h : heights) rows.push_back({h, 1, 1});
  // Flipping one bit of the seed is enough to spread the same heights out, so the collision
  // belongs to the seed and not to the values.
  EXPECT_FALSE(HeightIndex(rows, false, seed ^ 1).Sorted());
}

TEST(ConvertLevelTest, StaleIndexIsNotUsed) {
  // An index describes the rows it was built for; a copy of the table or changed rows fall back
  // to the walk instead of reading through it.
  Guan g = Table("mm", {{1, 10, 1}, {2, 20, 1}});
  IndexTable(g);
  // The copy still shares g's Index, but its rows live in another buffer, so Covers is false for
  // it.
  Guan changed = g;  // copy: other row buffer
  changed.GuanDatas[0].YeweiGaodu = 5;
  EXPECT_TRUE(ConvertLevel(changed, 5).converted);
  // The old index still maps height 1 to row 0; reading through it would convert this level with a
  // row whose height is now 5.
  EXPECT_FALSE(ConvertLevel(changed, 1).converted);
  g.Type = "cm";  // index built for first-wins, table now last-wins
  // Level 10 is cm 1.0, so floor and ceiling are both row 0 and tj = 10 + 0 × 0 = 10.
  LevelConversion r = ConvertLevel(g, 10);
  ASSERT_TRUE(r.converted);
  EXPECT_EQ(r.tj, 10);

  GuanCache cache;  // the cache prepares what it is given
  // `changed` arrives carrying the index of g's rows. After Store, the loaded table must have an
  // index covering its own buffer, so the cache cannot simply keep the one it was handed.
  cache.Store("p", "T", std::make_shared<const Guan>(changed));
  EXPECT_TRUE(cache.Load("p", "T")->Index->Covers(cache.Load("p", "T")->GuanDatas));
}

TEST(ConvertLevelTest, CentimetreBoundsAreReportedEvenWithoutRow) {
  LevelConversion r = ConvertLevel(Table("cm", {}), 1234);
  EXPECT_FALSE(r.converted);
  EXPECT_EQ(r.cm, 123.4);
  EXPECT_EQ(r.ywFloor, 123);
  EXPECT_EQ(r.ywCeil, 124);

  // Level −5 is cm −0.5, between −1 and −0. The row at 0 fits the ceiling, yet the missing floor
  // row −1 still prevents the conversion.
  r = ConvertLevel(Table("cm", {{0, 1, 1}}), -5);
  EXPECT_EQ(r.cm, -0.5);
  EXPECT_EQ(r.ywFloor, -1);
  EXPECT_EQ(r.ywCeil, 0);
  // The comparison with 0 above passes for either zero, so the sign is checked on its own:
  // rounding −0.5 up gives −0, and the logged value keeps that sign.
  EXPECT_TRUE(std::signbit(r.ywCeil));
}

TEST(ConvertLevelTest, EachOperationRoundedSeparately) {
  // Values for which a fused multiply-add gives a different double than the separately rounded
  // steps; the conversion must give the latter. Each step rounded to the nearest double:
  //   cm      = 1239 / 10          = 123.9             (123.900000000000005684…)
  //   frac    = 123.9 − 123        = 0.9000000000000057 (exact)
  //   diff    = 5100 − 0.1         = 5099.9            (5099.899999999999636…)
  //   product = frac × diff        = 4589.910000000029 (exactly 4589.910000000028662…)
  //   tj      = 0.1 + product      = 4590.010000000029 (exactly 4590.010000000028958…)
  // fused, 0.1 + frac × diff rounded once gives 4590.010000000028 instead. Density 1: mass = tj.
  Guan g = Table("cm", {{123, 0.1, 1}, {124, 5100, 1}});
  LevelConversion r = ConvertLevel(g, 1239);
  ASSERT_TRUE(r.converted);
  // Exact equality is the point here: a tolerance would hide the last-digit change that appears
  // when a compiler contracts the multiply and the add into one instruction.
  EXPECT_EQ(r.tj, 4590.010000000029);
  EXPECT_EQ(r.mass, 4590.010000000029);
}

// ---------------------------------------------------------------------------------------------
// Caches

TEST(CacheTest, KeyedByProjectAndId) {
  NodeCache cache;
  cache.Store("p1", "T01", NodeObj{"T01", "p1 tank", {}});
  cache.Store("p2", "T01", NodeObj{"T01", "p2 tank", {}});
  // Stops the test on a null pointer before the next lines dereference it.
  ASSERT_NE(cache.Load("p1", "T01"), nullptr);
  EXPECT_EQ(cache.Load("p1", "T01")->Name, "p1 tank");
  EXPECT_EQ(cache.Load("p2", "T01")->Name, "p2 tank");
  EXPECT_EQ(cache.Load("p3", "T01"), nullptr);
  EXPECT_EQ(cache.Load("p1", "T02"), nullptr);
  // The key parts are not simply concatenated.
  cache.Store("p1T", "01", NodeObj{"01", "other", {}});
  // Plain concatenation would turn both ("p1", "T01") and ("p1T", "01") into "p1T01", and this
  // load would return "other".
  EXPECT_EQ(cache.Load("p1", "T01")->Name, "p1 tank");
  EXPECT_EQ(cache.Size(), 3u);
  // Counting by project matches the whole project name: "p1" does not take in the entry of "p1T",
  // although it is a prefix.
  EXPECT_EQ(cache.Size("p1"), 1u);
  EXPECT_EQ(cache.Size("p1T"), 1u);
  EXPECT_EQ(cache.Size("p3"), 0u);
}

TEST(CacheTest, StoreReplacesWithoutChangingHandedOutValue) {
  GuanCache cache;
  cache.Store("p", "T01", Table("cm", {{1, 2, 3}}));
  // Holds a share of the stored table, so the replacement below exchanges the cache's entry and
  // leaves this object alive and unchanged. Code that loads a table may keep using it while a
  // newer one is stored.
  GuanCache::Ptr before = cache.Load("p", "T01");
  cache.Store("p", "T01", Table("mm", {}));
  EXPECT_EQ(before->Type, "cm");
  ASSERT_EQ(before->GuanDatas.size(), 1u);
  EXPECT_EQ(cache.Load("p", "T01")->Type, "mm");
  EXPECT_EQ(cache.Size(), 1u);
}

// A refresh notes the moment before it reads the store and stores what it read with that
// moment; a table stored in between (read back after its upload, so read later) stays.
TEST(CacheTest, RefreshNeverReplacesATableStoredAfterItBeganReading) {
  struct Case {
    const char* name;
    bool stored_before_reading;  // the other table entered before the refresh noted its moment
    const char* expected;
  };
  const Case cases[] = {
      {"activated after the refresh began reading", false, "activated"},
      {"activated before the refresh began reading", true, "refreshed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuanCache cache;
    cache.Store("p", "T01", Table("old", {}));
    GuanCache::Stamp since{};
    // The two branches differ only in whether the stamp is taken before or after the store, which
    // is exactly what decides whether the later refresh may overwrite.
    if (c.stored_before_reading) {
      cache.Store("p", "T01", Table("activated", {}));
      since = cache.Now();
    } else {
      since = cache.Now();
      cache.Store("p", "T01", Table("activated", {}));
    }
    // A return of 0 means the entry was newer than `since` and was kept; otherwise the value is
    // the stamp of the entry just written.
    const bool stored = cache.StoreUnlessNewer("p", "T01", Table("refreshed", {}), since) != 0;
    EXPECT_EQ(stored, c.stored_before_reading);
    EXPECT_EQ(cache.Load("p", "T01")->Type, c.expected);
    // Other keys are not held back by a newer entry elsewhere.
    const GuanCache::Stamp mine = cache.StoreUnlessNewer("p", "T02", Table("refreshed", {}), since);
    // T02 has no entry yet, so the store must go through even with the early stamp that is refused
    // for T01.
    ASSERT_NE(mine, 0u);
    // The caller's own store is no newer than itself.
    EXPECT_NE(cache.StoreUnlessNewer("p", "T02", Table("again", {}), mine), 0u);
    // Equal stamps do not count as newer, so a caller can pass back the stamp of its own store and
    // replace that entry.
    EXPECT_EQ(cache.Load("p", "T02")->Type, "again");
  }
}

// Each table carries its own check value: the Type is its row count as text. A reader that saw the
// Type of one round with the rows of another would find a mismatch, for example "7" with 6 rows.
TEST(CacheTest, ReadersSeeWholeValuesWhileWritersReplace) {
  GuanCache cache;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        for (int i = 0; i < 50; ++i) {
          // Readers start before the first store, so a null result is normal early on and is
          // skipped.
          if (auto g = cache.Load("p", "T" + std::to_string(i))) {
            // Every stored table has as many rows as its Type says.
            if (g->GuanDatas.size() != std::stoul(g->Type)) ++torn;
          }
        }
      }
    });
  }
  for (int round = 1; round <= 40; ++round) {
    for (int i = 0; i < 50; ++i) {
      // Rounds count from 1, so each stored table has at least one row and a Type that stoul can
      // parse. The 40 rounds replace the same 50 keys, which is why the size at the end is 50 and
      // not 2000.
      cache.Store("p", "T" + std::to_string(i), Table(std::to_string(round), std::vector<GuanData>(round)));
    }
  }
  // Must be set before the joins, since the readers loop until they see it.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(cache.Size(), 50u);
}

// ---------------------------------------------------------------------------------------------
// BSON

struct BsonDoc {
  // Owns the document for one test scope, so it is also released when an ASSERT returns early.
  bson_t* doc = bson_new();
  ~BsonDoc() { bson_destroy(doc); }
};

// Lists the top-level keys in stored order, so comparing the result checks the layout as well as
// the presence of the keys. Keys inside nested rows are not visited.
std::vector<std::string> Keys(const bson_t* doc) {
  std::vector<std::string> keys;
  bson_iter_t it;
  bson_iter_init(&it, doc);
  while (bson_iter_next(&it)) keys.emplace_back(bson_iter_key(&it));
  return keys;
}

// Checks the raw document before reading it back: a writer and a reader that agreed on a wrong key
// or type would still pass a plain round trip.
TEST(GuanBsonTest, RoundTripInStoredLayout) {
  Guan g = Table("cm", {{123, 5000, 0.85}, {124.5, 5100.25, 0.85}});
  g.Id = NewObjectId();
  g.UserID = "u1";
  g.UserName = "张三";
  g.UploadTime = 1700000000123;
  BsonDoc d;
  ASSERT_TRUE(AppendGuan(d.doc, g));
  EXPECT_EQ(Keys(d.doc), (std::vector<std::string>{"_id", "guanBianHao", "guanDatas", "type", "userId", "userName",
                                                     "uploadTime"}));
  bson_iter_t it;
  // Each find starts again from the head of the document, so looking up "_id" after "uploadTime"
  // works although it is stored earlier.
  ASSERT_TRUE(bson_iter_init_find(&it, d.doc, "uploadTime"));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_DATE_TIME);
  ASSERT_TRUE(bson_iter_init_find(&it, d.doc, "_id"));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_OID);

  Guan back;
  ASSERT_FALSE(ReadGuan(d.doc, back));
  EXPECT_EQ(back.Id, g.Id);
  EXPECT_EQ(back.GuanBianHao, "T01");
  EXPECT_EQ(back.Type, "cm");
  EXPECT_EQ(back.UserID, "u1");
  EXPECT_EQ(back.UserName, "张三");
  EXPECT_EQ(back.UploadTime, g.UploadTime);
  ASSERT_EQ(back.GuanDatas.size(), 2u);
  EXPECT_EQ(back.GuanDatas[1].YeweiGaodu, 124.5);
  EXPECT_EQ(back.GuanDatas[1].GuanTiJi, 5100.25);
  EXPECT_EQ(back.GuanDatas[1].Midu, 0.85);
}

TEST(GuanBsonTest, EmptyFieldsStayPresent) {
  Guan g;
  BsonDoc d;
  ASSERT_TRUE(AppendGuan(d.doc, g));
  EXPECT_EQ(Keys(d.doc).size(), 7u);
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, d.doc, "uploadTime"));
  // An absent upload time is written as the fixed kZeroTimeMillis, not as null or a missing key,
  // and reading that value turns it back into absent.
  EXPECT_EQ(bson_iter_date_time(&it), kZeroTimeMillis);
  Guan back;
  // Preset so that the check below shows ReadGuan clearing an old value; an untouched optional
  // would have been empty anyway.
  back.UploadTime = 5;
  ASSERT_FALSE(ReadGuan(d.doc, back));
  EXPECT_FALSE(back.UploadTime.has_value());
  EXPECT_TRUE(back.GuanDatas.empty());
}

TEST(GuanBsonTest, ReadsOtherNumberKindsNullsAndUnknownKeys) {
  BsonDoc d;
  // Nested builders: a child has to be ended before its parent is used again, so the row is closed
  // first and then the array.
  bson_t rows, row;
  BSON_APPEND_UTF8(d.doc, "extra", "ignored");
  BSON_APPEND_NULL(d.doc, "_id");
  BSON_APPEND_SYMBOL(d.doc, "guanBianHao", "T9");
  BSON_APPEND_ARRAY_BEGIN(d.doc, "guanDatas", &rows);
  BSON_APPEND_DOCUMENT_BEGIN(&rows, "0", &row);
  BSON_APPEND_INT32(&row, "yeweiGaodu", 12);
  BSON_APPEND_INT64(&row, "guanTiJi", 3000);
  BSON_APPEND_NULL(&row, "midu");
  bson_append_document_end(&rows, &row);
  bson_append_array_end(d.doc, &rows);
  BSON_APPEND_NULL(d.doc, "uploadTime");
  Guan g;
  ASSERT_FALSE(ReadGuan(d.doc, g));
  EXPECT_EQ(g.GuanBianHao, "T9");
  ASSERT_EQ(g.GuanDatas.size(), 1u);
  EXPECT_EQ(g.GuanDatas[0].YeweiGaodu, 12);
  EXPECT_EQ(g.GuanDatas[0].GuanTiJi, 3000);
  // A null number reads as 0, so a stored row without a density still loads and the row count
  // stays the same.
  EXPECT_EQ(g.GuanDatas[0].Midu, 0);
  EXPECT_TRUE(IsZero(g.Id));
}

TEST(GuanBsonTest, WrongKindsFailNamingTheKey) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because none of the builders captures anything.
    void (*build)(bson_t*);
    const char* error;
  };
  const Case cases[] = {
      {"string height",
       [](bson_t* d) {
         // Row "0" is left empty and reads without error, so the message has to name index 1. That
         // shows the path comes from the position of the failing row.
         bson_t rows, row;
         BSON_APPEND_ARRAY_BEGIN(d, "guanDatas", &rows);
         BSON_APPEND_DOCUMENT_BEGIN(&rows, "0", &row);
         bson_append_document_end(&rows, &row);
         BSON_APPEND_DOCUMENT_BEGIN(&rows, "1", &row);
         BSON_APPEND_UTF8(&row, "midu", "0.85");
         bson_append_document_end(&rows, &row);
         bson_append_array_end(d, &rows);
       },
       "error decoding key guanDatas.1.midu: cannot decode string into a double"},
      {"number tank number", [](bson_t* d) { BSON_APPEND_INT32(d, "guanBianHao", 5); },
       "error decoding key guanBianHao: cannot decode 32-bit integer into a string"},
      {"string id", [](bson_t* d) { BSON_APPEND_UTF8(d, "_id", "abc"); },
       "error decoding key _id: cannot decode string into a ObjectID"},
      {"rows not a list", [](bson_t* d) { BSON_APPEND_UTF8(d, "guanDatas", "x"); },
       "error decoding key guanDatas: cannot decode string into a list of rows"},
      {"time as text", [](bson_t* d) { BSON_APPEND_UTF8(d, "uploadTime", "2024"); },
       "error decoding key uploadTime: cannot decode string into a time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BsonDoc d;
    c.build(d.doc);
    Guan g;
    Error err = ReadGuan(d.doc, g);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.error);
  }
}

TEST(GuanBsonTest, ObjectIdHex) {
  ObjectId id;
  // Upper-case digits are accepted, but the text form is lower case, so the output need not equal
  // the input. The two refusals below are 23 digits and 24 characters with a "g".
  ASSERT_TRUE(ParseObjectIdHex("65A0b1c2d3e4f5a6b7c8d9e0", id));
  EXPECT_EQ(ObjectIdHex(id), "65a0b1c2d3e4f5a6b7c8d9e0");
  EXPECT_FALSE(ParseObjectIdHex("65a0b1c2d3e4f5a6b7c8d9e", id));
  EXPECT_FALSE(ParseObjectIdHex("65a0b1c2d3e4f5a6b7c8d9eg", id));
  EXPECT_NE(NewObjectId(), NewObjectId());
}

// ---------------------------------------------------------------------------------------------
// JSON of the platform records

TEST(RecordJsonTest, NodeListWithFoldedKeysAndNulls) {
  auto j = nlohmann::json::parse(
      R"([{"ID":"T01","Name":"1号罐","parents":[{"id":"P","name":"库区","parents":null}]},{"id":"T02","name":null}])");
  auto nodes = j.get<std::vector<NodeObj>>();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].Id, "T01");
  EXPECT_EQ(nodes[0].Name, "1号罐");
  ASSERT_EQ(nodes[0].Parents.size(), 1u);
  EXPECT_EQ(nodes[0].Parents[0].Name, "库区");
  EXPECT_EQ(nodes[1].Name, "");
  // Null is tolerated for a string field, a value of another kind is not: 5 is refused instead of
  // becoming "5".
  EXPECT_THROW(nlohmann::json::parse(R"({"id":5})").get<NodeObj>(), nlohmann::json::type_error);

  auto projects = nlohmann::json::parse(R"([{"id":"p1","name":"一"},{"Id":"p2"}])").get<std::vector<Project>>();
  EXPECT_EQ(projects[1].ID, "p2");
  auto model = nlohmann::json::parse(R"({"name":"油罐","NAME":"x","id":"m"})").get<ModelObj>();
  EXPECT_EQ(model.Name, "油罐");  // the exact key wins
}

// One asset whose "parents" nest `levels` deep.
nlohmann::json NestedNode(int levels) {
  // Grows from the innermost node outwards: one level needs no pass of the loop, three levels need
  // two. With 0 levels the "parents" key is left out altogether. json::array makes each
  // one-element list an array explicitly, without relying on how braces are interpreted.
  nlohmann::json node = {{"id", "p"}, {"parents", nullptr}};
  for (int i = 1; i < levels; ++i) node = {{"id", "p"}, {"parents", nlohmann::json::array({node})}};
  nlohmann::json top = {{"id", "T01"}};
  if (levels > 0) top["parents"] = nlohmann::json::array({node});
  return top;
}

TEST(RecordJsonTest, NodeParentsDepthIsBounded) {
  struct Case {
    int levels;
    bool ok;
  };
  // Covers both sides of the bound: kMaxNodeParentsDepth parents are read, one more is refused,
  // and 1000 shows that far deeper input ends in the same error.
  const Case cases[] = {{0, true}, {1, true}, {kMaxNodeParentsDepth, true}, {kMaxNodeParentsDepth + 1, false},
                        {1000, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.levels);
    const nlohmann::json j = NestedNode(k.levels);
    NodeObj node;
    if (!k.ok) {
      try {
        from_json(j, node);
        ADD_FAILURE() << "read without error";
      } catch (const nlohmann::json::out_of_range& e) {
        // The limit is spelled out in the expected text, so changing kMaxNodeParentsDepth means
        // changing this string too.
        EXPECT_NE(std::string(e.what()).find("nested deeper than 32 levels"), std::string::npos) << e.what();
      }
      continue;
    }
    from_json(j, node);
    int depth = 0;
    // Each node built above has a single parent, so following the first one counts the levels
    // really read and would reveal a silently shortened chain.
    for (const NodeObj* n = &node; !n->Parents.empty(); n = &n->Parents[0]) ++depth;
    EXPECT_EQ(depth, k.levels);
  }
}

TEST(RecordJsonTest, NullRecordsLeaveTheDestination) {
  auto nodes = nlohmann::json::parse(R"([null,{"id":"T02","parents":[null]}])").get<std::vector<NodeObj>>();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].Id, "");
  ASSERT_EQ(nodes[1].Parents.size(), 1u);
  // Filled beforehand, because on an empty record "left alone" and "reset" would look the same.
  ModelObj model{"m", "油罐"};
  Project project{"p", "一"};
  from_json(nlohmann::json(), model);
  from_json(nlohmann::json(), project);
  EXPECT_EQ(model.Id, "m");
  EXPECT_EQ(project.ID, "p");
}

TEST(RecordJsonTest, GuanKeys) {
  Guan g = Table("cm", {{1, 2, 3}});
  g.UploadTime = 1700000000120;
  nlohmann::json j = g;
  // Keys come out sorted, since nlohmann::json orders them by name. The 120 milliseconds are
  // written as .12, without the trailing zero, and the unset id as 24 zeros.
  EXPECT_EQ(j.dump(),
            R"({"guanBianHao":"T01","guanDatas":[{"guanTiJi":2.0,"midu":3.0,"yeweiGaodu":1.0}],"id":"000000000000000000000000","type":"cm","uploadTime":"2023-11-14T22:13:20.12Z"})");
}

// ---------------------------------------------------------------------------------------------
// Point reader and writer

struct ReadCase {
  // Only the payload and the verdict are required; the rest defaults to what an empty object
  // yields. `fields` is the number of entries, not their content.
  std::string payload;
  bool ok;
  std::string id = "";
  size_t fields = 0;
  std::int64_t time = 0;
};

TEST(PointReadTest, Table) {
  // Null acts differently by key: a null id keeps the earlier "k", while a null "fields" drops the
  // entries collected so far. The nested payload that is accepted has kMaxPointDepth − 3 arrays
  // inside two objects, kMaxPointDepth − 1 levels in all.
  const std::vector<ReadCase> cases = {
      {R"({"id":"X","fields":{"YW":1235,"a":"b"},"time":1700000000000})", true, "X", 2, 1700000000000},
      {R"({"ID":"x","Fields":{"YW":1},"TIME":5})", true, "x", 1, 5},
      {R"({"iD":"x","fieldſ":{"YW":1}})", true, "x", 1},  // U+017F folds to s
      {R"({"id":"a","ID":"b"})", true, "b"},  // later key wins, in document order
      {R"({"ID":"b","id":"a"})", true, "a"},
      {R"({"id":null,"fields":null,"time":null})", true},
      {R"({"id":"k","id":null})", true, "k"},  // null leaves the field as it is
      {R"({"fields":{"a":1},"fields":{"b":2}})", true, "", 2},  // entries join
      {R"({"fields":{"a":1},"fields":null})", true},
      {R"({"other":[1,{"a":[2]}],"x":{"id":5},"fields":{"x":{"deep":[1,[2]]}}})", true, "", 1},
      {R"({"fields":{"a":1,"a":2}})", true, "", 1},
      {"null", true},
      {" {} ", true},
      {R"({"time":9223372036854775807})", true, "", 0, 9223372036854775807},
      {R"({"time":-9223372036854775808})", true, "", 0, std::numeric_limits<std::int64_t>::min()},
      {R"({"time":-0})", true},
      {"{\"id\":\"a\xff\"}", true, "a\xEF\xBF\xBD"},  // a stray byte reads as U+FFFD
      // refused
      {"", false},
      {"not json", false},
      {"[]", false},
      {R"([{"id":"x"}])", false},
      {R"("text")", false},
      {"5", false},
      {"true", false},
      {R"({"id":"x"} {})", false},
      {R"({"id":"x",})", false},
      {R"({"time":1.5})", false},
      {R"({"time":1e3})", false},
      {R"({"time":1.0})", false},
      {R"({"time":9223372036854775808})", false},
      {R"({"time":-9223372036854775809})", false},
      {R"({"time":123456789012345678901234567890})", false},
      {R"({"time":"5"})", false},
      {R"({"id":5})", false},
      {R"({"Id":{"a":1}})", false},
      {R"({"fields":[1]})", false},
      {R"({"fields":"x"})", false},
      {R"({"fields":{"YW":1e400}})", false},
      {"{\"id\":\"a\xff", false},
      {"\xff{}", false},
      {std::string(kMaxPointDepth, '['), false},
      {R"({"fields":{"a":)" + std::string(kMaxPointDepth, '[') + std::string(kMaxPointDepth, ']') + "}}", false},
      {R"({"fields":{"a":)" + std::string(kMaxPointDepth - 3, '[') + std::string(kMaxPointDepth - 3, ']') + "}}",
       true, "", 1},
  };
  for (const ReadCase& c : cases) {
    // Cut to 80 characters because the depth cases consist of long runs of brackets.
    SCOPED_TRACE(c.payload.substr(0, 80));
    Point p;
    Error err = ReadPoint(c.payload, p);
    ASSERT_EQ(!err, c.ok) << err.message();
    if (!c.ok) {
      EXPECT_FALSE(err.message().empty());
      continue;
    }
    EXPECT_EQ(p.ID, c.id);
    EXPECT_EQ(p.Fields.size(), c.fields);
    EXPECT_EQ(p.UnixTime, c.time);
  }
}

TEST(PointReadTest, SyntaxErrorWinsOverKindError) {
  Point p;
  // Holds two errors: the id is a number and the text breaks off. The kind error comes first in
  // the input, yet the syntax error must be reported, so kind errors have to wait until the whole
  // text has parsed.
  Error err = ReadPoint(R"({"id":5,"fields":)", p);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("parse error"), std::string::npos) << err.message();
  err = ReadPoint(R"({"time":1.5})", p);
  EXPECT_NE(err.message().find("1.5"), std::string::npos) << err.message();
}

TEST(PointReadTest, FieldValuesKeepTheirKinds) {
  Point p;
  ASSERT_FALSE(ReadPoint(R"({"fields":{"YW":"1235","n":1235.5,"o":{"a":[1,null,true]}}})", p));
  // Numeric text stays a string; turning "1235" into a number is left to whoever uses the field.
  EXPECT_TRUE(p.Fields.at("YW").is_string());
  EXPECT_EQ(p.Fields.at("n").get<double>(), 1235.5);
  EXPECT_EQ(p.Fields.at("o").dump(), R"({"a":[1,null,true]})");
}

TEST(PointReadTest, FastReaderTakesOnlyWhatItReadsExactly) {
  // The fast reader takes ordinary readings and leaves the rest to the strict reader; what it
  // takes it must read exactly as the strict reader does (the differential fuzz target checks
  // that on every input).
  struct Case {
    const char* payload;
    bool fast;
  };
  const std::vector<Case> cases = {
      {R"({"id":"a","fields":{"YW":1234.5,"n":-7,"s":"é","o":{"k":[1,2.5]}},"time":17})", true},
      {R"({"Id":"a","FIELDS":{"YW":1},"fields":null,"fields":{"b":true},"other":[1,{}]})", true},
      {R"({"id":"a","fields":{"u":18446744073709551615}})", true},
      {"{\"id\":\"\xff\",\"fields\":{\"YW\":1}}", false},    // invalid UTF-8: replaced by the strict reader
      {R"({"id":"a","fields":{"y":-0.0,"n":-1,"u":1}})", true},
      {R"({"id":"a","fields":{"z":-0}})", false},  // signed 0 there; the sign is not seen here
      {R"({"id":"a","fields":{"big":1e400}})", false},           // out of the double range
      {R"({"id":1,"fields":{"YW":1}})", false},                  // kind error: the strict reader's text
      {R"({"id":"a","fields":{"YW":1},"time":1.5})", false},     // kind error
      {R"([1,2])", false},
      {R"(null)", false},
      {R"({"id":"a"} x)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    Point fast;
    ASSERT_EQ(detail::ReadPointFast(c.payload, fast), c.fast);
    if (!c.fast) continue;
    Point strict;
    // Whatever the fast reader accepts must also be acceptable to the strict one; otherwise
    // ReadPoint would take input that the strict rules refuse.
    ASSERT_FALSE(detail::ReadPointStrict(c.payload, strict));
    EXPECT_EQ(fast.ID, strict.ID);
    EXPECT_EQ(fast.UnixTime, strict.UnixTime);
    EXPECT_EQ(nlohmann::json(fast.Fields).dump(), nlohmann::json(strict.Fields).dump());
    // Equal text is not enough: a signed and an unsigned 1 both print as "1" but have different
    // types, and code that asks for the type would notice.
    for (const auto& [name, value] : strict.Fields) EXPECT_EQ(fast.Fields[name].type(), value.type()) << name;
  }
  // 200 nested arrays are too deep for the fast reader but within the strict reader's limit, so
  // the refusal has to lead to a second attempt and not to an error.
  std::string deep = R"({"id":"a","fields":{"d":)" + std::string(200, '[') + std::string(200, ']') + "}}";
  Point p;
  EXPECT_FALSE(detail::ReadPointFast(deep, p));
  EXPECT_FALSE(ReadPoint(deep, p));  // the strict reader reads it
}

TEST(PointWriteTest, NumberFormsAndKeyOrder) {
  struct Case {
    double value;
    const char* text;
  };
  // The pairs straddle the points where the form changes: 1e-6 is written out and 1e-7 takes an
  // exponent, 1e20 is written out and 1e21 takes one. Negative zero keeps its sign.
  const Case cases[] = {
      {5050, "5050"},       {4292.5, "4292.5"}, {5040.000000000001, "5040.000000000001"},
      {0, "0"},             {-0.0, "-0"},       {1e-6, "0.000001"},
      {1e-7, "1e-7"},       {1e21, "1e+21"},    {1e20, "100000000000000000000"},
      {-2.5e-10, "-2.5e-10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Point p;
    p.ID = "X<1>&";
    // Set before "TJ" although it is written after it, so the expected text proves that fields are
    // written in key order, not insertion order.
    p.Fields["zhiliang"] = c.value;
    p.Fields["TJ"] = 1.5;
    p.UnixTime = 1700000000123;
    std::string out;
    ASSERT_FALSE(WritePoint(p, out));
    EXPECT_EQ(out, std::string(R"({"id":"X\u003c1\u003e\u0026","fields":{"TJ":1.5,"zhiliang":)") + c.text +
                       R"(},"time":1700000000123})");
  }
}

TEST(PointWriteTest, NonFiniteFailsAndLeavesOutput) {
  for (double v : {kNaN, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    Point p;
    p.Fields["TJ"] = v;
    // The earlier text must survive a failure, so no partly written point may reach the output
    // before all values are known to be finite.
    std::string out = "keep";
    Error err = WritePoint(p, out);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("unsupported value"), std::string::npos);
    EXPECT_EQ(out, "keep");
  }
  Point empty;
  std::string out;
  ASSERT_FALSE(WritePoint(empty, out));
  // A point without fields writes null, not {}.
  EXPECT_EQ(out, R"({"id":"","fields":null,"time":0})");
}

// WriteNumberPoint against WritePoint of the same reading built as a Point: the same bytes, or
// the same error with the output left as it was.
TEST(PointWriteTest, NumberPointWritesAsThePoint) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    std::string id;
    std::vector<NumberField> fields;  // in WritePoint's order
    std::int64_t time;
    std::string error;  // "" when it writes
  };
  // Some fields carry a third value, the decimals. It must not alter the bytes in these cases:
  // {"d", 0.98748003, 4} still has to write all its digits, as WritePoint does. With two
  // non-finite values the error names the first one, so NaN before infinity reports NaN.
  const std::vector<Case> cases = {
      {"no fields", "X", {}, 1700000000123, ""},
      {"converted", "X", {{"TJ", 5050}, {"zhiliang", 4292.5}}, 1700000000123, ""},
      {"with standard values", "T01",
       {{"TJ", 5050}, {"TJ20", 4986.875}, {"VCF20", 0.9875, 4}, {"zhiliang", 4292.5}, {"zhiliang20", 4233.3581875}},
       1700000000123, ""},
      {"decimals given", "X",
       {{"a", 1.0313, 4}, {"b", 1, 4}, {"c", -0.0, 4}, {"d", 0.98748003, 4}, {"e", 5208.0650000000005, 2},
        {"f", 1e20, 0}, {"g", 1e-7, 6}},
       1, ""},
      {"decimals given, not finite", "X", {{"VCF20", kNaN, 4}}, 1, "json: unsupported value: NaN"},
      {"number forms", "",
       {{"a", 0}, {"b", -0.0}, {"c", 1e-7}, {"d", 1e21}, {"e", 5040.000000000001}, {"f", -2.5e-10}, {"g", 1.75e308}},
       0, ""},
      {"id and names escaped", "<X&\"\\\n>\xff罐", {{"\x01", 2}, {"<\"名\">", 1}}, -1, ""},
      {"negative time", "X", {{"TJ", 1}}, std::numeric_limits<std::int64_t>::min(), ""},
      {"largest time", "X", {{"TJ", 1}}, std::numeric_limits<std::int64_t>::max(), ""},
      {"NaN first", "X", {{"TJ", kNaN}, {"zhiliang", inf}}, 1, "json: unsupported value: NaN"},
      {"infinity after a number", "X", {{"TJ", 1e308}, {"zhiliang", inf}}, 1, "json: unsupported value: +Inf"},
      {"negative infinity last", "X", {{"TJ", 1}, {"TJ20", 2}, {"zhiliang", -inf}}, 1, "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Point p;
    p.ID = c.id;
    // The decimals are dropped here because a Point has no place for them; WritePoint then gives
    // the reference text from the bare values.
    for (const NumberField& f : c.fields) p.Fields.emplace(std::string(f.name), f.value);
    p.UnixTime = c.time;
    // Both outputs start with the same text, so the comparison also covers how each function
    // treats what is already there.
    std::string want = "before:";
    Error want_err = WritePoint(p, want);
    std::string got = "before:";
    Error got_err = WriteNumberPoint(c.id, c.fields, c.time, got);
    // An empty expected error doubles as the check for success, since a successful write has an
    // empty message.
    EXPECT_EQ(got_err.message(), c.error);
    EXPECT_EQ(want_err.message(), c.error);
    EXPECT_EQ(got, want);
    if (!c.error.empty()) {
      EXPECT_EQ(got, "before:");
    }
  }
}

TEST(RenderTest, ShowsFieldNames) {
  Point p;
  p.ID = "X";
  p.Fields["YW"] = 1235;
  // Whole numbers show without decimals, an empty parent list as [], and an unset upload time as
  // nothing after its colon.
  EXPECT_EQ(fmt::format("{}", p), "{ID:X Fields:map[YW:1235] UnixTime:0}");
  EXPECT_EQ(fmt::format("{}", NodeObj{"T01", "罐", {NodeObj{"P", "区", {}}}}),
            "{Id:T01 Name:罐 Parents:[{Id:P Name:区 Parents:[]}]}");
  Guan g = Table("cm", {{123, 5000, 0.85}});
  EXPECT_EQ(fmt::format("{}", g),
            "{Id:000000000000000000000000 GuanBianHao:T01 GuanDatas:[{YeweiGaodu:123 GuanTiJi:5000 Midu:0.85}] "
            "Type:cm UserID: UserName: UploadTime:}");
}

}  // namespace
}  // namespace kesto::entity
