#pragma once
// Test helper: a plain blocking socket client that sends raw bytes to a loopback server and
// parses its answers, so that malformed and slow requests can be sent byte by byte.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kesto::httpserver {

using ClientResponse = boost::beast::http::response<boost::beast::http::string_body>;

// A plain blocking socket client that sends raw bytes and parses answers.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next answer, or nullopt when the connection ends (or nothing comes) first.
  std::optional<ClientResponse> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5), bool head = false) {
    boost::beast::http::response_parser<boost::beast::http::string_body> p;
    p.body_limit(64 << 20);
    p.skip(head);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (!buf_.empty()) {
        boost::beast::error_code ec;
        std::size_t used = p.put(boost::asio::buffer(buf_), ec);
        buf_.erase(0, used);
        if (ec && ec != boost::beast::http::error::need_more) return std::nullopt;
        if (p.is_done()) return p.release();
        if (used > 0 && !ec) continue;
      }
      int got = Recv(deadline);
      if (got == 0 && p.got_some()) {  // EOF ends a body without length
        boost::beast::error_code ec;
        p.put_eof(ec);
        if (!ec && p.is_done()) return p.release();
      }
      if (got <= 0) return std::nullopt;
    }
  }

  // True when the server closes the connection within `timeout` (bytes before that are
  // dropped).
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      buf_.clear();
      int got = Recv(deadline);
      if (got == 0) return true;
      if (got < 0) return errno_ != ETIMEDOUT;
    }
  }

 private:
  // >0 bytes appended, 0 EOF, -1 error or timeout (errno_ ETIMEDOUT).
  int Recv(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno_ = ETIMEDOUT;
      return -1;
    }
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
      errno_ = ETIMEDOUT;
      return -1;
    }
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0) {
      errno_ = errno;
      return -1;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return static_cast<int>(n);
  }

  int fd_ = -1;
  bool connected_ = false;
  int errno_ = 0;
  std::string buf_;
};

inline std::string Get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

}  // namespace kesto::httpserver
