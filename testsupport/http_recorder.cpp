/*
 * Runs a small loopback HTTP server: one thread accepts connections and hands each to a worker
 * thread, which reads one request, records it, asks the handler for a reply and sends it. The
 * workers, the acceptor and the test's own calls share the lists and the handler under mu_, while
 * the handler runs outside that lock. Stopping goes in a fixed order: raise stopping_, end the
 * acceptor so that no new worker can appear, then wake and join the workers.
 */
#include "testsupport/http_recorder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace kesto::testsupport {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, a client that has already hung up would raise SIGPIPE and end the
    // whole test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads from `fd` into `buf` until `pred(buf)` holds; false on end of stream or error.
template <class Pred>
bool ReadUntil(int fd, std::string& buf, Pred pred) {
  char chunk[16384];
  // The condition is tested before the first recv, so bytes that are already in the buffer count
  // and the call does not block waiting for more.
  while (!pred(buf)) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return std::any_of(Headers.begin(), Headers.end(), [&](const auto& kv) { return EqualFold(kv.first, name); });
}

Reply Reply::Json(int status, std::string body) {
  Reply r;
  r.Status = status;
  r.Headers = {{"Content-Type", "application/json; charset=utf-8"}};
  r.Body = std::move(body);
  return r;
}

Reply Reply::Text(int status, std::string body) {
  Reply r;
  r.Status = status;
  r.Headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.Body = std::move(body);
  return r;
}

HttpRecorder::HttpRecorder(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("recorder: socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one it chose.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("recorder: cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpRecorder::~HttpRecorder() { Stop(); }

void HttpRecorder::Stop() {
  // Only the first call does the work, so the destructor is harmless after an explicit Stop.
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The listener is closed only after this join, so the acceptor cannot call accept4 on a
  // descriptor number that has been reused.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Shutdown wakes workers blocked in recv or send but leaves the closing to them. A socket
    // leaves conns_ and is closed under the same lock, so the numbers here still belong to this
    // server.
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out so that they can be joined without mu_, which each worker needs in
    // order to finish; joining under the lock would deadlock.
    workers.swap(workers_);
  }
  // No wake-up is lost: stopping_ was set before mu_ was taken above, so a delayed worker has
  // either seen it or is already waiting.
  stop_cv_.notify_all();
  for (auto& t : workers) t.join();
}

void HttpRecorder::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> HttpRecorder::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t HttpRecorder::Count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

RecordedRequest HttpRecorder::Last() const {
  std::lock_guard lock(mu_);
  return requests_.empty() ? RecordedRequest{} : requests_.back();
}

void HttpRecorder::Clear() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void HttpRecorder::AcceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    conns_.push_back(fd);
    // A finished worker's thread object stays in workers_ until Stop joins it.
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HttpRecorder::Serve(int fd) {
  auto finish = [&] {
    std::lock_guard lock(mu_);
    conns_.erase(std::remove(conns_.begin(), conns_.end(), fd), conns_.end());
    ::close(fd);
  };
  std::string buf;
  if (!ReadUntil(fd, buf, [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; })) {
    return finish();
  }
  const size_t head_end = buf.find("\r\n\r\n");
  std::string_view head(buf.data(), head_end);
  RecordedRequest req;
  size_t line_end = head.find("\r\n");
  std::string_view first = head.substr(0, line_end);
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.Method = std::string(first.substr(0, sp1));
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
  // "/a?b=1", split below into path "/a" and query "b=1".
  std::string_view target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = target.find('?');
  req.Path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.RawQuery = std::string(target.substr(q + 1));
  while (line_end != std::string_view::npos && line_end < head.size()) {
    size_t next = head.find("\r\n", line_end + 2);
    // line_end is the position of the CRLF before this header. The last header has no CRLF after
    // it, because head stops short of the blank line, so it runs to the end.
    std::string_view line = head.substr(line_end + 2, next == std::string_view::npos ? head.npos : next - line_end - 2);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      req.Headers.emplace_back(std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
    }
    line_end = next;
  }
  // Part of the body may have arrived together with the head; it starts after the four bytes of
  // the blank line.
  std::string rest = buf.substr(head_end + 4);
  if (EqualFold(req.Header("Transfer-Encoding"), "chunked")) {
    // Chunks until the zero-size one; trailers are not expected.
    size_t pos = 0;
    while (true) {
      if (!ReadUntil(fd, rest, [&](const std::string& b) { return b.find("\r\n", pos) != std::string::npos; })) {
        return finish();
      }
      size_t eol = rest.find("\r\n", pos);
      size_t size = std::stoul(rest.substr(pos, eol - pos), nullptr, 16);
      if (size == 0) break;
      // With "5\r\nhello\r\n0\r\n\r\n", eol is 1 and size is 5, so 10 bytes are needed: the data
      // starts at 3 and the next size line at 10.
      if (!ReadUntil(fd, rest, [&](const std::string& b) { return b.size() >= eol + 2 + size + 2; })) return finish();
      req.Body.append(rest, eol + 2, size);
      pos = eol + 2 + size + 2;
    }
  } else if (std::string cl = req.Header("Content-Length"); !cl.empty()) {
    const size_t n = std::stoul(cl);
    // A client that closes before sending n bytes is dropped here, and its request is not
    // recorded.
    if (!ReadUntil(fd, rest, [&](const std::string& b) { return b.size() >= n; })) return finish();
    req.Body = rest.substr(0, n);
  }

  Handler handler;
  {
    std::lock_guard lock(mu_);
    // The request is recorded before the handler runs, so a test can see it while the reply is
    // still pending. The handler is copied so that SetHandler can replace it meanwhile, and called
    // without mu_ so that it may itself use Count or Requests.
    requests_.push_back(req);
    handler = handler_;
  }
  Reply reply = handler ? handler(req) : Reply::Json(200, "{}");
  if (reply.Delay.count() > 0) {
    std::unique_lock lock(mu_);
    // The wait releases mu_, so other connections are served during the delay.
    stop_cv_.wait_for(lock, reply.Delay, [&] { return stopping_.load(); });
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.Status) + " " + Reason(reply.Status) + "\r\n";
  for (const auto& [k, v] : reply.Headers) out += k + ": " + v + "\r\n";
  out += "Connection: close\r\n";
  if (reply.Filler > 0) {
    out += "Transfer-Encoding: chunked\r\n\r\n";
    if (!SendAll(fd, out)) return finish();
    auto chunk = [&](std::string_view data) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      return SendAll(fd, size) && SendAll(fd, data) && SendAll(fd, "\r\n");
    };
    // An empty body is skipped because a zero-size chunk would end the response before the filler.
    if (!reply.Body.empty() && !chunk(reply.Body)) return finish();
    const std::string filler(1 << 16, 'x');
    for (size_t left = reply.Filler; left > 0 && !stopping_;) {
      // A Filler of 100000 goes out as chunks of 65536 and 34464 bytes.
      size_t n = std::min(left, filler.size());
      if (!chunk(std::string_view(filler).substr(0, n))) return finish();
      left -= n;
    }
    SendAll(fd, "0\r\n\r\n");
    return finish();
  }
  // Zero is a valid announced length, so a negative value means unset. With Body "abc" and
  // DeclaredLength 10, the client is promised 10 bytes and gets 3 before the stream ends.
  const long long length = reply.DeclaredLength >= 0 ? reply.DeclaredLength : static_cast<long long>(reply.Body.size());
  out += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  out += reply.Body;
  SendAll(fd, out);
  ::shutdown(fd, SHUT_WR);
  // Let the client read the answer before the socket goes.
  char drain[256];
  // This ends when the client closes its side or when Stop shuts the socket down.
  while (::recv(fd, drain, sizeof drain, 0) > 0) {
  }
  finish();
}

}  // namespace kesto::testsupport
