#pragma once
// The seam between the HTTP server (connections, TLS, parsing, shutdown) and the HTTP engine
// (routes, middleware, answers). The server reads a whole request, calls ServeHTTP on a worker
// thread (handlers may block on the document store, which must not hold up an I/O thread) —
// or, for requests the handler says it answers at once, right on the I/O thread — and writes
// the response it gets back.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <string>

namespace kesto::httpserver {

struct Request {
  boost::beast::http::request<boost::beast::http::string_body> message;
  std::string remote_addr;  // peer "ip:port"
  bool tls = false;
};

using Response = boost::beast::http::response<boost::beast::http::string_body>;

// Request bodies: the server refuses (413) a body longer than BodyLimit(HTTP.MaxContentLength)
// bytes as received (after de-chunking, before any gzip decoding), so a handler never sees
// more than that. 0 or negative MaxContentLength means 64 MiB.
inline constexpr std::uint64_t kDefaultBodyLimit = 64ull << 20;
constexpr std::uint64_t BodyLimit(std::int64_t max_content_length) {
  return max_content_length > 0 ? static_cast<std::uint64_t>(max_content_length) : kDefaultBodyLimit;
}

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // Fills `res` (status, headers, body) for `req`. May be called from many threads at once.
  // Must not throw.
  virtual void ServeHTTP(Request& req, Response& res) = 0;
  // True when ServeHTTP answers `req` from memory alone, never waiting on a store, a peer or a
  // slow handler's lock; the server then calls ServeHTTP on the I/O thread and spares the
  // hand-over to a worker. Must be cheap and must not throw. The default says no.
  virtual bool AnswersAtOnce(const Request& req) const {
    (void)req;
    return false;
  }
};

}  // namespace kesto::httpserver
