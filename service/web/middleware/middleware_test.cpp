// The request middleware: trace ids, body copy, request log, recovery, CORS, gzip.
#include "service/web/middleware/middleware.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "service/web/engine.h"
#include "service/web/middleware/gzip.h"
#include "service/web/web.h"
#include "service/web/webtest.h"
#include "testsupport/log_capture.h"
#include "testsupport/multipart.h"

namespace kesto::web::middleware {
namespace {

using webtest::MakeRequest;

// The service's first four middleware on paths under "/k/", and two routes.
class Chain : public ::testing::Test {
 protected:
  // Makes a fresh engine on each call, so a test can rebuild it per table row. The first three
  // middleware act only under "/k/", while Recovery has no skipper. Logger comes before Recovery
  // and so sees the status that Recovery sets.
  void Build(config::HTTP http) {
    const std::vector<SkipperFunc> own{AllowPathPrefixNoSkipper({"/k/"})};
    app_ = std::make_unique<Engine>();
    app_->NoRoute([](Context& c) { ResError(c, errors::ErrNotFound); });
    app_->Use(TraceMiddleware(own));
    app_->Use(CopyBodyMiddleware(http, own));
    app_->Use(LoggerMiddleware(http, own));
    app_->Use(RecoveryMiddleware());
    // Records what a route sees after the middleware: the body as decompressed or kept, and the
    // trace id from the logging context.
    app_->POST("/k/echo", [this](Context& c) {
      seen_body_ = c.Body();
      seen_trace_ = logger::FromTraceIDContext(c.Ctx());
      ResOK(c);
    });
    // Stands for a handler that chooses what the log shows in place of the received body.
    app_->POST("/k/logged", [](Context& c) {
      c.Set(kLoggerReqBodyKey, std::string("replacement"));
      ResOK(c);
    });
    app_->GET("/k/boom", [](Context& c) {
      // Output written before the throw must not show up in the 500 answer;
      // RecoveryAnswers500WithTheExceptionRecorded compares the whole body.
      c.Write("partial output");
      throw std::runtime_error("index out of range");
    });
  }
  // Takes the request by value because the body copy moves the body out of it. The request, with
  // any reservation it carries, is gone once the calling statement ends.
  httpserver::Response Serve(httpserver::Request req) {
    httpserver::Response res;
    app_->ServeHTTP(req, res);
    return res;
  }
  // Requires exactly one request record, so logs must be cleared between requests. EXPECT is used
  // because ASSERT cannot return from a function with a result; the empty object lets the caller's
  // checks fail without indexing an empty list.
  nlohmann::json RequestRecord() {
    auto recs = logs_.Find("[http] ");
    EXPECT_EQ(recs.size(), 1u);
    return recs.empty() ? nlohmann::json::object() : recs[0];
  }

  // Captures from the lowest level up, so info, warning and error records are all visible to the
  // tests.
  testsupport::LogCapture logs_{"json", logger::kTrace};
  std::unique_ptr<Engine> app_;
  std::string seen_body_;
  std::string seen_trace_;
};

std::string GzipOf(const std::string& s) { return Gzip(s, 9); }

// A sent X-Request-Id must appear unchanged in the answer header, in the handler's context and in
// the log record. Without one, the same generated id must reach both the handler and the answer.
TEST_F(Chain, TraceIdFromHeaderOrNew) {
  Build({});
  auto res = Serve(MakeRequest("POST", "/k/echo", {{"X-Request-Id", "abc-1"}}));
  EXPECT_EQ(webtest::Header(res, "X-Trace-Id"), "abc-1");
  EXPECT_EQ(seen_trace_, "abc-1");
  EXPECT_EQ(RequestRecord()["trace_id"], "abc-1");
  EXPECT_EQ(RequestRecord()["tag"], "__request__");

  logs_.Clear();
  res = Serve(MakeRequest("POST", "/k/echo"));
  EXPECT_EQ(webtest::Header(res, "X-Trace-Id").rfind("trace-id-", 0), 0u);
  EXPECT_EQ(seen_trace_, webtest::Header(res, "X-Trace-Id"));

  // Outside the service's prefix: no trace id, no record.
  logs_.Clear();
  // No route matches and the path lies outside "/k/", so this also shows that the skippers let the
  // request through to the 404 answer.
  res = Serve(MakeRequest("GET", "/elsewhere"));
  EXPECT_EQ(res.result_int(), 404u);
  EXPECT_EQ(webtest::Header(res, "X-Trace-Id"), "");
  EXPECT_TRUE(logs_.Find("[http] ").empty());
}

TEST_F(Chain, RequestRecordFieldsAndBodyLimits) {
  // `logs_body` and `logs_res_body` say whether the field exists at all, which an empty string in
  // `logged_body` could not express.
  struct Case {
    std::int64_t max_logger;
    std::string target;
    webtest::Headers headers;
    std::string body;
    bool logs_body;
    std::string logged_body;
    bool logs_res_body;
  };
  // Exactly 10 bytes, so a limit of 5 drops it. The answer is 15 bytes, which the limits 15 and 14
  // below test from both sides.
  const std::string json10 = R"({"a":1234})";
  const std::string multipart = testsupport::MultipartBody("b").Field("a", "x").Body();
  const Case cases[] = {
      {4096, "/k/echo", {{"Content-Type", "application/json"}}, json10, true, json10, true},
      {5, "/k/echo", {{"Content-Type", "application/json"}}, json10, false, "", false},
      {0, "/k/echo", {{"Content-Type", "application/json"}}, json10, false, "", false},
      {0, "/k/echo", {}, "", true, "", false},  // MaxLoggerLength 0: only empty bodies
      {4096, "/k/echo", {{"Content-Type", "multipart/form-data; boundary=b"}}, multipart, false, "", true},
      {15,
       "/k/echo",
       {{"Content-Type", "multipart/form-data; boundary=b"}},
       multipart,
       false,
       "",
       true},  // {"status":"OK"} is 15 bytes
      {14, "/k/echo", {{"Content-Type", "multipart/form-data; boundary=b"}}, multipart, false, "", false},
      {4096,
       "/k/logged",
       {{"Content-Type", "multipart/form-data; boundary=b"}},
       multipart,
       true,
       "replacement",
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.max_logger) + " " + tc.body);
    config::HTTP http;
    http.MaxLoggerLength = tc.max_logger;
    Build(http);
    // Drops the previous row's record; RequestRecord would otherwise find two.
    logs_.Clear();
    auto res = Serve(MakeRequest("POST", tc.target + "?q=1", tc.headers, tc.body));
    ASSERT_EQ(res.result_int(), 200u);
    auto rec = RequestRecord();
    EXPECT_EQ(rec["level"], "info");
    // Compared only up to the opening bracket, since the elapsed time after it varies. The message
    // has the path without the query, while the "url" field includes it.
    EXPECT_EQ(rec["msg"].get<std::string>().rfind("[http] " + tc.target + "-POST-10.1.2.3-200(", 0), 0u)
        << rec["msg"];
    // Must come before the lookup: operator[] on a non-const JSON object inserts a missing key.
    EXPECT_EQ(rec.contains("body"), tc.logs_body);
    if (tc.logs_body) {
      EXPECT_EQ(rec["body"], tc.logged_body);
    }
    EXPECT_EQ(rec.contains("res_body"), tc.logs_res_body);
    if (tc.logs_res_body) {
      EXPECT_EQ(rec["res_body"], R"({"status":"OK"})");
    }
    EXPECT_EQ(rec["ip"], "10.1.2.3");
    EXPECT_EQ(rec["url"], tc.target + "?q=1");
    EXPECT_EQ(rec["proto"], "HTTP/1.1");
    EXPECT_EQ(rec["content_length"], static_cast<std::int64_t>(tc.body.size()));
    EXPECT_EQ(rec["res_status"], 200);
    // Both routes in the table answer with ResOK, so the length is the same 15 bytes in each row.
    EXPECT_EQ(rec["res_length"], 15);
    // No handler here sets a user, which is logged as an empty string.
    EXPECT_EQ(rec["user_id"], "");
  }
}

// One header name is sent in lower case to show that masking works on the canonical name. The same
// marker text sits in all three credentials, so a single search finds a leak of any of them.
TEST_F(Chain, CredentialHeadersAreMasked) {
  Build({});
  Serve(MakeRequest("POST", "/k/echo",
                    {{"authorization", "Bearer s3cret"},
                     {"Cookie", "sid=s3cret"},
                     {"Proxy-Authorization", "Basic s3cret"},
                     {"User-Agent", "curl/8"},
                     {"X-Custom", "a"},
                     {"X-Custom", "b"}}));
  auto rec = RequestRecord();
  EXPECT_EQ(rec["header"]["X-Custom"], nlohmann::json({"a", "b"}));
  EXPECT_TRUE(rec["header"].contains("Authorization"));
  EXPECT_EQ(rec["user_agent"], "curl/8");
  // The request must give one record in total, not just one with the "[http] " prefix; the loop
  // then searches its full text, including fields not checked by name.
  EXPECT_EQ(logs_.Json().size(), 1u);
  for (const auto& r : logs_.Json()) EXPECT_EQ(r.dump().find("s3cret"), std::string::npos) << r.dump();
}

TEST_F(Chain, GzipRequestBodies) {
  config::HTTP http;
  // Small enough that the rows can go over it, meet it exactly, or pass it only after
  // decompression.
  http.MaxContentLength = 1000;
  const std::string plain = "density=0.85&type=cm";
  const std::string gz = GzipOf(plain);
  struct Case {
    const char* name;
    webtest::Headers headers;
    std::string body;
    unsigned status;
    std::string seen;
  };
  // Dropping the last 8 bytes removes just the gzip trailer (checksum and length), so all the data
  // still comes out although the stream counts as broken. The 100000-byte row is small as sent and
  // is refused for its decompressed size, while 1000 bytes exactly are accepted.
  const Case cases[] = {
      {"gzip body", {{"Content-Encoding", "gzip"}}, gz, 200, plain},
      {"two gzip members", {{"Content-Encoding", "gzip"}}, gz + GzipOf("&more"), 200, plain + "&more"},
      {"plain body marked gzip", {{"Content-Encoding", "gzip"}}, plain, 200, plain},
      {"broken stream keeps what came first",
       {{"Content-Encoding", "gzip"}},
       gz.substr(0, gz.size() - 8),
       200,
       plain},
      {"gzip without the header stays compressed", {}, gz, 200, gz},
      {"encoding must be exactly gzip", {{"Content-Encoding", "GZIP"}}, gz, 200, gz},
      {"over the limit: refused, never cut", {}, std::string(1500, 'x'), 413, ""},
      {"bomb refused", {{"Content-Encoding", "gzip"}}, GzipOf(std::string(100000, 'a')), 413, ""},
      {"exactly the limit once decompressed", {{"Content-Encoding", "gzip"}}, GzipOf(std::string(1000, 'a')),
       200, std::string(1000, 'a')},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Build(http);
    logs_.Clear();
    // A refused request does not reach the route, so a body left from the previous row would
    // otherwise be compared.
    seen_body_.clear();
    auto res = Serve(MakeRequest("POST", "/k/echo", tc.headers, tc.body));
    EXPECT_EQ(res.result_int(), tc.status);
    EXPECT_EQ(seen_body_, tc.seen);
    // Refusals are answered like every other error: envelope, trace id, request record.
    EXPECT_FALSE(webtest::Header(res, "X-Trace-Id").empty());
    EXPECT_EQ(RequestRecord()["res_status"], tc.status);
    if (tc.status == 413) {
      EXPECT_EQ(res.body(), R"({"code":413,"message":"请求体超过长度限制"})");
    }
  }

  // The same body was refused with 413 on a real route; a 404 here shows that its decompressed
  // size was not even measured.
  SCOPED_TRACE("no route: nothing is decompressed");
  Build(http);
  auto res = Serve(MakeRequest("POST", "/k/nothing", {{"Content-Encoding", "gzip"}}, GzipOf(std::string(100000, 'a'))));
  EXPECT_EQ(res.result_int(), 404u);
}

// Decompression must obtain room for the plain bytes before holding them. Of 64 KiB, 60 are taken,
// so 32 KiB more do not fit and the request ends in 503; with the budget free, the same body
// passes.
TEST_F(Chain, GzipBodiesWaitForTheBodyBudget) {
  Build({});
  auto budget = std::make_shared<httpserver::BodyBudget>(64 * 1024, std::chrono::milliseconds(50));
  httpserver::BodyReservation other(budget);
  // ASSERT, because the rest of the test means nothing if this first reservation fails.
  ASSERT_TRUE(other.Grow(60 * 1024));  // another request holds most of it
  const std::string plain(32 * 1024, 'p');

  auto req = MakeRequest("POST", "/k/echo", {{"Content-Encoding", "gzip"}}, GzipOf(plain));
  // Attached by hand, since the request comes from MakeRequest and does not pass through a server
  // that would supply one.
  req.reservation = httpserver::BodyReservation(budget);
  auto res = Serve(std::move(req));
  EXPECT_EQ(res.result_int(), 503u);
  EXPECT_EQ(res.body(), R"({"code":503,"message":"服务器繁忙，请稍后再试"})");
  EXPECT_EQ(RequestRecord()["res_status"], 503);
  // Only the other request's share remains: the failed attempt must not leave a partial
  // reservation behind.
  EXPECT_EQ(budget->used(), 60u * 1024);  // the refused request holds nothing afterwards

  // Once the other request is done, the same body goes through and is given back after.
  other.Reset();
  logs_.Clear();
  // Built anew because the first request was moved into Serve.
  req = MakeRequest("POST", "/k/echo", {{"Content-Encoding", "gzip"}}, GzipOf(plain));
  req.reservation = httpserver::BodyReservation(budget);
  res = Serve(std::move(req));
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(seen_body_, plain);
  // Zero shows that both the growth for the plain bytes and the rest of the reservation were given
  // back.
  EXPECT_EQ(budget->used(), 0u);
}

// Checks the three places where an exception shows: the answer envelope, the error record and the
// status in the request record.
TEST_F(Chain, RecoveryAnswers500WithTheExceptionRecorded) {
  Build({});
  auto res = Serve(MakeRequest("GET", "/k/boom"));
  EXPECT_EQ(res.result_int(), 500u);
  EXPECT_EQ(res.body(), R"({"code":500,"message":"服务器发生错误"})");
  auto panics = logs_.Find("[panic]: ");
  // ASSERT guards the indexing of panics[0] in the following checks.
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0]["msg"], "[panic]: index out of range");
  EXPECT_EQ(panics[0]["level"], "error");
  ASSERT_TRUE(panics[0].contains("stack"));
  // What is known once the exception is caught: its type and message.
  EXPECT_EQ(panics[0]["stack"], "std::runtime_error: index out of range");
  EXPECT_EQ(RequestRecord()["res_status"], 500);
}

// Setup errors are compared by message, with an empty message for success. An entry is judged as
// written, so a leading space fails, and one bad origin among good ones fails the whole list.
TEST(CORS, StartupRefusals) {
  struct Case {
    std::vector<std::string> origins;
    const char* error;
  };
  const Case cases[] = {
      {{}, "conflict settings: all origins disabled"},
      {{"example.com"}, "bad origin: origins must contain '*' or include http://,https://"},
      {{" http://a.com"}, "bad origin: origins must contain '*' or include http://,https://"},
      {{"http://a.com", "ftp://b"}, "bad origin: origins must contain '*' or include http://,https://"},
      {{"*"}, ""},
      {{"https://a.com", "http://*.b.com"}, ""},
  };
  for (const auto& tc : cases) {
    config::CORS cfg;
    cfg.Enable = true;
    cfg.AllowOrigins = tc.origins;
    HandlerFunc h;
    EXPECT_EQ(CORSMiddleware(cfg, h).message(), tc.error);
  }
}

// Covers the handler's outcomes: pass untouched, refuse with 403, add headers and go on, or answer
// a preflight with 204.
TEST(CORS, RequestTable) {
  config::CORS listed;
  listed.Enable = true;
  // The first two entries become equal once trimmed and lower-cased. The trailing space passes the
  // setup check, which looks only at how an entry begins.
  listed.AllowOrigins = {"https://Ui.Example.com ", "https://ui.example.com", "http://other"};
  // Mixed spacing and case with one duplicate; the preflight row expects "GET,POST".
  listed.AllowMethods = {" get", "POST", "post"};
  listed.AllowHeaders = {"content-type", "X-REQUEST-PROJECT"};
  listed.AllowCredentials = true;
  listed.MaxAge = 600;
  // Credentials and MaxAge are switched off here, so the last row can check that their headers are
  // absent.
  config::CORS all = listed;
  all.AllowOrigins = {"*"};
  all.AllowCredentials = false;
  all.MaxAge = 0;

  struct Case {
    const char* name;
    const config::CORS* cfg;
    const char* method;
    webtest::Headers headers;
    unsigned status;
    bool handler_ran;
    std::map<std::string, std::string> want;  // header → value; "" means absent
    std::vector<std::string> vary;
  };
  // The same-origin row depends on the requests carrying the Host "svc.local:8080", which is not
  // in the allowed list. The case row is refused because the request's origin is compared as sent.
  // Rows for "*" expect no Vary, since that answer is the same for each origin.
  const Case cases[] = {
      {"no origin", &listed, "GET", {}, 200, true, {{"Access-Control-Allow-Origin", ""}}, {}},
      {"same origin",
       &listed,
       "GET",
       {{"Origin", "http://svc.local:8080"}},
       200,
       true,
       {{"Access-Control-Allow-Origin", ""}},
       {}},
      {"refused origin",
       &listed,
       "GET",
       {{"Origin", "https://evil.com"}},
       403,
       false,
       {{"Access-Control-Allow-Origin", ""}},
       {}},
      {"origin case matters", &listed, "GET", {{"Origin", "https://UI.example.com"}}, 403, false, {}, {}},
      {"allowed simple request",
       &listed,
       "GET",
       {{"Origin", "https://ui.example.com"}},
       200,
       true,
       {{"Access-Control-Allow-Origin", "https://ui.example.com"},
        {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Allow-Methods", ""}},
       {"Origin"}},
      {"preflight",
       &listed,
       "OPTIONS",
       {{"Origin", "http://other"}, {"Access-Control-Request-Method", "POST"}},
       204,
       false,
       {{"Access-Control-Allow-Origin", "http://other"},
        {"Access-Control-Allow-Methods", "GET,POST"},
        {"Access-Control-Allow-Headers", "Content-Type,X-Request-Project"},
        {"Access-Control-Max-Age", "600"},
        {"Access-Control-Allow-Credentials", "true"}},
       {"Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"}},
      {"any origin",
       &all,
       "GET",
       {{"Origin", "https://anything.test"}},
       200,
       true,
       {{"Access-Control-Allow-Origin", "*"}},
       {}},
      {"any origin preflight",
       &all,
       "OPTIONS",
       {{"Origin", "https://anything.test"}},
       204,
       false,
       {{"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Max-Age", ""},
        {"Access-Control-Allow-Credentials", ""}},
       {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HandlerFunc cors;
    // An Error converts to true on failure, so false means that the handler was set.
    ASSERT_FALSE(CORSMiddleware(*tc.cfg, cors));
    Engine app;
    app.Use(cors);
    bool ran = false;
    // Registered for the row's own method, OPTIONS included, so a route that did not run was
    // stopped by the middleware and not by a missing route.
    app.Handle(tc.method, "/k/x", {[&](Context& c) {
                 ran = true;
                 c.Data(200, "text/plain", "ok");
               }});
    auto req = MakeRequest(tc.method, "/k/x", tc.headers);
    httpserver::Response res;
    app.ServeHTTP(req, res);
    EXPECT_EQ(res.result_int(), tc.status);
    EXPECT_EQ(ran, tc.handler_ran);
    if (!tc.handler_ran) {
      EXPECT_EQ(res.body(), "");
    }
    // Header gives "" for an absent header, which is how the table expresses absence.
    for (const auto& [k, v] : tc.want) EXPECT_EQ(webtest::Header(res, k), v) << k;
    std::vector<std::string> vary;
    // Collects repeated Vary fields, which stand side by side in the message. The comparison is by
    // order too, so it follows the order in which the middleware adds them.
    for (auto it = res.find("Vary"); it != res.end() && boost::beast::iequals(it->name_string(), "Vary");
         ++it) {
      vary.emplace_back(it->value());
    }
    EXPECT_EQ(vary, tc.vary);
  }
}

// Each row pairs a path with request headers, because the decision uses only these and the
// exclusions.
TEST(Gzip, Rules) {
  config::GZIP cfg;
  cfg.Enable = true;
  cfg.ExcludedExtentions = {".png"};
  cfg.ExcludedPaths = {"/k/raw"};
  struct Case {
    const char* path;
    webtest::Headers headers;
    bool compressed;
  };
  const Case cases[] = {
      {"/k/a.jpg", {{"Accept-Encoding", "gzip, deflate"}}, true},
      {"/k/a.png", {{"Accept-Encoding", "gzip"}}, false},
      {"/k/a.png.d/x", {{"Accept-Encoding", "gzip"}}, true},  // the extension is the last segment's
      {"/k/raw/x", {{"Accept-Encoding", "gzip"}}, false},
      {"/k/rawer", {{"Accept-Encoding", "gzip"}}, false},  // a prefix, byte-wise
      {"/k/a", {}, false},
      {"/k/a", {{"Accept-Encoding", "br"}}, false},
      {"/k/a", {{"Accept-Encoding", "gzip"}, {"Connection", "Upgrade"}}, false},
      {"/k/a", {{"Accept-Encoding", "gzip"}, {"Content-Type", "text/event-stream"}}, false},
  };
  // One repeated character, so the compressed form is sure to be shorter and the size check below
  // is meaningful.
  const std::string body(3000, 'q');
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    Engine app;
    app.Use(GzipMiddleware(cfg));
    // The wildcard takes each path in the table, so the status is 200 whether or not the answer is
    // compressed.
    app.GET("/k/*p", [&](Context& c) { c.Data(200, "text/plain", body); });
    auto req = MakeRequest("GET", tc.path, tc.headers);
    httpserver::Response res;
    app.ServeHTTP(req, res);
    ASSERT_EQ(res.result_int(), 200u);
    if (tc.compressed) {
      EXPECT_EQ(webtest::Header(res, "Content-Encoding"), "gzip");
      EXPECT_EQ(webtest::Header(res, "Vary"), "Accept-Encoding");
      std::string plain;
      // ASSERT, since comparing `plain` makes sense only after a complete decompression; the limit
      // of 1 MiB is far above the 3000 bytes expected.
      ASSERT_EQ(Gunzip(res.body(), 1 << 20, plain), GunzipResult::kOK);
      EXPECT_EQ(plain, body);
      EXPECT_LT(res.body().size(), body.size());
    } else {
      EXPECT_EQ(webtest::Header(res, "Content-Encoding"), "");
      EXPECT_EQ(res.body(), body);
    }
  }
  // An empty GZIP exclusion list excludes nothing.
  EXPECT_TRUE(ShouldCompress(
      [] {
        // Static, because the lambda hands out a reference to the context, which must outlive the
        // lambda's return together with the request and response it was built on.
        static auto req = MakeRequest("GET", "/a.png", {{"Accept-Encoding", "gzip"}});
        static httpserver::Response res;
        static Context c(req, res);
        return std::cref(c);
      }(),
      config::GZIP{}));
}

// Edge cases of the codec itself, called without an engine.
TEST(Gzip, BestCompressionAndEmptyBodies) {
  const std::string text(10000, 'a');
  const std::string gz = Gzip(text, 9);
  // The header's XFL byte says "maximum compression".
  EXPECT_EQ(static_cast<unsigned char>(gz[8]), 2);
  std::string out;
  // Empty input still gives a complete gzip member with header and trailer, so decompressing it
  // succeeds with nothing in it.
  EXPECT_EQ(Gunzip(Gzip("", 9), 10, out), GunzipResult::kOK);
  EXPECT_EQ(out, "");
  // Long enough and with the right first three bytes, this passes the quick look and fails inside
  // zlib, hence a fault. "hello" is shorter than a gzip header and is turned away before zlib is
  // involved.
  EXPECT_EQ(Gunzip("\x1f\x8b\x08 not really", 10, out), GunzipResult::kFault);
  EXPECT_EQ(Gunzip("hello", 10, out), GunzipResult::kNotGzip);
}

}  // namespace
}  // namespace kesto::web::middleware

namespace kesto::web::middleware {
namespace {

// One request to "/k/upload" through the cross-site middleware alone; `ran` tells whether the
// route's handler ran.
httpserver::Response ServeUpload(const config::CORS& cors, const config::HTTP& http, const std::string& method,
                                 const webtest::Headers& headers, bool& ran) {
  Engine app;
  app.Use(RecoveryMiddleware());
  app.Use(CrossSiteMiddleware(cors, http));
  app.Handle(method, "/k/upload", {[&ran](Context& c) {
               ran = true;
               ResOK(c);
             }});
  httpserver::Request req = MakeRequest(method, "/k/upload", headers);
  httpserver::Response res;
  app.ServeHTTP(req, res);
  return res;
}
TEST(CrossSite, RequestTable) {
  config::CORS off;
  config::CORS listed;
  listed.Enable = true;
  listed.AllowOrigins = {"https://FrontEnd.example"};
  config::CORS any = listed;
  any.AllowOrigins = {"*"};
  config::CORS listed_but_off = listed;
  listed_but_off.Enable = false;
  // The service is addressed as webtest's "svc.local:8080", a name the operator listed.
  config::HTTP http;
  http.AllowedHosts = {"svc.local"};
  struct Case {
    const char* name;
    const config::CORS* cors;
    std::string method;
    webtest::Headers headers;
    bool refused;
  };
  const Case cases[] = {
      {"no browser headers (curl, platform)", &off, "POST", {}, false},
      {"foreign origin", &off, "POST", {{"Origin", "http://attacker.example"}}, true},
      {"foreign origin, cross-site fetch", &off, "POST",
       {{"Origin", "http://attacker.example"}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {"cross-site fetch without origin", &off, "POST", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"same-site fetch without origin", &off, "POST", {{"Sec-Fetch-Site", "same-origin"}}, false},
      {"own origin over http", &off, "POST", {{"Origin", "http://svc.local:8080"}}, false},
      {"own origin over https, other case", &off, "PUT", {{"Origin", "HTTPS://SVC.local:8080"}}, false},
      {"own host on another port", &off, "POST", {{"Origin", "http://svc.local:9090"}}, true},
      {"opaque origin", &off, "POST", {{"Origin", "null"}}, true},
      {"empty origin", &off, "DELETE", {{"Origin", ""}}, true},
      {"GET from anywhere", &off, "GET", {{"Origin", "http://attacker.example"}, {"Sec-Fetch-Site", "cross-site"}},
       false},
      {"HEAD from anywhere", &off, "HEAD", {{"Origin", "http://attacker.example"}}, false},
      {"OPTIONS from anywhere", &off, "OPTIONS", {{"Origin", "http://attacker.example"}}, false},
      {"front-end allowed by CORS", &listed, "POST",
       {{"Origin", "https://frontend.example"}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"other origin with CORS listing one", &listed, "POST", {{"Origin", "https://evil.example"}}, true},
      {"CORS allowing every origin", &any, "PATCH", {{"Origin", "https://evil.example"}}, false},
      {"listed origin while CORS is off", &listed_but_off, "POST", {{"Origin", "https://frontend.example"}}, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::LogCapture logs("json", logger::kTrace);
    bool ran = false;
    httpserver::Response res = ServeUpload(*tc.cors, http, tc.method, tc.headers, ran);
    EXPECT_EQ(ran, !tc.refused);
    if (tc.refused) {
      EXPECT_EQ(res.result_int(), 403u);
      EXPECT_EQ(nlohmann::json::parse(res.body()), (nlohmann::json{{"code", 403}, {"message", "跨站请求被拒绝"}}));
      ASSERT_EQ(logs.Find("拒绝跨站请求: ").size(), 1u);
      EXPECT_EQ(logs.Find("拒绝跨站请求: ")[0]["level"], "warning");
    } else {
      EXPECT_EQ(res.result_int(), 200u);
      EXPECT_TRUE(logs.Find("拒绝跨站请求: ").empty());
    }
  }
}

// A browser's request by a host name the operator never listed (a rebinding site's name that
// resolves to the service's address) is refused for every method; addresses, "localhost",
// listed names and requests without browser headers are served.
TEST(CrossSite, HostTable) {
  config::CORS cors_any;
  cors_any.Enable = true;
  cors_any.AllowOrigins = {"*"};
  const config::CORS cors_off;
  config::HTTP none;
  config::HTTP listed;
  listed.AllowedHosts = {" Kesto.Example.com", "ops.example"};
  config::HTTP all = listed;
  all.AllowedHosts.push_back("*");
  struct Case {
    const char* name;
    const config::HTTP* http;
    const config::CORS* cors;
    std::string method;
    webtest::Headers headers;
    bool refused;
  };
  const webtest::Headers rebound{{"Host", "evil.test:8080"}, {"Origin", "http://evil.test:8080"}};
  const Case cases[] = {
      {"rebinding upload", &none, &cors_off, "POST", rebound, true},
      {"rebinding read", &none, &cors_off, "GET", rebound, true},
      {"rebinding preflight", &none, &cors_off, "OPTIONS", rebound, true},
      {"rebinding page load (fetch metadata, no origin)", &none, &cors_off, "GET",
       {{"Host", "evil.test:8080"}, {"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}}, true},
      {"one fetch metadata header, lower case", &none, &cors_off, "GET",
       {{"Host", "evil.test"}, {"sec-fetch-dest", "image"}}, true},
      {"rebinding although CORS allows every origin", &none, &cors_any, "POST", rebound, true},
      {"name beside a listed one", &listed, &cors_off, "POST", rebound, true},
      {"listed name as a prefix", &listed, &cors_off, "GET",
       {{"Host", "kesto.example.com.evil.test"}, {"Origin", "http://kesto.example.com.evil.test"}}, true},
      {"localhost as a prefix", &none, &cors_off, "GET",
       {{"Host", "localhost.evil.test:8080"}, {"Origin", "http://localhost.evil.test:8080"}}, true},
      {"address as a prefix", &none, &cors_off, "GET",
       {{"Host", "127.0.0.1.evil.test"}, {"Origin", "http://127.0.0.1.evil.test"}}, true},
      {"name in brackets", &none, &cors_off, "GET", {{"Host", "[evil.test]:80"}, {"Origin", "http://x"}}, true},
      {"unclosed bracket", &none, &cors_off, "GET", {{"Host", "[::1"}, {"Origin", "http://x"}}, true},
      {"empty host", &none, &cors_off, "GET", {{"Host", ""}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {"no browser headers, any host", &none, &cors_off, "POST", {{"Host", "evil.test:8080"}}, false},
      {"IPv4 address", &none, &cors_off, "POST",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}, {"Sec-Fetch-Site", "same-origin"}}, false},
      {"IPv4 address without port", &none, &cors_off, "GET", {{"Host", "10.0.0.7"}, {"Origin", "http://10.0.0.7"}},
       false},
      {"IPv6 address", &none, &cors_off, "POST", {{"Host", "[::1]:8080"}, {"Origin", "http://[::1]:8080"}}, false},
      {"IPv6 address without port", &none, &cors_off, "GET", {{"Host", "[fe80::1]"}, {"Sec-Fetch-Mode", "cors"}},
       false},
      {"localhost", &none, &cors_off, "POST", {{"Host", "LocalHost:8080"}, {"Origin", "http://localhost:8080"}},
       false},
      {"listed name, other letter case", &listed, &cors_off, "POST",
       {{"Host", "kesto.EXAMPLE.com:8443"}, {"Origin", "https://kesto.example.com:8443"}}, false},
      {"\"*\" among the names", &all, &cors_off, "POST", rebound, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::LogCapture logs("json", logger::kTrace);
    bool ran = false;
    httpserver::Response res = ServeUpload(*tc.cors, *tc.http, tc.method, tc.headers, ran);
    EXPECT_EQ(ran, !tc.refused);
    const auto records = logs.Find("拒绝未列入 HTTP.AllowedHosts 的主机名: ");
    if (tc.refused) {
      EXPECT_EQ(res.result_int(), 403u);
      EXPECT_EQ(nlohmann::json::parse(res.body()), (nlohmann::json{{"code", 403}, {"message", "跨站请求被拒绝"}}));
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0]["level"], "warning");
    } else {
      EXPECT_EQ(res.result_int(), 200u);
      EXPECT_TRUE(records.empty());
    }
  }
}

// A rebinding site's page can send refused requests as fast as it likes: one record per
// interval, counting the refusals it covers.
TEST(CrossSite, HostRefusalRecordsAreRateLimited) {
  testsupport::LogCapture logs("json", logger::kTrace);
  Engine app;
  app.Use(CrossSiteMiddleware(config::CORS{}, config::HTTP{}));
  app.GET("/k/table", [](Context& c) { ResOK(c); });
  for (int i = 0; i < 50; ++i) {
    httpserver::Request req = MakeRequest("GET", "/k/table", {{"Host", "evil.test"}, {"Origin", "http://evil.test"}});
    httpserver::Response res;
    app.ServeHTTP(req, res);
    ASSERT_EQ(res.result_int(), 403u);
  }
  const auto records = logs.Find("拒绝未列入 HTTP.AllowedHosts 的主机名: ");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["msg"],
            "拒绝未列入 HTTP.AllowedHosts 的主机名: GET /k/table Host[evil.test] Origin[http://evil.test] "
            "(自上条记录起共拒绝 1 次)");
}

}  // namespace
}  // namespace kesto::web::middleware
