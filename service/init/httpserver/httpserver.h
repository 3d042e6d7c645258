#pragma once
// The HTTP/1.1 server of the service (plain or TLS) and its starter.
//
// Connections are served asynchronously on a few I/O threads, so an idle keep-alive
// connection costs no thread. Each request is read whole, then handed to an elastic worker
// pool (HttpHandler::ServeHTTP may block for a long time without delaying other requests),
// unless the handler says it answers that request at once (HttpHandler::AnswersAtOnce); the
// requests of one connection are answered in order. The server itself answers requests
// it cannot pass on: 400 (malformed request line, headers or chunking; HTTP/1.1 without
// Host), 413 (body over the limit), 417 (unknown Expect), 431 (header over the limit),
// 505 (HTTP version other than 1.0/1.1), each closing the connection.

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
  // Longest pause while a body is being received.
  std::chrono::milliseconds body_timeout = std::chrono::seconds(60);
  // Longest time for writing one answer.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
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
// that is 0 or negative.
//
// The returned clean-up shuts the server down in order: deadline ShutdownTimeout seconds from
// now (0 or negative: already passed), keep-alive off, stop listening, close idle connections,
// wait for requests in progress; if the deadline passes first it writes an error record with
// the error's text through the deadline context's logger and returns (the remaining requests
// finish in the background).
CleanupFunc InitHTTPServer(const Context& ctx, const config::HTTP& cfg, std::shared_ptr<HttpHandler> handler);

}  // namespace kesto::httpserver
