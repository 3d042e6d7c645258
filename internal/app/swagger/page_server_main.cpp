// Test program: serves the API page and document below "/kesto-server/swagger/" on
// 127.0.0.1:PORT with the service's HTTP server, until it is stopped.
//
//   swagger_page_server PORT

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "internal/app/swagger/swagger.h"
#include "service/init/httpserver/httpserver.h"

namespace {

namespace http = boost::beast::http;

class PageHandler : public kesto::httpserver::HttpHandler {
 public:
  void ServeHTTP(kesto::httpserver::Request& req, kesto::httpserver::Response& res) override {
    static constexpr std::string_view kPrefix = "/kesto-server/swagger/";
    std::string_view target = req.message.target();
    target = target.substr(0, target.find('?'));
    if (req.message.method() == http::verb::get && target.substr(0, kPrefix.size()) == kPrefix) {
      kesto::swagger::Serve(target.substr(kPrefix.size()), res);
      return;
    }
    res.result(http::status::not_found);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "404 page not found";
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts: only sigwait sees them

  kesto::httpserver::ServerOptions opts;
  opts.address = std::string("127.0.0.1:") + argv[1];
  kesto::httpserver::Server server(opts, std::make_shared<PageHandler>());
  if (kesto::Error err = server.Listen()) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 2;
  }
  server.Serve();
  int sig = 0;
  sigwait(&set, &sig);
  server.Shutdown(kesto::Context().WithTimeout(std::chrono::seconds(2)));
  return 0;
}
