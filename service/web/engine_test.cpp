// Routing of the engine: matches, unmatched routes, wrong methods, trailing-slash redirects,
// and the request accessors it sets up.
#include "service/web/engine.h"

#include <gtest/gtest.h>

#include "service/web/webtest.h"

namespace kesto::web {
namespace {

using webtest::MakeRequest;

TEST(Engine, RoutingTable) {
  Engine app;
  int middleware_runs = 0;
  app.Use([&](Context& c) {
    ++middleware_runs;
    c.Header("X-Mw", "1");
    c.Next();
  });
  app.POST("/a/upload", [](Context& c) { c.Data(200, "text/plain", "upload"); });
  app.GET("/s/*any", [](Context& c) { c.Data(200, "text/plain", "any=" + c.Param("any")); });

  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* body;
    const char* location;
    bool middleware;
  };
  const Case cases[] = {
      {"POST", "/a/upload", 200, "upload", "", true},
      {"POST", "http://svc.local/a/upload", 200, "upload", "", true},  // absolute form
      {"GET", "/a/upload", 405, "405 method not allowed", "", true},
      {"PUT", "/a/upload", 405, "405 method not allowed", "", true},
      {"GET", "/nothing", 404, "404 page not found", "", true},
      {"GET", "/a/upload/", 404, "404 page not found", "", true},  // no GET route to redirect to
      {"POST", "/a/upload/", 307, "", "/a/upload", false},
      {"POST", "/a/upload/?x=1&y=2", 307, "", "/a/upload?x=1&y=2", false},
      {"GET", "/s", 301, "", "/s/", false},
      {"GET", "/s/", 200, "any=/", "", true},
      {"GET", "/s/index.html", 200, "any=/index.html", "", true},
      {"GET", "/s/a%20b/c", 200, "any=/a b/c", "", true},
      {"POST", "/s/x", 405, "405 method not allowed", "", true},
      {"GET", "/bad%zz", 400, "400 Bad Request: malformed request target", "", false},
      {"POST", "/A/upload", 404, "404 page not found", "", true},  // paths are case-sensitive
      // An encoded separator is data: it never makes a path reach another route.
      {"POST", "/a%2Fupload", 404, "404 page not found", "", true},
      {"POST", "/a%2fupload", 404, "404 page not found", "", true},
      {"GET", "/s/a%2Fb", 200, "any=/a%2Fb", "", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    middleware_runs = 0;
    auto req = MakeRequest(tc.method, tc.target);
    // Only answers the engine makes itself may be made on the server's I/O thread.
    EXPECT_EQ(app.AnswersAtOnce(req), tc.status != 200);
    httpserver::Response res;
    app.ServeHTTP(req, res);
    EXPECT_EQ(res.result_int(), tc.status);
    EXPECT_EQ(res.body(), tc.body);
    EXPECT_EQ(webtest::Header(res, "Location"), tc.location);
    EXPECT_EQ(middleware_runs, tc.middleware ? 1 : 0);
    if (tc.status == 405) {
      EXPECT_FALSE(webtest::Header(res, "Allow").empty());
    }
    // A target that cannot be read ends the connection.
    EXPECT_EQ(webtest::Header(res, "Connection"), tc.status == 400 ? "close" : "");
  }
  // Bodies are decoded only for routes, so a body does not keep an unknown path off the I/O
  // thread; a route's request goes to a worker.
  EXPECT_TRUE(app.AnswersAtOnce(MakeRequest("POST", "/nothing", {}, "x")));
  EXPECT_FALSE(app.AnswersAtOnce(MakeRequest("POST", "/a/upload", {}, "x")));
}

TEST(Engine, GroupsCombineMiddlewareInOrder) {
  Engine app;
  std::string trace;
  app.Use([&](Context& c) {
    trace += "g<";
    c.Next();
    trace += ">g";
  });
  auto grp = app.Group("/k", {[&](Context& c) {
                         trace += "k<";
                         c.Next();
                         trace += ">k";
                       }});
  grp.POST("/x", [&](Context&) { trace += "h"; });
  auto req = MakeRequest("POST", "/k/x");
  httpserver::Response res;
  app.ServeHTTP(req, res);
  EXPECT_EQ(trace, "g<k<h>k>g");
  EXPECT_EQ(res.result_int(), 200u);
}

TEST(Context, ClientIP) {
  struct Case {
    webtest::Headers headers;
    std::string peer;
    std::string want;
  };
  const Case cases[] = {
      {{}, "10.0.0.9:5555", "10.0.0.9"},
      {{}, "[::1]:5555", "::1"},
      {{{"X-Forwarded-For", "1.2.3.4"}}, "10.0.0.9:5555", "1.2.3.4"},
      {{{"X-Forwarded-For", " 1.2.3.4 , 10.0.0.1, ::1"}}, "10.0.0.9:5555", "1.2.3.4"},
      {{{"X-Forwarded-For", "1.2.3.4, unknown"}, {"X-Real-IP", "5.6.7.8"}}, "10.0.0.9:5555", "5.6.7.8"},
      {{{"X-Forwarded-For", "nonsense"}}, "10.0.0.9:5555", "10.0.0.9"},
      {{{"X-Real-IP", "2001:db8::1"}}, "10.0.0.9:5555", "2001:db8::1"},
      {{{"X-Real-IP", "host.example"}}, "10.0.0.9:5555", "10.0.0.9"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    auto req = MakeRequest("GET", "/", tc.headers, "", tc.peer);
    httpserver::Response res;
    Context c(req, res);
    EXPECT_EQ(c.ClientIP(), tc.want);
  }
}

TEST(Context, QueryAndForms) {
  auto req = MakeRequest("POST", "/x?a=1&a=2&b=x+y&c=%E4%B8%AD&bad=%zz&d=",
                         {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=body&e=5");
  httpserver::Response res;
  Context c(req, res);
  EXPECT_EQ(c.Query("a"), "1");
  EXPECT_EQ(c.Query("b"), "x y");
  EXPECT_EQ(c.Query("c"), "中");
  EXPECT_FALSE(c.GetQuery("bad").has_value());
  EXPECT_EQ(c.GetQuery("d"), std::optional<std::string>(""));
  EXPECT_EQ(c.PostForm("a"), "body");
  EXPECT_EQ(c.FormValue("a"), "body");  // url-encoded bodies come before the query
  EXPECT_EQ(c.FormValue("e"), "5");
  EXPECT_EQ(c.FormValue("b"), "x y");
  const FormFile* f = nullptr;
  EXPECT_EQ(c.FormFile("file", f).message(), "request Content-Type isn't multipart/form-data");
  EXPECT_EQ(c.Proto(), "HTTP/1.1");
}

}  // namespace
}  // namespace kesto::web
