// Paced MQTT load generator with a counting subscriber, both on libmosquitto.
//
//   kesto_bench_mqtt_load PORT PROJECT RATE SECONDS TANKS ASSETS [TANK_PERCENT] [QOS] [WATCH]
//
// Publishes RATE readings per second for SECONDS (QoS 0, or QOS 1; about 120 bytes each) on
// data/PROJECT/<asset>: TANK_PERCENT % (default 10) go to the tanks T0000…T<TANKS-1> with a
// level "YW", the rest to the other assets A00000…A<ASSETS-1>. A second client subscribed to
// data/PROJECT/# (WATCH "all", the default) or to the tanks' topics only (WATCH "tanks": the
// broker then forwards the service's input once, not twice) counts what the broker delivers: every message ("all"), and the converted
// readings ("converted": payloads holding "TJ"), at the same QoS. It stops counting once
// nothing has arrived for 3 s and prints one JSON line:
//   {"rate":…,"sent":…,"sent_tanks":…,"all":…,"converted":…,"seconds":…,
//    "last_all":…,"last_converted":…}
// "seconds" is the sending time; "last_all" and "last_converted" the time from the first
// publication to the arrival of the last message and of the last conversion (0 when none).
// Relay limit: run it against a broker without the service: all == sent means lossless.
// Service: converted == sent_tanks means every tank reading came back converted. Whether the
// receiver kept up is read from the arrival times (run.py).
//
//   kesto_bench_mqtt_load convert PORT PROJECT QOS [SECONDS]
//
// The smallest converter of the service's topology, the benchmark's fair anchor: one
// libmosquitto client on one thread, subscribed to data/PROJECT/# at QOS, that republishes
// every reading carrying "YW" on its own topic at QOS as
//   {"id":"<received id>","fields":{"TJ":12345.5,"zhiliang":10493.675},"time":<ms>}
// with fixed numbers (the point is the bus work, not the arithmetic). Its own conversions come
// back to it, as the service's do, and are ignored (no "YW"), as are the other assets'
// readings. Prints "ready" once subscribed, runs until SIGTERM/SIGINT (or SECONDS), then prints
//   {"received":…,"converted":…,"completed":…,"seconds":…}
// (completed: publications written, at QoS 0, or acknowledged by the broker, at QoS 1).
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<long> g_all{0};
std::atomic<long> g_converted{0};
std::atomic<bool> g_subscribed{false};
// Nanoseconds from g_start to the latest arrival (of any message, of a conversion).
std::atomic<long long> g_last_all{0};
std::atomic<long long> g_last_converted{0};
std::atomic<long long> g_start{0};  // steady clock, ns

long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void OnMessage(mosquitto*, void*, const mosquitto_message* m) {
  const long long at = NowNs() - g_start.load(std::memory_order_relaxed);
  g_all.fetch_add(1, std::memory_order_relaxed);
  g_last_all.store(at, std::memory_order_relaxed);
  if (m->payloadlen > 0 && memmem(m->payload, m->payloadlen, "\"TJ\"", 4) != nullptr) {
    g_converted.fetch_add(1, std::memory_order_relaxed);
    g_last_converted.store(at, std::memory_order_relaxed);
  }
}
void OnSubscribe(mosquitto*, void*, int, int, const int*) { g_subscribed = true; }

mosquitto* Connect(int port) {
  mosquitto* m = mosquitto_new(nullptr, true, nullptr);
  if (m == nullptr || mosquitto_connect(m, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "cannot connect to 127.0.0.1:%d\n", port);
    std::exit(2);
  }
  return m;
}

// ---------------------------------------------------------------------------------------------
// The converter.

volatile std::sig_atomic_t g_stop = 0;
void OnStopSignal(int) { g_stop = 1; }

struct Converter {
  int qos = 0;
  bool subscribed = false;
  long received = 0, converted = 0, completed = 0;
  std::string body;
};

void OnConverterMessage(mosquitto* m, void* self, const mosquitto_message* msg) {
  auto* c = static_cast<Converter*>(self);
  ++c->received;
  const char* in = static_cast<const char*>(msg->payload);
  const std::size_t len = msg->payloadlen > 0 ? static_cast<std::size_t>(msg->payloadlen) : 0;
  if (len == 0 || memmem(in, len, "\"YW\"", 4) == nullptr) return;
  // The id: the text between the first "id":" and the next quote.
  const std::string_view b(in, len);
  auto p = b.find("\"id\":\"");
  if (p == std::string_view::npos) return;
  p += 6;
  const auto e = b.find('"', p);
  if (e == std::string_view::npos) return;
  c->body.assign("{\"id\":\"");
  c->body.append(b.substr(p, e - p));
  c->body.append("\",\"fields\":{\"TJ\":12345.5,\"zhiliang\":10493.675},\"time\":");
  c->body.append(std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  c->body.push_back('}');
  // From the callback the library queues it; the loop writes it with what else is due.
  if (mosquitto_publish(m, nullptr, msg->topic, static_cast<int>(c->body.size()), c->body.data(), c->qos, false) ==
      MOSQ_ERR_SUCCESS) {
    ++c->converted;
  }
}
void OnConverterPublish(mosquitto*, void* self, int) { ++static_cast<Converter*>(self)->completed; }
void OnConverterSubscribe(mosquitto*, void* self, int, int, const int*) {
  static_cast<Converter*>(self)->subscribed = true;
}

int Convert(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s convert PORT PROJECT QOS [SECONDS]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[2]);
  const std::string project = argv[3];
  Converter conv;
  conv.qos = std::atoi(argv[4]);
  const double seconds = argc > 5 ? std::atof(argv[5]) : 0;
  std::signal(SIGTERM, OnStopSignal);
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGPIPE, SIG_IGN);
  mosquitto_lib_init();
  // One client on this thread (mosquitto_loop here, no network thread): it receives and
  // publishes on the same connection.
  mosquitto* m = mosquitto_new(nullptr, true, &conv);
  if (m == nullptr) return 1;
  // QoS 1: enough publications in flight that the round trip does not pace the conversions
  // (the library's default is 20).
  mosquitto_int_option(m, MOSQ_OPT_SEND_MAXIMUM, 1000);
  mosquitto_message_callback_set(m, OnConverterMessage);
  mosquitto_publish_callback_set(m, OnConverterPublish);
  mosquitto_subscribe_callback_set(m, OnConverterSubscribe);
  if (mosquitto_connect(m, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "cannot connect to 127.0.0.1:%d\n", port);
    return 1;
  }
  mosquitto_subscribe(m, nullptr, ("data/" + project + "/#").c_str(), conv.qos);
  const auto start = Clock::now();
  bool ready = false;
  int rc = 0;
  while (g_stop == 0 && !(seconds > 0 && std::chrono::duration<double>(Clock::now() - start).count() >= seconds)) {
    const int r = mosquitto_loop(m, /*timeout ms=*/100, /*max_packets=*/1);
    if (r != MOSQ_ERR_SUCCESS) {
      std::fprintf(stderr, "connection lost: %s\n", mosquitto_strerror(r));
      rc = 1;
      break;
    }
    if (!ready && conv.subscribed) {
      std::printf("ready\n");
      std::fflush(stdout);
      ready = true;
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  mosquitto_disconnect(m);
  mosquitto_destroy(m);
  mosquitto_lib_cleanup();
  std::printf(R"({"received":%ld,"converted":%ld,"completed":%ld,"seconds":%.3f})" "\n", conv.received,
              conv.converted, conv.completed, elapsed);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "convert") return Convert(argc, argv);
  if (argc < 7) {
    std::fprintf(stderr,
                 "usage: %s PORT PROJECT RATE SECONDS TANKS ASSETS [TANK_PERCENT] [QOS] [WATCH]\n"
                 "       %s convert PORT PROJECT QOS [SECONDS]\n",
                 argv[0], argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string project = argv[2];
  const long rate = std::atol(argv[3]);
  const double seconds = std::atof(argv[4]);
  const int tanks = std::atoi(argv[5]);
  const int assets = std::atoi(argv[6]);
  const int tank_percent = argc > 7 ? std::atoi(argv[7]) : 10;
  const int qos = argc > 8 ? std::atoi(argv[8]) : 0;
  const bool tanks_only = argc > 9 && std::string(argv[9]) == "tanks";
  mosquitto_lib_init();

  mosquitto* sub = Connect(port);
  mosquitto_message_callback_set(sub, OnMessage);
  mosquitto_subscribe_callback_set(sub, OnSubscribe);
  if (tanks_only) {
    std::vector<std::string> filters;
    for (int t = 0; t < tanks; ++t) {
      char f[128];
      std::snprintf(f, sizeof f, "data/%s/T%04d", project.c_str(), t);
      filters.emplace_back(f);
    }
    std::vector<char*> list;
    for (auto& f : filters) list.push_back(f.data());
    mosquitto_subscribe_multiple(sub, nullptr, static_cast<int>(list.size()), list.data(), qos, 0, nullptr);
  } else {
    mosquitto_subscribe(sub, nullptr, ("data/" + project + "/#").c_str(), qos);
  }
  mosquitto_loop_start(sub);
  for (int i = 0; i < 500 && !g_subscribed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  mosquitto* pub = Connect(port);
  // QoS 1: enough publications in flight that the round trip does not pace the publisher.
  mosquitto_int_option(pub, MOSQ_OPT_SEND_MAXIMUM, 1000);
  mosquitto_loop_start(pub);

  const long total = static_cast<long>(rate * seconds);
  long sent = 0, sent_tanks = 0;
  char topic[128], payload[256];
  const auto start = Clock::now();
  g_start.store(std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count());
  // Paced in 1 ms ticks: by tick k, k * rate / 1000 messages have gone out.
  for (long tick = 1; sent < total; ++tick) {
    const long due = std::min(total, tick * rate / 1000);
    for (; sent < due; ++sent) {
      const bool tank = (sent % 100) < tank_percent;
      int n;
      if (tank) {
        std::snprintf(topic, sizeof topic, "data/%s/T%04d", project.c_str(), static_cast<int>(sent_tanks % tanks));
        n = std::snprintf(payload, sizeof payload,
                          R"({"id":"T%04d","fields":{"YW":%ld,"WD":20.5,"YL":0.35,"ST":1},"time":1700000000000,"q":"good"})",
                          static_cast<int>(sent_tanks % tanks), 1000 + sent % 1000);
        ++sent_tanks;
      } else {
        const int a = static_cast<int>(sent % assets);
        std::snprintf(topic, sizeof topic, "data/%s/A%05d", project.c_str(), a);
        n = std::snprintf(payload, sizeof payload,
                          R"({"id":"A%05d","fields":{"PV":%ld.25,"SV":20.5,"AL":0,"ST":1},"time":1700000000000,"q":"good"})",
                          a, sent % 1000);
      }
      mosquitto_publish(pub, nullptr, topic, n, payload, qos, false);
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(tick));
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  // Count until nothing has arrived for 3 s.
  long last = -1;
  auto quiet_since = Clock::now();
  while (Clock::now() - quiet_since < std::chrono::seconds(3)) {
    long now_all = g_all.load();
    if (now_all != last) {
      last = now_all;
      quiet_since = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf(R"({"rate":%ld,"sent":%ld,"sent_tanks":%ld,"all":%ld,"converted":%ld,"seconds":%.3f,)"
              R"("last_all":%.3f,"last_converted":%.3f})" "\n",
              rate, sent, sent_tanks, g_all.load(), g_converted.load(), elapsed, g_last_all.load() / 1e9,
              g_last_converted.load() / 1e9);
  mosquitto_disconnect(pub);
  mosquitto_disconnect(sub);
  mosquitto_loop_stop(pub, true);
  mosquitto_loop_stop(sub, true);
  mosquitto_destroy(pub);
  mosquitto_destroy(sub);
  mosquitto_lib_cleanup();
  return 0;
}
