#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/init/httpserver/httpserver.h"
#include "service/init/httpserver/worker_pool.h"
#include "service/logger/logger.h"

namespace kesto::httpserver {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* kErrServerClosed = "http: Server closed";
// How long a closing connection may take to say goodbye (TLS close_notify, or the client
// closing after a final answer) before it is cut.
constexpr auto kLingerTimeout = std::chrono::seconds(1);
// At most this many bytes are read and dropped while a refused request's rest drains.
constexpr std::size_t kLingerDrainLimit = 256 * 1024;

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted once per second per thread.
std::string_view HttpDate() {
  thread_local std::time_t cached_sec = 0;
  thread_local char buf[40];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_sec || len == 0) {
    // Fixed English names: strftime's would follow the process locale.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    int n =
        std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                      kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    len = n > 0 ? static_cast<std::size_t>(n) : 0;
    cached_sec = now;
  }
  return std::string_view(buf, len);
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  net::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

bool HasToken(std::string_view list, std::string_view token) {
  for (auto t : http::token_list(list)) {
    if (beast::iequals(t, token)) return true;
  }
  return false;
}

bool IsBodylessStatus(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

// Accept failures that pass (out of descriptors, memory, an aborted handshake): retried.
bool IsTemporaryAcceptError(const beast::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// A warning at most every 10 s per call site: a flood of bad connections must not flood the
// log as well. `last` is the call site's own clock reading.
template <class... Args>
void WarnRateLimited(std::atomic<std::int64_t>& last, fmt::format_string<Args...> format, Args&&... args) {
  const std::int64_t now = Clock::now().time_since_epoch().count();
  std::int64_t before = last.load();
  const std::int64_t gap = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(10)).count();
  if (before != 0 && now - before < gap) return;
  if (!last.compare_exchange_strong(before, now)) return;
  if (logger::Enabled(logger::kWarn)) logger::PlainLog(logger::kWarn, fmt::format(format, std::forward<Args>(args)...));
}

// OpenSSL's own reason for the last failure, or the error code's text.
std::string SslErrorText(const beast::error_code& ec) {
  if (ec.category() == net::error::get_ssl_category()) {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    if (reason != nullptr) return reason;
  }
  return ec.message();
}

}  // namespace

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // All three run on the connection's event loop.
  virtual void CloseIfIdle(std::function<void()> done) = 0;
  virtual void ForceClose() = 0;
  // Closes the connection if it still waits for a request (to make room for a new one).
  virtual void Shed() = 0;

  // Read by the listener to pick a connection to shed: atomic, as the connection's own loop
  // writes them. `idle_since` is a steady-clock count, valid while `idle` is true.
  std::atomic<bool> idle{false};
  std::atomic<std::int64_t> idle_since{0};
  // Set by the listener once it chose this connection, so that it is chosen once.
  std::atomic<bool> shedding{false};
};

// Connections use their loop's concrete executor: the type-erased default costs a copy and a
// destruction of the executor in every asynchronous step.
using LoopExecutor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, LoopExecutor>;
using TcpStream = beast::basic_stream<tcp, LoopExecutor, beast::unlimited_rate_policy>;

struct Server::Impl {
  ServerOptions opts;
  std::shared_ptr<HttpHandler> handler;
  std::shared_ptr<BodyBudget> budget;
  std::size_t max_connections;

  // Connection bookkeeping comes before the loops, so it outlives connections that a loop
  // still holds when it is destroyed. The flags are atomic: every connection reads them on
  // the I/O threads while the owner flips them.
  std::atomic<bool> keep_alive{true};
  std::atomic<bool> shutting_down{false};

  std::mutex mu;
  std::condition_variable sessions_cv;  // a connection finished its last answer
  // Guarded by mu. Every open connection; `busy` counts those not yet done with their last
  // answer (shutdown waits for them; a connection saying goodbye no longer counts).
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;
  std::size_t busy = 0;
  bool listening = false;
  bool serving = false;
  int port = 0;

  // One event loop per I/O thread. A connection lives on one loop for its whole life, so its
  // steps are serialised without a strand; the listener lives on the first loop.
  std::vector<std::unique_ptr<net::io_context>> loops;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  std::size_t next_loop = 0;  // round robin; used on the first loop only
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{*loops.front()};
  net::steady_timer accept_backoff{*loops.front()};
  std::chrono::milliseconds backoff{0};
  std::function<void(const Error&)> on_fatal;
  std::vector<std::thread> io_threads;
  WorkerPool workers;

  Impl(ServerOptions o, std::shared_ptr<HttpHandler> h)
      : opts(std::move(o)),
        handler(std::move(h)),
        budget(std::make_shared<BodyBudget>(opts.body_memory > 0 ? opts.body_memory : kDefaultBodyMemory,
                                            opts.body_memory_wait)),
        max_connections(opts.max_connections > 0 ? opts.max_connections : DefaultMaxConnections()),
        loops(MakeLoops(opts.io_threads)),
        workers(opts.min_workers, opts.max_workers == 0 ? 1024 : opts.max_workers) {}

  static std::vector<std::unique_ptr<net::io_context>> MakeLoops(std::size_t n) {
    if (n == 0) n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
    std::vector<std::unique_ptr<net::io_context>> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(std::make_unique<net::io_context>(1));
    return out;
  }
  net::io_context& ListenerLoop() { return *loops.front(); }

  Error LoadTls();
  Error Listen();
  void Serve(std::function<void(const Error&)> fatal);
  static void RunLoop(net::io_context& loop);
  void DoAccept();
  bool MakeRoom();
  static void RefuseConnection(Socket& socket);
  void OnAccept(const beast::error_code& ec, Socket socket);
  Error Shutdown(const Context& ctx);
  void ForceCloseAll();
  void StopThreads();

  // Returns false (and registers nothing) once shutdown has begun.
  bool Register(const std::shared_ptr<SessionBase>& s) {
    std::lock_guard lock(mu);
    if (shutting_down.load()) return false;
    sessions.emplace(s.get(), s);
    ++busy;
    return true;
  }
  // Called once per registered connection, when its last answer is written or it closes.
  void Done() {
    std::lock_guard lock(mu);
    if (--busy == 0) sessions_cv.notify_all();
  }
  void Unregister(SessionBase* s) {
    std::lock_guard lock(mu);
    sessions.erase(s);
  }
  std::vector<std::shared_ptr<SessionBase>> Snapshot() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<SessionBase>> out;
    out.reserve(sessions.size());
    for (auto& [p, w] : sessions) {
      if (auto s = w.lock()) out.push_back(std::move(s));
    }
    return out;
  }

  // Runs the refusal's handler; one that throws after all gets the default answer.
  void CallRefused(Request& req, Response& res, Refusal why) {
    try {
      handler->ServeRefused(req, res, why);
    } catch (...) {
      logger::Errorf("http: panic refusing {}: {}", req.remote_addr, CurrentExceptionText());
      res = Response{};
      handler->HttpHandler::ServeRefused(req, res, why);
    }
  }

  // Runs the handler; a handler that throws after all gets a plain 500.
  void CallHandler(Request& req, Response& res) {
    try {
      handler->ServeHTTP(req, res);
    } catch (const std::exception& e) {
      logger::Errorf("http: panic serving {}: {}", req.remote_addr, e.what());
      res = Response{http::status::internal_server_error, req.message.version()};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.set(http::field::connection, "close");
      res.body() = "500 Internal Server Error";
    } catch (...) {
      logger::Errorf("http: panic serving {}: unknown exception", req.remote_addr);
      res = Response{http::status::internal_server_error, req.message.version()};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.set(http::field::connection, "close");
      res.body() = "500 Internal Server Error";
    }
  }
};

namespace {

// One connection: read a whole request, hand it to a worker, write the answer, repeat. All
// steps run on the connection's event loop (one thread); the worker touches only req_/res_
// while the loop waits for it (state kHandling).
template <bool kTls>
class Session : public SessionBase, public std::enable_shared_from_this<Session<kTls>> {
 public:
  using Stream = std::conditional_t<kTls, beast::ssl_stream<TcpStream>, TcpStream>;

  template <class... Tls>
  Session(Server::Impl* srv, Socket&& socket, std::string remote, Tls&... tls)
      : srv_(srv), stream_(std::move(socket), tls...), remote_(std::move(remote)) {}

  ~Session() override {
    if (registered_ && !done_) srv_->Done();
    srv_->Unregister(this);
  }

  auto Executor() { return stream_.get_executor(); }

  void Run() {
    if (!srv_->Register(this->shared_from_this())) return Close();
    registered_ = true;
    if constexpr (kTls) {
      state_ = State::kHandshake;
      Lowest().expires_after(srv_->opts.header_timeout);
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](
                                                            beast::error_code ec) { self->OnHandshake(ec); });
    } else {
      DoRead();
    }
  }

  void CloseIfIdle(std::function<void()> done) override {
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this(), done = std::move(done)] {
      if (self->state_ == State::kIdle || self->state_ == State::kHandshake) self->Close();
      done();
    });
  }

  void ForceClose() override {
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->Close(); });
  }

  void Shed() override {
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->state_ == State::kIdle) return self->Close();
      self->shedding.store(false);  // busy again meanwhile: may be chosen another time
    });
  }

 private:
  enum class State { kHandshake, kIdle, kReading, kHandling, kWriting, kClosing, kClosed };

  TcpStream& Lowest() { return beast::get_lowest_layer(stream_); }

  void SetIdle(bool on) {
    if (on) idle_since.store(Clock::now().time_since_epoch().count());
    idle.store(on);
  }

  void OnHandshake(const beast::error_code& ec) {
    if (ec) {
      if (ec != net::error::operation_aborted && ec != beast::error::timeout) {
        logger::Debugf("http: TLS handshake error from {}: {}", remote_, SslErrorText(ec));
      }
      return Close();
    }
    DoRead();
  }

  // Waits for the next request. Until its first byte arrives the connection is idle.
  void DoRead() {
    if (state_ == State::kClosed) return;
    if (srv_->shutting_down.load()) return Close();
    parser_.emplace();
    parser_->header_limit(srv_->opts.header_limit);
    parser_->body_limit(srv_->opts.body_limit);
    reservation_ = BodyReservation(srv_->budget);
    body_timed_out_ = false;
    if (buffer_.size() > 0) return ReadHeader();  // pipelined request already here
    SetIdle(true);
    state_ = State::kIdle;
    Lowest().expires_after(srv_->opts.idle_timeout);
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->OnFirstBytes(ec, n);
                            });
  }

  void OnFirstBytes(const beast::error_code& ec, std::size_t n) {
    SetIdle(false);
    if (ec) return Close();  // peer gone, idle timeout, shed or closed by shutdown
    buffer_.commit(n);
    ReadHeader();
  }

  // The header deadline runs from the first byte and is not renewed by progress.
  void ReadHeader() {
    state_ = State::kReading;
    Lowest().expires_after(srv_->opts.header_timeout);
    ContinueHeader();
  }

  void ContinueHeader() {
    // Empty lines before a request line are ignored (left over from a client's previous
    // request body, as some clients send them).
    if (!parser_->got_some()) {
      while (buffer_.size() >= 2 && BufferView().substr(0, 2) == "\r\n") buffer_.consume(2);
    }
    beast::error_code ec = Feed();
    if (ec == http::error::need_more) {
      return stream_.async_read_some(buffer_.prepare(kReadChunk),
                                     [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                                       if (ec) return self->OnReadError(ec);
                                       self->buffer_.commit(n);
                                       self->ContinueHeader();
                                     });
    }
    if (ec) return OnReadError(ec);
    OnHeader();
  }

  std::string_view BufferView() const {
    return std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  }

  // Hands the buffered bytes to the parser: up to the end of the header while the header is
  // read, else as much of the body as is there. need_more: the buffer is used up.
  // A field that the message cannot store (Beast's fields hold names and values below
  // 64 KiB and throw beyond) counts as a header over the limit.
  beast::error_code Feed() {
    beast::error_code ec;
    try {
      while (!parser_->is_done()) {
        if (buffer_.size() == 0) return http::error::need_more;
        const bool in_header = !parser_->is_header_done();
        std::size_t used = parser_->put(buffer_.data(), ec);
        if (in_header && !ec && parser_->is_header_done() && HasObsFold(BufferView().substr(0, used))) {
          return http::error::bad_field;
        }
        buffer_.consume(used);
        if (ec) return ec;
        if (in_header && parser_->is_header_done()) return ec;  // the caller looks at it first
        if (used == 0) return http::error::need_more;
      }
    } catch (const std::length_error&) {
      return http::error::header_limit;
    }
    return ec;
  }

  // Line folding (CRLF followed by space or tab) is obsolete and lets two parsers read one
  // header differently ("Transfer-Encoding:\r\n chunked"): refused outright.
  static bool HasObsFold(std::string_view header) {
    for (auto at = header.find("\r\n"); at != std::string_view::npos; at = header.find("\r\n", at + 2)) {
      if (at + 2 < header.size() && (header[at + 2] == ' ' || header[at + 2] == '\t')) return true;
    }
    return false;
  }

  void OnHeader() {
    const auto& h = parser_->get();
    if (h.version() != 10 && h.version() != 11) {
      return Refuse(http::status::http_version_not_supported, "505 HTTP Version Not Supported");
    }
    if (h.version() >= 11) {
      auto hosts = h.count(http::field::host);
      if (hosts == 0)
        return Refuse(http::status::bad_request, "400 Bad Request: missing required Host header");
      if (hosts > 1) return Refuse(http::status::bad_request, "400 Bad Request: too many Host headers");
    }
    auto te = h.find(http::field::transfer_encoding);
    if (te != h.end() && !beast::iequals(te->value(), "chunked")) {
      return Refuse(http::status::not_implemented, "501 Not Implemented: unsupported transfer encoding");
    }
    auto expect = h.find(http::field::expect);
    if (expect != h.end() && !beast::iequals(expect->value(), "100-continue")) {
      return Refuse(http::status::expectation_failed, "417 Expectation Failed");
    }
    if (parser_->is_done()) return Dispatch();
    // The body's memory is reserved before it is read: all of a declared length at once, a
    // chunked body as it grows.
    const std::uint64_t declared = parser_->content_length().value_or(0);
    ReserveThen(declared, [self = this->shared_from_this()] {
      const auto& h = self->parser_->get();
      auto expect = h.find(http::field::expect);
      self->body_deadline_ = Clock::now() + self->srv_->opts.body_total_timeout;
      if (expect != h.end() && h.version() >= 11) return self->SendContinue();
      self->ReadBody();
    });
  }

  // Runs `then` once `n` more bytes of the body budget are held; waits for them as the budget
  // allows, else refuses the request with 503.
  void ReserveThen(std::uint64_t n, std::function<void()> then) {
    if (reservation_.Grow(n)) return then();
    reserve_until_ = Clock::now() + srv_->budget->wait();
    PollReserve(n, std::move(then));
  }

  void PollReserve(std::uint64_t n, std::function<void()> then) {
    if (reservation_.Grow(n)) return then();
    if (Clock::now() >= reserve_until_) return RefuseBody(Refusal::kNoMemory);
    timer_.expires_after(std::chrono::milliseconds(10));
    timer_.async_wait([self = this->shared_from_this(), n, then = std::move(then)](beast::error_code ec) mutable {
      if (ec || self->state_ == State::kClosed) return;
      self->PollReserve(n, std::move(then));
    });
  }

  void SendContinue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    Lowest().expires_after(srv_->opts.write_timeout);
    net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->Close();
                       self->ReadBody();
                     });
  }

  // Reads the body. Each read may pause at most body_timeout, and the whole body must arrive
  // within body_total_timeout of its start; past either the request is answered 408.
  void ReadBody() {
    beast::error_code ec = Feed();
    if (!ec && !parser_->is_done()) ec = http::error::need_more;
    if (ec && ec != http::error::need_more) return OnReadError(ec);
    // A chunked body grows beyond what was reserved: reserve the rest in steps.
    const std::uint64_t held = parser_->get().body().capacity();
    if (held > reservation_.bytes()) {
      const std::uint64_t step = std::max<std::uint64_t>(held - reservation_.bytes(), kReserveStep);
      return ReserveThen(step, [self = this->shared_from_this()] { self->ReadBody(); });
    }
    if (!ec) return Dispatch();
    const auto now = Clock::now();
    if (now >= body_deadline_) return RefuseBody(Refusal::kBodyTimeout);
    Lowest().expires_never();
    const auto gen = ++timer_gen_;
    timer_.expires_at(std::min(now + srv_->opts.body_timeout, body_deadline_));
    timer_.async_wait([self = this->shared_from_this(), gen](beast::error_code ec) {
      if (ec || gen != self->timer_gen_ || self->state_ != State::kReading) return;
      self->body_timed_out_ = true;
      beast::error_code ignored;
      self->Lowest().socket().cancel(ignored);
    });
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              ++self->timer_gen_;
                              self->timer_.cancel();
                              if (self->body_timed_out_) return self->RefuseBody(Refusal::kBodyTimeout);
                              if (ec) return self->OnReadError(ec);
                              self->buffer_.commit(n);
                              self->ReadBody();
                            });
  }

  void OnReadError(const beast::error_code& ec) {
    if (ec == http::error::header_limit) {
      return Refuse(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
    }
    if (ec == http::error::body_limit) return RefuseBody(Refusal::kBodyTooLarge);
    if (ec == http::error::bad_version && RequestLineHasOtherVersion()) {
      return Refuse(http::status::http_version_not_supported, "505 HTTP Version Not Supported");
    }
    // Peer gone (also in the middle of a message), timeout, shutdown, TLS failure: nobody to
    // answer, or nothing sensible to say.
    if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec == beast::error::timeout || ec == net::error::eof ||
        ec.category() != http::make_error_code(http::error::bad_method).category()) {
      return Close();
    }
    Refuse(http::status::bad_request, "400 Bad Request");
  }

  // A well-formed "HTTP/d.d" at the end of the request line (the parser takes only 1.0 and
  // 1.1 and reports any other as malformed).
  bool RequestLineHasOtherVersion() const {
    std::string_view data = BufferView();
    auto eol = data.find("\r\n");
    if (eol == std::string_view::npos || eol < 8) return false;
    std::string_view v = data.substr(eol - 8, 8);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return v.substr(0, 5) == "HTTP/" && digit(v[5]) && v[6] == '.' && digit(v[7]);
  }

  // A request whose body is not taken: the handler answers from its header alone, and the
  // connection closes afterwards (the rest of the body is never read).
  void RefuseBody(Refusal why) {
    state_ = State::kHandling;
    Lowest().expires_never();
    auto message = parser_->release();
    std::string().swap(message.body());
    req_.message = std::move(message);
    req_.remote_addr = remote_;
    req_.tls = kTls;
    req_version_ = req_.message.version() == 10 ? 10 : 11;
    req_keep_alive_ = false;
    req_head_ = req_.message.method() == http::verb::head;
    parser_.reset();
    reservation_.Reset();
    res_ = Response{static_cast<http::status>(static_cast<unsigned>(why)), req_version_};
    srv_->CallRefused(req_, res_, why);
    (void)std::exchange(req_, Request{});
    res_.set(http::field::connection, "close");
    OnHandled();
  }

  void Dispatch() {
    state_ = State::kHandling;
    Lowest().expires_never();
    req_.message = parser_->release();
    req_.reservation = std::move(reservation_);
    req_.remote_addr = remote_;
    req_.tls = kTls;
    req_keep_alive_ = req_.message.keep_alive();
    req_head_ = req_.message.method() == http::verb::head;
    req_version_ = req_.message.version();
    parser_.reset();
    if (srv_->handler->AnswersAtOnce(req_)) {
      // Cheaper than two thread hand-overs for answers made from memory (unknown paths,
      // wrong methods); the next request of this connection waits for it either way.
      res_ = Response{http::status::ok, req_version_};
      srv_->CallHandler(req_, res_);
      (void)std::exchange(req_, Request{});  // the body goes before its reservation
      return OnHandled();
    }
    srv_->workers.Submit([self = this->shared_from_this()] {
      self->res_ = Response{http::status::ok, self->req_version_};
      self->srv_->CallHandler(self->req_, self->res_);
      // The body may be large: free it (then its reservation) before handing back to the loop.
      (void)std::exchange(self->req_, Request{});
      net::post(self->stream_.get_executor(), [self] { self->OnHandled(); });
    });
  }

  void OnHandled() {
    if (state_ == State::kClosed) return;  // closed by a forced shutdown meanwhile
    res_.version(req_version_);
    auto conn = res_.find(http::field::connection);
    bool keep = srv_->keep_alive.load() && req_keep_alive_ &&
                !(conn != res_.end() && HasToken(conn->value(), "close"));
    const unsigned status = res_.result_int();
    if (IsBodylessStatus(status)) {
      res_.body().clear();
      if (status != 304) {
        res_.erase(http::field::content_length);
        res_.erase(http::field::transfer_encoding);
      }
    } else if (req_head_) {
      if (res_.find(http::field::content_length) == res_.end()) res_.content_length(res_.body().size());
      res_.erase(http::field::transfer_encoding);
      res_.body().clear();
    } else {
      res_.prepare_payload();
    }
    res_.keep_alive(keep);
    if (res_.find(http::field::date) == res_.end()) res_.set(http::field::date, HttpDate());
    res_keep_alive_ = keep;
    Write();
  }

  // A request the server answers itself; the connection closes afterwards.
  void Refuse(http::status status, std::string_view text) {
    res_ = Response{status, 11};
    res_.set(http::field::content_type, "text/plain; charset=utf-8");
    res_.set(http::field::date, HttpDate());
    res_.body().assign(text.data(), text.size());
    res_.keep_alive(false);
    res_.prepare_payload();
    res_keep_alive_ = false;
    parser_.reset();
    Write();
  }

  void Write() {
    state_ = State::kWriting;
    Lowest().expires_after(srv_->opts.write_timeout);
    http::async_write(stream_, res_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->OnWrite(ec);
    });
  }

  void OnWrite(const beast::error_code& ec) {
    if (ec) return Close();
    res_ = Response{};
    if (!res_keep_alive_) return Linger();
    DoRead();
  }

  // After a final answer: say goodbye and give the client a moment to read the answer and
  // close, so that unread request bytes do not turn our close into a reset that destroys the
  // answer on its way.
  void Linger() {
    state_ = State::kClosing;
    MarkDone();
    Lowest().expires_after(kLingerTimeout);
    if constexpr (kTls) {
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->Close(); });
    } else {
      beast::error_code ignored;
      Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      buffer_.clear();
      Drain();
    }
  }

  void Drain() {
    Lowest().async_read_some(buffer_.prepare(kReadChunk),
                             [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                               self->drained_ += n;
                               if (ec || self->drained_ > kLingerDrainLimit) return self->Close();
                               self->Drain();
                             });
  }

  void Close() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    SetIdle(false);
    timer_.cancel();
    beast::error_code ignored;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Lowest().close();
    MarkDone();
    srv_->Unregister(this);
  }

  void MarkDone() {
    if (registered_ && !done_) {
      done_ = true;
      srv_->Done();
    }
  }

  static constexpr std::size_t kReadChunk = 16 * 1024;
  // A chunked body's reservation grows by at least this much at a time.
  static constexpr std::uint64_t kReserveStep = 1 << 20;

  Server::Impl* srv_;  // outlives every connection (see ~Server)
  Stream stream_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  BodyReservation reservation_;  // for the body being read; handed on with the request
  // Body time limits and waits for the body budget. timer_gen_ tells a stale expiry from the
  // current one (both run on this loop).
  net::steady_timer timer_{stream_.get_executor()};
  std::uint64_t timer_gen_ = 0;
  bool body_timed_out_ = false;
  Clock::time_point body_deadline_{};
  Clock::time_point reserve_until_{};
  State state_ = State::kIdle;
  Request req_;
  Response res_;
  bool req_keep_alive_ = false;
  bool req_head_ = false;
  unsigned req_version_ = 11;
  bool res_keep_alive_ = false;
  std::size_t drained_ = 0;
  bool registered_ = false;
  bool done_ = false;
};

}  // namespace

Error Server::Impl::LoadTls() {
  // Unreadable files are reported as such rather than as an OpenSSL decoding failure.
  for (const std::string* path : {&opts.cert_file, &opts.key_file}) {
    std::ifstream f(*path, std::ios::binary);
    if (!f) return Error::New(fmt::format("open {}: {}", *path, std::strerror(errno)));
  }
  tls.emplace(ssl::context::tls_server);
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  if (SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION) != 1) {
    return Error::New("tls: cannot set the lowest protocol version");
  }
  beast::error_code ec;
  tls->use_certificate_chain_file(opts.cert_file, ec);
  if (ec)
    return Error::New(
        fmt::format("tls: failed to load certificate {}: {}", opts.cert_file, SslErrorText(ec)));
  tls->use_private_key_file(opts.key_file, ssl::context::pem, ec);
  if (ec)
    return Error::New(fmt::format("tls: failed to load private key {}: {}", opts.key_file, SslErrorText(ec)));
  if (SSL_CTX_check_private_key(tls->native_handle()) != 1) {
    return Error::New("tls: private key does not match public key");
  }
  return {};
}

Error Server::Impl::Listen() {
  // Held throughout, so a shutdown that comes meanwhile finds the listener either not yet
  // opened (and this returns "closed") or complete (and it closes it).
  std::lock_guard lock(mu);
  if (shutting_down.load()) return Error::New(kErrServerClosed);
  if (listening) return Error::New("http: Server already listening");
  if (!opts.cert_file.empty() && !opts.key_file.empty()) {
    if (Error err = LoadTls()) return err;
  }

  const std::string& address = opts.address;
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return Error::New(fmt::format("listen tcp: address {}: missing port in address", address));
  }
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long port_num = 0;
  bool port_ok = !port_text.empty() && port_text.size() <= 5 &&
                 std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (port_ok) port_num = std::stoul(port_text);
  if (!port_ok || port_num > 65535) {
    return Error::New(fmt::format("listen tcp: address {}: invalid port", port_text));
  }

  tcp::endpoint endpoint;
  beast::error_code ec;
  if (host.empty()) {
    // All interfaces: one IPv6 socket that also takes IPv4, or IPv4 alone without IPv6.
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port_num));
    tcp::acceptor probe(ListenerLoop());
    probe.open(tcp::v6(), ec);
    if (ec) endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port_num));
  } else {
    tcp::resolver resolver(ListenerLoop());
    auto results =
        resolver.resolve(host, port_text, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      return Error::New(fmt::format("listen tcp: lookup {}: {}", host, ec ? ec.message() : "no such host"));
    }
    endpoint = results.begin()->endpoint();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        endpoint = r.endpoint();
        break;
      }
    }
  }

  acceptor.open(endpoint.protocol(), ec);
  if (ec) return Error::New(fmt::format("listen tcp {}: socket: {}", address, ec.message()));
  if (host.empty() && endpoint.protocol() == tcp::v6()) acceptor.set_option(net::ip::v6_only(false), ec);
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return Error::New(fmt::format("listen tcp {}: bind: {}", address, ec.message()));
  }
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return Error::New(fmt::format("listen tcp {}: listen: {}", address, ec.message()));
  }
  listening = true;
  port = acceptor.local_endpoint(ec).port();
  return {};
}

void Server::Impl::Serve(std::function<void(const Error&)> fatal) {
  {
    std::lock_guard lock(mu);
    if (!listening || serving || shutting_down.load()) return;
    serving = true;
    on_fatal = std::move(fatal);
    for (auto& loop : loops) {
      work.emplace_back(loop->get_executor());
      io_threads.emplace_back([l = loop.get()] { RunLoop(*l); });
    }
  }
  net::dispatch(ListenerLoop(), [this] { DoAccept(); });
}

std::size_t DefaultMaxConnections() {
  rlimit rl{};
  std::uint64_t files = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) files = rl.rlim_cur;
  if (files > (1u << 20)) files = 1u << 20;
  return std::max<std::size_t>(16, static_cast<std::size_t>(files * 9 / 10));
}

void Server::Impl::RunLoop(net::io_context& loop) {
  static std::atomic<std::int64_t> last_warning{0};
  for (;;) {
    try {
      loop.run();
      return;
    } catch (...) {
      // The failing step's handler (and with it the connection's last reference) is gone:
      // that connection is closed; the loop goes on with the others.
      WarnRateLimited(last_warning, "http: connection closed after an exception: {}", CurrentExceptionText());
    }
  }
}

// Closes the connection that has waited longest for a request. False when none waits.
bool Server::Impl::MakeRoom() {
  std::shared_ptr<SessionBase> oldest;
  std::int64_t oldest_since = 0;
  {
    std::lock_guard lock(mu);
    for (auto& [p, w] : sessions) {
      if (!p->idle.load() || p->shedding.load()) continue;
      const std::int64_t since = p->idle_since.load();
      if (oldest && since >= oldest_since) continue;
      if (auto s = w.lock()) {
        oldest = std::move(s);
        oldest_since = since;
      }
    }
  }
  if (!oldest || oldest->shedding.exchange(true)) return false;
  oldest->Shed();
  return true;
}

// No room for another connection: a short 503 (best effort, never blocking), then close.
void Server::Impl::RefuseConnection(Socket& socket) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; charset=utf-8\r\n"
      "Content-Length: 58\r\nConnection: close\r\n\r\n"
      "{\"code\":503,\"message\":\"服务器繁忙，请稍后再试\"}";
  beast::error_code ignored;
  (void)::send(socket.native_handle(), kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

void Server::Impl::DoAccept() {
  if (!acceptor.is_open()) return;
  net::io_context& loop = *loops[next_loop++ % loops.size()];
  acceptor.async_accept(
      loop.get_executor(), [this](beast::error_code ec, Socket socket) { OnAccept(ec, std::move(socket)); });
}

void Server::Impl::OnAccept(const beast::error_code& ec, Socket socket) {
  if (ec) {
    if (ec == net::error::operation_aborted || shutting_down.load() || !acceptor.is_open()) return;
    if (IsTemporaryAcceptError(ec)) {
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      logger::Errorf("http: Accept error: {}; retrying in {}ms", ec.message(), backoff.count());
      accept_backoff.expires_after(backoff);
      accept_backoff.async_wait([this](beast::error_code wec) {
        if (!wec) DoAccept();
      });
      return;
    }
    beast::error_code ignored;
    auto local = acceptor.local_endpoint(ignored);
    acceptor.close(ignored);
    if (on_fatal) on_fatal(Error::New(fmt::format("accept tcp {}: {}", FormatEndpoint(local), ec.message())));
    return;
  }
  backoff = std::chrono::milliseconds(0);
  std::size_t open;
  {
    std::lock_guard lock(mu);
    open = sessions.size();
  }
  if (open >= max_connections && !MakeRoom()) {
    static std::atomic<std::int64_t> last_warning{0};
    WarnRateLimited(last_warning, "http: {} connections open, the limit: new connections are refused",
                    open);
    if (!tls) RefuseConnection(socket);
    return DoAccept();
  }
  beast::error_code opt_ec;
  socket.set_option(tcp::no_delay(true), opt_ec);
  socket.set_option(net::socket_base::keep_alive(true), opt_ec);
  auto peer = socket.remote_endpoint(opt_ec);
  std::string remote = opt_ec ? std::string() : FormatEndpoint(peer);
  if (tls) {
    auto s = std::make_shared<Session<true>>(this, std::move(socket), std::move(remote), *tls);
    net::dispatch(s->Executor(), [s] { s->Run(); });
  } else {
    auto s = std::make_shared<Session<false>>(this, std::move(socket), std::move(remote));
    net::dispatch(s->Executor(), [s] { s->Run(); });
  }
  DoAccept();
}

Error Server::Impl::Shutdown(const Context& ctx) {
  keep_alive.store(false);
  // Stop listening before returning.
  auto close_listener = [this] {
    beast::error_code ignored;
    acceptor.close(ignored);
    accept_backoff.cancel();
  };
  bool running;
  {
    std::lock_guard lock(mu);
    shutting_down.store(true);
    running = serving;
    if (!running) close_listener();  // no I/O thread uses it yet
  }
  if (running) {
    std::promise<void> closed;
    net::dispatch(ListenerLoop(), [&] {
      close_listener();
      closed.set_value();
    });
    closed.get_future().wait();
    // Close the connections that wait for a request; wait until each has checked.
    auto sessions = Snapshot();
    std::mutex done_mu;
    std::condition_variable done_cv;
    std::size_t pending = sessions.size();
    for (auto& s : sessions) {
      s->CloseIfIdle([&] {
        std::lock_guard lock(done_mu);
        if (--pending == 0) done_cv.notify_all();
      });
    }
    std::unique_lock done_lock(done_mu);
    done_cv.wait(done_lock, [&] { return pending == 0; });
  }

  std::unique_lock lock(mu);
  auto idle = [&] { return busy == 0; };
  if (auto deadline = ctx.Deadline()) {
    if (!sessions_cv.wait_until(lock, *deadline, idle)) return Error::New("context deadline exceeded");
  } else {
    sessions_cv.wait(lock, idle);
  }
  return {};
}

void Server::Impl::ForceCloseAll() {
  for (auto& s : Snapshot()) s->ForceClose();
}

void Server::Impl::StopThreads() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu);
    threads.swap(io_threads);
    work.clear();
  }
  for (auto& t : threads) t.join();
}

Server::Server(ServerOptions options, std::shared_ptr<HttpHandler> handler)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() {
  // Zero deadline: listener and idle connections close at once; then cut the rest, wait for
  // the handlers still running, and let the I/O threads finish what those leave behind.
  impl_->Shutdown(Context().WithDeadline(Clock::now()));
  impl_->ForceCloseAll();
  impl_->workers.Join();
  impl_->ForceCloseAll();
  impl_->StopThreads();
}

Error Server::Listen() { return impl_->Listen(); }
void Server::Serve(std::function<void(const Error&)> on_fatal) { impl_->Serve(std::move(on_fatal)); }
int Server::port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}
void Server::SetKeepAlivesEnabled(bool on) { impl_->keep_alive.store(on); }
Error Server::Shutdown(const Context& ctx) { return impl_->Shutdown(ctx); }

}  // namespace kesto::httpserver
