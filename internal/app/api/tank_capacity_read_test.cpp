// The capacity table routes through the service's engine, against a real MongoDB-wire store.
#include "internal/app/api/tank_capacity_read.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/app/api/kesto_server.h"
#include "internal/app/bll/refresh_status.h"
#include "internal/app/bll/upload.h"
#include "internal/app/engine/engine.h"
#include "service/web/webtest.h"
#include "testsupport/mongo_suite.h"
#include "testsupport/multipart.h"

namespace kesto::app::api {
namespace {

using Json = nlohmann::json;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Multipart writes this boundary into the body and Do names it in the Content-Type header. The two
// must stay the same, or the server finds no parts in the form.
constexpr char kBoundary[] = "kestoBoundary7MA4YWxk";

// With `file` empty the form carries its fields but no file part at all, which is how the "no
// file" refusal is provoked. The file part is named "tankCapacity".
std::string Multipart(const Fields& fields, const std::optional<std::string>& file) {
  testsupport::MultipartBody body(kBoundary);
  body.Fields(fields);
  if (file) body.File("tankCapacity", "t.csv", *file, "text/csv");
  return body.Body();
}

// The default measuring time comes back in the answers as 1704414600000, which is 2024-01-05 00:30
// UTC, so the text is read as a UTC+8 local time. Changing the default means changing that number
// in the tests below.
Fields Form(const std::string& tank, const std::string& type, const std::string& time = "2024-01-05 08:30:00",
            const std::string& density = "0.85") {
  return {{"tankNumber", tank}, {"type", type},      {"density", density},
          {"measureTime", time}, {"userId", "u1"},   {"userName", "张三"}};
}

// cm rows 100,101,103 (102 missing); mm rows 1000,1001.
const std::string kCmGap = "高度,容积\r\n100,2000\r\n101,2010\r\n103,2030\r\n";
// Unlike kCmGap this table has bare line feeds and a Latin header, so both line endings and both
// headers go through the reader. 5004.5 is exact in binary, which lets the tests compare it with
// plain equality.
const std::string kMm = "h,v\n1000,5000\n1001,5004.5\n";

struct Answer {
  int status = 0;
  std::string body;
  std::string location;
  // Parses without exceptions: a body that is not JSON gives a discarded value instead of a parse
  // error. It parses anew on each call and returns its own copy.
  Json json() const { return Json::parse(body, nullptr, false); }
};

// Runs requests through a real router and engine, with a real store behind them but with caches of
// its own. GoogleTest builds a new fixture for each test, so the caches start empty and the
// process-wide ones are left alone. The tests also use project names of their own, which keeps
// their stored tables apart.
class TankCapacityApiTest : public testsupport::MongoSuite {
 protected:
  void SetUp() override {
    // A fatal failure inside the base SetUp returns only from that function. The wrapper ends this
    // one too, so Build does not run without a working store.
    ASSERT_NO_FATAL_FAILURE(MongoSuite::SetUp());
    Build(/*activate=*/false, /*ui=*/true);
  }

  // May be called again within a test: it replaces the handlers and the engine but keeps the store
  // and both caches, so a test can switch a flag and go on with the same data. activate_on_restore
  // keeps its default of false here, also when `activate` is set.
  void Build(bool activate, bool ui) {
    TankCapacityReadOptions opts;
    opts.nodes = &nodes_;
    opts.tables = &tables_;
    auto uploads = std::make_shared<bll::TankCapacityUpload>(db_);
    // The read side gets the same upload object that KestoServer uses below, so restores and
    // uploads go through one store path.
    opts.store = uploads;
    read_ = std::make_shared<TankCapacityRead>(db_, opts);
    auto upload = std::make_shared<KestoServer>(uploads);
    if (activate) {
      // The hook holds its own shared pointer to the read side, so it does not depend on read_,
      // which a later Build replaces. The Error is dropped here; a test sees a failed activation
      // by the table missing from the cache.
      upload->AfterStore = [read = read_](const std::string& p, const std::string& t) { (void)read->Activate(p, t); };
    }
    router::Router r(upload, read_);
    r.ServeUI = ui;
    engine::EngineConfig cfg;
    cfg.RunMode = "release";
    ASSERT_FALSE(engine::InitGinEngine(cfg, r, engine_));
  }

  Answer Do(const std::string& method, const std::string& target, const std::string& project,
            std::string body = {}, std::string* allow = nullptr) {
    webtest::Headers h;
    if (!project.empty()) h.emplace_back("x-request-project", project);
    // This looks at `body` and so has to come before the request is made, which moves the body
    // away.
    if (!body.empty()) h.emplace_back("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
    auto req = webtest::MakeRequest(method, target, h, std::move(body), "127.0.0.1:40000");
    httpserver::Response res;
    engine_->ServeHTTP(req, res);
    if (allow) *allow = webtest::Header(res, "Allow");
    return {static_cast<int>(res.result_int()), res.body(), webtest::Header(res, "Location")};
  }
  Answer Upload(const std::string& project, const Fields& f, const std::string& file) {
    return Do("POST", "/kesto-server/tankCapacity/upload", project, Multipart(f, file));
  }

  // TankCapacityRead keeps raw pointers to these two caches. Members are destroyed in reverse
  // order, so declaring the caches before read_ and engine_ keeps them alive until the fixture's
  // handles on their users are gone.
  entity::NodeCache nodes_;
  entity::GuanCache tables_;
  std::shared_ptr<TankCapacityRead> read_;
  std::shared_ptr<web::Engine> engine_;
};

// T02 is uploaded before T01 so that the list order must come from sorting, and a second project
// stores its own T01 so that a mix-up between projects would show in the type and row count.
TEST_F(TankCapacityApiTest, ListAndOneShowTheProjectsTablesWithFindingsAndLiveStatus) {
  ASSERT_EQ(Upload("p_list", Form("T02", "mm"), kMm).status, 200);
  ASSERT_EQ(Upload("p_list", Form("T01", "cm"), kCmGap).status, 200);
  ASSERT_EQ(Upload("p_list_other", Form("T01", "mm", "2024-02-01 00:00:00"), kMm).status, 200);

  Answer a = Do("GET", "/kesto-server/tankCapacity", "p_list");
  ASSERT_EQ(a.status, 200) << a.body;
  Json j = a.json();
  EXPECT_EQ(j["project"], "p_list");
  // The refresh time is kept per project outside the fixture, and nothing has recorded one for
  // this name yet. Record below supplies the value that the later list answer repeats.
  EXPECT_TRUE(j["lastRefresh"].is_null());
  ASSERT_EQ(j["tanks"].size(), 2u) << a.body;
  const Json& t1 = j["tanks"][0];
  EXPECT_EQ(t1["tankNumber"], "T01");
  EXPECT_EQ(t1["type"], "cm");
  EXPECT_EQ(t1["rows"], 3);
  EXPECT_EQ(t1["heightMin"], 100.0);
  EXPECT_EQ(t1["heightMax"], 103.0);
  EXPECT_EQ(t1["volumeMax"], 2030.0);
  EXPECT_EQ(t1["density"], 0.85);
  EXPECT_EQ(t1["userName"], "张三");
  EXPECT_EQ(t1["uploadTime"], 1704414600000);
  EXPECT_EQ(t1["findings"], 1);
  EXPECT_EQ(t1["findingCodes"], Json::array({"cm_gap"}));
  EXPECT_EQ(t1["inUse"], false);
  EXPECT_EQ(j["tanks"][1]["tankNumber"], "T02");
  EXPECT_EQ(j["tanks"][1]["findings"], 0);

  // The cache holds the stored T01 (read from the store as the refresh reads it): in use. A
  // cached T02 with the stored measuring time but other rows is not.
  ASSERT_FALSE(read_->Activate("p_list", "T01"));
  // This entry is built by hand rather than read from the store. It agrees with the stored T02 in
  // number, type, heights and measuring time but has volumes 1 and 2 instead of 5000 and 5004.5,
  // so a comparison by time alone would wrongly report it as in use.
  entity::Guan cached;
  cached.GuanBianHao = "T02";
  cached.Type = "mm";
  cached.UploadTime = 1704414600000;
  cached.GuanDatas = {{1000, 1, 0.85}, {1001, 2, 0.85}};
  tables_.Store("p_list", "T02", cached);
  bll::refresh_status::Record("p_list", 1704414700000);
  j = Do("GET", "/kesto-server/tankCapacity", "p_list").json();
  EXPECT_EQ(j["lastRefresh"], 1704414700000);
  EXPECT_EQ(j["tanks"][0]["inUse"], true);
  EXPECT_EQ(j["tanks"][0]["cachedUploadTime"], 1704414600000);
  EXPECT_EQ(j["tanks"][1]["inUse"], false);
  EXPECT_EQ(j["tanks"][1]["cachedUploadTime"], 1704414600000);

  // One table whole: this project's, not the other project's table of the same number.
  a = Do("GET", "/kesto-server/tankCapacity/T01", "p_list");
  ASSERT_EQ(a.status, 200) << a.body;
  j = a.json();
  EXPECT_EQ(j["rows"], Json::parse("[[100.0,2000.0,0.85],[101.0,2010.0,0.85],[103.0,2030.0,0.85]]"));
  ASSERT_EQ(j["findings"].size(), 1u);
  EXPECT_EQ(j["findings"][0]["code"], "cm_gap");
  // Ranges include both ends: the single missing height 102 between 101 and 103 is reported as
  // [102, 102].
  EXPECT_EQ(j["findings"][0]["ranges"], Json::parse("[[102.0,102.0]]"));
  EXPECT_EQ(j["inUse"], true);
  j = Do("GET", "/kesto-server/tankCapacity/T01", "p_list_other").json();
  EXPECT_EQ(j["type"], "mm");
  EXPECT_EQ(j["rows"].size(), 2u);

  // T01 uploaded again with the same measuring time and other rows: not in use until the
  // cache holds the new document, then in use again.
  ASSERT_EQ(Upload("p_list", Form("T01", "cm"), "h,v\n100,3000\n101,3010\n").status, 200);
  // The list and the one-table answer are both asked, before and after the activation, so that the
  // two cannot disagree about "inUse".
  EXPECT_EQ(Do("GET", "/kesto-server/tankCapacity", "p_list").json()["tanks"][0]["inUse"], false);
  EXPECT_EQ(Do("GET", "/kesto-server/tankCapacity/T01", "p_list").json()["inUse"], false);
  ASSERT_FALSE(read_->Activate("p_list", "T01"));
  EXPECT_EQ(Do("GET", "/kesto-server/tankCapacity", "p_list").json()["tanks"][0]["inUse"], true);
  EXPECT_EQ(Do("GET", "/kesto-server/tankCapacity/T01", "p_list").json()["inUse"], true);

  // A project without tables lists none.
  j = Do("GET", "/kesto-server/tankCapacity", "p_list_empty").json();
  // Having no tables is an empty array, not null and not an error.
  EXPECT_EQ(j["tanks"], Json::array());
}

// The stored number "罐.*" is itself a valid pattern. Were numbers matched as patterns, ".*" would
// find a table; were they matched by prefix, "罐" alone would. Both must answer 404. The "%2A"
// spelling decodes to the same number and is found, and "A%2FB" stays one segment although it
// decodes to a slash. "upload" and "check" are taken as fixed routes, so a GET on them answers 405
// instead of looking up a tank.
TEST_F(TankCapacityApiTest, TankNumbersMatchExactly) {
  ASSERT_EQ(Upload("p_exact", Form("罐.*", "mm"), kMm).status, 200);
  ASSERT_EQ(Upload("p_exact", Form("A/B", "mm"), kMm).status, 200);
  struct Case {
    std::string target, project;
    int status;
  } cases[] = {
      {"/kesto-server/tankCapacity/%E7%BD%90.*", "p_exact", 200},
      {"/kesto-server/tankCapacity/A%2FB", "p_exact", 200},
      {"/kesto-server/tankCapacity/.*", "p_exact", 404},
      {"/kesto-server/tankCapacity/%E7%BD%90", "p_exact", 404},
      {"/kesto-server/tankCapacity/%E7%BD%90.%2A", "p_exact", 200},
      {"/kesto-server/tankCapacity/%24regex", "p_exact", 404},
      {"/kesto-server/tankCapacity/A%2FB", "p_exact_elsewhere", 404},
      {"/kesto-server/tankCapacity/", "p_exact", 404},
      {"/kesto-server/tankCapacity/upload", "p_exact", 405},
      {"/kesto-server/tankCapacity/check", "p_exact", 405},
  };
  for (const auto& c : cases) {
    Answer a = Do("GET", c.target, c.project);
    EXPECT_EQ(a.status, c.status) << c.target << " " << a.body;
    // The target ending in a slash names no tank, so only its status is checked. Testing a.status
    // as well keeps the message lookup from throwing on an answer of another kind after the status
    // check has already failed.
    if (c.status == 404 && a.status == 404 && c.target.back() != '/') {
      EXPECT_NE(a.json()["message"].get<std::string>().find("未找到罐编号为["), std::string::npos) << a.body;
    }
  }
}

// The second upload of A/B moves its mm table to the history, giving one version, while C is
// stored once and has none. Each restore in the case table is refused, so the history is still
// unchanged when the real restore runs after the loop.
TEST_F(TankCapacityApiTest, VersionRoutesNameOneTankByWholeSegments) {
  ASSERT_EQ(Upload("p_ver", Form("A/B", "mm"), kMm).status, 200);
  ASSERT_EQ(Upload("p_ver", Form("A/B", "cm"), kCmGap).status, 200);
  ASSERT_EQ(Upload("p_ver", Form("C", "mm"), kMm).status, 200);
  Json list = Do("GET", "/kesto-server/tankCapacity/A%2FB/versions", "p_ver").json();
  ASSERT_EQ(list["versions"].size(), 1u) << list.dump();
  // The id is made by the store, so it has to be read from the list before the case targets can be
  // built.
  const std::string id = list["versions"][0]["id"];
  EXPECT_EQ(list["versions"][0]["type"], "mm");
  const std::string v = "/kesto-server/tankCapacity/A%2FB/versions/" + id;
  struct Case {
    std::string method, target, project;
    int status;
    std::string allow;
  } cases[] = {
      {"GET", v, "p_ver", 200, ""},
      {"GET", v, "p_ver_elsewhere", 404, ""},
      {"GET", "/kesto-server/tankCapacity/C/versions/" + id, "p_ver", 404, ""},  // another tank's version
      {"GET", "/kesto-server/tankCapacity/C/versions", "p_ver", 200, ""},        // a table, no versions
      {"GET", "/kesto-server/tankCapacity/A/versions", "p_ver", 404, ""},
      {"GET", "/kesto-server/tankCapacity/A%2FB%2Fversions", "p_ver", 404, ""},   // one segment: a tank number
      {"GET", "/kesto-server/tankCapacity/A%2FB/versions/", "p_ver", 404, ""},
      {"GET", "/kesto-server/tankCapacity/A%2FB/history", "p_ver", 404, ""},
      {"GET", v + "/restore/x", "p_ver", 404, ""},
      {"GET", v + "/restore", "p_ver", 405, "POST"},
      {"POST", "/kesto-server/tankCapacity/A%2FB", "p_ver", 405, "GET"},
      {"POST", v, "p_ver", 405, "GET"},
      {"POST", "/kesto-server/tankCapacity/C/versions/" + id + "/restore", "p_ver", 404, ""},
      {"POST", "/kesto-server/tankCapacity/A%2FB/versions/nothex/restore", "p_ver", 404, ""},
  };
  for (const auto& c : cases) {
    std::string allow;
    Answer a = Do(c.method, c.target, c.project, {}, &allow);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << a.body;
    // Compared for each case, not just the 405 ones, so an Allow header on a 200 or 404 answer
    // fails too.
    EXPECT_EQ(allow, c.allow) << c.method << " " << c.target;
  }
  Json one = Do("GET", v, "p_ver").json();
  EXPECT_EQ(one["versionId"], id);
  // JSON numbers compare by value, so the integer 1000 here equals a height read back as 1000.0.
  EXPECT_EQ(one["rows"], Json::parse("[[1000,5000,0.85],[1001,5004.5,0.85]]"));
  // The restore through its route: the replaced cm table becomes a version in turn.
  ASSERT_EQ(Do("POST", v + "/restore?userId=u7&userName=%E8%B5%B5", "p_ver").status, 200);
  EXPECT_EQ(Do("GET", "/kesto-server/tankCapacity/A%2FB", "p_ver").json()["type"], "mm");
  list = Do("GET", "/kesto-server/tankCapacity/A%2FB/versions", "p_ver").json();
  // Newest first: entry 0 is the cm table that the restore has just replaced, entry 1 the mm table
  // from the first upload. Entry 1 stays in the history after being restored and is marked current
  // because the tank's table now has the same stored bytes.
  ASSERT_EQ(list["versions"].size(), 2u);
  EXPECT_EQ(list["versions"][0]["type"], "cm");
  // The name came percent-encoded in the query string of a request without a body.
  EXPECT_EQ(list["versions"][0]["replacedBy"]["userName"], "赵");
  EXPECT_EQ(list["versions"][0]["replacedBy"]["clientAddress"], "127.0.0.1");
  EXPECT_EQ(list["versions"][1]["current"], true);
}

// Tables and nodes are put straight into the caches, with no upload, so the answers come from the
// cached data. C1 and M1 hold the same rows, which sets the two lookups apart: a cm table
// interpolates between neighbouring whole centimetres, an mm table needs a row at exactly the
// level.
TEST_F(TankCapacityApiTest, ConvertAnswersWhatTheLiveHandlerWouldDo) {
  entity::Guan cm;
  cm.GuanBianHao = "C1";
  cm.Type = "cm";
  // A value no real upload would have, so that finding 5 in the answer's table summary shows it
  // was taken from this cached entry.
  cm.UploadTime = 5;
  cm.GuanDatas = {{100, 2000, 0.8}, {101, 2010, 0.8}, {103, 2030, 0.8}};
  tables_.Store("p_conv", "C1", cm);
  entity::Guan mm = cm;
  mm.GuanBianHao = "M1";
  mm.Type = "mm";
  tables_.Store("p_conv", "M1", mm);
  // NT gets a node but no table, and XX gets neither. The two are refused with different reasons,
  // so the node is what makes an asset a tank.
  for (const char* id : {"C1", "M1", "NT"}) nodes_.Store("p_conv", id, entity::NodeObj{id, id, {}});

  struct Case {
    std::string name, target;
    int status;
    // Left empty for requests refused with 400, where `text` is the error message instead of the
    // reason.
    std::optional<bool> converted;
    double tj = 0, zhiliang = 0;
    std::string text;  // reason or error message
  } cases[] = {
      // 1005 mm = 100.5 cm: 2000 + 0.5 × (2010 − 2000) = 2005; mass 0.8 × 2005 = 1604.
      {"cm between two rows", "/C1/convert?level=1005", 200, true, 2005, 1604, ""},
      {"cm in the gap", "/C1/convert?level=1015", 200, false, 0, 0,
       "厘米表，油罐[C1]液位数据换算成厘米[101.500000]并下取整[101.000000]和上取整[102.000000]后，从罐容表未找到对应的数据，"
       "结束当前液位数据处理。"},
      // The row of height 101 as it stands: 2010; mass 2010 × 0.8 = 1608.
      {"mm exact row", "/M1/convert?level=101", 200, true, 2010, 1608, ""},
      {"mm no row", "/M1/convert?level=102", 200, false, 0, 0,
       "毫米表，油罐[M1]的液位[102.000000]数据从缓存的罐容表中未找到对应的高度，结束当前液位数据处理。"},
      {"tank without cached table", "/NT/convert?level=1", 200, false, 0, 0,
       "根据油罐id[NT]从缓存的罐容表数据中未找到对应的罐容表数据"},
      {"asset that is no tank", "/XX/convert?level=1", 200, false, 0, 0,
       "消息队列接收到的资产[XX]不是油罐的实时数据，不需要处理该实时数据"},
      {"level missing", "/C1/convert", 400, std::nullopt, 0, 0, "level参数不是数字:"},
      {"level not a number", "/C1/convert?level=abc", 400, std::nullopt, 0, 0, "level参数不是数字:abc"},
  };
  for (const auto& c : cases) {
    Answer a = Do("GET", "/kesto-server/tankCapacity" + c.target, "p_conv");
    ASSERT_EQ(a.status, c.status) << c.name << " " << a.body;
    Json j = a.json();
    if (!c.converted) {
      EXPECT_EQ(j["message"], c.text) << c.name;
      continue;
    }
    EXPECT_EQ(j["converted"], *c.converted) << c.name << " " << a.body;
    if (*c.converted) {
      // Exact equality, with no tolerance: a change in the order of the arithmetic that shifts the
      // last bit would show here.
      EXPECT_EQ(j["TJ"].get<double>(), c.tj) << c.name;
      EXPECT_EQ(j["zhiliang"].get<double>(), c.zhiliang) << c.name;
      EXPECT_EQ(j["table"]["uploadTime"], 5) << c.name;
    } else {
      EXPECT_EQ(j["reason"], c.text) << c.name;
    }
  }
  // Another project's cache entries never answer.
  Json j = Do("GET", "/kesto-server/tankCapacity/C1/convert?level=1005", "p_conv_other").json();
  // This project has neither nodes nor tables in the caches, so C1 is refused and its table
  // summary is null.
  EXPECT_EQ(j["converted"], false);
  EXPECT_TRUE(j["table"].is_null());
}

// The refused forms are also sent to the real upload route under another project, and the whole
// bodies must be equal. A wording changed on one side only therefore fails even where no message
// is spelled out.
TEST_F(TankCapacityApiTest, CheckAnswersFindingsOrTheUploadsRefusalAndStoresNothing) {
  Answer a = Do("POST", "/kesto-server/tankCapacity/check", "p_check", Multipart(Form("K1", "cm"), kCmGap));
  ASSERT_EQ(a.status, 200) << a.body;
  Json j = a.json();
  EXPECT_EQ(j["tankNumber"], "K1");
  EXPECT_EQ(j["rows"].size(), 3u);
  EXPECT_EQ(j["uploadTime"], 1704414600000);
  ASSERT_EQ(j["findings"].size(), 1u);
  EXPECT_EQ(j["findings"][0]["code"], "cm_gap");

  a = Do("POST", "/kesto-server/tankCapacity/check", "p_check", Multipart(Form("K1", "mm"), kMm));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json()["findings"], Json::array());

  struct Case {
    // An empty `message` leaves the comparison with the upload's answer as the only check of the
    // text.
    std::string name, body, message;
  } cases[] = {
      {"bad density", Multipart(Form("K1", "cm", "2024-01-05 08:30:00", "x"), kMm),
       "解析density字段失败:can't convert x to decimal"},
      {"bad time", Multipart(Form("K1", "cm", "2024/01/05"), kMm), ""},
      {"no file", Multipart(Form("K1", "cm"), std::nullopt), "解析传入的罐容表文件失败:http: no such file"},
      {"bad height", Multipart(Form("K1", "cm"), "h1,h2\r\n1 000,2\r\n"),
       "罐容表第2行的高度[1 000]转化成小数失败:can't convert 1 000 to decimal！"},
  };
  for (const auto& c : cases) {
    // The upload's own answer is the reference.
    Answer ref = Do("POST", "/kesto-server/tankCapacity/upload", "p_check_ref", c.body);
    Answer got = Do("POST", "/kesto-server/tankCapacity/check", "p_check", c.body);
    EXPECT_EQ(got.status, 400) << c.name;
    EXPECT_EQ(got.body, ref.body) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(got.json()["message"], c.message) << c.name;
    }
  }
  // Asked last, after the accepted checks as well as the refused ones, so a table stored by either
  // kind would appear in this list.
  EXPECT_EQ(Do("GET", "/kesto-server/tankCapacity", "p_check").json()["tanks"], Json::array());
}

TEST_F(TankCapacityApiTest, CheckAnswerKeepsItsShapeWithRowsWrittenInPlace) {
  Answer a = Do("POST", "/kesto-server/tankCapacity/check", "p_check", Multipart(Form("K<&>", "cm"), kCmGap));
  ASSERT_EQ(a.status, 200) << a.body;
  // rfind with position 0 can match only at the start, so this is a prefix test. It stops inside
  // the first finding.
  EXPECT_EQ(a.body.rfind(R"({"tankNumber":"K\u003c\u0026\u003e","type":"cm","rows":[[100,2000,0.85],[101,2010,0.85],)"
                         R"([103,2030,0.85]],"heightMin":100,"heightMax":103,"volumeMin":2000,"volumeMax":2030,)"
                         R"("density":0.85,"userId":"u1","userName":"张三","uploadTime":1704414600000,"findings":[{)",
                         0),
            0u)
      << a.body;
  // Covers what the prefix test leaves open: the rest of the body must close the object and be
  // well-formed JSON.
  EXPECT_EQ(a.body.back(), '}');
  EXPECT_TRUE(nlohmann::ordered_json::accept(a.body)) << a.body;

  // A stored table's page answers the same way.
  ASSERT_EQ(Upload("p_check_one", Form("K2", "mm"), kMm).status, 200);
  a = Do("GET", "/kesto-server/tankCapacity/K2", "p_check_one");
  ASSERT_EQ(a.status, 200) << a.body;
  Json j = a.json();
  EXPECT_EQ(j["rows"], Json::parse("[[1000,5000,0.85],[1001,5004.5,0.85]]"));
  EXPECT_EQ(j["findings"], Json::array());
  EXPECT_EQ(j["tankNumber"], "K2");
}

TEST_F(TankCapacityApiTest, CheckRefusesATableTooLargeToStoreAsTheUploadDoes) {
  // 1,100,000 rows: about 70 MB as a stored document, past the store's 16 MiB limit, in a
  // file of 4.4 MB.
  std::string rows = "h,v\n";
  // Each row is four bytes of text but about 64 bytes once stored, so the limit of 16 × 1024 ×
  // 1024 = 16777216 bytes is reached at roughly 260,000 rows, far below the 1,100,000 written
  // here.
  for (int i = 0; i < 1100000; ++i) rows += "0,0\n";
  const std::string too_large =
      "capacity table too large: its document would exceed the store's limit of 16777216 bytes";
  Answer a = Do("POST", "/kesto-server/tankCapacity/check", "p_big", Multipart(Form("B1", "mm"), rows));
  EXPECT_EQ(a.status, 400);
  // Failure output is cut to 300 characters, since an answer that wrongly accepted the table would
  // print all its rows.
  EXPECT_EQ(a.json()["message"], too_large) << a.body.substr(0, 300);
  a = Upload("p_big", Form("B1", "mm"), rows);
  EXPECT_EQ(a.status, 400);
  // The upload gives the same reason inside its own store failure text, so the two messages differ
  // only by that wrapping.
  EXPECT_EQ(a.json()["message"], "插入新的数据到罐容表失败:" + too_large + "！") << a.body.substr(0, 300);
  // A fault later in the file still comes first.
  a = Do("POST", "/kesto-server/tankCapacity/check", "p_big", Multipart(Form("B1", "mm"), rows + "1,2,3\n"));
  EXPECT_EQ(a.json()["message"], "csv解析传入的罐容表文件失败:record on line 1100002: wrong number of fields");
  // 100,000 rows fit: all of them are answered.
  rows.resize(4 + 4 * 100000);
  // The text now holds 4 header bytes and 100,000 rows of 4 bytes, 400,004 in all, so it ends
  // exactly at a row's end. At about 64 bytes a row the document is some 6.4 MB.
  a = Do("POST", "/kesto-server/tankCapacity/check", "p_big", Multipart(Form("B1", "mm"), rows));
  ASSERT_EQ(a.status, 200) << a.body.substr(0, 300);
  EXPECT_EQ(a.json()["rows"].size(), 100000u);
}

TEST_F(TankCapacityApiTest, ImmediateActivationPutsTheStoredTableIntoTheCache) {
  // Off: the upload leaves the cache alone.
  ASSERT_EQ(Upload("p_act", Form("A1", "cm"), kCmGap).status, 200);
  EXPECT_FALSE(tables_.Load("p_act", "A1"));

  // Only the handlers are rebuilt; the cm table stored for A1 and the still empty cache carry
  // over. The next upload differs from it in type and time, so the cached "mm" with two rows can
  // only come from that upload.
  Build(/*activate=*/true, /*ui=*/false);
  ASSERT_EQ(Upload("p_act", Form("A1", "mm", "2024-03-01 00:00:00"), kMm).status, 200);
  auto t = tables_.Load("p_act", "A1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Type, "mm");
  EXPECT_EQ(t->GuanDatas.size(), 2u);
  EXPECT_TRUE(Do("GET", "/kesto-server/tankCapacity/A1", "p_act").json()["inUse"]);
  // Activation fills the table cache only. Without a node the conversion would answer that A1 is
  // no tank.
  nodes_.Store("p_act", "A1", entity::NodeObj{"A1", "A1", {}});
  Json j = Do("GET", "/kesto-server/tankCapacity/A1/convert?level=1001", "p_act").json();
  EXPECT_EQ(j["converted"], true) << j.dump();
  EXPECT_EQ(j["TJ"], 5004.5);
  // A refused upload activates nothing.
  ASSERT_EQ(Upload("p_act", Form("A2", "mm", "bad"), kMm).status, 400);
  EXPECT_FALSE(tables_.Load("p_act", "A2"));
}

// The requests carry no project header, so the pages must be reachable without one.
TEST_F(TankCapacityApiTest, PageIsServedOnlyWhenSwitchedOn) {
  Answer a = Do("GET", "/kesto-server/ui/", "");
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("罐容表"), std::string::npos);
  EXPECT_EQ(Do("GET", "/kesto-server/ui/app.js", "").status, 200);
  EXPECT_EQ(Do("GET", "/kesto-server/ui/uPlot.min.js", "").status, 200);
  a = Do("GET", "/kesto-server/ui", "");
  EXPECT_EQ(a.status, 301);
  // The address without its final slash is redirected, so that relative names in the page resolve
  // below /ui/.
  EXPECT_EQ(a.location, "/kesto-server/ui/");
  // Parent segments must not lead out of the page's files, neither written plainly nor
  // percent-encoded as in the next request.
  EXPECT_EQ(Do("GET", "/kesto-server/ui/../../etc/passwd", "").status, 404);
  EXPECT_EQ(Do("GET", "/kesto-server/ui/%2e%2e/CMakeLists.txt", "").status, 404);

  Build(/*activate=*/false, /*ui=*/false);
  // With the switch off, the very address that answered 200 above is unknown to the new engine.
  EXPECT_EQ(Do("GET", "/kesto-server/ui/", "").status, 404);
}

}  // namespace
}  // namespace kesto::app::api
