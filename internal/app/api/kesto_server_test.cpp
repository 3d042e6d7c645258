/*
 * Drives the upload handler with multipart requests built here and reads the "guan" collection
 * back to see what was stored. Post makes a new context and handler for each request over the
 * fixture's database, and Tables looks up a tank's records in one project. The cases use different
 * projects, so what one stores does not count in another.
 */
#include "internal/app/api/kesto_server.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/app/model/entity/guan_bson.h"
#include "service/web/webtest.h"
#include "testsupport/mongo_suite.h"
#include "testsupport/multipart.h"

namespace kesto::app::api {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr char kBoundary[] = "kestoBoundary7MA4YWxk";

// Without a file the part is left out altogether, which is another case than a part with empty
// content.
std::string Multipart(const Fields& fields, const std::optional<std::string>& file) {
  testsupport::MultipartBody body(kBoundary);
  body.Fields(fields);
  if (file) body.File("tankCapacity", "罐容表.csv", *file, "text/csv");
  return body.Body();
}

// A complete form that passes each check; cases change it through the query, which wins over the
// body.
const Fields kGood = {{"tankNumber", "T01"}, {"type", "cm"},
                      {"density", "0.85"},   {"measureTime", "2024-01-05 08:30:00"},
                      {"userId", "u1"},      {"userName", "张三"}};
const std::string kTable = "高度,容积\r\n100,2000.5\r\n101,2010\r\n";

// AfterStore stays empty in these tests, so a request only writes to the store and activates
// nothing.
class KestoServerApiTest : public testsupport::MongoSuite {
 protected:
  // Runs one request through the handler; returns status and body.
  std::pair<int, std::string> Post(const std::string& target, const webtest::Headers& headers,
                                   std::string body) {
    auto req = webtest::MakeRequest("POST", target, headers, std::move(body));
    httpserver::Response res;
    web::Context c(req, res);
    KestoServer api(std::make_shared<bll::TankCapacityUpload>(db_));
    api.SaveOne(c);
    return {static_cast<int>(res.result_int()), res.body()};
  }

  // Gathers each match instead of the first, so that a table stored twice shows as a size of 2.
  std::vector<entity::Guan> Tables(const std::string& project, const std::string& tank) {
    std::vector<entity::Guan> out;
    mongodb::Bson filter = mongodb::NewBson();
    BSON_APPEND_UTF8(filter.get(), "guanBianHao", tank.c_str());
    EXPECT_FALSE(db_->Find(Context(), project, "guan", filter.get(), nullptr, [&](mongodb::Document d) {
      entity::Guan g;
      EXPECT_FALSE(entity::ReadGuan(d.bson, g));
      out.push_back(g);
      return true;
    }));
    return out;
  }
};

const webtest::Headers kMultipart = {
    {"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}};

// Takes the headers by value, so adding one leaves the shared kMultipart as it was.
webtest::Headers With(webtest::Headers h, std::string name, std::string value) {
  h.emplace_back(std::move(name), std::move(value));
  return h;
}

TEST_F(KestoServerApiTest, StoresAndAnswersOK) {
  auto [status, body] = Post("/kesto-server/tankCapacity/upload",
                             With(kMultipart, "x-request-project", "p_api"), Multipart(kGood, kTable));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, R"({"status":"OK"})");
  auto tables = Tables("p_api", "T01");
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].UserName, "张三");
  // The measuring time is read as CST: 2024-01-05 08:30:00 there is 00:30:00 UTC, or 1704414600
  // seconds.
  EXPECT_EQ(tables[0].UploadTime, 1704414600000);
  ASSERT_EQ(tables[0].GuanDatas.size(), 2u);
  // The header line is no row, so index 1 is the line "101,2010".
  EXPECT_EQ(tables[0].GuanDatas[1].GuanTiJi, 2010);
}

TEST_F(KestoServerApiTest, FieldsAndProject) {
  struct Case {
    std::string name;
    std::string target;
    webtest::Headers headers;
    std::string project, tank;  // where the table must land
  } cases[] = {
      {"query value wins over the body, first value counts",
       "/kesto-server/tankCapacity/upload?tankNumber=Q1&tankNumber=Q2",
       With(kMultipart, "X-Request-Project", "p_api2"), "p_api2", "Q1"},
      {"project from the query when no header",
       "/kesto-server/tankCapacity/upload?x-request-project=p_api3&tankNumber=Q3", kMultipart, "p_api3",
       "Q3"},
      {"empty header falls back to the query",
       "/kesto-server/tankCapacity/upload?x-request-project=p_api4&tankNumber=Q4",
       With(kMultipart, "x-request-project", ""), "p_api4", "Q4"},
      {"no project: default", "/kesto-server/tankCapacity/upload?tankNumber=api-default", kMultipart,
       "default", "api-default"},
  };
  for (const auto& c : cases) {
    // The body names tank T01 in each case, so a table found under another number proves that the
    // query's value was used.
    auto [status, body] = Post(c.target, c.headers, Multipart(kGood, kTable));
    EXPECT_EQ(status, 200) << c.name << ": " << body;
    EXPECT_EQ(Tables(c.project, c.tank).size(), 1u) << c.name;
  }
}

// The upload checks density, then the measuring time, then the file, and answers with the first
// fault. The first case therefore gives density and time in the query to get as far as the file,
// while the second has neither and stops at density.
TEST_F(KestoServerApiTest, FailuresAre400WithTheErrorText) {
  const std::string path = "/kesto-server/tankCapacity/upload";
  struct Case {
    std::string name;
    std::string target;
    webtest::Headers headers;
    std::string body;
    std::string message;
  } cases[] = {
      {"not multipart, fields from the query",
       path + "?density=0.85&measureTime=2024-01-05%2008:30:00",
       {{"Content-Type", "application/json"}},
       "{}",
       "解析传入的罐容表文件失败:request Content-Type isn't multipart/form-data"},
      {"not multipart, density absent",
       path,
       {{"Content-Type", "text/plain"}},
       "x",
       "解析density字段失败:can't convert  to decimal"},
      {"no file part", path, kMultipart, Multipart(kGood, std::nullopt),
       "解析传入的罐容表文件失败:http: no such file"},
      {"bad measuring time", path + "?measureTime=2024/01/05%2008:30:00", kMultipart,
       Multipart(kGood, kTable),
       "解析measureTime字段为时间类型失败:parsing time \"2024/01/05 08:30:00\" as \"2006-01-02 15:04:05\": "
       "cannot "
       "parse \"/01/05 08:30:00\" as \"-\""},
      {"bad height", path, kMultipart, Multipart(kGood, "h1,h2\r\n1 000,2\r\n"),
       "罐容表第2行的高度[1 000]转化成小数失败:can't convert 1 000 to decimal！"},
  };
  for (const auto& c : cases) {
    auto [status, body] = Post(c.target, With(c.headers, "x-request-project", "p_api_bad"), c.body);
    EXPECT_EQ(status, 400) << c.name;
    // nlohmann::json keeps its keys sorted, so the expected text has "code" before "message" and
    // the body is compared byte for byte.
    EXPECT_EQ(body, nlohmann::json({{"code", 400}, {"message", c.message}}).dump()) << c.name;
  }
  // The multipart cases carry T01 from kGood, so a table stored in spite of a fault would be found
  // here.
  EXPECT_TRUE(Tables("p_api_bad", "T01").empty());
}

}  // namespace
}  // namespace kesto::app::api
