// Hostile requests against the real server on a loopback port, with the service's middleware
// chain (trace, body copy, request log, recovery) in front of one route that takes bodies.
// Every case is followed by a normal request on a new connection: one client must never
// harm the others. The limits are small so that the slow cases take a second, not minutes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/init/httpserver/httpserver.h"
#include "service/init/httpserver/test_client.h"
#include "service/web/engine.h"
#include "service/web/middleware/gzip.h"
#include "service/web/middleware/middleware.h"
#include "service/web/web.h"
#include "service/web/webtest.h"
#include "testsupport/log_capture.h"

namespace kesto::httpserver {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

constexpr std::int64_t kBodyLimit = 64 * 1024;
constexpr const char* kUpload = "/kesto-server/tankCapacity/upload";

std::string Post(const std::string& target, const std::string& headers, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: t\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string Envelope(int code, const std::string& message) {
  return "{\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\"}";
}

class Hostile : public ::testing::Test {
 protected:
  void Start(ServerOptions opts) {
    config::HTTP cfg;
    cfg.MaxContentLength = kBodyLimit;
    cfg.MaxLoggerLength = 0;
    const std::vector<web::middleware::SkipperFunc> own{web::middleware::AllowPathPrefixNoSkipper({"/kesto-server/"})};
    engine_ = std::make_shared<web::Engine>();
    engine_->NoRoute([](web::Context& c) { web::ResError(c, errors::ErrNotFound); });
    engine_->NoMethod([](web::Context& c) { web::ResError(c, errors::ErrMethodNotAllow); });
    engine_->Use(web::middleware::TraceMiddleware(own));
    engine_->Use(web::middleware::CopyBodyMiddleware(cfg, own));
    engine_->Use(web::middleware::LoggerMiddleware(cfg, own));
    engine_->Use(web::middleware::RecoveryMiddleware());
    engine_->Group("/kesto-server").POST("/tankCapacity/upload", [this](web::Context& c) {
      // Holds the body a moment, noting how many body bytes handlers hold at once.
      const std::int64_t held = in_handlers_ += static_cast<std::int64_t>(c.Body().size());
      for (std::int64_t seen = most_in_handlers_.load(); held > seen;) {
        if (most_in_handlers_.compare_exchange_weak(seen, held)) break;
      }
      std::this_thread::sleep_for(hold_);
      in_handlers_ -= static_cast<std::int64_t>(c.Body().size());
      web::ResSuccess(c, nlohmann::json{{"size", c.Body().size()}});
    });

    opts.address = "127.0.0.1:0";
    opts.body_limit = kBodyLimit;
    opts.min_workers = 1;
    server_ = std::make_unique<Server>(opts, engine_);
    Error err = server_->Listen();
    ASSERT_FALSE(err) << err.message();
    server_->Serve();
    port_ = server_->port();
  }
  void TearDown() override { server_.reset(); }

  // A normal request on a new connection gets its normal answer.
  void ExpectServing() {
    RawClient c(port_);
    ASSERT_TRUE(c.Send(Get("/kesto-server/ping")));
    auto res = c.Read();
    ASSERT_TRUE(res) << "no answer to a normal request";
    EXPECT_EQ(res->result_int(), 404u);
    EXPECT_EQ(res->body(), Envelope(404, "资源不存在"));
  }

  // The request record of the service's request log with this status, if there is one.
  bool Logged(unsigned status) {
    for (const auto& r : logs_.Find("[http] ")) {
      if (r.value("res_status", 0) == static_cast<int>(status)) return true;
    }
    return false;
  }

  testsupport::LogCapture logs_{"json", logger::kTrace};
  std::shared_ptr<web::Engine> engine_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::chrono::milliseconds hold_{0};
  std::atomic<std::int64_t> in_handlers_{0};
  std::atomic<std::int64_t> most_in_handlers_{0};
};

TEST_F(Hostile, EachCaseIsAnsweredAndTheServerGoesOn) {
  ServerOptions o;
  o.body_timeout = 300ms;
  o.header_timeout = 3s;
  Start(o);
  const std::string big(65534, 'a');
  const std::string chunked = "POST " + std::string(kUpload) + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    unsigned status;           // the answer's status
    bool closes;               // the connection is closed after it
    std::string envelope = {};  // the JSON body, for answers the engine makes
  };
  const Case cases[] = {
      // Fields that Beast's message cannot store (64 KiB and more) threw through the I/O loop.
      {"65,534-byte field value", Get("/kesto-server/x", "X: " + big + "\r\n"), 431, true},
      {"64 KiB field name", Get("/kesto-server/x", std::string(65536, 'N') + ": v\r\n"), 431, true},
      {"70 KB Cookie", Get("/kesto-server/x", "Cookie: s=" + std::string(70000, 'c') + "\r\n"), 431, true},
      {"64 KiB chunked trailer", chunked + "1\r\na\r\n0\r\nX-T: " + std::string(65536, 't') + "\r\n\r\n", 431, true},
      {"header over 1 MiB", Get("/kesto-server/x", "X-Big: " + std::string(1100 * 1024, 'h') + "\r\n"), 431, true},
      // Folded Transfer-Encoding would be chunked to us and unknown to a proxy in front.
      {"obs-fold in Transfer-Encoding",
       "POST " + std::string(kUpload) +
           " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding:\r\n chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
       400, true},
      {"obs-fold in another field", Get("/kesto-server/x", "X-A: one\r\n\ttwo\r\n"), 400, true},
      {"HTTP/1.2", "GET /kesto-server/x HTTP/1.2\r\nHost: t\r\n\r\n", 505, true},
      {"HTTP/2.0", "GET /kesto-server/x HTTP/2.0\r\nHost: t\r\n\r\n", 505, true},
      {"HTTP/3.0", "GET /kesto-server/x HTTP/3.0\r\nHost: t\r\n\r\n", 505, true},
      {"HTTP/0.9", "GET /kesto-server/x HTTP/0.9\r\nHost: t\r\n\r\n", 505, true},
      {"empty line before the request line", "\r\n" + Get("/kesto-server/x"), 404, false, Envelope(404, "资源不存在")},
      {"malformed target", Get("/kesto-server/%zz"), 400, true},
      // An encoded separator is data: this must not reach the upload route.
      {"encoded slash", Post("/kesto-server/tankCapacity%2fupload", "", "abc"), 404, false,
       Envelope(404, "资源不存在")},
      {"declared body over the limit", Post(kUpload, "", std::string(kBodyLimit + 1, 'b')), 413, true,
       Envelope(413, "请求体超过长度限制")},
      {"chunked body over the limit",
       chunked + "10000\r\n" + std::string(kBodyLimit, 'b') + "\r\n1\r\nb\r\n0\r\n\r\n", 413, true,
       Envelope(413, "请求体超过长度限制")},
      {"gzip body inflating past the limit",
       Post(kUpload, "Content-Encoding: gzip\r\n", web::middleware::Gzip(std::string(kBodyLimit + 1, 'z'), 9)), 413,
       false, Envelope(413, "请求体超过长度限制")},
      {"100-continue over the limit",
       "POST " + std::string(kUpload) + " HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 70000\r\n\r\n",
       413, true, Envelope(413, "请求体超过长度限制")},
      {"body stalls", "POST " + std::string(kUpload) + " HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc", 408,
       true, Envelope(408, "请求超时")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    logs_.Clear();
    {
      RawClient c(port_);
      ASSERT_TRUE(c.connected());
      c.Send(tc.bytes);  // the server may close before taking everything
      auto res = c.Read();
      ASSERT_TRUE(res) << "no answer";
      EXPECT_EQ(res->result_int(), tc.status);
      if (!tc.envelope.empty()) {
        EXPECT_EQ(res->body(), tc.envelope);
        EXPECT_EQ((*res)[http::field::content_type], "application/json; charset=utf-8");
        EXPECT_FALSE((*res)["X-Trace-Id"].empty());
        EXPECT_TRUE(Logged(tc.status)) << "no request record";
      }
      EXPECT_EQ(res->keep_alive(), !tc.closes);
      if (tc.closes) EXPECT_TRUE(c.WaitClosed());
    }
    ExpectServing();
  }
}

TEST_F(Hostile, ABodyTricklingInIsCutAtTheWholeBodyLimit) {
  ServerOptions o;
  o.body_timeout = 2s;  // never reached: a byte comes every 50 ms
  o.body_total_timeout = 1s;
  Start(o);
  RawClient c(port_);
  ASSERT_TRUE(c.Send("POST " + std::string(kUpload) + " HTTP/1.1\r\nHost: t\r\nContent-Length: 60000\r\n\r\n"));
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    while (!stop.load() && c.Send("x")) std::this_thread::sleep_for(50ms);
  });
  auto res = c.Read(30s);
  stop = true;
  drip.join();
  ASSERT_TRUE(res) << "the body was never cut off";
  EXPECT_EQ(res->result_int(), 408u);
  EXPECT_EQ(res->body(), Envelope(408, "请求超时"));
  EXPECT_FALSE(res->keep_alive());
  ExpectServing();
}

TEST_F(Hostile, GzipBurstStaysWithinTheBodyBudget) {
  // Eight bodies of 300 bytes that each inflate to the whole limit (64 KiB); room in memory
  // for about three at once. Each request is either served whole or refused with 503.
  ServerOptions o;
  o.body_memory = 3 * kBodyLimit + 16 * 1024;
  o.body_memory_wait = 100ms;
  Start(o);
  hold_ = 200ms;
  const std::string gz = web::middleware::Gzip(std::string(kBodyLimit, 'g'), 9);
  ASSERT_LT(gz.size(), 1024u);
  constexpr int kClients = 8;
  std::vector<std::future<std::optional<ClientResponse>>> answers;
  for (int i = 0; i < kClients; ++i) {
    answers.push_back(std::async(std::launch::async, [&] {
      RawClient c(port_);
      c.Send(Post(kUpload, "Content-Encoding: gzip\r\n", gz));
      return c.Read(30s);
    }));
  }
  int served = 0;
  for (auto& a : answers) {
    auto res = a.get();
    ASSERT_TRUE(res);
    if (res->result_int() == 200) {
      ++served;
      EXPECT_EQ(res->body(), "{\"size\":" + std::to_string(kBodyLimit) + "}");
    } else {
      EXPECT_EQ(res->result_int(), 503u);
      EXPECT_EQ(res->body(), Envelope(503, "服务器繁忙，请稍后再试"));
    }
  }
  EXPECT_GE(served, 1);
  EXPECT_LE(most_in_handlers_.load(), static_cast<std::int64_t>(o.body_memory));
  ExpectServing();
}

}  // namespace
}  // namespace kesto::httpserver
