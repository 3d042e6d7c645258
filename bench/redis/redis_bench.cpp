// Token look-up throughput: HGet of a token through the client against `redis-benchmark -t get`
// on the same redis-server in the same run, with one connection (one thread) and with a pool
// of N connections shared by N threads. Prints ops/s of each and the ratio client/anchor.
// Then the reading of replies without a network: received bytes in 16 KiB pieces through the
// reply limits and the parser as a connection reads them, against the bare parser asked after
// every piece; MB/s of each and the ratio.
//
//   kesto_bench_redis [seconds-per-phase=3] [threads=4]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/init/redisdb/conn.h"
#include "service/init/redisdb/redisdb.h"
#include "testsupport/redis.h"

namespace {

using namespace kesto;
using Clock = std::chrono::steady_clock;

// A token of the platform's size (a JWT of a few hundred bytes).
const std::string kToken(320, 't');

double ClientOpsPerSecond(const std::string& addr, int threads, double seconds) {
  config::Redis cfg;
  cfg.Addrs = {addr};
  cfg.PoolSize = threads;
  std::shared_ptr<redisdb::Client> client;
  redisdb::Cleanup cleanup;
  if (Error err = redisdb::NewRedisDB(cfg, &client, &cleanup)) {
    std::fprintf(stderr, "NewRedisDB: %s\n", err.message().c_str());
    std::exit(1);
  }
  std::atomic<bool> stop{false};
  std::atomic<long> ops{0}, errors{0};
  std::vector<std::thread> workers;
  const Context ctx;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      long n = 0, bad = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        auto r = client->HGet(ctx, "authToken", "project-1");
        if (r.Err || r.Val.size() != kToken.size()) ++bad;
        ++n;
      }
      ops += n;
      errors += bad;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  cleanup();
  if (errors) std::fprintf(stderr, "%ld failed look-ups\n", errors.load());
  return ops / elapsed;
}

double AnchorOpsPerSecond(const testsupport::RedisServer& server, int connections, long requests) {
  std::string out;
  const int rc = testsupport::RunCommand({"redis-benchmark", "-h", server.host(), "-p", std::to_string(server.port()),
                                          "-c", std::to_string(connections), "-n", std::to_string(requests), "-t",
                                          "get", "--csv", "-q"},
                                         &out);
  // CSV: "test","rps",...  then "GET","123456.78",...
  const auto pos = out.find("\"GET\",\"");
  if (rc != 0 || pos == std::string::npos) {
    std::fprintf(stderr, "redis-benchmark failed (%d):\n%s\n", rc, out.c_str());
    std::exit(1);
  }
  return std::strtod(out.c_str() + pos + 7, nullptr);
}

// Reads every reply of `bytes`, fed in 16 KiB pieces; returns the replies read.
std::size_t ReadPieces(const std::string& bytes, bool guarded) {
  redisdb::internal::ReplyGuard guard;
  redisReader* reader = redisReaderCreate();
  std::size_t got = 0;
  for (std::size_t off = 0; off < bytes.size(); off += 16 * 1024) {
    const std::string_view piece = std::string_view(bytes).substr(off, 16 * 1024);
    if (guarded && guard.Feed(piece)) break;
    redisReaderFeed(reader, piece.data(), piece.size());
    while (!guarded || guard.replies() > got) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader, &raw) != REDIS_OK || raw == nullptr) break;
      freeReplyObject(raw);
      ++got;
    }
  }
  redisReaderFree(reader);
  return got;
}

double ReadMBPerSecond(const std::string& bytes, bool guarded, double seconds) {
  const auto start = Clock::now();
  long rounds = 0;
  while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
    if (ReadPieces(bytes, guarded) == 0) std::exit(1);
    ++rounds;
  }
  return rounds * static_cast<double>(bytes.size()) / 1e6 / std::chrono::duration<double>(Clock::now() - start).count();
}

void ReplyReading(double seconds) {
  struct Shape {
    const char* name;
    std::string bytes;
  };
  std::string tokens, hash = "*4000\r\n", lines;
  for (int i = 0; i < 2000; ++i) tokens += "$" + std::to_string(kToken.size()) + "\r\n" + kToken + "\r\n";
  for (int i = 0; i < 2000; ++i) {
    hash += "$10\r\nproject-" + std::to_string(10 + i % 90) + "\r\n";
    hash += "$" + std::to_string(kToken.size()) + "\r\n" + kToken + "\r\n";
  }
  for (int i = 0; i < 20; ++i) lines += "+" + std::string(50000, 's') + "\r\n";
  const Shape shapes[] = {{"2000 token replies", tokens}, {"one 2000-field hash", hash}, {"20 50 kB status lines", lines}};
  for (const Shape& sh : shapes) {
    const double bare = ReadMBPerSecond(sh.bytes, false, seconds / 2);
    const double ours = ReadMBPerSecond(sh.bytes, true, seconds / 2);
    std::printf("%-24s limits+parser: %8.0f MB/s   bare parser: %8.0f MB/s   ratio %.2f\n", sh.name, ours, bare,
                ours / bare);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  testsupport::RedisServer server;
  std::string err;
  if (!server.Start(&err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  server.Cli({"HSET", "authToken", "project-1", kToken});
  // redis-benchmark's GET reads this key; give it the token, so both read the same bytes.
  server.Cli({"SET", "key:__rand_int__", kToken});

  struct Phase {
    const char* name;
    int threads;
  };
  for (const Phase& p : {Phase{"1 connection, 1 thread", 1}, Phase{"pool", threads}}) {
    // The anchor runs before and after the client (about as many requests as the client
    // makes), and the mean is taken: a shared machine's load drifts during a run.
    const double before = AnchorOpsPerSecond(server, p.threads, 30000);
    const double ours = ClientOpsPerSecond(server.addr(), p.threads, seconds);
    const long requests = std::max(20000L, static_cast<long>(ours * seconds));
    const double anchor = (before + AnchorOpsPerSecond(server, p.threads, requests)) / 2;
    std::printf("%-24s threads=%d  HGet via client: %10.0f ops/s   redis-benchmark GET -c %d: %10.0f ops/s   ratio %.2f\n",
                p.name, p.threads, ours, p.threads, anchor, ours / anchor);
  }
  ReplyReading(seconds);
  return 0;
}
