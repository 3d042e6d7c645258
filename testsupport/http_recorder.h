#pragma once
// A recording HTTP/1.1 server on 127.0.0.1 that stands in for the platform's REST services in
// tests: it records every request (method, path, raw query, headers, body) and answers each
// one through a handler the test sets. One request per connection ("Connection: close").
//
//   HttpRecorder srv([](const RecordedRequest&) { return Reply::Json(200, "[]"); });
//   ... point the client at srv.host() ...
//   EXPECT_EQ(srv.Last().Path, "/core/node");

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kesto::testsupport {

struct RecordedRequest {
  std::string Method;
  std::string Path;      // as sent, still escaped
  std::string RawQuery;  // after "?", as sent
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  // First value of header `name` (case ignored), or empty.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct Reply {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // Waits this long before answering (cut short when the server stops).
  std::chrono::milliseconds Delay{0};
  // Sends this many filler bytes after Body, chunked, without a Content-Length.
  std::size_t Filler = 0;
  // Announces this Content-Length instead of the body's real one (and sends only Body).
  long long DeclaredLength = -1;

  static Reply Json(int status, std::string body);
  static Reply Text(int status, std::string body);
};

class HttpRecorder {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Listens on a free loopback port; without a handler every request gets 200 "{}" as JSON.
  explicit HttpRecorder(Handler handler = {});
  ~HttpRecorder();  // Stop()
  HttpRecorder(const HttpRecorder&) = delete;
  HttpRecorder& operator=(const HttpRecorder&) = delete;

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  void SetHandler(Handler handler);
  std::vector<RecordedRequest> Requests() const;
  std::size_t Count() const;
  RecordedRequest Last() const;  // empty record when none
  void Clear();
  // Closes the listener and every connection and joins the threads.
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  Handler handler_;                       // guarded by mu_
  std::vector<RecordedRequest> requests_;  // guarded by mu_
  std::vector<int> conns_;                 // open connection sockets, guarded by mu_
  std::vector<std::thread> workers_;       // guarded by mu_
  std::thread acceptor_;
};

}  // namespace kesto::testsupport
