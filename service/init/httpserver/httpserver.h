#pragma once
// The HTTP/1.1 server of the service (plain or TLS) and its starter.
//
// Connections are served asynchronously on a few I/O threads, so an idle keep-alive
// connection costs no thread. Each request is read whole, then handed to an elastic worker
// pool (HttpHandler::ServeHTTP may block for a long time without delaying other requests),
// unless the handler says it answers that request at once (HttpHandler::AnswersAtOnce); the
// requests of one connection are answered in order. The server itself answers requests
// it cannot pass on: 400 (malformed request line, headers or chunking; obsolete line
// folding; HTTP/1.1 without Host), 417 (unknown Expect), 431 (header over the limit, or one
// field name or value of 64 KiB or more), 501 (transfer coding other than chunked), 505
// (HTTP version other than 1.0/1.1), each closing the connection. A request whose body it
// will not take — longer than the limit (413), too slow (408), no room in the body budget
// (503) — goes to HttpHandler::ServeRefused with its header only, and the connection closes
// after that answer. Empty lines before a request line are ignored.
//
// Connections beyond max_connections make room by closing the connection that has waited
// longest for its next request; when none waits, the new one is answered 503 and closed.
// An exception escaping while one connection is served closes that connection only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "service/config/sections.h"
#include "service/context/context.h"
#include "service/init/httpserver/handler.h"
#include "service/util/errors/error.h"

namespace kesto::httpserver {

inline constexpr std::uint64_t kDefaultBodyMemory = 256ull << 20;

// The soft limit of open files less a reserve for everything else the process opens (stores,
// bus, log files, temporary upload files): 90% of it, at least 16.
std::size_t DefaultMaxConnections();

struct ServerOptions {
  // "host:port"; an empty host listens on all interfaces (IPv6 and IPv4), port 0 on a free port.
  std::string address{};
  // TLS (1.2 and newer) when both are set: PEM certificate chain and private key.
  std::string cert_file{};
  std::string key_file{};
  // Longest request body in bytes (after de-chunking); a longer one is answered 413.
  std::uint64_t body_limit = kDefaultBodyLimit;
  // Longest request line plus header fields in bytes; a longer one is answered 431.
  std::uint32_t header_limit = 1 << 20;
  // A connection without a request in progress is closed after this long.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  // From the first byte of a request (or the TCP accept, over TLS including the handshake)
  // until its header is complete; a slower client is disconnected.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(30);
  // Longest pause while a body is being received, and longest time for the whole body from
  // the end of its header; past either the request is refused with 408.
  std::chrono::milliseconds body_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds body_total_timeout = std::chrono::seconds(300);
  // Longest time for writing one answer.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
  // Open connections at most; 0: DefaultMaxConnections().
  std::size_t max_connections = 0;
  // Bytes of request bodies held in memory at once, across all connections (see BodyBudget),
  // and how long a request waits for room before it is refused with 503.
  std::uint64_t body_memory = kDefaultBodyMemory;
  std::chrono::milliseconds body_memory_wait = std::chrono::seconds(2);
  // I/O threads; 0: the number of processors, at most 4.
  std::size_t io_threads = 0;
  // Handler threads kept alive, and the most that run at once. More than min_workers start
  // only while all are blocked (see WorkerPool).
  std::size_t min_workers = 4;
  std::size_t max_workers = 1024;
};

class Server {
 public:
  Server(ServerOptions options, std::shared_ptr<HttpHandler> handler);
  // Shuts down at once if that has not happened, then waits for handlers in progress.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the certificate and key (TLS), resolves the address and starts listening. Errors
  // read like "listen tcp 127.0.0.1:8080: bind: Address already in use". After Shutdown has
  // begun: the error "http: Server closed".
  Error Listen();
  // Accepts connections on the I/O threads (after a successful Listen). `on_fatal` is called
  // once, from an I/O thread, if the listener fails for good.
  void Serve(std::function<void(const Error&)> on_fatal = {});
  // The port listened on (after Listen).
  int port() const;

  // Keep-alive on (default) or off; off makes every following answer close its connection.
  void SetKeepAlivesEnabled(bool on);

  // Orderly shutdown: stops listening, turns keep-alive off, closes idle connections and waits
  // until the requests in progress have been answered or the deadline of `ctx` has passed (no
  // deadline: waits as long as it takes). Returns the error "context deadline exceeded" when
  // connections were still busy at the deadline; they go on to finish in the background.
  Error Shutdown(const Context& ctx);

  struct Impl;  // the implementation's, opaque here

 private:
  std::shared_ptr<Impl> impl_;
};

// The clean-up operation of a component: releases it, has no result.
using CleanupFunc = std::function<void()>;

// Starts the service's HTTP server in the background and returns at once. The listen address
// is "%s:%d" of Host and Port; TLS when CertFile and KeyFile are both set. Writes the info
// record "HTTP server is running at %s." through the logger of `ctx` before listening. If
// listening or serving fails, writes the error on standard error and ends the process with
// exit status 2 (no clean-ups run). The request body limit is MaxContentLength, or 64 MiB when
// that is 0 or negative; the time limits, connection limit and body budget come from the
// section's IdleTimeout, HeaderTimeout, BodyTimeout, BodyTotalTimeout, WriteTimeout (seconds),
// MaxConnections and MaxBodyMemory (bytes), each taking its default when 0 or negative.
//
// The returned clean-up shuts the server down in order: deadline ShutdownTimeout seconds from
// now (0 or negative: already passed), keep-alive off, stop listening, close idle connections,
// wait for requests in progress; if the deadline passes first it writes an error record with
// the error's text through the deadline context's logger and returns (the remaining requests
// finish in the background).
CleanupFunc InitHTTPServer(const Context& ctx, const config::HTTP& cfg, std::shared_ptr<HttpHandler> handler);

}  // namespace kesto::httpserver
