// The assembled engine: routes, answers and middleware order as the service runs them.
#include "internal/app/engine/engine.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "internal/app/ops/ops.h"
#include "internal/app/swagger/swagger.h"

#include "service/web/middleware/gzip.h"
#include "service/web/web.h"
#include "service/web/webtest.h"
#include "testsupport/log_capture.h"
#include "testsupport/multipart.h"

namespace kesto::engine {
namespace {

using webtest::MakeRequest;

// Stands in for the upload API: it counts calls and keeps the project of the latest one. It
// answers OK when the form holds a "tankCapacity" file, and otherwise passes the form error on in
// its message, so the tests can tell from the body how far a request got.
class FakeAPI : public router::IKestoServerAPI {
 public:
  void SaveOne(web::Context& c) override {
    ++calls;
    project = web::GetProjectName(c);
    const web::FormFile* f = nullptr;
    if (Error err = c.FormFile("tankCapacity", f)) {
      web::ResError(c, Error::New("解析传入的罐容表文件失败:" + err.message()));
      return;
    }
    web::ResOK(c);
  }
  int calls = 0;
  std::string project;
};

// An engine built from the given configuration, with its log output captured. The capture is a
// member, so it is already running when the constructor body builds the engine.
struct Fixture {
  std::shared_ptr<FakeAPI> api = std::make_shared<FakeAPI>();
  std::shared_ptr<web::Engine> app;
  testsupport::LogCapture logs{"json", logger::kTrace};

  explicit Fixture(EngineConfig cfg) {
    // The router lives only as long as this constructor, while requests are served later: the
    // registered routes have to work without it.
    router::Router r(api);
    Error err = InitGinEngine(cfg, r, app);
    // EXPECT rather than ASSERT, since ASSERT returns from the function and cannot be used in a
    // constructor. After a failure here `app` is null, so Serve must not be called.
    EXPECT_FALSE(err) << err.message();
  }
  httpserver::Response Serve(httpserver::Request req) {
    httpserver::Response res;
    app->ServeHTTP(req, res);
    return res;
  }
};

// Swagger, CORS, gzip and request counting are left unset, so a test switches on just what it
// checks. Mode "test" keeps the route listing off stdout.
EngineConfig TestConfig() {
  EngineConfig cfg;
  cfg.RunMode = "test";
  cfg.HTTP.MaxLoggerLength = 4096;
  return cfg;
}

const std::string kUpload = "/kesto-server/tankCapacity/upload";

// Sends each request through the whole chain and compares status, body, redirect target and
// tracing. All cases share one fixture, so the fake's counters add up over the table.
TEST(InitGinEngine, RoutesAndAnswers) {
  Fixture f(TestConfig());
  const std::string form = testsupport::MultipartBody("XyZ").File("tankCapacity", "t.csv", "h,v\r\n1,2").Body();
  struct Case {
    const char* method;
    std::string target;
    webtest::Headers headers;
    std::string body;
    unsigned status;
    std::string answer;
    std::string location;
    bool traced;  // X-Trace-Id and a request record
  };
  // "/elsewhere" lies outside the router's prefix, so it gets the same 404 body but neither trace
  // id nor log record. The swagger page is a 404 here because TestConfig leaves Swagger off.
  const Case cases[] = {
      {"GET", kUpload, {}, "", 405, R"({"code":405,"message":"方法不被允许"})", "", true},
      {"GET", "/kesto-server/nothing", {}, "", 404, R"({"code":404,"message":"资源不存在"})", "", true},
      {"GET", "/elsewhere", {}, "", 404, R"({"code":404,"message":"资源不存在"})", "", false},
      // Answered by the tables' POST catch-all (the version restore), which redirects as the
      // engine does; it runs the middleware, so the answer is traced.
      {"POST", kUpload + "/", {}, "", 307, "", kUpload, true},
      {"POST",
       kUpload,
       {{"Content-Type", "multipart/form-data; boundary=XyZ"}, {"x-request-project", "p7"}},
       form,
       200,
       R"({"status":"OK"})",
       "",
       true},
      {"POST",
       kUpload,
       {{"Content-Type", "text/plain"}},
       "x",
       400,
       R"({"code":400,"message":"解析传入的罐容表文件失败:request Content-Type isn't multipart/form-data"})",
       "",
       true},
      {"GET",
       "/kesto-server/swagger/index.html",
       {},
       "",
       404,
       R"({"code":404,"message":"资源不存在"})",
       "",
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    // Without this the records of earlier cases would be counted again below.
    f.logs.Clear();
    auto res = f.Serve(MakeRequest(tc.method, tc.target, tc.headers, tc.body));
    EXPECT_EQ(res.result_int(), tc.status);
    EXPECT_EQ(res.body(), tc.answer);
    EXPECT_EQ(webtest::Header(res, "Location"), tc.location);
    EXPECT_EQ(!webtest::Header(res, "X-Trace-Id").empty(), tc.traced);
    auto recs = f.logs.Find("[http] ");
    // ASSERT, because recs[0] is read next and must exist.
    ASSERT_EQ(recs.size(), tc.traced ? 1u : 0u);
    if (tc.traced) {
      EXPECT_EQ(recs[0]["res_status"], tc.status);
      // The id sent to the client is the one in the log, so a record can be found from an answer.
      EXPECT_EQ(recs[0]["trace_id"], webtest::Header(res, "X-Trace-Id"));
    }
  }
  // Two of the three POSTs reach the handler: the multipart one and the text/plain one. The one
  // with a trailing slash is redirected before it.
  EXPECT_EQ(f.api->calls, 2);
  // The later text/plain upload sends no project header, so "default" has replaced the "p7" of the
  // multipart upload.
  EXPECT_EQ(f.api->project, "default");
}

TEST(InitGinEngine, SwaggerWhenOn) {
  EngineConfig cfg = TestConfig();
  cfg.Swagger = true;
  Fixture f(cfg);
  auto doc = f.Serve(MakeRequest("GET", "/kesto-server/swagger/doc.json"));
  ASSERT_EQ(doc.result_int(), 200u);
  auto parsed = nlohmann::json::parse(doc.body());
  EXPECT_EQ(parsed["basePath"], "/kesto-server");
  EXPECT_TRUE(parsed["paths"].contains("/tankCapacity/upload"));
  EXPECT_FALSE(webtest::Header(doc, "X-Trace-Id").empty());
  // The description's pages are under the router's prefix, so they are traced and logged like
  // other routes.
  EXPECT_EQ(f.logs.Find("[http] /kesto-server/swagger/doc.json-GET").size(), 1u);
  auto page = f.Serve(MakeRequest("GET", "/kesto-server/swagger/index.html"));
  EXPECT_EQ(page.result_int(), 200u);
  EXPECT_NE(page.body().find("<html"), std::string::npos);
  EXPECT_EQ(f.Serve(MakeRequest("GET", "/kesto-server/swagger/../../etc/passwd")).result_int(), 404u);
  // Nothing follows the slash, so the name is empty and the handler redirects to the index page.
  auto root = f.Serve(MakeRequest("GET", "/kesto-server/swagger/"));
  EXPECT_EQ(root.result_int(), 301u);
  EXPECT_EQ(webtest::Header(root, "Location"), "/kesto-server/swagger/index.html");
}

TEST(InitGinEngine, GzipAndCorsInTheChain) {
  EngineConfig cfg = TestConfig();
  cfg.GZIP.Enable = true;
  cfg.GZIP.ExcludedExtentions = {".png"};
  cfg.CORS.Enable = true;
  cfg.CORS.AllowOrigins = {"https://ui.example.com"};
  // The requests below address the service as "svc.local" (webtest's Host) and carry Origin.
  cfg.HTTP.AllowedHosts = {"svc.local"};
  Fixture f(cfg);
  const webtest::Headers accept{{"Accept-Encoding", "gzip"}, {"Origin", "https://ui.example.com"}};
  auto jpg = f.Serve(MakeRequest("GET", "/kesto-server/a.jpg", accept));
  EXPECT_EQ(jpg.result_int(), 404u);
  EXPECT_EQ(webtest::Header(jpg, "Content-Encoding"), "gzip");
  std::string plain;
  ASSERT_EQ(web::middleware::Gunzip(jpg.body(), 1 << 20, plain), web::middleware::GunzipResult::kOK);
  EXPECT_EQ(plain, R"({"code":404,"message":"资源不存在"})");
  // Both reasons to vary are kept.
  std::vector<std::string> vary;
  for (auto it = jpg.find("Vary"); it != jpg.end() && boost::beast::iequals(it->name_string(), "Vary"); ++it)
    vary.emplace_back(it->value());
  EXPECT_EQ(vary, (std::vector<std::string>{"Origin", "Accept-Encoding"}));
  // The request log sees the compressed length.
  EXPECT_EQ(f.logs.Find("[http] /kesto-server/a.jpg")[0]["res_length"], jpg.body().size());

  auto png = f.Serve(MakeRequest("GET", "/kesto-server/a.png", accept));
  EXPECT_EQ(webtest::Header(png, "Content-Encoding"), "");
  EXPECT_EQ(png.body(), R"({"code":404,"message":"资源不存在"})");

  auto refused = f.Serve(MakeRequest("GET", "/kesto-server/a.png", {{"Origin", "https://evil.example"}}));
  EXPECT_EQ(refused.result_int(), 403u);
  EXPECT_EQ(refused.body(), "");
}

// Covers both kinds of start-up error, a bad run mode and bad CORS settings, and checks that an
// engine is handed out only without an error.
TEST(InitGinEngine, StartupRefusals) {
  struct Case {
    std::string mode;
    std::vector<std::string> origins;
    bool cors;
    std::string error;
  };
  // The mode is compared case-sensitively, so "Debug" is refused. The last two rows have a valid
  // mode and fail in the CORS layer: one has no origins, the other an origin without a scheme.
  const Case cases[] = {
      {"", {}, false, ""},
      {"release", {}, false, ""},
      {"prod", {}, false, R"(unknown RunMode "prod": use "debug", "test" or "release")"},
      {"Debug", {}, false, R"(unknown RunMode "Debug": use "debug", "test" or "release")"},
      {"test", {}, true, "conflict settings: all origins disabled"},
      {"test", {"a.com"}, true, "bad origin: origins must contain '*' or include http://,https://"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.mode);
    EngineConfig cfg;
    cfg.RunMode = tc.mode;
    cfg.CORS.Enable = tc.cors;
    cfg.CORS.AllowOrigins = tc.origins;
    router::Router r(nullptr);
    std::shared_ptr<web::Engine> app;
    // Capturing starts before the build because the route listing is printed during it.
    testing::internal::CaptureStdout();
    Error err = InitGinEngine(cfg, r, app);
    std::string listing = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err.message(), tc.error);
    // Null exactly when an error is expected.
    EXPECT_EQ(app == nullptr, !tc.error.empty());
    // Debug mode lists the routes; the other modes print nothing.
    EXPECT_EQ(listing.find("/kesto-server/tankCapacity/upload") != std::string::npos,
              tc.error.empty() && tc.mode.empty());
  }
  // Without an API object the upload answers 500 rather than failing the process.
  EngineConfig cfg = TestConfig();
  router::Router r(nullptr);
  std::shared_ptr<web::Engine> app;
  ASSERT_FALSE(InitGinEngine(cfg, r, app));
  auto req = MakeRequest("POST", kUpload);
  httpserver::Response res;
  app->ServeHTTP(req, res);
  EXPECT_EQ(res.result_int(), 500u);
  // This prefix is what scopes tracing and logging, and why "/elsewhere" went untraced in the
  // first test.
  EXPECT_EQ(r.Prefixes(), std::vector<std::string>{"/kesto-server/"});
}

// The API description and the routes agree, both ways: every documented operation reaches a
// route of its method (an exact route, or a catch-all whose handler knows the path: without an
// API object such a handler answers 500, never the 404 or 405 of an unknown path or method),
// and every route the service registers under /kesto-server/ — its pages aside — is documented.
TEST(InitGinEngine, DocumentedOperationsAreRoutedAndRoutesAreDocumented) {
  EngineConfig cfg = TestConfig();
  cfg.Swagger = true;
  router::Router r(nullptr);
  std::shared_ptr<web::Engine> app;
  ASSERT_FALSE(InitGinEngine(cfg, r, app));
  ops::Checks checks;
  // The checks fail at once and need no real client. That is enough here, since only 404 and 405
  // count as a missing route.
  checks.bus = [] { return false; };
  checks.store = [](const Context&) { return Error::New("down"); };
  checks.redis = [](const Context&) { return Error::New("down"); };
  // Added after InitGinEngine, in the same order as BuildInjector does it, so the comparison
  // covers these routes too.
  ops::RegisterRoutes(*app, std::make_shared<ops::Readiness>(std::move(checks)),
                      std::make_shared<metrics::Registry>());

  httpserver::Response doc_res;
  // Read straight from the page writer, without passing through the engine.
  swagger::Serve("doc.json", doc_res);
  const nlohmann::json doc = nlohmann::json::parse(doc_res.body());
  ASSERT_EQ(doc["basePath"], "/kesto-server");
  std::set<std::pair<std::string, std::string>> documented;  // method (upper case), path
  for (const auto& [path, ops_of_path] : doc["paths"].items()) {
    // Each path parameter gets a sample value: "/a/{id}" becomes "/kesto-server/a/T01".
    const std::string target = "/kesto-server" + std::regex_replace(path, std::regex(R"(\{[^}]+\})"), "T01");
    for (const auto& [method, op] : ops_of_path.items()) {
      std::string m = method;
      // Brings the description's method names to the upper case used by requests and routes. The
      // inner cast is needed because toupper is undefined for negative char values.
      for (char& ch : m) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      documented.insert({m, path});
      auto req = MakeRequest(m, target);
      httpserver::Response res;
      app->ServeHTTP(req, res);
      EXPECT_NE(res.result_int(), 404u) << m << " " << target << ": " << res.body();
      EXPECT_NE(res.result_int(), 405u) << m << " " << target << ": " << res.body();
    }
  }

  const std::string prefix = "/kesto-server";
  for (const web::RouteInfo& route : app->Routes()) {
    if (!route.path.starts_with(prefix + "/")) continue;
    // Keeps the leading slash: "/kesto-server/tankCapacity/upload" becomes "/tankCapacity/upload",
    // the form the description uses.
    const std::string path = route.path.substr(prefix.size());
    if (path.starts_with("/swagger/") || path.starts_with("/ui/")) continue;  // pages
    const auto star = path.find('*');
    bool found = false;
    for (const auto& [method, doc_path] : documented) {
      if (method != route.method) continue;
      found = found || (star == std::string::npos ? doc_path == path : doc_path.starts_with(path.substr(0, star)));
    }
    EXPECT_TRUE(found) << route.method << " " << route.path << " is not documented";
  }
}

}  // namespace
}  // namespace kesto::engine
