// A real server on a loopback port with a small handler, driven by raw sockets so that
// malformed and slow requests can be sent byte by byte.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/init/httpserver/httpserver.h"
#include "service/init/httpserver/worker_pool.h"
#include "service/logger/logger.h"
#include "service/init/httpserver/test_client.h"
#include "testsupport/log_capture.h"
#include "testsupport/process.h"

namespace kesto::httpserver {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

// Blocks handlers until opened; counts the handlers waiting.
class Gate {
 public:
  // The caller is counted before it blocks, so WaitForWaiting can observe it. The same condition
  // variable serves blocked handlers and the test waiting for the count, hence notify_all and not
  // notify_one. Nothing sets open_ back to false, so once the gate is open later callers pass
  // straight through.
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  // Calling this again is harmless: TearDown does so even after a test has already opened the
  // gate.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false if fewer than n handlers are blocked when the timeout ends. The count is of
  // handlers waiting now, not of all that ever came, so it must be asked before Open lets them go.
  bool WaitForWaiting(int n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// "/gate…" waits for the gate, "/sleep" takes 100 ms, "/throw" throws, "/now…" is answered
// at once (on the I/O thread); every answer echoes method, target and body, with the peer
// address and TLS flag in headers.
class TestHandler : public HttpHandler {
 public:
  Gate gate;
  // Atomic because several workers may run ServeHTTP at the same time while the test thread reads
  // the count.
  std::atomic<int> calls{0};

  // The prefix "/now" selects the requests answered on the I/O thread. "/now-throw" is compared
  // first, since it shares that prefix, and its exception leaves from this query rather than from
  // ServeHTTP.
  bool AnswersAtOnce(const Request& req) const override {
    if (req.message.target() == "/now-throw") throw std::runtime_error("broken on the I/O thread");
    return std::string_view(req.message.target().data(), req.message.target().size()).rfind("/now", 0) == 0;
  }

  void ServeHTTP(Request& req, Response& res) override {
    // Counted before any wait or throw, so requests that block or fail are included too.
    ++calls;
    std::string target(req.message.target());
    if (target.rfind("/gate", 0) == 0) gate.Wait();
    if (target == "/sleep") std::this_thread::sleep_for(100ms);
    if (target == "/throw") throw std::runtime_error("boom");
    res.set(http::field::content_type, "text/plain");
    res.set("X-Remote", req.remote_addr);
    res.set("X-Tls", req.tls ? "1" : "0");
    // The three parts are joined by single spaces, so a request without a body leaves a trailing
    // space: a GET of /a gives "GET /a ". The expected bodies in the tests depend on it.
    res.body() = std::string(req.message.method_string()) + " " + target + " " + req.message.body();
  }
};

// A socket listening on a free loopback port (so that the port is busy), or -1.
int ListenOnFreePort(int* port) {
  // On success the caller owns the descriptor and must keep it open for as long as the port has to
  // stay busy.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still zero, which makes bind pick a free one. getsockname then overwrites
  // addr with the port actually chosen, so it has to come after bind.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// Fixture that shares one handler between the test and the server. The test steers requests
// through the handler's gate and reads its call count while the server's threads run it.
class ServerTest : public ::testing::Test {
 protected:
  // Fills in test defaults: a loopback address with a port chosen by the system, a 1024-byte body
  // limit when the option still has its default value, and one minimum worker whatever the caller
  // asked. If Listen fails, the assertion returns from here before Serve and port_ stays 0.
  void Start(ServerOptions opts = {}) {
    if (opts.address.empty()) opts.address = "127.0.0.1:0";
    if (opts.body_limit == kDefaultBodyLimit) opts.body_limit = 1024;
    opts.min_workers = 1;
    server_ = std::make_unique<Server>(opts, handler_);
    Error err = server_->Listen();
    ASSERT_FALSE(err) << err.message();
    server_->Serve();
    // Read only after Listen, because with port 0 in the address the real number is not known
    // earlier.
    port_ = server_->port();
  }
  void TearDown() override {
    // The gate opens before the server is destroyed, so that a handler still blocked in it, for
    // example after a failed assertion, can finish.
    handler_->gate.Open();
    server_.reset();
  }

  std::shared_ptr<TestHandler> handler_ = std::make_shared<TestHandler>();
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(ServerTest, KeepAliveAnswersPipelinedRequestsInOrder) {
  Start();
  RawClient c(port_);
  // The first request is the slowest; answers still come in request order on one connection.
  // "/now" is answered on the I/O thread, the others by workers.
  ASSERT_TRUE(c.Send(Get("/sleep") + Get("/now") + Get("/a") +
                     "POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nxyz" + Get("/c")));
  std::string remote;
  // The wanted bodies stand in the order of sending. If answers were written as they became ready,
  // "/now" would overtake "/sleep", which takes 100 ms, and the first comparison would fail.
  for (const char* want : {"GET /sleep ", "GET /now ", "GET /a ", "POST /b xyz", "GET /c "}) {
    auto res = c.Read();
    ASSERT_TRUE(res) << want;
    EXPECT_EQ(res->result(), http::status::ok);
    EXPECT_EQ(res->body(), want);
    EXPECT_TRUE(res->keep_alive());
    EXPECT_FALSE((*res)[http::field::date].empty());
    // The peer address includes the client's port, so a second connection would show a different
    // value even from the same host.
    if (remote.empty()) remote = std::string((*res)["X-Remote"]);
    EXPECT_EQ((*res)["X-Remote"], remote);  // the same connection throughout
  }
  EXPECT_EQ(remote.rfind("127.0.0.1:", 0), 0u) << remote;
}

TEST_F(ServerTest, SlowHandlersDoNotBlockOtherRequests) {
  Start();  // one worker kept warm: the others must be started on demand
  constexpr int kBlocked = 6;
  std::vector<std::unique_ptr<RawClient>> blocked;
  for (int i = 0; i < kBlocked; ++i) {
    blocked.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(blocked.back()->Send(Get("/gate" + std::to_string(i))));
  }
  // All six must be inside the handler before the fast request is sent; otherwise it might be
  // served by a worker that had not blocked yet and the test would prove nothing.
  ASSERT_TRUE(handler_->gate.WaitForWaiting(kBlocked));

  RawClient fast(port_);
  ASSERT_TRUE(fast.Send(Get("/fast")));
  // The gate is still closed here, so an answer within 3 s can only come while all six handlers
  // are stuck.
  auto res = fast.Read(3s);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "GET /fast ");

  handler_->gate.Open();
  // The index in each target shows that every client got the answer to its own request.
  for (int i = 0; i < kBlocked; ++i) {
    auto r = blocked[i]->Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body(), "GET /gate" + std::to_string(i) + " ");
  }
}

TEST_F(ServerTest, AnswersAtOnceWhileEveryWorkerIsStuck) {
  ServerOptions opts;
  // Equal to the number of gated clients below, so those two use up the whole pool.
  opts.max_workers = 2;
  Start(opts);
  RawClient a(port_), b(port_);
  ASSERT_TRUE(a.Send(Get("/gate-a")));
  ASSERT_TRUE(b.Send(Get("/gate-b")));
  ASSERT_TRUE(handler_->gate.WaitForWaiting(2));

  // No worker is left, yet a request answered at once goes through, HEAD rules included.
  RawClient c(port_);
  ASSERT_TRUE(c.Send(Get("/now")));
  auto res = c.Read(3s);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "GET /now ");
  EXPECT_TRUE(res->keep_alive());
  ASSERT_TRUE(c.Send("HEAD /now HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The head flag tells the client to expect no body although Content-Length is set; without it
  // the read would wait for bytes that never come.
  res = c.Read(3s, /*head=*/true);
  ASSERT_TRUE(res);
  // The length a GET-style body would have had: "HEAD /now " is 4 + 1 + 4 + 1 = 10 bytes.
  EXPECT_EQ((*res)[http::field::content_length], "10");
  // An ordinary request waits for a worker.
  RawClient d(port_);
  ASSERT_TRUE(d.Send(Get("/later")));
  // Silence for 300 ms shows that the request is queued and not refused. The same client reads
  // again after the gate opens and then gets its answer.
  EXPECT_FALSE(d.Read(300ms));

  handler_->gate.Open();
  EXPECT_TRUE(a.Read());
  EXPECT_TRUE(b.Read());
  res = d.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "GET /later ");
}

TEST_F(ServerTest, BadRequestsGetAClearAnswerAndTheConnectionCloses) {
  Start();  // body limit 1024
  struct Case {
    const char* name;
    std::string request;
    http::status status;
  };
  // The limits are crossed narrowly where it matters. Content-Length 1025 is one byte over 1024;
  // the chunked body has a first chunk of hex 400, which is 1024 bytes and still allowed, and then
  // one more byte, so the excess shows only while reading. The large header field is 1100 * 1024 =
  // 1126400 bytes, above the 1048576 of 1 MiB.
  const Case cases[] = {
      {"garbage request line", "BLAH\r\n\r\n", http::status::bad_request},
      {"bad method characters", "G(T / HTTP/1.1\r\nHost: t\r\n\r\n", http::status::bad_request},
      {"header without colon", "GET / HTTP/1.1\r\nHost: t\r\nBad Header\r\n\r\n", http::status::bad_request},
      {"control character in value", "GET / HTTP/1.1\r\nHost: t\r\nX: a\x01z\r\n\r\n",
       http::status::bad_request},
      {"missing Host", "GET / HTTP/1.1\r\n\r\n", http::status::bad_request},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", http::status::bad_request},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", http::status::http_version_not_supported},
      {"bad Content-Length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1x\r\n\r\n",
       http::status::bad_request},
      {"conflicting lengths",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       http::status::bad_request},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       http::status::bad_request},
      {"unknown transfer coding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nabc",
       http::status::not_implemented},
      {"bad chunk size",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
       http::status::bad_request},
      {"unknown expectation", "POST / HTTP/1.1\r\nHost: t\r\nExpect: magic\r\nContent-Length: 1\r\n\r\na",
       http::status::expectation_failed},
      {"declared body over limit",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1025\r\n\r\n" + std::string(1025, 'a'),
       http::status::payload_too_large},
      {"chunked body over limit",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'a') +
           "\r\n1\r\nb\r\n0\r\n\r\n",
       http::status::payload_too_large},
      {"header over 1 MiB",
       "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1100 * 1024, 'h') + "\r\n\r\n",
       http::status::request_header_fields_too_large},
  };
  // Each case needs a connection of its own, because the server is expected to close it after the
  // error answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.Send(c.request));
    auto res = client.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result(), c.status);
    EXPECT_EQ((*res)[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_FALSE(res->body().empty());
    EXPECT_FALSE(res->keep_alive());
    EXPECT_TRUE(client.WaitClosed());
  }
  // All of these requests must be turned down before the handler is reached.
  EXPECT_EQ(handler_->calls.load(), 0);

  // The server is unharmed, and a body exactly at the limit passes.
  RawClient ok(port_);
  ASSERT_TRUE(
      ok.Send("POST /max HTTP/1.1\r\nHost: t\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'm')));
  auto res = ok.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result(), http::status::ok);
  // "POST /max " adds 10 bytes to the echoed body, giving 1034 in all.
  EXPECT_EQ(res->body().size(), std::string("POST /max ").size() + 1024);
}

TEST_F(ServerTest, ProtocolDetails) {
  Start();
  {
    SCOPED_TRACE("Expect: 100-continue gets an interim answer, then the real one");
    RawClient c(port_);
    ASSERT_TRUE(c.Send("POST /up HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    // The body is held back until the interim answer arrives. A server that waited for the body
    // first would leave both sides waiting until this read gives up.
    auto interim = c.Read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->result(), http::status::continue_);
    ASSERT_TRUE(c.Send("hello"));
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "POST /up hello");
  }
  {
    SCOPED_TRACE("Expect: 100-continue over the limit is refused before the body is sent");
    RawClient c(port_);
    ASSERT_TRUE(
        c.Send("POST /up HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\n"));
    // Only the header was sent, so the refusal must rest on the declared 5000 bytes against the
    // limit of 1024.
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result(), http::status::payload_too_large);
  }
  {
    SCOPED_TRACE("chunked body is de-chunked");
    RawClient c(port_);
    ASSERT_TRUE(
        c.Send("POST /ch HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
               "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
    // The chunks "abc" and "de" must reach the handler joined, without sizes or line ends.
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "POST /ch abcde");
  }
  {
    SCOPED_TRACE("HEAD: length of the body, no body");
    RawClient c(port_);
    // The GET is sent in the same write, so any body bytes wrongly sent after the HEAD answer
    // would be parsed as the start of the second answer.
    ASSERT_TRUE(c.Send("HEAD /h HTTP/1.1\r\nHost: t\r\n\r\n" + Get("/after")));
    auto res = c.Read(5s, /*head=*/true);
    ASSERT_TRUE(res);
    EXPECT_EQ((*res)[http::field::content_length], std::to_string(std::string("HEAD /h ").size()));
    auto next = c.Read();  // no stray body bytes before the next answer
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body(), "GET /after ");
  }
  {
    SCOPED_TRACE("HTTP/1.0 without keep-alive closes");
    RawClient c(port_);
    // There is no Host field here. It is required for HTTP/1.1, as the missing Host case above
    // shows, but not for 1.0.
    ASSERT_TRUE(c.Send("GET /old HTTP/1.0\r\n\r\n"));
    auto res = c.Read();
    ASSERT_TRUE(res);
    // Beast encodes the version as major * 10 + minor, so 10 means HTTP/1.0.
    EXPECT_EQ(res->version(), 10u);
    EXPECT_EQ(res->body(), "GET /old ");
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    SCOPED_TRACE("Connection: close is honoured");
    RawClient c(port_);
    ASSERT_TRUE(c.Send(Get("/bye", "Connection: close\r\n")));
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_FALSE(res->keep_alive());
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    SCOPED_TRACE("a throwing handler gets 500 and the server goes on");
    RawClient c(port_);
    ASSERT_TRUE(c.Send(Get("/throw")));
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result(), http::status::internal_server_error);
    // A second connection shows that the server as a whole still works, whatever became of the
    // first one.
    RawClient d(port_);
    ASSERT_TRUE(d.Send(Get("/fine")));
    auto ok = d.Read();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->result(), http::status::ok);
  }
}

TEST_F(ServerTest, AnExceptionOnAnIOThreadClosesOnlyItsConnection) {
  ServerOptions o;
  o.io_threads = 1;  // the one loop must survive it
  Start(o);
  RawClient other(port_);
  // This connection is opened and used before the exceptions, so it shares the single I/O thread
  // with the connections that fail.
  ASSERT_TRUE(other.Send(Get("/before")));
  ASSERT_TRUE(other.Read());
  // Repeated, so that the loop has to recover each time and not just once.
  for (int i = 0; i < 3; ++i) {
    RawClient c(port_);
    ASSERT_TRUE(c.Send(Get("/now-throw")));
    EXPECT_TRUE(c.WaitClosed());
  }
  // The connection open meanwhile and new ones are served.
  ASSERT_TRUE(other.Send(Get("/after")));
  auto res = other.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "GET /after ");
  RawClient fresh(port_);
  ASSERT_TRUE(fresh.Send(Get("/fresh")));
  EXPECT_TRUE(fresh.Read());
}

// The records are kept at namespace scope because the capture function is handed no context of its
// own. The mutex is needed as server threads may log while the test reads.
std::mutex plain_mu;
std::vector<std::string> plain_records;
void CapturePlain(int, std::string_view message) {
  std::lock_guard lock(plain_mu);
  plain_records.emplace_back(message);
}

TEST_F(ServerTest, ConnectionsOverTheLimitShedIdleOnesThenAreRefused) {
  // Installed before the server starts, so no warning can be missed.
  logger::SetPlainFn(CapturePlain);
  ServerOptions o;
  // One idle connection and two blocked ones reach this limit exactly.
  o.max_connections = 3;
  Start(o);
  RawClient idle(port_);
  ASSERT_TRUE(idle.Send(Get("/one")));
  // Reading the answer ensures that this connection has finished its request and is waiting for
  // the next one, which is what makes it the one to be shed.
  ASSERT_TRUE(idle.Read());
  RawClient b1(port_), b2(port_);
  ASSERT_TRUE(b1.Send(Get("/gate-1")));
  ASSERT_TRUE(b2.Send(Get("/gate-2")));
  // Both must be busy before the next connection arrives, or one of them could still look idle and
  // be closed in place of the intended one.
  ASSERT_TRUE(handler_->gate.WaitForWaiting(2));

  // At the limit, the connection waiting for a request makes room for the new one.
  RawClient d(port_);
  ASSERT_TRUE(d.Send(Get("/gate-d")));
  ASSERT_TRUE(handler_->gate.WaitForWaiting(3));
  EXPECT_TRUE(idle.WaitClosed());

  // Every connection busy: a new one is refused at once.
  RawClient e(port_);
  // Nothing has been sent on this connection: the 503 comes on connecting, without waiting for a
  // request.
  auto refused = e.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result_int(), 503u);
  EXPECT_FALSE(refused->keep_alive());
  EXPECT_TRUE(e.WaitClosed());
  RawClient f(port_);  // a second refusal within the same 10 s writes no second warning
  EXPECT_TRUE(f.WaitClosed());

  handler_->gate.Open();
  for (auto* c : {&b1, &b2, &d}) EXPECT_TRUE(c->Read());
  // The three earlier clients still hold their connections open but are idle now, so the new one
  // gets in by displacing one of them.
  RawClient g(port_);
  ASSERT_TRUE(g.Send(Get("/again")));
  auto res = g.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);

  // The capture is removed before the count, so later log lines do not go to it.
  logger::SetPlainFn(nullptr);
  std::lock_guard lock(plain_mu);
  int warnings = 0;
  // Each comparison adds 0 or 1. The two refusals above must have produced one matching record
  // together.
  for (const auto& r : plain_records) warnings += r.find("connections open, the limit") != std::string::npos;
  EXPECT_EQ(warnings, 1);
}

TEST_F(ServerTest, SlowClientsAreDisconnected) {
  ServerOptions o;
  o.idle_timeout = 300ms;
  o.header_timeout = 400ms;
  o.body_timeout = 300ms;
  Start(o);
  {
    SCOPED_TRACE("idle connection");
    RawClient c(port_);
    // The client sends nothing at all, so the only limit that can apply is the idle one of 300 ms.
    EXPECT_TRUE(c.WaitClosed(3s));
  }
  {
    SCOPED_TRACE("idle after an answer");
    RawClient c(port_);
    ASSERT_TRUE(c.Send(Get("/one")));
    ASSERT_TRUE(c.Read());
    EXPECT_TRUE(c.WaitClosed(3s));
  }
  {
    SCOPED_TRACE("header dripping in: the header deadline is not renewed by progress");
    RawClient c(port_);
    std::string req = Get("/drip", "X-Pad: " + std::string(40, 'p') + "\r\n");
    auto start = std::chrono::steady_clock::now();
    bool closed = false;
    for (char ch : req) {
      // A send fails once the server's close has been noticed, but one or more may still succeed
      // after it. That is why WaitClosed is also consulted after the loop.
      if (!c.Send(std::string_view(&ch, 1))) {
        closed = true;
        break;
      }
      // At 50 ms a byte, only about eight bytes fit into the 400 ms header deadline, far fewer
      // than the request has.
      std::this_thread::sleep_for(50ms);
      if (std::chrono::steady_clock::now() - start > 10s) break;
    }
    // Renewed by progress, the whole request (about 2.4 s of dripping) would be read and
    // handled: the handler's count below tells, whatever the machine's speed.
    EXPECT_TRUE(closed || c.WaitClosed(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  {
    SCOPED_TRACE("body stalls");
    RawClient c(port_);
    // Three of the ten declared bytes are sent, so the server is left waiting for the rest.
    ASSERT_TRUE(c.Send("POST /stall HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
    EXPECT_TRUE(c.WaitClosed(3s));
  }
  // Only "/one" was complete. The dripped and the stalled request must never have reached the
  // handler.
  EXPECT_EQ(handler_->calls.load(), 1);
}

TEST_F(ServerTest, ShutdownStopsAtTheDeadlineWithARequestInProgress) {
  Start();
  RawClient busy(port_);
  ASSERT_TRUE(busy.Send(Get("/gate")));
  // Shutdown must find this request already in the handler, or it would have nothing to wait for.
  ASSERT_TRUE(handler_->gate.WaitForWaiting(1));
  RawClient idle(port_);
  ASSERT_TRUE(idle.Send(Get("/before")));
  ASSERT_TRUE(idle.Read());

  auto start = std::chrono::steady_clock::now();
  Error err = server_->Shutdown(Context().WithTimeout(300ms));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.message(), "context deadline exceeded");
  // The lower bound shows that Shutdown really waited for the busy request and did not give up
  // early.
  EXPECT_GE(took, 300ms);
  // Waiting for the request would not return before the gate opens below.
  EXPECT_LT(took, 20s);

  EXPECT_TRUE(idle.WaitClosed(2s));            // idle keep-alive connection closed
  EXPECT_FALSE(RawClient(port_).connected());  // listener closed

  // The request in progress still gets its answer, with keep-alive off.
  handler_->gate.Open();
  // The busy connection outlives the failed Shutdown: the error reports that time ran out and does
  // not cut the request off.
  auto res = busy.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "GET /gate ");
  EXPECT_FALSE(res->keep_alive());
  EXPECT_TRUE(busy.WaitClosed());
}

TEST_F(ServerTest, ShutdownWaitsForRequestsThatFinishInTime) {
  Start();
  RawClient busy(port_);
  ASSERT_TRUE(busy.Send(Get("/gate")));
  ASSERT_TRUE(handler_->gate.WaitForWaiting(1));
  // The request finishes while Shutdown waits: the gate opens once the listener is closed,
  // which Shutdown does first.
  auto opener = std::async(std::launch::async, [&] {
    while (RawClient(port_).connected()) std::this_thread::sleep_for(10ms);
    handler_->gate.Open();
  });
  // Runs while the opener thread polls the port. The future from std::async joins in its
  // destructor at the end of the test, so the thread cannot outlive the fixture it uses.
  Error err = server_->Shutdown(Context().WithTimeout(5s));
  EXPECT_FALSE(err) << err.message();
  auto res = busy.Read();
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->keep_alive());

  // Past deadline and only idle connections: nothing is in progress, no error.
  Error again = server_->Shutdown(Context().WithTimeout(0ms));
  EXPECT_FALSE(again) << again.message();
}

TEST(ServerListenTest, ListenErrors) {
  auto handler = std::make_shared<TestHandler>();
  int port = 0;
  // The descriptor stays open until the loop is over, which keeps the port taken for the first
  // case.
  int fd = ListenOnFreePort(&port);
  ASSERT_GE(fd, 0);
  const std::string busy = "127.0.0.1:" + std::to_string(port);

  struct Case {
    ServerOptions opts;
    std::string want;
  };
  // Each case fails at a different step: the port is taken, 99999 exceeds the largest port 65535,
  // the address is from a range reserved for documentation and so belongs to no local interface,
  // or the certificate cannot be opened. With both TLS files absent, the error names the
  // certificate.
  std::vector<Case> cases;
  cases.push_back({{.address = busy}, "listen tcp " + busy + ": bind: Address already in use"});
  cases.push_back({{.address = "127.0.0.1:99999"}, "listen tcp: address 99999: invalid port"});
  cases.push_back(
      {{.address = "192.0.2.1:0"}, "listen tcp 192.0.2.1:0: bind: Cannot assign requested address"});
  cases.push_back(
      {{.address = "127.0.0.1:0", .cert_file = "/nonexistent/cert.pem", .key_file = "/nonexistent/key.pem"},
       "open /nonexistent/cert.pem: No such file or directory"});
  for (auto& c : cases) {
    Server s(c.opts, handler);
    Error err = s.Listen();
    EXPECT_EQ(err.message(), c.want);
  }
  ::close(fd);

  // Shut down before listening: listening reports the closed server.
  Server s({.address = "127.0.0.1:0"}, handler);
  // Without a deadline this would hang if Shutdown waited for anything, but nothing is running
  // yet, so it returns without error.
  EXPECT_FALSE(s.Shutdown(Context()));
  EXPECT_EQ(s.Listen().message(), "http: Server closed");
}

TEST(ServerListenTest, EmptyHostListensOnAllInterfaces) {
  Server s({.address = ":0"}, std::make_shared<TestHandler>());
  ASSERT_FALSE(s.Listen());
  s.Serve();
  RawClient c(s.port());  // IPv4 loopback reaches the all-interfaces listener
  ASSERT_TRUE(c.Send(Get("/any")));
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "GET /any ");
}

// ---- TLS ----

struct TlsFiles {
  std::string dir, cert, key;
};

// Makes a self-signed certificate with an unencrypted key, valid for one day, by running the
// openssl command. The caller removes the directory. The exit code is checked with EXPECT because
// ASSERT needs a function returning void.
TlsFiles MakeCertificate() {
  TlsFiles f;
  f.dir = testsupport::MakeTempDir("kesto-tls");
  f.cert = f.dir + "/cert.pem";
  f.key = f.dir + "/key.pem";
  std::string out;
  int rc = testsupport::RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                    f.key, "-out", f.cert, "-subj", "/CN=localhost", "-days", "1"},
                                   &out);
  EXPECT_EQ(rc, 0) << out;
  return f;
}

// A TLS client limited to one protocol version. Returns the answer text, or the reason
// the handshake failed prefixed with "handshake failed".
std::string TlsGet(int port, int version) {
  // Setting the minimum and the maximum to the same version leaves the server no room to negotiate
  // another one, so the outcome tells whether it accepts exactly this version.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(ctx, 0);  // let the client offer old versions at all
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string result;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    result = "connect failed";
  } else {
    // Limits each blocking receive to 5 s, so that a server that stays silent cannot hang the
    // handshake or the read loop.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
      char buf[256];
      // Takes the oldest error in the queue, the first one recorded, as the reason.
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      result = std::string("handshake failed: ") + buf;
    } else {
      // Asking for the connection to be closed is what ends the read loop below; with keep-alive
      // it would sit until the receive timeout.
      std::string req = "GET /secure HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, req.data(), static_cast<int>(req.size()));
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) result.append(buf, static_cast<std::size_t>(n));
    }
    // SSL_set_fd does not hand over ownership of the socket, so freeing the SSL object leaves the
    // descriptor to be closed separately.
    SSL_free(ssl);
  }
  // OpenSSL keeps its error queue per thread. Clearing it stops leftovers of this call from being
  // reported as the reason in the next one.
  ERR_clear_error();
  ::close(fd);
  SSL_CTX_free(ctx);
  return result;
}

TEST_F(ServerTest, TlsRefusesVersionsBelow12) {
  TlsFiles files = MakeCertificate();
  Start({.cert_file = files.cert, .key_file = files.key});

  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    std::string answer = TlsGet(port_, version);
    // The answer is raw text with status line, headers and body, so the parts are searched for
    // rather than parsed.
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << version << ": " << answer;
    EXPECT_NE(answer.find("X-Tls: 1"), std::string::npos) << answer;
    EXPECT_NE(answer.find("GET /secure "), std::string::npos) << answer;
  }
  for (int version : {TLS1_VERSION, TLS1_1_VERSION}) {
    std::string answer = TlsGet(port_, version);
    // The prefix must be at the very start, so a failed TCP connection, reported as "connect
    // failed", does not pass for a refused handshake.
    EXPECT_EQ(answer.rfind("handshake failed", 0), 0u) << version << ": " << answer;
  }
  // A plain-text client on the TLS port gets no answer and the server goes on.
  RawClient plain(port_);
  ASSERT_TRUE(plain.Send(Get("/plain")));
  EXPECT_FALSE(plain.Read(2s).has_value());
  EXPECT_NE(TlsGet(port_, TLS1_2_VERSION).find("200 OK"), std::string::npos);
  testsupport::RemoveTree(files.dir);
}

// ---- the service's starter ----

TEST(InitHTTPServerTest, LogsServesAndShutsDownWithTheDeadline) {
  testsupport::LogCapture log;
  auto handler = std::make_shared<TestHandler>();
  // A concrete port is picked beforehand because the test needs the number for the log line and
  // for connecting, and gets no server object to ask.
  const int port = testsupport::FreePort();
  config::HTTP cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = port;
  cfg.CertFile = "/nonexistent/cert.pem";  // without KeyFile: plain HTTP
  cfg.ShutdownTimeout = 0;
  CleanupFunc cleanup = InitHTTPServer(Context(), cfg, handler);
  ASSERT_TRUE(testsupport::WaitForPort(port, 5s));
  EXPECT_TRUE(log.Contains("HTTP server is running at 127.0.0.1:" + std::to_string(port) + ".")) << log.Text();

  RawClient c(port);
  ASSERT_TRUE(c.Send(Get("/gate")));
  // The request must be in progress before cleanup, since with none in progress even an expired
  // deadline gives no error.
  ASSERT_TRUE(handler->gate.WaitForWaiting(1));
  auto start = std::chrono::steady_clock::now();
  cleanup();  // ShutdownTimeout 0: the deadline has passed at once
  // Waiting for the request would not return before the gate opens below.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(log.Contains("context deadline exceeded")) << log.Text();
  EXPECT_FALSE(RawClient(port).connected());

  handler->gate.Open();
  // As with Shutdown itself, the request left behind by cleanup is still answered, and its
  // connection is then not kept alive.
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result(), http::status::ok);
  EXPECT_FALSE(res->keep_alive());
}

// Black box: a process whose listener cannot start ends with status 2 and the error on
// standard error, after the start record.
TEST(InitHTTPServerTest, ListenFailureEndsTheProcessWithStatus2) {
  int bound = 0;
  int fd = ListenOnFreePort(&bound);
  ASSERT_GE(fd, 0);
  const std::string port = std::to_string(bound);

  TlsFiles files = MakeCertificate();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  };
  // The arguments are host, port and optionally certificate and key. The last case passes the
  // certificate file as the key: it can be read, but holds no private key, so loading fails later
  // than opening.
  const Case cases[] = {
      {"port in use", {"127.0.0.1", port}, "listen tcp 127.0.0.1:" + port + ": bind: Address already in use"},
      {"key unreadable",
       {"127.0.0.1", "0", files.cert, files.dir + "/missing.pem"},
       "open " + files.dir + "/missing.pem: No such file or directory"},
      {"key is not a key", {"127.0.0.1", "0", files.cert, files.cert}, "tls: failed to load private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {KESTO_HTTPSERVER_PROBE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out;
    int status = testsupport::RunCommand(argv, &out);
    EXPECT_EQ(status, 2) << out;
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
    // The port is matched as it was passed, so the TLS cases expect a logged port of 0 and not one
    // assigned by the system.
    auto logged = out.find("HTTP server is running at 127.0.0.1:" + c.args[1] + ".");
    // Checked separately because npos is the largest value: if the wanted error were absent, the
    // order comparison alone would still pass.
    EXPECT_NE(logged, std::string::npos) << out;
    EXPECT_LT(logged, out.find(c.want)) << out;
  }
  ::close(fd);
  testsupport::RemoveTree(files.dir);
}

TEST(WorkerPoolTest, GrowsOnlyWhenItsThreadsAreStuck) {
  {
    // Quick tasks: one thread keeps up, the pool does not grow. (No quick task stalls for 30 s,
    // however loaded the machine; a pool that grew on queued work alone would.)
    WorkerPool pool(1, 8, 30s, /*stall=*/30s);
    std::atomic<int> done{0};
    // Each task refers to done, which is destroyed before the pool, so the wait below must see all
    // 2000 finished before the block ends.
    for (int i = 0; i < 2000; ++i) pool.Submit([&] { ++done; });
    while (done.load() < 2000) std::this_thread::yield();
    EXPECT_EQ(pool.threads(), 1u);
  }
  {
    // With a stall time of 1 ms a blocked thread soon counts as stuck and the pool adds another.
    // Five tasks stay below the maximum of 8, so the thread count shows demand and not the cap.
    WorkerPool pool(1, 8, 30s, /*stall=*/1ms);
    std::atomic<int> done{0};
    Gate gate;
    for (int i = 0; i < 5; ++i) {
      pool.Submit([&] {
        gate.Wait();
        ++done;
      });
    }
    ASSERT_TRUE(gate.WaitForWaiting(5));  // five blocked tasks, each on a thread of its own
    EXPECT_EQ(pool.threads(), 5u);
    // The gate must open before Join, which waits for the tasks and would otherwise never return.
    gate.Open();
    pool.Join();
    EXPECT_EQ(done.load(), 5);
    EXPECT_EQ(pool.threads(), 0u);
  }
}

}  // namespace
}  // namespace kesto::httpserver
