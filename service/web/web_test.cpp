// Answer writers, the error catalogue and request values.
#include "service/web/web.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "service/errors/errors.h"
#include "service/web/engine.h"
#include "service/web/webtest.h"
#include "testsupport/log_capture.h"

namespace kesto::web {
namespace {

using webtest::MakeRequest;

// Runs `handler` as the only handler of a route and returns the answer.
httpserver::Response Answer(const std::string& method, const std::string& target, HandlerFunc handler,
                            const webtest::Headers& headers = {}) {
  Engine app;
  // The route is registered by path alone, while the request below keeps the full target. Without
  // a "?" find returns npos and substr takes the whole string.
  app.Handle(method, target.substr(0, target.find('?')), {std::move(handler)});
  auto req = MakeRequest(method, target, headers);
  httpserver::Response res;
  app.ServeHTTP(req, res);
  return res;
}

struct ErrorCase {
  const char* name;
  std::function<void(Context&)> answer;
  int status;
  const char* body;
  const char* log_level;  // "" for no record
  // Compared only when log_level is not empty, since otherwise there is no record to look into.
  bool stack;
};

TEST(ResError, AnswersAndRecords) {
  errors::ResponseError keyed = errors::New400Response("x");
  keyed.Key = "name";
  // The message is left empty so that ResError has to take it from the cause.
  errors::ResponseError caused = errors::NewResponse(400, 400, "");
  caused.ERR = Error::New("cause text");
  errors::ResponseError server = errors::ErrInternalServer;
  server.ERR = Error::WithStack("db down");
  // Whether something is logged depends on the cause, not on the status. Catalogue errors such as
  // ErrNotFound have none and stay silent, even the 500 for "no error". A plain error becomes its
  // own cause and gives a warning at 400, and the server error with a cause gives an error record
  // with a stack. That last body shows the catalogue message, so "db down" reaches the log but not
  // the client.
  const ErrorCase cases[] = {
      {"plain error", [](Context& c) { ResError(c, Error::New("解析density字段失败:x")); }, 400,
       R"({"code":400,"message":"解析density字段失败:x"})", "warning", false},
      {"not found", [](Context& c) { ResError(c, errors::ErrNotFound); }, 404,
       R"({"code":404,"message":"资源不存在"})", "", false},
      {"not found with 410", [](Context& c) { ResError(c, errors::ErrNotFound, 410); }, 410,
       R"({"code":404,"message":"资源不存在"})", "", false},
      {"method", [](Context& c) { ResError(c, errors::ErrMethodNotAllow); }, 405,
       R"({"code":405,"message":"方法不被允许"})", "", false},
      {"no error", [](Context& c) { ResError(c, Error()); }, 500,
       R"({"code":500,"message":"服务器发生错误"})", "", false},
      {"keyed", [keyed](Context& c) { ResError(c, keyed); }, 400, R"({"name":"x"})", "", false},
      {"cause fills message", [caused](Context& c) { ResError(c, caused); }, 400,
       R"({"code":400,"message":"cause text"})", "warning", false},
      {"server error with cause", [server](Context& c) { ResError(c, server); }, 500,
       R"({"code":500,"message":"服务器发生错误"})", "error", true},
      {"response error through kesto::Error",
       [](Context& c) { ResError(c, errors::NewResponse(429, 429, "慢{}", 1).ToError()); }, 429,
       R"({"code":429,"message":"慢1"})", "", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Created anew for each case and before the request is served, so exactly the records of this
    // one answer are counted.
    testsupport::LogCapture logs("json", logger::kTrace);
    auto res = Answer("POST", "/x", tc.answer);
    EXPECT_EQ(res.result_int(), static_cast<unsigned>(tc.status));
    EXPECT_EQ(res.body(), tc.body);
    EXPECT_EQ(webtest::Header(res, "Content-Type"), "application/json; charset=utf-8");
    auto records = logs.Json();
    if (std::string(tc.log_level).empty()) {
      EXPECT_TRUE(records.empty()) << logs.Json().size();
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0]["level"], tc.log_level);
      EXPECT_EQ(records[0].contains("stack"), tc.stack);
    }
  }
  // Answering never changes the catalogue.
  EXPECT_EQ(errors::ErrNotFound.StatusCode, 404);
  EXPECT_EQ(errors::ErrBadRequest.Message, "请求发生错误");
  // Repeats the earlier ErrNotFound case after the one that overrode its status with 410; a change
  // leaking into the shared record would show up here.
  auto res = Answer("GET", "/x", [](Context& c) { ResError(c, errors::ErrNotFound); });
  EXPECT_EQ(res.result_int(), 404u);
}

// Each plain error is answered from a copy of ErrBadRequest with its own message filled in. If
// threads wrote to the shared record instead, one request could answer with another's text.
TEST(ResError, ConcurrentPlainErrorsKeepTheirOwnMessages) {
  Engine app;
  app.POST("/x", [](Context& c) { ResError(c, Error::New(c.Query("m"))); });
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run; everything else is shared by reference and outlives them through the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Every one of the 4 x 200 = 800 requests gets a distinct text, from "m0-0" to "m3-199",
        // so any mix-up between two requests is visible.
        std::string m = "m" + std::to_string(t) + "-" + std::to_string(i);
        auto req = MakeRequest("POST", "/x?m=" + m);
        httpserver::Response res;
        app.ServeHTTP(req, res);
        if (res.body() != R"({"code":400,"message":")" + m + R"("})") ++wrong;
      }
    });
  }
  // All threads must have finished before the count is read and before app is destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(errors::ErrBadRequest.Message, "请求发生错误");
}

TEST(ResJSON, ProjectMarkReplacedOnGetOnlyAndEscaped) {
  struct Case {
    const char* method;
    webtest::Headers headers;
    const char* body;
  };
  const Case cases[] = {
      {"GET", {{"x-request-project", "p7"}}, R"({"p7":"db-p7","k":"p7"})"},
      {"POST",
       {{"x-request-project", "p7"}},
       R"({"__project_id__":"db-__project_id__","k":"__project_id__"})"},
      {"GET", {}, R"({"default":"db-default","k":"default"})"},
      // A header cannot change the structure of the answer.
      {"GET",
       {{"x-request-project", R"(p","admin":true,"x":"<)"}},
       R"({"p\",\"admin\":true,\"x\":\"\u003c":"db-p\",\"admin\":true,\"x\":\"\u003c","k":"p\",\"admin\":true,\"x\":\"\u003c"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto res = Answer(
        tc.method, "/x",
        [](Context& c) {
          json::Ordered v = json::Ordered::object();
          v["__project_id__"] = "db-__project_id__";
          v["k"] = "__project_id__";
          ResSuccess(c, v);
        },
        tc.headers);
    EXPECT_EQ(res.body(), tc.body);
    // Counting members after parsing proves the structure held: had the header's quotes gone in
    // raw, "admin" and "x" would have become members of their own.
    EXPECT_EQ(nlohmann::json::parse(res.body()).size(), 2u);
  }
}

TEST(ResJSON, StoresBodyStopsChainAndRefusesNaN) {
  Engine app;
  std::string stored;
  bool later_ran = false;
  app.Use([&](Context& c) {
    // The middleware lets the route run first and only then reads the stored body; before Next
    // there would be nothing to read.
    c.Next();
    if (auto* b = c.GetAs<std::string>(kResBodyKey)) stored = *b;
  });
  app.GET("/ok", [](Context& c) { ResOK(c); });
  // The first handler answers and thereby aborts the chain, so the second, which only sets the
  // flag, must not run.
  app.Handle(
      "GET", "/chain",
      {[](Context& c) { ResSuccess(c, StatusResult{FailStatus}); }, [&](Context&) { later_ran = true; }});
  // JSON has no way to write NaN, so serialising fails and ResJSON throws instead of sending a
  // broken body.
  app.GET("/nan", [](Context& c) { ResSuccess(c, json::Value(std::nan(""))); });

  auto serve = [&](const char* target) {
    auto req = MakeRequest("GET", target);
    httpserver::Response res;
    app.ServeHTTP(req, res);
    return res;
  };
  auto ok = serve("/ok");
  EXPECT_EQ(ok.body(), R"({"status":"OK"})");
  EXPECT_EQ(stored, R"({"status":"OK"})");
  auto chain = serve("/chain");
  EXPECT_EQ(chain.body(), R"({"status":"FAIL"})");
  EXPECT_FALSE(later_ran);
  // Catches whatever the failing request logs from here to the end of the test, keeping it out of
  // the test output.
  testsupport::LogCapture logs("json", logger::kTrace);
  auto nan = serve("/nan");  // no recovery installed: the engine's last resort answers
  EXPECT_EQ(nan.result_int(), 500u);
  EXPECT_EQ(nan.body(), R"({"code":500,"message":"服务器发生错误"})");
}

TEST(RequestValues, ProjectNameAndUserID) {
  struct Case {
    std::string target;
    webtest::Headers headers;
    std::string want;
  };
  // The header wins over the query, but only when it is not empty. Header names match in any case,
  // whereas the query name must match exactly, so "X-Request-Project=q1" in the query gives
  // "default".
  const Case cases[] = {
      {"/x", {}, "default"},
      {"/x?x-request-project=q1", {}, "q1"},
      {"/x?x-request-project=q1", {{"X-Request-Project", "h1"}}, "h1"},
      {"/x?x-request-project=q1", {{"x-request-project", ""}}, "q1"},  // empty header falls back
      {"/x?X-Request-Project=q1", {}, "default"},                      // the query name is exact
      {"/x?x-request-project=", {}, "default"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto req = MakeRequest("GET", tc.target, tc.headers);
    httpserver::Response res;
    Context c(req, res);
    EXPECT_EQ(GetProjectName(c), tc.want);
  }
  auto req = MakeRequest("GET", "/x");
  httpserver::Response res;
  Context c(req, res);
  EXPECT_EQ(GetUserID(c), "");
  // A value of the wrong type must read as empty, just like an absent one, rather than being
  // converted to "42".
  c.Set(kUserIDKey, 42);
  EXPECT_EQ(GetUserID(c), "");
  c.Set(kUserIDKey, std::string("u1"));
  EXPECT_EQ(GetUserID(c), "u1");
}

TEST(ResponseError, TravelsAsErrorValue) {
  // The assignment converts the ResponseError into a plain Error, and UnWrapResponse below must
  // recover it with its code.
  Error e = errors::New400Response("bad {}", "thing");
  EXPECT_EQ(e.message(), "bad thing");
  auto back = errors::UnWrapResponse(e);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Code, 400);
  EXPECT_FALSE(errors::UnWrapResponse(Error::New("plain")).has_value());
  // Wrapping hides the ResponseError, so adding context to one changes how it is answered:
  // ResError would treat it as a plain error and send 400.
  EXPECT_FALSE(errors::UnWrapResponse(Error::Wrap(e, "wrapped")).has_value());
  errors::ResponseError caused = errors::ErrInternalServer;
  caused.ERR = Error::New("root");
  // With a cause set, the error text is the cause's and not the catalogue message.
  EXPECT_EQ(caused.Error(), "root");
  // errors::New records a stack trace where it is called.
  EXPECT_FALSE(errors::New("made here").stack().empty());
}

}  // namespace
}  // namespace kesto::web
