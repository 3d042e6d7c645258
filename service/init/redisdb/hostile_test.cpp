// The client against a hostile peer on loopback: a socket server that speaks enough of the
// protocol to pass the start-up PING, then answers GET with what no real Redis sends — a
// reply trickled one byte at a time, huge declared lengths, deep nesting, endless data. Every
// case must end the command within its limits, with an error naming the limit that was hit,
// and the connection must not be lent again.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/init/redisdb/redisdb.h"

namespace kesto::redisdb {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A TCP server on 127.0.0.1 that answers PING with PONG and GET <key> with the misbehaviour
// registered under that key. Each connection has its own thread; everything stops with the peer.
class HostilePeer {
 public:
  // Writes the answer to one GET on `fd`; `stopping` turns true when the peer shuts down.
  using Answer = std::function<void(int fd, const std::atomic<bool>& stopping)>;

  explicit HostilePeer(std::map<std::string, Answer> answers) : answers_(std::move(answers)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "hostile peer cannot listen on loopback";
      return;
    }
    port_ = ntohs(sa.sin_port);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~HostilePeer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    if (accept_thread_.joinable()) accept_thread_.join();
    for (auto& t : threads_) t.join();
    std::lock_guard lock(mu_);
    for (int fd : conns_) ::close(fd);
    ::close(listen_fd_);
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }

  // Helpers for answers.
  static bool Send(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      ++accepted_;
      std::lock_guard lock(mu_);
      conns_.push_back(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Reads one command (an array of bulk strings) from `fd`, buffering in `buf`.
  static bool ReadCommand(int fd, std::string& buf, std::vector<std::string>* args) {
    for (;;) {
      args->clear();
      std::size_t pos = 0;
      auto line = [&](std::string* out) {
        const auto end = buf.find("\r\n", pos);
        if (end == std::string::npos) return false;
        *out = buf.substr(pos, end - pos);
        pos = end + 2;
        return true;
      };
      std::string head;
      bool complete = false;
      if (line(&head) && !head.empty() && head[0] == '*') {
        const long n = std::stol(head.substr(1));
        complete = true;
        for (long i = 0; i < n && complete; ++i) {
          std::string len;
          if (!line(&len)) {
            complete = false;
            break;
          }
          const std::size_t l = std::stoul(len.substr(1));
          if (buf.size() < pos + l + 2) {
            complete = false;
            break;
          }
          args->push_back(buf.substr(pos, l));
          pos += l + 2;
        }
      }
      if (complete) {
        buf.erase(0, pos);
        return true;
      }
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void Serve(int fd) {
    std::string buf;
    std::vector<std::string> args;
    while (!stopping_ && ReadCommand(fd, buf, &args)) {
      if (args.empty()) return;
      if (args[0] == "PING") {
        if (!Send(fd, "+PONG\r\n")) return;
        continue;
      }
      auto it = args.size() >= 2 ? answers_.find(args[1]) : answers_.end();
      if (args[0] != "GET" || it == answers_.end()) {
        if (!Send(fd, "-ERR unknown\r\n")) return;
        continue;
      }
      it->second(fd, stopping_);
    }
  }

  const std::map<std::string, Answer> answers_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<int> conns_;            // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
};

// Sends `bytes` one byte every `pause`.
HostilePeer::Answer Trickle(std::string bytes, std::chrono::milliseconds pause) {
  return [bytes, pause](int fd, const std::atomic<bool>& stopping) {
    for (char c : bytes) {
      if (stopping || !HostilePeer::Send(fd, std::string_view(&c, 1))) return;
      std::this_thread::sleep_for(pause);
    }
  };
}

// Sends `head`, then `total` bytes of filler as fast as the client takes them, then nothing.
HostilePeer::Answer Flood(std::string head, std::size_t total) {
  return [head, total](int fd, const std::atomic<bool>& stopping) {
    if (!HostilePeer::Send(fd, head)) return;
    const std::string chunk(1 << 16, 'x');
    for (std::size_t sent = 0; sent < total && !stopping; sent += chunk.size()) {
      if (!HostilePeer::Send(fd, chunk)) return;
    }
  };
}

// An array of `n` bulk strings of `size` bytes each.
HostilePeer::Answer Bulks(int n, std::size_t size) {
  return [n, size](int fd, const std::atomic<bool>& stopping) {
    const std::string head = "$" + std::to_string(size) + "\r\n";
    const std::string data(size, 'x');
    if (!HostilePeer::Send(fd, "*" + std::to_string(n) + "\r\n")) return;
    for (int i = 0; i < n && !stopping; ++i) {
      if (!HostilePeer::Send(fd, head) || !HostilePeer::Send(fd, data) || !HostilePeer::Send(fd, "\r\n")) return;
    }
  };
}

HostilePeer::Answer Fixed(std::string bytes) {
  return [bytes](int fd, const std::atomic<bool>&) { HostilePeer::Send(fd, bytes); };
}

std::string Nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "*1\r\n";
  return s + ":1\r\n";
}

struct Opened {
  std::shared_ptr<Client> client;
  Cleanup cleanup;
  ~Opened() {
    if (cleanup) cleanup();
  }
};

std::unique_ptr<Opened> Open(const std::string& addr, std::chrono::milliseconds timeout) {
  auto o = std::make_unique<Opened>();
  config::Redis cfg;
  cfg.Addrs = {addr};
  cfg.PoolSize = 1;  // a broken connection lent again would show at once
  Error err = NewRedisDB(cfg, Options{.Timeout = timeout}, &o->client, &o->cleanup);
  EXPECT_FALSE(err) << err.message();
  return o;
}

const Context kCtx;

TEST(HostilePeer, TrickledReplyEndsAtTheCommandDeadline) {
  // 27 bytes at 150 ms each: every single read gets a byte well within the limit, the whole
  // reply takes about 4 s.
  HostilePeer peer({{"slow", Trickle("$20\r\n" + std::string(20, 'v') + "\r\n", 150ms)}, {"ok", Fixed("$2\r\nok\r\n")}});
  auto c = Open(peer.addr(), 1000ms);
  ASSERT_TRUE(c->client);

  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;  // of the caller's context; zero for none
    std::chrono::milliseconds bound;     // generous: the fault is "about 4 s or forever"
  };
  const Case cases[] = {
      {"call limit", 0ms, 1000ms + 1500ms},
      {"context deadline", 400ms, 400ms + 1500ms},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Context ctx = tc.deadline.count() ? kCtx.WithTimeout(tc.deadline) : kCtx;
    const auto start = std::chrono::steady_clock::now();
    auto r = c->client->Get(ctx, "slow");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.Err) << "the trickled reply was accepted: " << r.Val;
    EXPECT_THAT(r.Err.message(), HasSubstr("i/o timeout"));
    EXPECT_GT(took, tc.deadline.count() ? tc.deadline - 50ms : 950ms);
    EXPECT_LT(took, tc.bound);
    // The connection that failed is not lent again: the next command gets its own answer.
    auto ok = c->client->Get(kCtx, "ok");
    EXPECT_FALSE(ok.Err) << ok.Err.message();
    EXPECT_EQ(ok.Val, "ok");
  }
}

TEST(HostilePeer, OversizedRepliesFailNamingTheLimit) {
  const std::size_t kMiB = 1 << 20;
  HostilePeer peer({
      // A declared length beyond the cap, then data that never ends in time.
      {"hugebulk", Flood("$100000000000\r\n", 8 * kMiB)},
      // Each bulk within the cap, together beyond it.
      {"bigtotal", Bulks(3, 30'000'000)},
      // A status line that never ends.
      {"endlessline", Flood("+", 96 * kMiB)},
      // An array declaring more elements than a reply may hold.
      {"hugearray", Flood("*2000000000\r\n", 1 * kMiB)},
      {"deep", Fixed(Nested(100))},
      {"ok", Fixed("$2\r\nok\r\n")},
  });
  auto c = Open(peer.addr(), 20000ms);
  ASSERT_TRUE(c->client);
  ASSERT_EQ(c->client->Get(kCtx, "ok").Val, "ok");

  struct Case {
    const char* key;
    const char* error;
  };
  const Case cases[] = {
      {"hugebulk", "size limit of 64 MiB"},
      {"bigtotal", "size limit of 64 MiB"},
      {"endlessline", "size limit of 64 MiB"},
      {"hugearray", "limit of 1048576 elements"},
      {"deep", "nesting limit of 7 levels"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.key);
    const int before = peer.accepted();
    const auto start = std::chrono::steady_clock::now();
    auto r = c->client->Get(kCtx, tc.key);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.Err);
    EXPECT_THAT(r.Err.message(), HasSubstr(tc.error));
    // Refused as the bytes arrive, not after the read limit ran out.
    EXPECT_LT(took, 15000ms);
    // The connection is discarded: the next command opens a new one and gets its own answer.
    auto ok = c->client->Get(kCtx, "ok");
    EXPECT_FALSE(ok.Err) << ok.Err.message();
    EXPECT_EQ(ok.Val, "ok");
    EXPECT_EQ(peer.accepted(), before + 1);
  }
}

TEST(HostilePeer, ElementsOfNestedArraysCountTogether) {
  // 2000 arrays of 1000 integers: no single array is over the limit, the reply is.
  std::string reply = "*2000\r\n";
  const std::string inner = [] {
    std::string s = "*1000\r\n";
    for (int i = 0; i < 1000; ++i) s += ":1\r\n";
    return s;
  }();
  for (int i = 0; i < 2000; ++i) reply += inner;
  HostilePeer peer({{"wide", Fixed(reply)}, {"ok", Fixed("$2\r\nok\r\n")}});
  auto c = Open(peer.addr(), 5000ms);
  ASSERT_TRUE(c->client);
  auto r = c->client->Get(kCtx, "wide");
  ASSERT_TRUE(r.Err);
  EXPECT_THAT(r.Err.message(), HasSubstr("limit of 1048576 elements"));
  EXPECT_EQ(c->client->Get(kCtx, "ok").Val, "ok");
}

}  // namespace
}  // namespace kesto::redisdb
