/*
 * Checks the API description from outside: most cases fetch a name through `Serve`, parse or
 * compare what comes back, and so cover the registry, the template filling and the file table in
 * one pass. JSON is compared as parsed `ordered_json`, so whitespace is ignored but the order of
 * object keys counts. The registry is shared by the whole process, so a case that changes the
 * "swagger" entry has to put `SwaggerInfo` back before it ends. The page cases pair a table of
 * names that are found with a table of near misses.
 */
#include "internal/app/swagger/swagger.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kesto::swagger {
namespace {

namespace http = boost::beast::http;
using nlohmann::ordered_json;

// Starts from a new response on each call, so no header or body is carried over from an earlier
// request.
httpserver::Response Get(std::string_view name) {
  httpserver::Response res;
  Serve(name, res);
  return res;
}

TEST(SwaggerDocTest, DocumentDescribesTheCapacityTableReadsAndCheck) {
  // `parse` throws on malformed or empty text, so a broken template or an unregistered instance
  // fails the test here.
  ordered_json doc = ordered_json::parse(Get("doc.json").body());
  struct Case {
    std::string path, method;
    std::vector<std::string> params;  // names, in order
  } cases[] = {
      {"/tankCapacity", "get", {"x-request-project"}},
      {"/tankCapacity/live", "get", {"x-request-project"}},
      {"/tankCapacity/{tankNumber}", "get", {"x-request-project", "tankNumber", "format"}},
      {"/tankCapacity/{tankNumber}/versions", "get", {"x-request-project", "tankNumber"}},
      {"/tankCapacity/{tankNumber}/versions/{id}", "get", {"x-request-project", "tankNumber", "id"}},
      {"/tankCapacity/{tankNumber}/versions/{id}/restore", "post", {"x-request-project", "tankNumber", "id", "userId", "userName"}},
      {"/tankCapacity/{tankNumber}/convert", "get", {"x-request-project", "tankNumber", "level"}},
      {"/tankCapacity/check",
       "post",
       {"x-request-project", "tankCapacity", "userId", "userName", "tankNumber", "measureTime", "density", "type"}},
  };
  for (const auto& c : cases) {
    // Stops at a missing path, because `operator[]` on the non-const `doc` would quietly insert a
    // null entry for it.
    ASSERT_TRUE(doc["paths"].contains(c.path)) << c.path;
    const auto& op = doc["paths"][c.path][c.method];
    EXPECT_EQ(op["security"], ordered_json::parse(R"([{"ApiKeyAuth":[]}])")) << c.path;
    EXPECT_FALSE(op["summary"].get<std::string>().empty()) << c.path;
    std::vector<std::string> names;
    for (const auto& p : op["parameters"]) names.push_back(p["name"]);
    // Vectors compare element by element, so a parameter that is missing, extra or out of order
    // fails.
    EXPECT_EQ(names, c.params) << c.path;
    EXPECT_TRUE(op["responses"].contains("200")) << c.path;
  }
  // Index 1 is `tankNumber`, after the `x-request-project` header at index 0; it fills the
  // placeholder in the path.
  EXPECT_EQ(doc["paths"]["/tankCapacity/{tankNumber}"]["get"]["parameters"][1]["in"], "path");
}

TEST(SwaggerDocTest, DocumentDescribesTheUploadOperation) {
  auto res = Get("doc.json");
  ASSERT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res[http::field::content_type], "application/json; charset=utf-8");
  ordered_json doc = ordered_json::parse(res.body());

  EXPECT_EQ(doc["swagger"], "2.0");
  EXPECT_EQ(doc["schemes"], ordered_json::parse(R"(["http","https"])"));
  EXPECT_EQ(doc["host"], "");
  EXPECT_EQ(doc["basePath"], "/kesto-server");
  // Key order matters here: description, title, version. The empty version is the value held in
  // `SwaggerInfo`.
  EXPECT_EQ(
      doc["info"],
      ordered_json::parse(R"({"description":"军油业务服务接口文档","title":"军油业务服务","version":""})"));

  // Twelve is the three probe and metrics paths, the upload path, and the eight paths in the table
  // of the test above. A new route changes this count.
  ASSERT_EQ(doc["paths"].size(), 12u);
  // The probes and the metrics: one GET each.
  for (const char* path : {"/healthz", "/readyz", "/metrics"}) {
    // An absent path would be inserted as null, whose size is 0, so this check also catches a
    // missing entry.
    ASSERT_EQ(doc["paths"][path].size(), 1u) << path;
    EXPECT_TRUE(doc["paths"][path]["get"].contains("responses")) << path;
  }
  EXPECT_TRUE(doc["paths"]["/readyz"]["get"]["responses"].contains("503"));
  // `op` refers into `doc`. `ordered_json` keeps object members in a vector, so adding a path
  // while `op` is in use could invalidate it.
  const auto& op = doc["paths"]["/tankCapacity/upload"]["post"];
  ASSERT_EQ(doc["paths"]["/tankCapacity/upload"].size(), 1u);
  EXPECT_EQ(op["summary"], "保存一条罐容表数据到数据库");
  EXPECT_EQ(op["tags"], ordered_json::parse(R"(["军油业务服务"])"));
  EXPECT_EQ(op["consumes"], ordered_json::parse(R"(["multipart/form-data"])"));
  EXPECT_EQ(op["security"], ordered_json::parse(R"([{"ApiKeyAuth":[]}])"));

  struct Param {
    const char* name;
    const char* in;
    const char* type;
    bool required;
    const char* description;
  };
  const Param params[] = {
      {"x-request-project", "header", "string", false, "项目ID, 默认default"},
      {"tankCapacity", "formData", "file", true, "要导入的罐容表.csv文件"},
      {"userId", "formData", "string", true, "用户ID"},
      {"userName", "formData", "string", true, "姓名"},
      {"tankNumber", "formData", "string", true, "油罐编号"},
      {"measureTime", "formData", "string", true, "测量时间"},
      {"density", "formData", "string", true, "密度"},
      {"type", "formData", "string", true, "mm或者cm"},
  };
  // Must be an ASSERT: the loop indexes a const array, where an index past the end is undefined
  // behaviour.
  ASSERT_EQ(op["parameters"].size(), std::size(params));
  for (std::size_t i = 0; i < std::size(params); ++i) {
    SCOPED_TRACE(params[i].name);
    const auto& p = op["parameters"][i];
    EXPECT_EQ(p["name"], params[i].name);
    EXPECT_EQ(p["in"], params[i].in);
    EXPECT_EQ(p["type"], params[i].type);
    // A parameter without a "required" key counts as optional, as the `x-request-project` row
    // expects.
    EXPECT_EQ(p.value("required", false), params[i].required);
    EXPECT_EQ(p["description"], params[i].description);
  }

  const auto& responses = op["responses"];
  // Together with the lookups below, the count rules out any response code other than 200, 400,
  // 401 and 500.
  ASSERT_EQ(responses.size(), 4u);
  EXPECT_EQ(
      responses["200"],
      ordered_json::parse(R"({"description":"OK","schema":{"$ref":"#/definitions/entity.StatusResult"}})"));
  EXPECT_EQ(responses["400"]["description"], "{error:{code:0,message:数据错误}}");
  EXPECT_EQ(responses["401"]["description"], "{error:{code:0,message:未授权}}");
  EXPECT_EQ(responses["500"]["description"], "{error:{code:0,message:服务器错误}}");
  for (const char* code : {"400", "401", "500"}) {
    EXPECT_EQ(responses[code]["schema"]["$ref"], "#/definitions/entity.ErrorResult") << code;
  }

  // The `J` delimiter is needed because the text itself contains `)"`, after "(OK", which would
  // end a plain raw string early.
  const char* definitions = R"J({
    "entity.ErrorItem": {"type": "object", "properties": {
        "code": {"description": "错误码", "type": "integer"},
        "message": {"description": "错误信息", "type": "string"}}},
    "entity.ErrorResult": {"type": "object", "properties": {
        "error": {"description": "错误项", "allOf": [{"$ref": "#/definitions/entity.ErrorItem"}]}}},
    "entity.StatusResult": {"type": "object", "properties": {
        "status": {"description": "状态(OK)", "allOf": [{"$ref": "#/definitions/entity.StatusText"}]}}},
    "entity.StatusText": {"type": "string", "enum": ["OK", "ERROR", "FAIL"],
        "x-enum-varnames": ["OKStatus", "ErrorStatus", "FailStatus"]}})J";
  EXPECT_EQ(doc["definitions"], ordered_json::parse(definitions));
  EXPECT_EQ(doc["securityDefinitions"],
            ordered_json::parse(R"({"ApiKeyAuth":{"type":"apiKey","name":"Authorization","in":"header"}})"));
}

TEST(SwaggerDocTest, TemplateIsFilledAtEachRead) {
  // Values are read when the document is produced; the description is JSON-escaped.
  Spec spec = SwaggerInfo;
  // Holds a quote, a newline and a backslash; left unescaped, the quote or the newline alone would
  // make the document unparsable.
  spec.Description = "line \"one\"\nline\\two";
  spec.Schemes = {"https"};
  spec.Version = "v9";
  // Calls the member directly, so this part does not depend on the registry.
  ordered_json doc = ordered_json::parse(spec.ReadDoc());
  EXPECT_EQ(doc["info"]["description"], "line \"one\"\nline\\two");
  EXPECT_EQ(doc["schemes"], ordered_json::parse(R"(["https"])"));
  EXPECT_EQ(doc["info"]["version"], "v9");

  // The registry now points at a local object, so the entry must be replaced before this test
  // returns.
  Register("swagger", &spec);
  EXPECT_EQ(ordered_json::parse(Get("doc.json").body())["info"]["version"], "v9");
  // A null spec leaves the name without a document, which `Serve` reports as a 500.
  Register("swagger", nullptr);
  auto res = Get("doc.json");
  EXPECT_EQ(res.result(), http::status::internal_server_error);
  EXPECT_EQ(res.body(), "");
  // Restores the shared entry for other tests. The checks since the first `Register` are EXPECTs,
  // because a failing ASSERT would return before this line and leave the registry changed.
  Register("swagger", &SwaggerInfo);
  EXPECT_EQ(ordered_json::parse(Get("doc.json").body())["info"]["version"], "");
  EXPECT_FALSE(ReadDoc("other").has_value());
}

TEST(SwaggerPageTest, PageFilesAreServedWithTheirTypes) {
  const std::pair<const char*, const char*> files[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"swagger-initializer.js", "text/javascript; charset=utf-8"},
      {"swagger-ui-bundle.js", "text/javascript; charset=utf-8"},
      {"swagger-ui-standalone-preset.js", "text/javascript; charset=utf-8"},
      {"swagger-ui.css", "text/css; charset=utf-8"},
      {"index.css", "text/css; charset=utf-8"},
      {"favicon-32x32.png", "image/png"},
      {"favicon-16x16.png", "image/png"},
      {"oauth2-redirect.html", "text/html; charset=utf-8"},
      {"oauth2-redirect.js", "text/javascript; charset=utf-8"},
  };
  for (auto [name, type] : files) {
    SCOPED_TRACE(name);
    auto res = Get(name);
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_EQ(res[http::field::content_type], type);
    EXPECT_FALSE(res.body().empty());
  }
  // Ties the table to the registry of page files: with ten rows, an eleventh file fails here until
  // it gets a row with its type.
  EXPECT_EQ(PageFileNames().size(), std::size(files));
  // The PNG survives embedding byte for byte.
  EXPECT_EQ(Get("favicon-32x32.png").body().substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // The page renders this service's document, not the package's example.
  EXPECT_NE(Get("swagger-initializer.js").body().find("url: \"doc.json\""), std::string::npos);
  EXPECT_EQ(Get("swagger-initializer.js").body().find("petstore"), std::string::npos);
}

TEST(SwaggerPageTest, OtherNamesAreNotFound) {
  // Near misses of served names. Matching is exact: case is significant, and slashes, dot segments
  // and percent escapes are not normalized, so "./index.html" and "INDEX.HTML" both miss.
  const char* names[] = {
      "",
      "/",
      "nope.html",
      "INDEX.HTML",
      "index.html/",
      "./index.html",
      "/index.html",
      "../swagger.cpp",
      "../../../../etc/passwd",
      "..%2f..%2fetc%2fpasswd",
      "%2e%2e/swagger.h",
      "doc.json/../index.html",
      "page/index.html",
      "package.json",
      "swagger-ui-bundle.js.map",
      "swagger-ui.js",
      "node_modules/swagger-ui-dist/index.html",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    auto res = Get(name);
    EXPECT_EQ(res.result(), http::status::not_found);
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(res.body(), "404 page not found");
  }
  // The length is given explicitly: 10 characters of "index.html", a NUL and "x" make 12. Built
  // from the pointer alone, the view would stop at the NUL and name a file that exists.
  auto res = Get(std::string_view("index.html\0x", 12));
  EXPECT_EQ(res.result(), http::status::not_found);
}

}  // namespace
}  // namespace kesto::swagger
