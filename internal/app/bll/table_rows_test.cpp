/*
 * Drives TableRowReader with CSV texts held in memory and checks the fault text, the rows and the
 * too-large flag it ends with. Most tests go through Read, which feeds a text whole or in small
 * pieces and gathers the result into an Outcome, so that one expectation can be held against
 * several ways of cutting the input. The limit tests measure the stored size through the reader
 * itself and compare it with a document really built by entity::AppendGuan.
 */
#include "internal/app/bll/table_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/app/model/entity/guan_bson.h"

namespace kesto::bll {
namespace {

using Rows = std::vector<std::pair<double, double>>;

// The stored size of this header counts toward the limit, so the limit test must build its
// comparison document from the same values that Read passes to the reader.
entity::Guan Header() {
  entity::Guan g;
  g.GuanBianHao = "T01";
  g.Type = "cm";
  g.UserID = "u1";
  g.UserName = "张三";
  g.UploadTime = 1704414600000;
  return g;
}

struct Outcome {
  std::string fault;
  Rows rows;
  bool too_large = false;
};

// Reads `text` fed `piece` bytes at a time (0: whole).
Outcome Read(const std::string& text, std::size_t piece = 0, std::size_t limit = mongodb::kMaxDocumentSize) {
  TableRowReader reader(Header(), 0.85, limit);
  Error err;
  if (piece == 0) {
    err = reader.Feed(text);
  } else {
    // Stops at the first fault, as a caller may: a fault from Feed is final, and Finish is then
    // not called. The last substr may be shorter than a piece.
    for (std::size_t at = 0; at < text.size() && !err; at += piece) {
      err = reader.Feed(std::string_view(text).substr(at, piece));
    }
  }
  if (!err) err = reader.Finish();
  Outcome out;
  out.fault = err.message();
  out.too_large = reader.TooLarge();
  // TakeRows moves the rows out of the reader, so it is called once.
  for (const auto& r : reader.TakeRows()) {
    EXPECT_EQ(r.Midu, 0.85);
    out.rows.emplace_back(r.YeweiGaodu, r.GuanTiJi);
  }
  return out;
}

TEST(TableRowReaderTest, RowsAndFaults) {
  const std::string e5 = "罐容表格式不正确，不是高度和罐容积两列数据";
  struct Case {
    std::string name, text, fault;
    Rows rows;  // when no fault
  } cases[] = {
      {"header skipped whatever it holds", "高度,容积\n100,2000.5\n101,2010\n", "", {{100, 2000.5}, {101, 2010}}},
      {"a numeric header is still a header", "1,2\n3,4\n", "", {{3, 4}}},
      {"header only", "h,v\n", "", {}},
      {"empty file", "", "", {}},
      {"CR LF", "h,v\r\n1,2\r\n3,4\r\n", "", {{1, 2}, {3, 4}}},
      {"empty lines skipped", "\n\nh,v\r\n\r\n1,2\n\n\n3,4\n\n", "", {{1, 2}, {3, 4}}},
      {"quoted fields", "\"h\",\"v\"\n\"1\",\"2.5\"\n", "", {{1, 2.5}}},
      {"BOM before the header", "\xEF\xBB\xBFh,v\n1,2\n", "", {{1, 2}}},
      {"exponents and signs", "h,v\n-1.5e1,+2E2\n", "", {{-15, 200}}},
      {"three fields everywhere: E5", "h,v,w\n1,2,3\n", e5, {}},
      {"one field everywhere: E5", "h\n1\n", e5, {}},
      {"header 2 fields, later 3: CSV fault", "h,v\n1,2\n1,2,3\n",
       "csv解析传入的罐容表文件失败:record on line 3: wrong number of fields", {}},
      {"bad height: E6 with its record number", "h,v\n1,2\n\n1 000,2\n",
       "罐容表第3行的高度[1 000]转化成小数失败:can't convert 1 000 to decimal！", {}},
      {"leading space: E6", "h,v\n 100,2\n", "罐容表第2行的高度[ 100]转化成小数失败:can't convert  100 to decimal！", {}},
      {"bad volume: E7", "h,v\n1,2\n3,x\n", "罐容表第3行的体积[x]转化成小数失败:can't convert x to decimal！", {}},
      {"empty lines before do not count", "h,v\n\r\n\r\n1,\n", "罐容表第2行的体积[]转化成小数失败:can't convert  to decimal！",
       {}},
      {"first bad row wins", "h,v\n1,x\ny,2\n", "罐容表第2行的体积[x]转化成小数失败:can't convert x to decimal！", {}},
      {"CSV fault after a bad row wins", "h,v\nx,1\n\"unterminated\n",
       "csv解析传入的罐容表文件失败:parse error on line 3, column 15: extraneous or missing \" in quoted-field",
       {}},
      {"bare quote", "h,v\n1,2\"\n", "csv解析传入的罐容表文件失败:parse error on line 2, column 4: bare \" in non-quoted-field",
       {}},
  };
  for (const auto& c : cases) {
    // Pieces of 1 byte split every CR LF pair, the BOM and each multi-byte character; pieces of 3
    // let the cuts fall at varying places in the records.
    for (std::size_t piece : {0, 1, 3}) {
      Outcome o = Read(c.text, piece);
      EXPECT_EQ(o.fault, c.fault) << c.name << " in pieces of " << piece;
      EXPECT_FALSE(o.too_large) << c.name;
      // Rows are compared only without a fault, since good rows read before a bad one are still
      // handed out: "h,v\n1,2\n3,x\n" leaves the row 1,2 behind.
      if (c.fault.empty()) {
        EXPECT_EQ(o.rows, c.rows) << c.name << " in pieces of " << piece;
      }
    }
  }
}

TEST(TableRowReaderTest, LongFieldsAreCutInTheFaultText) {
  // With the x added below, the field is 5001 bytes. It shows up twice in the fault, once itself
  // and once inside the decimal error, and each is clipped separately, hence a bound above 2 KiB.
  const std::string field(5000, '9');
  Outcome o = Read("h,v\n1," + field + "x\n");
  EXPECT_LT(o.fault.size(), 2500u);
  EXPECT_NE(o.fault.find("罐容表第2行的体积[999"), std::string::npos) << o.fault;
  EXPECT_NE(o.fault.find("(5001 bytes)"), std::string::npos) << o.fault;
}

TEST(TableRowReaderTest, StopsKeepingRowsAtTheDocumentLimit) {
  // The stored size of a table: the header document plus one embedded document per row.
  std::string text = "h,v\n";
  for (int i = 0; i < 1000; ++i) text += std::to_string(i) + ",0\n";
  const Outcome all = Read(text);
  ASSERT_EQ(all.fault, "");
  ASSERT_EQ(all.rows.size(), 1000u);

  // Find the smallest limit that keeps all 1000 rows; one byte less refuses the table.
  std::size_t lo = 0, hi = 1 << 20;
  // Bisection: lo is always a limit that refuses the table and hi one that keeps it. Limit 0
  // refuses because the header alone takes space. The loop ends with hi equal to lo + 1, so hi is
  // the exact size.
  while (lo + 1 < hi) {
    std::size_t mid = (lo + hi) / 2;
    (Read(text, 0, mid).too_large ? lo : hi) = mid;
  }
  // The reader's count is the real stored size: the document built from the header and the
  // 1000 rows.
  entity::Guan g = Header();
  // The density must be the one Read uses, though a double takes the same room whatever its value;
  // the row keys "0" to "999" are what make the sizes differ.
  for (const auto& [h, v] : all.rows) g.GuanDatas.push_back({h, v, 0.85});
  mongodb::Bson doc = mongodb::NewBson();
  ASSERT_TRUE(entity::AppendGuan(doc.get(), g));
  EXPECT_EQ(hi, doc.get()->len);

  for (std::size_t piece : {0, 7}) {
    // Exactly one byte short, so only the last row fails to fit, and the 999 rows already kept
    // must be dropped with it.
    Outcome cut = Read(text, piece, hi - 1);
    EXPECT_TRUE(cut.too_large);
    EXPECT_EQ(cut.fault, "");
    EXPECT_TRUE(cut.rows.empty()) << "rows are not kept past the limit";
    Outcome kept = Read(text, piece, hi);
    EXPECT_FALSE(kept.too_large);
    EXPECT_EQ(kept.rows.size(), 1000u);
  }
  // Past the limit the rest of the file is still checked: its faults come first.
  Outcome bad = Read(text + "x,1\n", 0, hi - 1);
  // The header is record 1 and the 1000 good rows are records 2 to 1001, so the added row is 1002:
  // counting goes on after rows stop being kept.
  EXPECT_EQ(bad.fault, "罐容表第1002行的高度[x]转化成小数失败:can't convert x to decimal！");
  EXPECT_EQ(TooLargeText(), "capacity table too large: its document would exceed the store's limit of 16777216 bytes");
}

TEST(TableRowReaderTest, ManyShortRowsFedInBlocksEndTooLargeHoldingNothing) {
  // 16 MiB of "0,0" rows (over four million: a document of some 270 MB), fed in 256 KiB
  // pieces as a spilled upload is read: the reader ends too large and holds no rows.
  std::string block;
  while (block.size() < (256u << 10)) block += "0,0\n";
  // No limit is passed, so the store's own document limit applies.
  TableRowReader reader(Header(), 0.85);
  ASSERT_FALSE(reader.Feed("h,v\n"));
  // The block holds whole lines only, 65536 rows of 4 bytes, so 64 rounds join without splitting a
  // record. The header went in separately because only the first record is skipped.
  for (std::size_t fed = 0; fed < (16u << 20); fed += block.size()) ASSERT_FALSE(reader.Feed(block));
  // Passing the limit is not a fault: Finish returns none, and a caller learns of it only from
  // TooLarge.
  ASSERT_FALSE(reader.Finish());
  EXPECT_TRUE(reader.TooLarge());
  EXPECT_TRUE(reader.TakeRows().empty());
}

}  // namespace
}  // namespace kesto::bll
