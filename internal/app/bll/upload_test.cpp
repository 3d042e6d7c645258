/*
 * Runs tank capacity uploads against a live test store and checks what they leave there, what
 * error text they answer and how they are logged and counted. A scripted request goes through a
 * TankCapacityUpload made for that one call, and the tests then read the project's "guan"
 * collection back, either decoded or as sorted JSON text that can be compared before and after.
 * Except where a test loses its server on purpose, the store is shared, so each test works in
 * project names of its own. Hooks and deadlines in the upload options stage what a plain call
 * can't: a document deleted mid-upload, two uploads of one tank at once, a store that stops
 * answering.
 */
#include "internal/app/bll/upload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "internal/app/model/entity/guan_bson.h"
#include "service/logger/logger.h"
#include "testsupport/ferretdb.h"
#include "testsupport/log_capture.h"
#include "testsupport/mongo_suite.h"

namespace kesto::bll {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// 2024-01-05 08:30:00 CST.
constexpr std::int64_t kMeasured = 1704414600000;

// The defaults form a valid upload, so a test changes just the fields it is about, and copies one
// request to derive the next.
class FakeRequest : public UploadRequest {
 public:
  std::string project = "default";
  // The transparent std::less<> lets FormValue look up a string_view without building a string for
  // it.
  std::map<std::string, std::string, std::less<>> fields = {
      {"tankNumber", "T01"}, {"type", "cm"},
      {"density", "0.85"},   {"measureTime", "2024-01-05 08:30:00"},
      {"userId", "u1"},      {"userName", "张三"},
  };
  // nullopt means the request has no file part, which the upload refuses as E3. An empty string is
  // a part that is there but empty, and that is stored as a table without rows.
  std::optional<std::string> file = std::string("高度,容积\n100,2000.5\n101,2010\n");

  std::string ProjectName() override { return project; }
  std::string FormValue(std::string_view name) override {
    auto it = fields.find(name);
    // An absent field reads as empty, not as an error. That is why the case without a density
    // expects "can't convert  to decimal", with nothing between the two spaces.
    return it == fields.end() ? std::string() : it->second;
  }
  Error FormFile(std::string_view name, std::string& content) override {
    // The upload has to ask for the part by exactly this name. The text given here comes back
    // after the upload's own prefix in the E3 case.
    if (name != "tankCapacity" || !file) return Error::New("http: no such file");
    content = *file;
    return {};
  }
};

// Canonical extended JSON spells out the BSON type of each number, so a value that changed only
// from int32 to int64 still gives a different string. The text is allocated by libbson and has to
// be copied before bson_free; a failed conversion gives null, which becomes an empty string here.
std::string Canonical(const bson_t* doc) {
  char* s = bson_as_canonical_extended_json(doc, nullptr);
  std::string out = s ? s : "";
  bson_free(s);
  return out;
}

class UploadTest : public testsupport::MongoSuite {
 protected:
  // gtest calls this once for the whole suite, so documents and indexes made by one test must not
  // share a project with another. The unique indexes some tests create would otherwise refuse
  // uploads elsewhere.
  static void SetUpTestSuite() { StartStore(Pooled(16)); }

  // Every document of the project's "guan", in canonical extended JSON, ordered.
  std::vector<std::string> Snapshot(const std::string& project) {
    std::vector<std::string> out;
    Error err = db_->Find(Context(), project, "guan", nullptr, nullptr, [&](mongodb::Document d) {
      out.push_back(Canonical(d.bson));
      return true;
    });
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and don't compile in a
    // function with a result. After an error the test is marked failed but goes on with what was
    // read.
    EXPECT_FALSE(err) << err.message();
    // A find without a sort promises no order; sorting makes two snapshots of the same documents
    // compare equal.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Gives back all documents of the tank, not just the first, so a size of 1 in a test proves both
  // that the table was stored and that it wasn't stored twice.
  std::vector<entity::Guan> Tables(const std::string& project, const std::string& tank) {
    std::vector<entity::Guan> out;
    mongodb::Bson filter = mongodb::NewBson();
    BSON_APPEND_UTF8(filter.get(), "guanBianHao", tank.c_str());
    Error err = db_->Find(Context(), project, "guan", filter.get(), nullptr, [&](mongodb::Document d) {
      entity::Guan g;
      EXPECT_FALSE(entity::ReadGuan(d.bson, g));
      out.push_back(g);
      return true;
    });
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  // A new TankCapacityUpload for each call means that nothing kept in the object carries over from
  // one upload to the next. Whatever serialises two uploads of a tank has to live outside it.
  Error Upload(FakeRequest& req, UploadOptions opts = {}) {
    TankCapacityUpload up(db_, std::move(opts));
    return up.SaveOne(req);
  }
};

TEST_F(UploadTest, FirstUploadInsertsSecondReplacesKeepingId) {
  FakeRequest req;
  req.project = "p_roundtrip";
  ASSERT_FALSE(Upload(req));

  // The stored layout: every field present, in order, the time as a BSON date.
  std::vector<std::string> snap = Snapshot("p_roundtrip");
  ASSERT_EQ(snap.size(), 1u);
  // Read as raw BSON because decoding into entity::Guan would hide the order of the fields, their
  // stored types and any extra ones.
  mongodb::Bson raw;
  bool found = false;
  mongodb::Bson filter = mongodb::NewBson();
  BSON_APPEND_UTF8(filter.get(), "guanBianHao", "T01");
  ASSERT_FALSE(db_->FindOne(Context(), "p_roundtrip", "guan", filter.get(), &raw, &found));
  ASSERT_TRUE(found);
  std::vector<std::pair<std::string, bson_type_t>> keys;
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init(&it, raw.get()));
  while (bson_iter_next(&it)) keys.emplace_back(bson_iter_key(&it), bson_iter_type(&it));
  std::vector<std::pair<std::string, bson_type_t>> want_keys = {
      {"_id", BSON_TYPE_OID},
      {"guanBianHao", BSON_TYPE_UTF8},
      {"guanDatas", BSON_TYPE_ARRAY},
      {"type", BSON_TYPE_UTF8},
      {"userId", BSON_TYPE_UTF8},
      {"userName", BSON_TYPE_UTF8},
      {"uploadTime", BSON_TYPE_DATE_TIME},
  };
  EXPECT_EQ(keys, want_keys);

  auto first = Tables("p_roundtrip", "T01");
  ASSERT_EQ(first.size(), 1u);
  const entity::Guan& g = first[0];
  EXPECT_FALSE(entity::IsZero(g.Id));
  EXPECT_EQ(g.Type, "cm");
  EXPECT_EQ(g.UserID, "u1");
  EXPECT_EQ(g.UserName, "张三");
  EXPECT_EQ(g.UploadTime, kMeasured);
  ASSERT_EQ(g.GuanDatas.size(), 2u);
  EXPECT_EQ(g.GuanDatas[0].YeweiGaodu, 100);
  EXPECT_EQ(g.GuanDatas[0].GuanTiJi, 2000.5);
  // The form carries one density for the whole upload, and it is written into the rows as Midu.
  EXPECT_EQ(g.GuanDatas[0].Midu, 0.85);
  EXPECT_EQ(g.GuanDatas[1].YeweiGaodu, 101);
  EXPECT_EQ(g.GuanDatas[1].GuanTiJi, 2010);

  // The second upload differs in each field but the tank number, and its file has one row instead
  // of two, so old values or rows left over from the first table would show.
  req.fields["type"] = "mm";
  req.fields["userId"] = "u2";
  req.fields["userName"] = "李四";
  // An hour of one digit and a fraction of a second are both accepted, and the .250 must survive
  // as the last three digits of the stored milliseconds.
  req.fields["measureTime"] = "2024-02-01 9:15:30.250";
  req.fields["density"] = "0.9";
  req.file = "h1,h2\n1000,10\n";
  ASSERT_FALSE(Upload(req));
  auto second = Tables("p_roundtrip", "T01");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].Id, g.Id);
  EXPECT_EQ(second[0].Type, "mm");
  EXPECT_EQ(second[0].UserID, "u2");
  EXPECT_EQ(second[0].UserName, "李四");
  EXPECT_EQ(second[0].UploadTime, 1706750130250);  // 2024-02-01 01:15:30.250 UTC
  ASSERT_EQ(second[0].GuanDatas.size(), 1u);
  EXPECT_EQ(second[0].GuanDatas[0].YeweiGaodu, 1000);
  EXPECT_EQ(second[0].GuanDatas[0].Midu, 0.9);
}

TEST_F(UploadTest, ProjectsAreDatabases) {
  FakeRequest a;
  a.project = "p_one";
  FakeRequest b;
  b.project = "p_two";
  b.file = "h1,h2\n5,6\n";
  ASSERT_FALSE(Upload(a));
  ASSERT_FALSE(Upload(b));
  auto in_one = Tables("p_one", "T01");
  auto in_two = Tables("p_two", "T01");
  ASSERT_EQ(in_one.size(), 1u);
  ASSERT_EQ(in_two.size(), 1u);
  // Both requests name tank T01. Distinct ids and differing row counts show that the second upload
  // didn't find and replace the first project's table.
  EXPECT_NE(in_one[0].Id, in_two[0].Id);
  EXPECT_EQ(in_one[0].GuanDatas.size(), 2u);
  EXPECT_EQ(in_two[0].GuanDatas.size(), 1u);

  FakeRequest none;  // the request layer gives "default" when no project is named
  none.fields["tankNumber"] = "T-default";
  ASSERT_FALSE(Upload(none));
  EXPECT_EQ(Tables("default", "T-default").size(), 1u);
}

TEST_F(UploadTest, EdgeInputsStoredExactly) {
  // CRLF line ends and 100,000 rows of the form "7,7.25". The fraction .25 is exact in binary, so
  // the volumes can be compared with ==.
  std::string many = "高度,容积\r\n";
  for (int i = 0; i < 100000; ++i) many += std::to_string(i) + "," + std::to_string(i) + ".25\r\n";
  // Files that look faulty but must be stored. A table may have no rows at all; a quoted header
  // may span two lines; a blank line is skipped; "1e2" reads as 100. The BOM stands before a
  // quote: taken as field text, it would turn that quote into a bare one, which is a parse error.
  struct Case {
    std::string name;
    std::string file;
    // Only the first and last entries are compared, so the large case lists two rows and leaves
    // the rest to count.
    std::vector<std::pair<double, double>> rows;  // empty with check_count: none expected
    size_t count;
  } cases[] = {
      {"header only", "高度,容积\n", {}, 0},
      {"header only without line feed", "高度,容积", {}, 0},
      {"empty file", "", {}, 0},
      {"BOM in the header line", "\xEF\xBB\xBF\"高度\",容积\r\n1,2\r\n", {{1, 2}}, 1},
      {"quoted fields with commas and line breaks",
       "\"高度, mm\",\"罐\n容积\"\n\"100\",\"2000.5\"\n\n\"1e2\",-0.5\n",
       {{100, 2000.5}, {100, -0.5}},
       2},
      {"100,000 rows", many, {{0, 0.25}, {99999, 99999.25}}, 100000},
  };
  int n = 0;
  for (const auto& c : cases) {
    FakeRequest req;
    req.project = "p_edge";
    // A tank of its own for each case, E0, E1 and so on, makes each upload a first insert, and
    // exactly one table is expected under it.
    req.fields["tankNumber"] = "E" + std::to_string(n++);
    req.file = c.file;
    Error err = Upload(req);
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    auto tables = Tables("p_edge", req.fields["tankNumber"]);
    ASSERT_EQ(tables.size(), 1u) << c.name;
    const auto& rows = tables[0].GuanDatas;
    ASSERT_EQ(rows.size(), c.count) << c.name;
    // front() and back() on an empty vector are undefined, so cases without rows stop here.
    if (c.count == 0) continue;
    EXPECT_EQ(rows.front().YeweiGaodu, c.rows.front().first) << c.name;
    EXPECT_EQ(rows.front().GuanTiJi, c.rows.front().second) << c.name;
    EXPECT_EQ(rows.back().YeweiGaodu, c.rows.back().first) << c.name;
    EXPECT_EQ(rows.back().GuanTiJi, c.rows.back().second) << c.name;
    EXPECT_EQ(rows.back().Midu, 0.85) << c.name;
  }
}

TEST_F(UploadTest, FaultsAnswerTheirTextAndLeaveTheStoreUntouched) {
  const std::string project = "p_faults";
  FakeRequest seed;
  seed.project = project;
  ASSERT_FALSE(Upload(seed));
  // Taken after the seed upload, so the faulty uploads below are aimed at a tank that already has
  // a table, the one they could damage.
  const std::vector<std::string> before = Snapshot(project);
  ASSERT_EQ(before.size(), 1u);

  struct Case {
    // The part before the first space is the expected outcome code, cut out below: "E4 bare quote"
    // gives "E4".
    std::string name;
    // Applied to an otherwise valid request, so the fault it brings in is the only one. The NUL
    // case passes the length 12 by hand, as a string built from the literal alone would end at the
    // NUL.
    std::function<void(FakeRequest&)> change;
    // Columns count from 1. In "100"x the closing quote is column 5. The unclosed "100,2000 has 9
    // characters and a line feed, and the error is placed one past them, at column 11.
    std::string text;
  } cases[] = {
      {"E1 density absent", [](FakeRequest& r) { r.fields.erase("density"); },
       "解析density字段失败:can't convert  to decimal"},
      {"E1 density with comma", [](FakeRequest& r) { r.fields["density"] = "0,85"; },
       "解析density字段失败:can't convert 0,85 to decimal"},
      {"E1 two points", [](FakeRequest& r) { r.fields["density"] = "0.8.5"; },
       "解析density字段失败:can't convert 0.8.5 to decimal: too many .s"},
      {"E2 slashes", [](FakeRequest& r) { r.fields["measureTime"] = "2024/01/05 08:30:00"; },
       "解析measureTime字段为时间类型失败:parsing time \"2024/01/05 08:30:00\" as \"2006-01-02 15:04:05\": "
       "cannot parse \"/01/05 08:30:00\" as \"-\""},
      {"E2 30 February", [](FakeRequest& r) { r.fields["measureTime"] = "2024-02-30 08:30:00"; },
       "解析measureTime字段为时间类型失败:parsing time \"2024-02-30 08:30:00\": day out of range"},
      {"E2 trailing space", [](FakeRequest& r) { r.fields["measureTime"] = "2024-01-05 08:30:00 "; },
       "解析measureTime字段为时间类型失败:parsing time \"2024-01-05 08:30:00 \": extra text: \" \""},
      {"E3 no file", [](FakeRequest& r) { r.file.reset(); }, "解析传入的罐容表文件失败:http: no such file"},
      {"E4 bare quote", [](FakeRequest& r) { r.file = "h1,h2\n1\"0,2\n"; },
       "csv解析传入的罐容表文件失败:parse error on line 2, column 2: bare \" in non-quoted-field"},
      {"E4 unbalanced quote", [](FakeRequest& r) { r.file = "h1,h2\n\"100,2000\n"; },
       "csv解析传入的罐容表文件失败:parse error on line 2, column 11: extraneous or missing \" in "
       "quoted-field"},
      {"E4 text after quote", [](FakeRequest& r) { r.file = "h1,h2\n\"100\"x,2000\n"; },
       "csv解析传入的罐容表文件失败:parse error on line 2, column 5: extraneous or missing \" in "
       "quoted-field"},
      {"E4 ragged rows", [](FakeRequest& r) { r.file = "h1,h2\n100,1\n\n101,2,3\n"; },
       "csv解析传入的罐容表文件失败:record on line 4: wrong number of fields"},
      {"E4 unquoted thousands separator", [](FakeRequest& r) { r.file = "h1,h2\n1,000,2000\n"; },
       "csv解析传入的罐容表文件失败:record on line 2: wrong number of fields"},
      {"E5 three columns", [](FakeRequest& r) { r.file = "a,b,c\n1,2,3\n"; },
       "罐容表格式不正确，不是高度和罐容积两列数据"},
      {"E5 one column", [](FakeRequest& r) { r.file = "h\n100\n"; },
       "罐容表格式不正确，不是高度和罐容积两列数据"},
      {"E6 leading space", [](FakeRequest& r) { r.file = "h1,h2\n 100,2000\n"; },
       "罐容表第2行的高度[ 100]转化成小数失败:can't convert  100 to decimal！"},
      {"E6 quoted thousands separator", [](FakeRequest& r) { r.file = "h1,h2\n\"1,000\",2000\n"; },
       "罐容表第2行的高度[1,000]转化成小数失败:can't convert 1,000 to decimal！"},
      {"E6 NUL byte", [](FakeRequest& r) { r.file = std::string("h1,h2\n10\0,1\n", 12); },
       std::string("罐容表第2行的高度[10") + '\0' + "]转化成小数失败:can't convert 10" + '\0' +
           " to decimal！"},
      {"E6 empty lines do not count", [](FakeRequest& r) { r.file = "h1,h2\n\n100,1\n\r\nabc,2\n"; },
       "罐容表第3行的高度[abc]转化成小数失败:can't convert abc to decimal！"},
      {"E7 volume", [](FakeRequest& r) { r.file = "h1,h2\n100,1e\n"; },
       "罐容表第2行的体积[1e]转化成小数失败:can't convert 1e to decimal: exponent is not numeric！"},
      {"E7 empty volume", [](FakeRequest& r) { r.file = "h1,h2\n100,\n"; },
       "罐容表第2行的体积[]转化成小数失败:can't convert  to decimal！"},
  };
  testsupport::LogCapture log("json");
  metrics::Registry registry;
  UploadOptions counted;
  // The uploads get a pointer into the registry, so the registry has to outlive them. The seed
  // upload ran without it and isn't counted.
  counted.outcomes = &AddUploadMetrics(registry);
  std::map<std::string, int> expected_counts;
  for (const auto& c : cases) {
    FakeRequest req;
    req.project = project;
    // A faulty upload that was written after all would now change the stored user, so the snapshot
    // would differ even if the rows were the same.
    req.fields["userId"] = "changed";
    c.change(req);
    // Drops what earlier cases logged, so that the check for exactly one error line covers this
    // upload alone.
    log.Clear();
    Error err = Upload(req, counted);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.text) << c.name;
    // Counted under the code the case is named by.
    const std::string code = c.name.substr(0, c.name.find(' '));
    EXPECT_EQ(UploadOutcome(err), code) << c.name;
    ++expected_counts[code];
    auto errors = log.AtLevel("error");
    ASSERT_EQ(errors.size(), 1u) << c.name;
    EXPECT_EQ(errors[0].value("msg", ""), c.text) << c.name;
    // Outside a trace the key must be missing altogether, not present with an empty value.
    EXPECT_FALSE(errors[0].contains("trace_id")) << c.name;
    EXPECT_EQ(Snapshot(project), before) << c.name;
  }
  const std::string text = registry.Text();
  for (const auto& [code, n] : expected_counts) {
    // The trailing line feed ends the number; without it an expected count of 1 would also match
    // 10.
    EXPECT_NE(text.find("kesto_uploads_total{outcome=\"" + code + "\"} " + std::to_string(n) + "\n"), std::string::npos)
        << code << "\n" << text;
  }
  // No upload with these metrics succeeded, yet the outcome has to be listed with 0 instead of
  // being left out.
  EXPECT_NE(text.find("kesto_uploads_total{outcome=\"stored\"} 0\n"), std::string::npos) << text;
}

// Rows of the largest table whose stored document (as the upload makes it from `req`) stays
// within the store's 16 MiB limit, found by encoding candidate tables.
size_t MostRowsWithinLimit(FakeRequest& req) {
  entity::Guan g;
  g.GuanBianHao = req.fields["tankNumber"];
  g.Type = req.fields["type"];
  g.UserID = req.fields["userId"];
  g.UserName = req.fields["userName"];
  g.UploadTime = kMeasured;
  auto size = [&](size_t rows) {
    // Zero rows will do for measuring, since a BSON double takes 8 bytes whatever its value. The
    // size can't be had by dividing by a row's size, because array elements are keyed by their
    // index in decimal, and the keys grow from "0" to six digits.
    g.GuanDatas.assign(rows, entity::GuanData{});
    mongodb::Bson doc = mongodb::NewBson();
    EXPECT_TRUE(entity::AppendGuan(doc.get(), g));
    return static_cast<size_t>(doc.get()->len);
  };
  // A row holds three doubles with their names and takes more than 32 bytes, so this many rows
  // can't fit; for 16777216 bytes that is 524288. The loop keeps lo within and hi past the limit
  // until they are neighbours, and then lo is the largest count that fits.
  size_t lo = 0, hi = mongodb::kMaxDocumentSize / 32;  // size(lo) within, size(hi) past
  while (hi - lo > 1) {
    size_t mid = (lo + hi) / 2;
    (size(mid) <= mongodb::kMaxDocumentSize ? lo : hi) = mid;
  }
  return lo;
}

// The header and each row take 4 bytes, hence the reserve. The tail lands on line rows + 2: after
// most + 10 rows that is line most + 12, the number the fault cases expect.
std::string ShortRows(size_t rows, const std::string& tail = "") {
  std::string out = "h,v\n";
  out.reserve(4 + rows * 4 + tail.size());
  for (size_t i = 0; i < rows; ++i) out += "1,2\n";
  return out + tail;
}

TEST_F(UploadTest, TableAtTheDocumentLimitIsStoredOnePastItIsRefused) {
  const std::string project = "p_limit";
  const std::string too_large =
      "capacity table too large: its document would exceed the store's limit of 16777216 bytes！";
  FakeRequest seed;
  seed.project = project;
  seed.fields["tankNumber"] = "T-limit";
  ASSERT_FALSE(Upload(seed));
  const auto before = Snapshot(project);
  const size_t most = MostRowsWithinLimit(seed);
  // Guards against a search gone wrong: with a tiny result the cases below would pass without
  // coming near the limit.
  ASSERT_GT(most, 100000u);

  // The same refusal carries the E10 prefix when the tank already has a table and the E9 prefix
  // when it is new, so the tank has to be looked up before the text is chosen. The far case adds 4
  // << 20 rows of 4 bytes, which is 16 MiB of file.
  struct Case {
    std::string name;
    std::string tank;
    std::string file;
    std::string text;
  } cases[] = {
      {"one row past, existing tank: E10", "T-limit", ShortRows(most + 1), "更新数据到罐容表失败:" + too_large},
      {"one row past, new tank: E9", "T-new", ShortRows(most + 1), "插入新的数据到罐容表失败:" + too_large},
      {"far past (16 MiB of rows more)", "T-new", ShortRows(most + (4u << 20)), "插入新的数据到罐容表失败:" + too_large},
      // The rows past the limit are still checked, and their faults come first.
      {"row fault past the limit", "T-new", ShortRows(most + 10, "x,2\n"),
       "罐容表第" + std::to_string(most + 12) + "行的高度[x]转化成小数失败:can't convert x to decimal！"},
      {"CSV fault past the limit", "T-new", ShortRows(most + 10, "1,2,3\n"),
       "csv解析传入的罐容表文件失败:record on line " + std::to_string(most + 12) + ": wrong number of fields"},
  };
  testsupport::LogCapture log("json");
  for (const auto& c : cases) {
    FakeRequest over = seed;
    over.fields["tankNumber"] = c.tank;
    over.file = c.file;
    log.Clear();
    Error e = Upload(over);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e.message(), c.text) << c.name;
    auto errors = log.AtLevel("error");
    ASSERT_EQ(errors.size(), 1u) << c.name;
    EXPECT_EQ(errors[0].value("msg", ""), c.text) << c.name;
    EXPECT_EQ(Snapshot(project), before) << c.name;
  }

  // Exactly at the limit (or as near as whole rows come): stored whole. The test server is
  // slow with documents this large, hence the long deadline.
  FakeRequest at = seed;
  // The tank stays T-limit, because the length of its number is part of the measured document
  // size. The other project makes this a first insert, with no earlier table to replace.
  at.project = "p_limit_at";
  at.file = ShortRows(most);
  UploadOptions slow_store;
  slow_store.store_timeout = seconds(300);
  Error err = Upload(at, slow_store);
  ASSERT_FALSE(err) << err.message();
  auto stored = Tables(at.project, "T-limit");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].GuanDatas.size(), most);
}

TEST_F(UploadTest, StoreRefusalsAreE9AndE10) {
  const std::string project = "p_refused";
  // A unique index on the user id makes the store refuse a second table of the same user.
  mongodb::Bson cmd(bson_new_from_json(
      reinterpret_cast<const uint8_t*>(
          R"({"createIndexes": "guan", "indexes": [{"key": {"userId": 1}, "name": "uid", "unique": true}]})"),
      -1, nullptr));
  // bson_new_from_json gives null for JSON it can't parse. The length -1 tells it to read up to
  // the terminating NUL.
  ASSERT_TRUE(cmd);
  Error idx = db_->RunCommand(Context(), project, cmd.get());
  ASSERT_FALSE(idx) << idx.message();

  FakeRequest a;
  a.project = project;
  a.fields["tankNumber"] = "A";
  a.fields["userId"] = "same";
  ASSERT_FALSE(Upload(a));
  FakeRequest b = a;
  b.fields["tankNumber"] = "B";
  b.fields["userId"] = "other";
  ASSERT_FALSE(Upload(b));
  // At this point tank A belongs to user "same" and tank B to "other"; both refused writes below
  // try to give "same" a second table.
  auto before = Snapshot(project);

  FakeRequest c = a;
  c.fields["tankNumber"] = "C";  // new tank, taken user: the insert is refused
  Error e9 = Upload(c);
  ASSERT_TRUE(e9);
  // rfind with position 0 matches only at the start, so this is a prefix test. The rest of the
  // message comes from the store and is checked just for its duplicate key code, E11000.
  EXPECT_EQ(e9.message().rfind("插入新的数据到罐容表失败:write exception: write errors: [", 0), 0u)
      << e9.message();
  EXPECT_NE(e9.message().find("E11000"), std::string::npos) << e9.message();

  FakeRequest b2 = b;
  b2.fields["userId"] = "same";  // existing tank, taken user: the replacement is refused
  Error e10 = Upload(b2);
  ASSERT_TRUE(e10);
  EXPECT_EQ(e10.message().rfind("更新数据到罐容表失败:", 0), 0u) << e10.message();
  // Snapshot reads "guan" alone, so this covers the tables and says nothing about copies in the
  // history.
  EXPECT_EQ(Snapshot(project), before);
  EXPECT_EQ(UploadOutcome(e9), "E9");
  EXPECT_EQ(UploadOutcome(e10), "E10");
  EXPECT_EQ(UploadOutcome(Error()), "stored");
}

TEST_F(UploadTest, ReplacedTableGoesToTheHistoryFirstAndARefusedCopyReplacesNothing) {
  const std::string project = "p_history";
  FakeRequest a;
  a.project = project;
  ASSERT_FALSE(Upload(a));
  mongodb::Bson first;
  bool found = false;
  mongodb::Bson by_tank = mongodb::NewBson();
  BSON_APPEND_UTF8(by_tank.get(), "guanBianHao", "T01");
  ASSERT_FALSE(db_->FindOne(Context(), project, "guan", by_tank.get(), &first, &found));
  ASSERT_TRUE(found);

  FakeRequest b = a;
  b.fields["userId"] = "u2";
  b.fields["userName"] = "李四";
  b.file = "h,v\n1,2\n";
  ASSERT_FALSE(Upload(b));
  std::vector<history::Version> versions;
  // Starts out true so that the check for false proves that List set it.
  bool more = true;
  ASSERT_FALSE(history::List(*db_, Context(), project, "T01", 10, versions, more));
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_FALSE(more);
  // A version names two people: "by" is the one whose upload replaced the table, user_name the one
  // who had uploaded the table that was replaced. Rows and heights also describe the replaced
  // table, here the default file with heights 100 and 101.
  EXPECT_EQ(versions[0].by.user_name, "李四");
  EXPECT_EQ(versions[0].user_name, "张三");
  EXPECT_EQ(versions[0].rows, 2);
  EXPECT_EQ(versions[0].height_min, 100);
  EXPECT_EQ(versions[0].height_max, 101);
  mongodb::Bson copy;
  ASSERT_FALSE(history::Find(*db_, Context(), project, "T01", versions[0].id, nullptr, &copy, &found));
  ASSERT_TRUE(found);
  EXPECT_EQ(Canonical(copy.get()), Canonical(first.get()));  // the first table, whole

  // A store that refuses the copy (a unique index on the replacer) refuses the upload: the
  // table stays as it was.
  mongodb::Bson cmd(bson_new_from_json(
      reinterpret_cast<const uint8_t*>(
          R"({"createIndexes": "guan_history", "indexes": [{"key": {"byUserId": 1}, "name": "by", "unique": true}]})"),
      -1, nullptr));
  ASSERT_TRUE(cmd);
  Error idx = db_->RunCommand(Context(), project, cmd.get());
  ASSERT_FALSE(idx) << idx.message();
  const auto before = Snapshot(project);
  // Uploaded by "u2" again, whose id the first copy already holds as byUserId, so the unique index
  // refuses the second copy.
  FakeRequest c = b;
  c.file = "h,v\n7,8\n";
  Error e10 = Upload(c);
  ASSERT_TRUE(e10);
  EXPECT_EQ(e10.message().rfind("更新数据到罐容表失败:写入历史版本失败:", 0), 0u) << e10.message();
  EXPECT_EQ(UploadOutcome(e10), "E10");
  EXPECT_EQ(Snapshot(project), before);
  // Without the history the same upload replaces the table.
  UploadOptions off;
  // With no copy to write, the index on the history is never touched.
  off.keep_history = false;
  ASSERT_FALSE(Upload(c, off));
  EXPECT_EQ(Tables(project, "T01")[0].GuanDatas.size(), 1u);
}

TEST_F(UploadTest, BoundedHistoryKeepsTheNewestVersionsOfEachTank) {
  const std::string project = "p_bounded";
  UploadOptions three;
  // OTHER is uploaded twice and so has one version. T01 then gets six, and if the bound were
  // counted over the whole project, OTHER's older version would be dropped.
  three.history_limit = 3;
  FakeRequest other;
  other.project = project;
  other.fields["tankNumber"] = "OTHER";
  ASSERT_FALSE(Upload(other, three));
  ASSERT_FALSE(Upload(other, three));
  for (int k = 1; k <= 7; ++k) {  // tables 1 … 7 of T01; 1 … 6 are replaced
    FakeRequest req;
    req.project = project;
    req.file = "h,v\n" + std::to_string(k) + ",1\n";
    ASSERT_FALSE(Upload(req, three));
  }
  std::vector<history::Version> versions;
  bool more = true;
  ASSERT_FALSE(history::List(*db_, Context(), project, "T01", 2, versions, more));
  EXPECT_TRUE(more);  // three kept, two listed
  ASSERT_FALSE(history::List(*db_, Context(), project, "T01", 10, versions, more));
  std::vector<double> heights;
  // height_min is optional, so a version without heights shows as -1, a value no table here
  // contains.
  for (const auto& v : versions) heights.push_back(v.height_min.value_or(-1));
  EXPECT_EQ(heights, (std::vector<double>{6, 5, 4}));
  EXPECT_FALSE(more);
  ASSERT_FALSE(history::List(*db_, Context(), project, "OTHER", 10, versions, more));
  EXPECT_EQ(versions.size(), 1u);
}

TEST_F(UploadTest, VersionsAreOrderedByTheirNumberNotByTheWritersClock) {
  const std::string project = "p_history_order";
  // A version written before versions were numbered, dated a day ahead.
  mongodb::Bson legacy(bson_new_from_json(
      reinterpret_cast<const uint8_t*>(
          R"({"guanBianHao": "T01", "replacedAt": {"$date": {"$numberLong": "1704501000000"}}, "rows": 0})"),
      -1, nullptr));
  // Its date is kMeasured plus 86400000 ms, later than those of the copies below. Sorted by date
  // it would come first; having no number, it must come last.
  ASSERT_TRUE(legacy);
  ASSERT_FALSE(db_->InsertOne(Context(), project, history::kCollection, legacy.get()));
  // Copies of tables 1, 2, 3, each replaced by a writer whose clock is further behind.
  std::vector<entity::ObjectId> ids;
  for (int k = 1; k <= 3; ++k) {
    entity::Guan g;
    g.Id = entity::NewObjectId();
    g.GuanBianHao = "T01";
    g.GuanDatas = {{static_cast<double>(k), 1, 0.85}};
    mongodb::Bson doc = mongodb::NewBson();
    ASSERT_TRUE(entity::AppendGuan(doc.get(), g));
    entity::ObjectId id{};
    // Table k is dated k times ten minutes before kMeasured, so by date the order would be 1, 2,
    // 3, the reverse of the numbers. The id handed back names the copy for Prune.
    ASSERT_FALSE(history::Copy(*db_, Context(), project, doc.get(), g, {}, kMeasured - k * 600000, &id));
    ids.push_back(id);
  }
  auto listed = [&] {
    std::vector<history::Version> versions;
    bool more = false;
    EXPECT_FALSE(history::List(*db_, Context(), project, "T01", 10, versions, more));
    std::vector<std::pair<double, std::optional<std::int64_t>>> out;
    for (const auto& v : versions) out.emplace_back(v.height_min.value_or(-1), v.seq);
    return out;
  };
  using Listed = std::vector<std::pair<double, std::optional<std::int64_t>>>;
  EXPECT_EQ(listed(), (Listed{{3, 3}, {2, 2}, {1, 1}, {-1, std::nullopt}}));

  // The bound keeps the newest by number, and the caller's own copy wherever it sorts.
  ASSERT_FALSE(history::Prune(*db_, Context(), project, "T01", 1, ids[0]));
  EXPECT_EQ(listed(), (Listed{{3, 3}, {1, 1}}));
  ASSERT_FALSE(history::Prune(*db_, Context(), project, "T01", 1, ids[2]));
  EXPECT_EQ(listed(), (Listed{{3, 3}}));
}

TEST_F(UploadTest, VanishedDocumentIsStoredUnderItsId) {
  const std::string project = "p_vanish";
  FakeRequest req;
  req.project = project;
  ASSERT_FALSE(Upload(req));
  auto first = Tables(project, "T01");
  ASSERT_EQ(first.size(), 1u);

  UploadOptions opts;
  // Runs between the upload's lookup and its write, so the upload goes on to replace a document
  // that no longer exists. A replacement that matches nothing is no error to the store, and the
  // upload has to notice it to keep from reporting success with nothing stored.
  opts.after_lookup = [&] {
    mongodb::Bson cmd(bson_new_from_json(
        reinterpret_cast<const uint8_t*>(R"({"delete": "guan", "deletes": [{"q": {}, "limit": 0}]})"), -1,
        nullptr));
    ASSERT_FALSE(db_->RunCommand(Context(), project, cmd.get()));
    ASSERT_TRUE(Tables(project, "T01").empty());
  };
  req.file = "h1,h2\n7,8\n";
  ASSERT_FALSE(Upload(req, opts)) << "success must mean stored";
  auto after = Tables(project, "T01");
  ASSERT_EQ(after.size(), 1u);
  // The id found by the lookup is kept, although the document had to be created again.
  EXPECT_EQ(after[0].Id, first[0].Id);
  ASSERT_EQ(after[0].GuanDatas.size(), 1u);
  EXPECT_EQ(after[0].GuanDatas[0].YeweiGaodu, 7);
}

TEST_F(UploadTest, OverlappingFirstUploadsLeaveOneDocument) {
  const std::string project = "p_overlap";
  // A one-way signal between the test and an upload's hook.
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    // Never reset, so a Wait that begins after Set returns at once; the predicate in Wait also
    // sorts out spurious wakeups.
    bool set = false;
    void Set() {
      std::lock_guard<std::mutex> lock(mu);
      set = true;
      cv.notify_all();
    }
    bool Wait(seconds limit) {
      std::unique_lock<std::mutex> lock(mu);
      return cv.wait_for(lock, limit, [&] { return set; });
    }
  };
  // Runs an upload on a thread of its own, held in its hook; the hold ends at the latest when
  // the test ends, so that a failed assertion leaves no thread waiting.
  struct HeldUpload {
    // The hook refers to these through this, so the object has to stay in place and outlive the
    // thread.
    Signal looked_up, release;
    Error result;
    std::thread thread;
    // Destroying a std::thread that is still joinable ends the process, so the thread is released
    // first and then joined. After Finish it is no longer joinable and nothing is left to do.
    ~HeldUpload() {
      release.Set();
      if (thread.joinable()) thread.join();
    }
    UploadOptions Options() {
      UploadOptions opts;
      opts.after_lookup = [this] {
        looked_up.Set();
        release.Wait(seconds(600));
      };
      return opts;
    }
    // Starts the upload of `req` and waits until it is held after its lookup.
    bool Start(const std::function<Error(FakeRequest&, const UploadOptions&)>& upload, FakeRequest req) {
      // The thread works on its own copy of the request, so the caller's may change or go away.
      // The lambda is mutable because upload takes the request by non-const reference.
      thread = std::thread([this, upload, req, opts = Options()]() mutable { result = upload(req, opts); });
      return looked_up.Wait(seconds(60));
    }
    Error Finish() {
      release.Set();
      // The join also orders the memory accesses: result is written on the other thread and may be
      // read only after it.
      thread.join();
      return result;
    }
  };
  auto upload = [this](FakeRequest& req, const UploadOptions& opts) { return Upload(req, opts); };

  // The first upload of a tank is held between its lookup and its write. A second upload of
  // the same tank must not look the tank up meanwhile: were they not serialised, both would
  // find nothing and both insert. It waits for the tank's turn, and its waiting counts against
  // its own deadline, so it ends by itself, with the deadline error, while the first is still
  // held; only then is the first released.
  HeldUpload first;
  FakeRequest first_req;
  first_req.project = project;
  first_req.fields["userId"] = "u0";
  ASSERT_TRUE(first.Start(upload, first_req));

  std::atomic<bool> second_looked_up{false};
  UploadOptions second_opts;
  // Must stay well below the 600 s for which the first upload can be held; otherwise the hold
  // could end first and the second would get its turn.
  second_opts.store_timeout = seconds(3);  // the whole wait of the second upload
  second_opts.after_lookup = [&] { second_looked_up = true; };
  FakeRequest second;
  second.project = project;
  second.fields["userId"] = "u1";
  Error err = Upload(second, second_opts);
  EXPECT_FALSE(second_looked_up) << "the second upload looked the tank up while the first held it";
  // Running out of time while waiting for the turn is reported as a failed lookup, since no lookup
  // had been made yet.
  EXPECT_EQ(err.message(), "根据罐编号查询罐容表记录失败:context deadline exceeded！");

  EXPECT_FALSE(first.Finish());
  EXPECT_EQ(Tables(project, "T01").size(), 1u);
  // Once the first is done the tank's turn is free: the second finds the table and replaces it.
  second_looked_up = false;
  second_opts.store_timeout = seconds(30);
  EXPECT_FALSE(Upload(second, second_opts));
  EXPECT_TRUE(second_looked_up);
  EXPECT_EQ(Tables(project, "T01").size(), 1u);

  // Other tanks are not held up by one that is busy: with BUSY held after its lookup, an
  // upload of FREE goes through.
  HeldUpload busy;
  FakeRequest busy_req;
  busy_req.project = project;
  busy_req.fields["tankNumber"] = "BUSY";
  ASSERT_TRUE(busy.Start(upload, busy_req));
  FakeRequest other;
  other.project = project;
  other.fields["tankNumber"] = "FREE";
  UploadOptions quick;
  quick.store_timeout = seconds(30);
  EXPECT_FALSE(Upload(other, quick));
  EXPECT_FALSE(busy.Finish());
}

TEST_F(UploadTest, StoreGoneOrNotAnsweringIsE8WithinTheDeadline) {
  struct Case {
    const char* name;
    std::function<void(testsupport::MongoServer&)> lose;
  } cases[] = {
      {"killed", [](testsupport::MongoServer& s) { s.Kill(); }},
      // Accepts connections, answers nothing: the driver's own socket timeout is 300 s.
      {"frozen", [](testsupport::MongoServer& s) { s.Pause(); }},
  };
  // Far below the driver's 30 s and 300 s, so a failure that comes in time can only be due to the
  // upload's own deadline.
  const auto deadline = milliseconds(1500);
  for (const auto& c : cases) {
    // A server for this case alone, as killing or freezing the suite's store would take it from
    // the other tests.
    testsupport::MongoServer own;
    std::string err_text;
    ASSERT_TRUE(own.Start(&err_text)) << err_text;
    config::Mongo cfg;
    cfg.Addr = own.Uri();  // no serverSelectionTimeoutMS: the driver's 30 s would apply
    cfg.HeartbeatInterval = 1;
    std::shared_ptr<mongodb::Client> db;
    mongodb::Cleanup cleanup;
    ASSERT_FALSE(mongodb::NewMongoDB(cfg, &db, &cleanup));
    // The server is lost only after the client was made, so the upload starts with a client that
    // was set up while the store was up.
    c.lose(own);

    UploadOptions opts;
    opts.store_timeout = deadline;
    // The first round runs into the loss; the second meets a client that has already seen the
    // store fail and must keep to the deadline as well.
    for (int i = 0; i < 2; ++i) {
      FakeRequest req;
      req.project = "p_down";
      TankCapacityUpload up(db, opts);
      auto start = Clock::now();
      Error err = up.SaveOne(req);
      auto took = Clock::now() - start;
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.message().rfind("根据罐编号查询罐容表记录失败:", 0), 0u) << c.name << ": " << err.message();
      // Ten seconds of slack allow for a slow machine, and the resulting 11.5 s are still clearly
      // short of the driver's 30 s.
      EXPECT_LT(took, deadline + seconds(10)) << c.name << ": " << err.message();
    }
    // In the frozen case the server runs again before the client is torn down.
    own.Resume();
    cleanup();
  }
}

}  // namespace
}  // namespace kesto::bll
