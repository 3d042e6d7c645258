// CPU per received message of the MQTT bus client against `mosquitto_sub`, both subscribed to
// the same paced stream in the same run.
//
//   kesto_bench_mqtt [RATE=20000] [SECONDS=5] [PAYLOAD=120] [QUEUE_DEPTH=0]
//
// Starts mosquitto on a free loopback port and two subscribers in processes of their own:
// this program in its subscriber role (NewMQTTClient with the default pool or the given queue
// depth, a handler that only counts) and `mosquitto_sub -q 0`. A libmosquitto publisher in this process then sends RATE
// QoS 0 messages per second of PAYLOAD bytes for SECONDS seconds (paced per millisecond).
// Each subscriber's CPU time (user + system, from wait4) is divided by the messages it
// received; the ratio client / mosquitto_sub is the figure to read.
#include <fcntl.h>
#include <mosquitto.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "service/init/mq/mq.h"
#include "service/init/mq/mqtt.h"
#include "service/logger/logger.h"
#include "testsupport/mosquitto.h"
#include "testsupport/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Subscriber role: counts messages on bench/# until `expected` arrived or none came for 3 s.
int RunSubscriber(const std::string& host, int port, long expected, std::uint64_t queue_depth) {
  kesto::config::MQTT cfg;
  cfg.Host = host;
  cfg.Port = port;
  cfg.QueueDepth = queue_depth;
  std::shared_ptr<kesto::mq::MQ> mq;
  kesto::mq::Cleanup cleanup;
  if (kesto::Error err = kesto::mq::NewMQTTClient(cfg, &mq, &cleanup)) {
    std::fprintf(stderr, "connect: %s\n", err.message().c_str());
    return 3;
  }
  std::atomic<long> count{0};
  if (kesto::Error err = mq->Consume(kesto::Context(), {"bench", "#"}, 2,
                                     [&](auto&&...) { count.fetch_add(1, std::memory_order_relaxed); })) {
    std::fprintf(stderr, "subscribe: %s\n", err.message().c_str());
    return 4;
  }
  long last = -1;
  auto last_change = Clock::now();
  while (count.load() < expected) {
    std::this_thread::sleep_for(20ms);
    long now = count.load();
    if (now != last) {
      last = now;
      last_change = Clock::now();
    } else if (now > 0 && Clock::now() - last_change > 3s) {
      break;
    } else if (Clock::now() - last_change > 60s) {
      break;
    }
  }
  auto stats = std::dynamic_pointer_cast<kesto::mq::MqttClient>(mq)->pool_stats();
  cleanup();
  std::printf("%ld %llu %llu %llu\n", count.load(), static_cast<unsigned long long>(stats.dropped),
              static_cast<unsigned long long>(stats.wakeups),
              static_cast<unsigned long long>(stats.high_water));
  return 0;
}

struct Child {
  pid_t pid = -1;
  std::string out;  // its standard output
};

Child Spawn(const std::vector<std::string>& argv, const std::string& out) {
  Child c;
  c.out = out;
  c.pid = ::fork();
  if (c.pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::_Exit(127);
  }
  return c;
}

// Waits for the child; its CPU seconds (user + system), or -1 when it does not end in time.
double Reap(const Child& c, std::chrono::seconds timeout) {
  const auto until = Clock::now() + timeout;
  while (true) {
    int status = 0;
    struct rusage ru {};
    pid_t r = ::wait4(c.pid, &status, WNOHANG, &ru);
    if (r == c.pid) {
      return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    }
    if (Clock::now() > until) {
      ::kill(c.pid, SIGKILL);
      ::wait4(c.pid, &status, 0, &ru);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--subscriber") {
    return RunSubscriber(argv[2], std::atoi(argv[3]), std::atol(argv[4]), std::strtoull(argv[5], nullptr, 10));
  }

  const long rate = argc > 1 ? std::atol(argv[1]) : 20000;
  const long seconds = argc > 2 ? std::atol(argv[2]) : 5;
  const std::size_t payload_size = argc > 3 ? std::atol(argv[3]) : 120;
  const std::string queue_depth = argc > 4 ? argv[4] : "0";
  const long total = rate * seconds;

  kesto::testsupport::MosquittoServer broker;
  std::string err;
  if (!broker.Start(&err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  const std::string dir = kesto::testsupport::MakeTempDir("kesto-bench-mqtt");
  const std::string port = std::to_string(broker.port());
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  self[n > 0 ? n : 0] = '\0';
  Child client = Spawn({self, "--subscriber", broker.host(), port, std::to_string(total), queue_depth},
                       dir + "/client.out");
  Child sub = Spawn({"mosquitto_sub", "-h", broker.host(), "-p", port, "-t", "bench/#", "-q", "0", "-C",
                     std::to_string(total), "-W", std::to_string(seconds + 30)},
                    dir + "/sub.out");
  std::this_thread::sleep_for(1500ms);  // both connected and subscribed

  mosquitto_lib_init();
  struct Destroy {
    void operator()(mosquitto* m) const { mosquitto_destroy(m); }
  };
  std::unique_ptr<mosquitto, Destroy> publisher(mosquitto_new(nullptr, true, nullptr));
  mosquitto* pub = publisher.get();
  if (mosquitto_connect(pub, broker.host().c_str(), broker.port(), 60) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(pub) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "publisher cannot connect\n");
    return 1;
  }
  const std::string payload(payload_size, 'x');
  const auto start = Clock::now();
  long sent = 0;
  for (long tick = 0; sent < total; ++tick) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(tick * 1000));
    const long due = std::min(total, rate * (tick + 1) / 1000);
    for (; sent < due; ++sent) {
      const std::string topic = fmt::format("bench/p1/T{:03}", sent % 500);
      mosquitto_publish(pub, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                        false);
    }
  }
  const double send_seconds = std::chrono::duration<double>(Clock::now() - start).count();

  const double client_cpu = Reap(client, std::chrono::seconds(seconds + 60));
  const double sub_cpu = Reap(sub, std::chrono::seconds(seconds + 60));
  mosquitto_disconnect(pub);
  mosquitto_loop_stop(pub, false);

  long client_received = 0;
  unsigned long long dropped = 0, wakeups = 0, high_water = 0;
  {
    std::ifstream in(client.out);
    in >> client_received >> dropped >> wakeups >> high_water;
  }
  long sub_received = 0;
  {
    std::ifstream in(sub.out);
    std::string line;
    while (std::getline(in, line)) ++sub_received;
  }
  kesto::testsupport::RemoveTree(dir);

  std::printf("sent %ld messages of %zu bytes in %.2f s (%.0f/s)\n", total, payload_size, send_seconds,
              total / send_seconds);
  std::printf("%-14s %10s %10s %14s\n", "subscriber", "received", "CPU s", "CPU/message");
  const double client_per = client_received > 0 ? client_cpu / client_received * 1e6 : 0;
  const double sub_per = sub_received > 0 ? sub_cpu / sub_received * 1e6 : 0;
  std::printf("%-14s %10ld %10.3f %11.2f µs   (dropped %llu, pool wake-ups %llu, queue high water %llu)\n",
              "kesto client", client_received, client_cpu, client_per, dropped, wakeups, high_water);
  std::printf("%-14s %10ld %10.3f %11.2f µs\n", "mosquitto_sub", sub_received, sub_cpu, sub_per);
  if (sub_per > 0) std::printf("ratio client / mosquitto_sub: %.2f\n", client_per / sub_per);
  return 0;
}
