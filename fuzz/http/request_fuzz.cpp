// Fuzzes the HTTP server's request reading with the service's middleware chain behind it:
// each input is sent as the bytes of one connection to a real server on loopback (started
// once), the client half-closes, and everything the server answers is read until it closes.
//  - No input may end the process (oversized fields, folded lines, broken chunking, gzip).
//  - The server must close every connection in time, and answer a normal request after
//    every input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "service/init/httpserver/httpserver.h"
#include "service/logger/logger.h"
#include "service/web/engine.h"
#include "service/web/middleware/middleware.h"
#include "service/web/web.h"

namespace {

using namespace kesto;

class DropWriter : public logger::Writer {
 public:
  Error Write(std::string_view) override { return {}; }
};

int StartServer() {
  logger::SetOutput(std::make_shared<DropWriter>());
  config::HTTP cfg;
  cfg.MaxContentLength = 4096;
  cfg.MaxLoggerLength = 1024;
  const std::vector<web::middleware::SkipperFunc> own{web::middleware::AllowPathPrefixNoSkipper({"/k/"})};
  auto engine = std::make_shared<web::Engine>();
  engine->NoRoute([](web::Context& c) { web::ResError(c, errors::ErrNotFound); });
  engine->Use(web::middleware::TraceMiddleware(own));
  engine->Use(web::middleware::CopyBodyMiddleware(cfg, own));
  engine->Use(web::middleware::LoggerMiddleware(cfg, own));
  engine->Use(web::middleware::RecoveryMiddleware());
  engine->POST("/k/up", [](web::Context& c) { web::ResSuccess(c, nlohmann::json{{"size", c.Body().size()}}); });

  httpserver::ServerOptions opts;
  opts.address = "127.0.0.1:0";
  opts.body_limit = 4096;
  opts.header_limit = 128 * 1024;
  opts.header_timeout = std::chrono::milliseconds(500);
  opts.body_timeout = std::chrono::milliseconds(200);
  opts.body_total_timeout = std::chrono::milliseconds(500);
  opts.idle_timeout = std::chrono::milliseconds(500);
  opts.io_threads = 1;
  static auto* server = new httpserver::Server(opts, engine);  // lives for the whole run
  if (server->Listen()) std::abort();
  server->Serve();
  return server->port();
}

// Sends `data`, half-closes, reads until the server closes. False when it never closes.
bool Exchange(int port, std::string_view data, std::string* answer) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed first
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  bool closed = false;
  char buf[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    if (answer) answer->append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return closed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int port = StartServer();
  if (!Exchange(port, std::string_view(reinterpret_cast<const char*>(data), size), nullptr)) std::abort();
  std::string answer;
  if (!Exchange(port, "GET /k/after HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", &answer) ||
      answer.rfind("HTTP/1.1 404 ", 0) != 0) {
    std::abort();
  }
  return 0;
}
