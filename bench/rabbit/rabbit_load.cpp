// RabbitMQ load tool on rabbitmq-c: paced publisher, counting consumer and the few broker
// administration steps the benchmark and the black-box delivery tests need.
//
//   kesto_bench_rabbit_load HOST PORT publish EXCHANGE PROJECT COUNT [options]
//       Publishes COUNT readings {"id":"<prefix><n>","fields":{"YW":1235},"time":1} with
//       routing keys data.PROJECT.T0000 … (round robin over --tanks, default 100), in confirm
//       mode, and waits until the broker has confirmed every one. Options: --rate R (per
//       second, 0 = as fast as the confirm window allows), --persistent, --prefix P (default
//       "r"), --first N (first number). Prints {"sent":…,"confirmed":…,"seconds":…}.
//   kesto_bench_rabbit_load HOST PORT count EXCHANGE QUEUE BINDING [options]
//       Declares QUEUE (durable, not auto-delete) bound to EXCHANGE with BINDING, prints
//       "ready", then consumes (acknowledging each message) and counts the ids of converted
//       readings (bodies with "TJ"); a lost connection is dialled again. Stops when --expect N
//       distinct ids have arrived, or nothing arrived for --idle S seconds (default 10), or
//       after --timeout S (default 600). Writes the ids, one a line, to --ids FILE and prints
//       {"received":…,"distinct":…,"duplicates":…,"seconds":…}.
//   kesto_bench_rabbit_load HOST PORT exchange declare|delete NAME
//   kesto_bench_rabbit_load HOST PORT bind QUEUE EXCHANGE KEY
//   kesto_bench_rabbit_load HOST PORT steps EXCHANGE PROJECT SECONDS [options] RATE…
//       The benchmark: a consumer on a queue of its own bound to data.PROJECT.# counts, per
//       step, the readings (relay) or the converted readings (--converted) of that step, while
//       the publisher sends RATE readings per second for SECONDS (paced every millisecond,
//       no confirms). A step is kept up when every message of it arrived within SECONDS ×
//       1.1 of its start. Stops after the first step not kept up. Options: --persistent
//       (readings, and a durable queue), --ack PREFETCH (the consumer acknowledges each
//       message, with that prefetch; otherwise automatic acknowledgement), --tanks N.
//       Prints one JSON line per step.
//   kesto_bench_rabbit_load HOST PORT convert EXCHANGE PROJECT [--ack PREFETCH] [--persistent]
//                                     [--seconds S] [--filtered] [--two-connections]
//       The smallest converter of the service's topology, the benchmark's fair anchor: a queue
//       of its own bound to data.PROJECT.# on EXCHANGE (its own conversions come back to it,
//       as the service's do, and are ignored: only bodies with "YW" are converted), and every
//       reading republished on its own routing key as
//         {"id":"<received id>","fields":{"TJ":12345.5,"zhiliang":10493.675},"time":<ms>}
//       with fixed numbers (the point is the bus work, not the arithmetic). One thread, one
//       connection, one channel that both consumes and publishes in confirm mode; confirmations
//       are read as they come (basic.ack/nack with "multiple"), up to a window of unconfirmed
//       conversions, never awaited one by one. Without --ack: automatic acknowledgement, a
//       non-durable auto-delete queue, non-persistent conversions. With --ack PREFETCH
//       (at-least-once): a durable queue, basic.qos PREFETCH, persistent conversions, and a
//       delivery is acknowledged once it is finished (its conversion confirmed, or none
//       needed), by one basic.ack with "multiple" for the longest finished prefix. --persistent
//       alone makes the conversions persistent. Prints "ready" once consuming, runs until
//       SIGTERM/SIGINT or --seconds S, deletes its queue and prints
//         {"received":…,"converted":…,"confirmed":…,"acks_sent":…,"seconds":…}
//       (received: deliveries; converted: conversions published; acks_sent: basic.ack frames).
//       --filtered keeps its own conversions out of its queue without changing what other
//       consumers of EXCHANGE see: the queue is bound, through a fanout alternate exchange, to a
//       headers exchange that EXCHANGE feeds with data.PROJECT.# (an exchange-to-exchange
//       binding) and that routes messages with the header "kesto-conversion: 1" to an exchange
//       with no bindings (dropped there); the conversions carry that header.
//       --two-connections publishes on a second connection of its own (as the service does),
//       read for its confirmations beside the consuming one.
//   kesto_bench_rabbit_load HOST PORT queue delete NAME
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string g_host;
int g_port = 0;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

amqp_bytes_t Bytes(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }

bool Ok(amqp_connection_state_t c, const char* what, bool quiet = false) {
  amqp_rpc_reply_t r = amqp_get_rpc_reply(c);
  if (r.reply_type == AMQP_RESPONSE_NORMAL) return true;
  if (!quiet) std::fprintf(stderr, "%s failed (reply type %d, library error %s)\n", what, r.reply_type,
                           amqp_error_string2(r.library_error));
  return false;
}

// A connection with channel 1 open, or null.
amqp_connection_state_t Connect(bool quiet = false) {
  amqp_connection_state_t c = amqp_new_connection();
  amqp_socket_t* s = amqp_tcp_socket_new(c);
  if (amqp_socket_open(s, g_host.c_str(), g_port) != AMQP_STATUS_OK) {
    if (!quiet) std::fprintf(stderr, "cannot connect to %s:%d\n", g_host.c_str(), g_port);
    amqp_destroy_connection(c);
    return nullptr;
  }
  amqp_rpc_reply_t r = amqp_login(c, "/", 0, 131072, 30, AMQP_SASL_METHOD_PLAIN, "guest", "guest");
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    if (!quiet) std::fprintf(stderr, "login failed\n");
    amqp_destroy_connection(c);
    return nullptr;
  }
  amqp_channel_open(c, 1);
  if (!Ok(c, "channel.open", quiet)) {
    amqp_destroy_connection(c);
    return nullptr;
  }
  return c;
}

void Close(amqp_connection_state_t c) {
  amqp_channel_close(c, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(c, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(c);
}

std::string Flag(std::vector<std::string>& args, const std::string& name, const std::string& def) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) {
      std::string v = args[i + 1];
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
      return v;
    }
  }
  return def;
}
bool Switch(std::vector<std::string>& args, const std::string& name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name) {
      args.erase(args.begin() + static_cast<long>(i));
      return true;
    }
  }
  return false;
}

std::string Reading(const std::string& id) { return "{\"id\":\"" + id + "\",\"fields\":{\"YW\":1235},\"time\":1}"; }
std::string TankKey(const std::string& project, long n, int tanks) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "T%04ld", n % tanks);
  return "data." + project + "." + buf;
}

// The "id" of a JSON reading (the text between the first "id":" and the next quote).
bool IdView(const char* body, std::size_t len, std::string_view* id) {
  std::string_view b(body, len);
  auto p = b.find("\"id\":\"");
  if (p == std::string_view::npos) return false;
  p += 6;
  auto e = b.find('"', p);
  if (e == std::string_view::npos) return false;
  *id = b.substr(p, e - p);
  return true;
}
bool IdOf(const char* body, std::size_t len, std::string* id) {
  std::string_view v;
  if (!IdView(body, len, &v)) return false;
  *id = std::string(v);
  return true;
}

// ---------------------------------------------------------------------------------------------

int Publish(std::vector<std::string> args) {
  const double rate = std::atof(Flag(args, "--rate", "0").c_str());
  const int tanks = std::atoi(Flag(args, "--tanks", "100").c_str());
  const std::string prefix = Flag(args, "--prefix", "r");
  const long first = std::atol(Flag(args, "--first", "0").c_str());
  const bool persistent = Switch(args, "--persistent");
  if (args.size() != 3) return 2;
  const std::string exchange = args[0], project = args[1];
  const long count = std::atol(args[2].c_str());
  amqp_connection_state_t c = Connect();
  if (c == nullptr) return 1;
  amqp_confirm_select(c, 1);
  if (!Ok(c, "confirm.select")) return 1;
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_CONTENT_TYPE_FLAG;
  props.delivery_mode = persistent ? 2 : 1;
  props.content_type = amqp_cstring_bytes("text/plain");
  const auto start = Clock::now();
  long sent = 0;
  // Tags not confirmed yet: confirmations of routed and unroutable messages may come in any
  // order.
  std::set<std::uint64_t> unconfirmed;
  constexpr long kWindow = 2000;
  auto read_confirms = [&](bool block) -> bool {
    for (;;) {
      amqp_frame_t f;
      timeval zero{0, 0};
      timeval wait{30, 0};
      int res = amqp_simple_wait_frame_noblock(c, &f, block ? &wait : &zero);
      if (res == AMQP_STATUS_TIMEOUT) {
        if (block) std::fprintf(stderr, "no confirmation within 30 s\n");
        return !block;
      }
      if (res != AMQP_STATUS_OK) {
        std::fprintf(stderr, "connection lost: %s\n", amqp_error_string2(res));
        return false;
      }
      if (f.frame_type != AMQP_FRAME_METHOD) continue;
      if (f.payload.method.id == AMQP_BASIC_ACK_METHOD) {
        auto* a = static_cast<amqp_basic_ack_t*>(f.payload.method.decoded);
        if (a->multiple) {
          unconfirmed.erase(unconfirmed.begin(), unconfirmed.upper_bound(a->delivery_tag));
        } else {
          unconfirmed.erase(a->delivery_tag);
        }
      } else if (f.payload.method.id == AMQP_BASIC_NACK_METHOD || f.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD) {
        std::fprintf(stderr, "publication refused\n");
        return false;
      }
      block = false;
    }
  };
  while (sent < count) {
    if (rate > 0) {
      const long due = static_cast<long>(Since(start) * rate);
      if (sent >= due) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        if (!read_confirms(false)) return 1;
        continue;
      }
    }
    if (static_cast<long>(unconfirmed.size()) >= kWindow) {
      if (!read_confirms(true)) return 1;
      continue;
    }
    const std::string body = Reading(prefix + std::to_string(first + sent));
    const std::string key = TankKey(project, first + sent, tanks);
    if (amqp_basic_publish(c, 1, Bytes(exchange), Bytes(key), 0, 0, &props, Bytes(body)) != AMQP_STATUS_OK) {
      std::fprintf(stderr, "publish failed\n");
      return 1;
    }
    ++sent;
    unconfirmed.insert(static_cast<std::uint64_t>(sent));  // confirm mode numbers from 1
    if (sent % 200 == 0 && !read_confirms(false)) return 1;
  }
  while (!unconfirmed.empty()) {
    if (!read_confirms(true)) return 1;
  }
  std::printf("{\"sent\":%ld,\"confirmed\":%ld,\"seconds\":%.3f}\n", sent, sent, Since(start));
  Close(c);
  return 0;
}

// ---------------------------------------------------------------------------------------------

int Count(std::vector<std::string> args) {
  const long expect = std::atol(Flag(args, "--expect", "0").c_str());
  const double idle = std::atof(Flag(args, "--idle", "10").c_str());
  const double timeout = std::atof(Flag(args, "--timeout", "600").c_str());
  const std::string ids_path = Flag(args, "--ids", "");
  if (args.size() != 3) return 2;
  const std::string exchange = args[0], queue = args[1], binding = args[2];
  std::map<std::string, int> seen;
  long received = 0;
  const auto start = Clock::now();
  auto last = Clock::now();
  bool ready = false;
  bool done = false;
  while (!done && Since(start) < timeout) {
    amqp_connection_state_t c = Connect(/*quiet=*/ready);
    if (c == nullptr) {
      if (!ready) return 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      continue;
    }
    amqp_queue_declare(c, 1, Bytes(queue), 0, 1, 0, 0, amqp_empty_table);
    bool ok = Ok(c, "queue.declare", ready);
    if (ok) {
      amqp_queue_bind(c, 1, Bytes(queue), Bytes(exchange), Bytes(binding), amqp_empty_table);
      ok = Ok(c, "queue.bind", ready);
    }
    if (ok) {
      amqp_basic_qos(c, 1, 0, 1000, 0);
      amqp_basic_consume(c, 1, Bytes(queue), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
      ok = Ok(c, "basic.consume", ready);
    }
    if (!ok) {
      amqp_destroy_connection(c);
      if (!ready) return 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      continue;
    }
    if (!ready) {
      std::printf("ready\n");
      std::fflush(stdout);
      ready = true;
    }
    for (;;) {
      if (Since(last) > idle || Since(start) > timeout) {
        done = true;
        break;
      }
      amqp_envelope_t env;
      amqp_maybe_release_buffers(c);
      timeval tv{0, 200000};
      amqp_rpc_reply_t r = amqp_consume_message(c, &env, &tv, 0);
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT) continue;
      if (r.reply_type != AMQP_RESPONSE_NORMAL) break;  // lost: dial again
      last = Clock::now();
      const char* body = static_cast<const char*>(env.message.body.bytes);
      const std::size_t len = env.message.body.len;
      std::string id;
      if (memmem(body, len, "\"TJ\"", 4) != nullptr && IdOf(body, len, &id)) {
        ++received;
        ++seen[id];
      }
      amqp_basic_ack(c, 1, env.delivery_tag, 0);
      amqp_destroy_envelope(&env);
      if (expect > 0 && static_cast<long>(seen.size()) >= expect) {
        done = true;
        break;
      }
    }
    Close(c);
  }
  if (!ids_path.empty()) {
    std::ofstream out(ids_path);
    for (const auto& [id, n] : seen) out << id << ' ' << n << '\n';
  }
  std::printf("{\"received\":%ld,\"distinct\":%zu,\"duplicates\":%ld,\"seconds\":%.3f}\n", received, seen.size(),
              received - static_cast<long>(seen.size()), Since(start));
  return 0;
}

// ---------------------------------------------------------------------------------------------

int Admin(const std::string& cmd, std::vector<std::string> args) {
  amqp_connection_state_t c = Connect();
  if (c == nullptr) return 1;
  bool ok = false;
  if (cmd == "exchange" && args.size() == 2 && args[0] == "declare") {
    amqp_exchange_declare(c, 1, Bytes(args[1]), amqp_cstring_bytes("topic"), 0, 1, 0, 0, amqp_empty_table);
    ok = Ok(c, "exchange.declare");
  } else if (cmd == "exchange" && args.size() == 2 && args[0] == "delete") {
    amqp_exchange_delete(c, 1, Bytes(args[1]), 0);
    ok = Ok(c, "exchange.delete");
  } else if (cmd == "queue" && args.size() == 2 && args[0] == "delete") {
    amqp_queue_delete(c, 1, Bytes(args[1]), 0, 0);
    ok = Ok(c, "queue.delete");
  } else if (cmd == "bind" && args.size() == 3) {
    amqp_queue_bind(c, 1, Bytes(args[0]), Bytes(args[1]), Bytes(args[2]), amqp_empty_table);
    ok = Ok(c, "queue.bind");
  } else {
    return 2;
  }
  Close(c);
  return ok ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------

struct StepCount {
  std::atomic<long> arrived{0};
  std::atomic<long> arrived_in_time{0};
};

int Steps(std::vector<std::string> args) {
  const bool persistent = Switch(args, "--persistent");
  const bool converted = Switch(args, "--converted");
  const int prefetch = std::atoi(Flag(args, "--ack", "0").c_str());
  const int tanks = std::atoi(Flag(args, "--tanks", "100").c_str());
  if (args.size() < 4) return 2;
  const std::string exchange = args[0], project = args[1];
  const double seconds = std::atof(args[2].c_str());
  std::vector<long> rates;
  for (std::size_t i = 3; i < args.size(); ++i) rates.push_back(std::atol(args[i].c_str()));

  // The counting consumer, on a queue of its own.
  amqp_connection_state_t in = Connect();
  if (in == nullptr) return 1;
  const std::string queue = "kesto-bench-count-" + std::to_string(::getpid());
  amqp_queue_declare(in, 1, Bytes(queue), 0, persistent ? 1 : 0, 0, 1, amqp_empty_table);
  if (!Ok(in, "queue.declare")) return 1;
  amqp_queue_bind(in, 1, Bytes(queue), Bytes(exchange), Bytes("data." + project + ".#"), amqp_empty_table);
  if (!Ok(in, "queue.bind")) return 1;
  if (prefetch > 0) {
    amqp_basic_qos(in, 1, 0, static_cast<std::uint16_t>(prefetch), 0);
    if (!Ok(in, "basic.qos")) return 1;
  }
  amqp_basic_consume(in, 1, Bytes(queue), amqp_empty_bytes, 0, prefetch > 0 ? 0 : 1, 0, amqp_empty_table);
  if (!Ok(in, "basic.consume")) return 1;

  std::vector<StepCount> counts(rates.size());
  std::vector<std::atomic<std::int64_t>> deadline_ns(rates.size());
  for (auto& d : deadline_ns) d.store(0);
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    while (!stop.load()) {
      amqp_envelope_t env;
      amqp_maybe_release_buffers(in);
      timeval tv{0, 100000};
      amqp_rpc_reply_t r = amqp_consume_message(in, &env, &tv, 0);
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT) continue;
      if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        std::fprintf(stderr, "consumer lost its connection\n");
        return;
      }
      const char* body = static_cast<const char*>(env.message.body.bytes);
      const std::size_t len = env.message.body.len;
      const bool is_converted = memmem(body, len, "\"TJ\"", 4) != nullptr;
      std::string id;
      if (is_converted == converted && IdOf(body, len, &id) && id.size() > 1 && id[0] == 's') {
        const std::size_t step = std::strtoul(id.c_str() + 1, nullptr, 10);
        if (step < counts.size()) {
          counts[step].arrived.fetch_add(1);
          const std::int64_t now = Clock::now().time_since_epoch().count();
          if (now <= deadline_ns[step].load()) counts[step].arrived_in_time.fetch_add(1);
        }
      }
      if (prefetch > 0) amqp_basic_ack(in, 1, env.delivery_tag, 0);
      amqp_destroy_envelope(&env);
    }
  });

  amqp_connection_state_t out = Connect();
  if (out == nullptr) return 1;
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_CONTENT_TYPE_FLAG;
  props.delivery_mode = persistent ? 2 : 1;
  props.content_type = amqp_cstring_bytes("text/plain");
  int rc = 0;
  for (std::size_t step = 0; step < rates.size(); ++step) {
    const long rate = rates[step];
    const long total = static_cast<long>(rate * seconds);
    const auto start = Clock::now();
    deadline_ns[step].store(
        (start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds * 1.1)))
            .time_since_epoch()
            .count());
    long sent = 0;
    while (sent < total) {
      const long due = std::min(total, static_cast<long>(Since(start) * rate) + 1);
      for (; sent < due; ++sent) {
        const std::string id = "s" + std::to_string(step) + "-" + std::to_string(sent);
        if (amqp_basic_publish(out, 1, Bytes(exchange), Bytes(TankKey(project, sent, tanks)), 0, 0, &props,
                               Bytes(Reading(id))) != AMQP_STATUS_OK) {
          std::fprintf(stderr, "publish failed\n");
          return 1;
        }
      }
      // Reads what the broker sent (heartbeats, flow notices) without waiting.
      amqp_frame_t f;
      timeval zero{0, 0};
      while (amqp_simple_wait_frame_noblock(out, &f, &zero) == AMQP_STATUS_OK) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double send_seconds = Since(start);
    // Until every message of the step arrived, or clearly too late.
    while (counts[step].arrived.load() < total && Since(start) < seconds * 1.1 + 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double arrival = Since(start);
    const bool paced = send_seconds <= seconds * 1.05;
    const bool kept = counts[step].arrived_in_time.load() >= total;
    std::printf("{\"rate\":%ld,\"sent\":%ld,\"arrived\":%ld,\"in_time\":%ld,\"send_seconds\":%.3f,"
                "\"last_arrival_seconds\":%.3f,\"paced\":%s,\"kept_up\":%s}\n",
                rate, total, counts[step].arrived.load(), counts[step].arrived_in_time.load(), send_seconds, arrival,
                paced ? "true" : "false", kept && paced ? "true" : "false");
    std::fflush(stdout);
    if (!kept || !paced) break;
    // Let whatever is late of this step pass before the next one.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  stop.store(true);
  consumer.join();
  Close(out);
  Close(in);
  return rc;
}

// ---------------------------------------------------------------------------------------------

volatile std::sig_atomic_t g_stop = 0;
void OnStopSignal(int) { g_stop = 1; }

int Convert(std::vector<std::string> args) {
  const int prefetch = std::atoi(Flag(args, "--ack", "0").c_str());
  const double run_seconds = std::atof(Flag(args, "--seconds", "0").c_str());
  const bool persistent_flag = Switch(args, "--persistent");
  const bool filtered = Switch(args, "--filtered");
  const bool two = Switch(args, "--two-connections");
  if (args.size() != 2 || prefetch < 0 || prefetch > 65535) return 2;
  const std::string exchange = args[0], project = args[1];
  const bool acked = prefetch > 0;
  const bool persistent = acked || persistent_flag;
  std::signal(SIGTERM, OnStopSignal);
  std::signal(SIGINT, OnStopSignal);

  // One channel for both directions: the smallest set-up, and on a broker of two shared cores
  // measured as fast as a consuming and a publishing channel of their own (the broker's work
  // per reading is the same either way). Confirm mode numbers its publications, the consumer
  // its deliveries: two sequences that do not meet.
  constexpr amqp_channel_t kCh = 1;
  amqp_connection_state_t c = Connect();
  if (c == nullptr) return 1;
  const std::string queue = "kesto-bench-convert-" + std::to_string(::getpid());
  amqp_queue_declare(c, kCh, Bytes(queue), /*passive=*/0, /*durable=*/acked ? 1 : 0, /*exclusive=*/0,
                     /*auto_delete=*/acked ? 0 : 1, amqp_empty_table);
  if (!Ok(c, "queue.declare")) return 1;
  // --filtered: EXCHANGE → (data.PROJECT.#) headers exchange → conversions to a dead end, the
  // rest to its fanout alternate exchange → the queue.
  const std::string filter_x = "kesto-bench-filter-" + std::to_string(::getpid());
  const std::string rest_x = "kesto-bench-rest-" + std::to_string(::getpid());
  const std::string sink_x = "kesto-bench-sink-" + std::to_string(::getpid());
  static char kMarkKey[] = "kesto-conversion", kMarkValue[] = "1", kMatchKey[] = "x-match", kAll[] = "all",
              kAlternate[] = "alternate-exchange";
  amqp_table_entry_t mark{};
  mark.key = amqp_cstring_bytes(kMarkKey);
  mark.value.kind = AMQP_FIELD_KIND_UTF8;
  mark.value.value.bytes = amqp_cstring_bytes(kMarkValue);
  if (filtered) {
    amqp_exchange_declare(c, kCh, Bytes(rest_x), amqp_cstring_bytes("fanout"), 0, 0, 0, 0, amqp_empty_table);
    if (!Ok(c, "exchange.declare rest")) return 1;
    amqp_exchange_declare(c, kCh, Bytes(sink_x), amqp_cstring_bytes("fanout"), 0, 0, 0, 0, amqp_empty_table);
    if (!Ok(c, "exchange.declare sink")) return 1;
    amqp_table_entry_t alt{};
    alt.key = amqp_cstring_bytes(kAlternate);
    alt.value.kind = AMQP_FIELD_KIND_UTF8;
    alt.value.value.bytes = Bytes(rest_x);
    amqp_table_t alt_args{1, &alt};
    amqp_exchange_declare(c, kCh, Bytes(filter_x), amqp_cstring_bytes("headers"), 0, 0, 0, 0, alt_args);
    if (!Ok(c, "exchange.declare filter")) return 1;
    amqp_table_entry_t match[2]{};
    match[0].key = amqp_cstring_bytes(kMatchKey);
    match[0].value.kind = AMQP_FIELD_KIND_UTF8;
    match[0].value.value.bytes = amqp_cstring_bytes(kAll);
    match[1] = mark;
    amqp_table_t match_args{2, match};
    amqp_exchange_bind(c, kCh, Bytes(sink_x), Bytes(filter_x), amqp_empty_bytes, match_args);
    if (!Ok(c, "exchange.bind sink")) return 1;
    amqp_exchange_bind(c, kCh, Bytes(filter_x), Bytes(exchange), Bytes("data." + project + ".#"), amqp_empty_table);
    if (!Ok(c, "exchange.bind filter")) return 1;
    amqp_queue_bind(c, kCh, Bytes(queue), Bytes(rest_x), amqp_empty_bytes, amqp_empty_table);
    if (!Ok(c, "queue.bind rest")) return 1;
  } else {
    amqp_queue_bind(c, kCh, Bytes(queue), Bytes(exchange), Bytes("data." + project + ".#"), amqp_empty_table);
    if (!Ok(c, "queue.bind")) return 1;
  }
  if (acked) {
    amqp_basic_qos(c, kCh, 0, static_cast<std::uint16_t>(prefetch), 0);
    if (!Ok(c, "basic.qos")) return 1;
  }
  amqp_connection_state_t pc = c;  // where the conversions go
  if (two) {
    pc = Connect();
    if (pc == nullptr) return 1;
  }
  amqp_confirm_select(pc, kCh);
  if (!Ok(pc, "confirm.select")) return 1;
  amqp_basic_consume(c, kCh, Bytes(queue), amqp_empty_bytes, 0, /*no_ack=*/acked ? 0 : 1, 0, amqp_empty_table);
  if (!Ok(c, "basic.consume")) return 1;
  std::printf("ready\n");
  std::fflush(stdout);

  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = persistent ? 2 : 1;
  if (filtered) {
    props._flags |= AMQP_BASIC_HEADERS_FLAG;
    props.headers = amqp_table_t{1, &mark};
  }

  // Publications in confirm order: first_unconfirmed + i is confirmed when confirmed_flags[i]
  // (the broker may confirm out of order, or several at once with "multiple"). Every
  // publication below first_unconfirmed is confirmed.
  std::uint64_t next_seq = 1;  // confirm mode numbers the channel's publications from 1
  std::uint64_t first_unconfirmed = 1;
  std::deque<bool> confirmed_flags;
  // Unconfirmed conversions at most; a conversion beyond waits in `held` for room. With a
  // prefetch below it (at-least-once) it never fills.
  constexpr std::uint64_t kWindow = 4096;
  constexpr std::uint64_t kHeld = UINT64_MAX;
  // At-least-once: the deliveries not acknowledged yet, in delivery order (the broker numbers
  // them upwards on the channel). seq 0: nothing to convert; kHeld: its conversion is held.
  struct Delivery {
    std::uint64_t tag;
    std::uint64_t seq;
  };
  std::deque<Delivery> open;
  std::size_t finished_prefix = 0;  // the first `finished_prefix` of `open` are finished
  struct Held {
    std::string key, body;
    Delivery* delivery;  // in `open` (at-least-once), which keeps it in place until it is finished
  };
  std::deque<Held> held;
  // Acknowledge once this many deliveries are finished while the socket still has more to
  // read; whatever is finished is acknowledged anyway whenever it runs dry.
  const std::size_t ack_batch = std::max(1, prefetch / 4);
  long received = 0, converted = 0, confirmed = 0, acks_sent = 0;

  auto publish = [&](const std::string& key, const std::string& body) -> std::uint64_t {
    if (amqp_basic_publish(pc, kCh, Bytes(exchange), Bytes(key), 0, 0, &props, Bytes(body)) != AMQP_STATUS_OK) {
      return 0;
    }
    confirmed_flags.push_back(false);
    ++converted;
    return next_seq++;
  };
  auto on_confirm = [&](std::uint64_t tag, bool multiple) {
    if (tag < first_unconfirmed || tag >= next_seq) return;
    for (std::uint64_t s = multiple ? first_unconfirmed : tag; s <= tag; ++s) {
      bool& flag = confirmed_flags[s - first_unconfirmed];
      if (!flag) {
        flag = true;
        ++confirmed;
      }
    }
    while (!confirmed_flags.empty() && confirmed_flags.front()) {
      confirmed_flags.pop_front();
      ++first_unconfirmed;
    }
  };
  // One basic.ack with "multiple" for the longest finished prefix, when it has at least
  // `at_least` deliveries.
  auto ack_finished = [&](std::size_t at_least) -> bool {
    while (finished_prefix < open.size()) {
      const std::uint64_t seq = open[finished_prefix].seq;
      if (seq != 0 && seq >= first_unconfirmed) break;  // kHeld is never below it
      ++finished_prefix;
    }
    if (finished_prefix == 0 || finished_prefix < at_least) return true;
    const std::uint64_t last = open[finished_prefix - 1].tag;
    // Popping at the front leaves the other entries (and the held ones' pointers) in place.
    for (; finished_prefix > 0; --finished_prefix) open.pop_front();
    if (amqp_basic_ack(c, kCh, last, /*multiple=*/1) != AMQP_STATUS_OK) return false;
    ++acks_sent;
    return true;
  };

  const auto start = Clock::now();
  std::string key, body;
  int rc = 0;
  // The confirmations of the publication connection (--two-connections), as far as they have
  // arrived; false when it failed.
  auto read_confirms = [&]() -> bool {
    for (;;) {
      amqp_frame_t pf;
      timeval none{0, 0};
      const int r = amqp_simple_wait_frame_noblock(pc, &pf, &none);
      if (r == AMQP_STATUS_TIMEOUT) break;
      if (r != AMQP_STATUS_OK) return false;
      if (pf.frame_type != AMQP_FRAME_METHOD) continue;
      if (pf.payload.method.id != AMQP_BASIC_ACK_METHOD) {
        std::fprintf(stderr, "publication connection: method %u\n", pf.payload.method.id);
        return false;
      }
      const auto* a = static_cast<const amqp_basic_ack_t*>(pf.payload.method.decoded);
      on_confirm(a->delivery_tag, a->multiple != 0);
    }
    amqp_maybe_release_buffers(pc);
    while (!held.empty() && next_seq - first_unconfirmed < kWindow) {
      const std::uint64_t seq = publish(held.front().key, held.front().body);
      if (seq == 0) return false;
      if (held.front().delivery != nullptr) held.front().delivery->seq = seq;
      held.pop_front();
    }
    return true;
  };
  while (g_stop == 0 && !(run_seconds > 0 && Since(start) >= run_seconds)) {
    amqp_maybe_release_buffers(c);
    amqp_frame_t f;
    timeval zero{0, 0};
    int res;
    if (two) {
      bool c_ready = amqp_frames_enqueued(c) || amqp_data_in_buffer(c);
      bool p_ready = amqp_frames_enqueued(pc) || amqp_data_in_buffer(pc);
      if (!c_ready && !p_ready) {
        pollfd fds[2] = {{amqp_get_sockfd(c), POLLIN, 0}, {amqp_get_sockfd(pc), POLLIN, 0}};
        ::poll(fds, 2, 0);
        if ((fds[0].revents | fds[1].revents) == 0) {
          // Nothing more to read now: acknowledge what is finished before waiting.
          if (acked && !ack_finished(1)) {
            std::fprintf(stderr, "basic.ack failed\n");
            rc = 1;
            break;
          }
          ::poll(fds, 2, 100);
        }
        c_ready = fds[0].revents != 0;
        p_ready = fds[1].revents != 0;
      }
      if (p_ready && !read_confirms()) {
        std::fprintf(stderr, "publication connection failed\n");
        rc = 1;
        break;
      }
      if (!c_ready) continue;
      res = amqp_simple_wait_frame_noblock(c, &f, &zero);
      if (res == AMQP_STATUS_TIMEOUT) continue;
    } else {
      res = amqp_simple_wait_frame_noblock(c, &f, &zero);
    }
    if (res == AMQP_STATUS_TIMEOUT) {
      // Nothing more to read now: acknowledge what is finished before waiting.
      if (acked && !ack_finished(1)) {
        std::fprintf(stderr, "basic.ack failed\n");
        rc = 1;
        break;
      }
      timeval wait{0, 100000};
      res = amqp_simple_wait_frame_noblock(c, &f, &wait);
      if (res == AMQP_STATUS_TIMEOUT) continue;
    }
    if (res != AMQP_STATUS_OK) {
      std::fprintf(stderr, "connection lost: %s\n", amqp_error_string2(res));
      rc = 1;
      break;
    }
    if (f.frame_type != AMQP_FRAME_METHOD) continue;
    const amqp_method_number_t id = f.payload.method.id;
    if (id == AMQP_BASIC_DELIVER_METHOD) {
      const auto* d = static_cast<const amqp_basic_deliver_t*>(f.payload.method.decoded);
      const std::uint64_t tag = d->delivery_tag;
      key.assign(static_cast<const char*>(d->routing_key.bytes), d->routing_key.len);
      amqp_message_t m;
      amqp_rpc_reply_t r = amqp_read_message(c, kCh, &m, 0);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        std::fprintf(stderr, "delivery not read whole (reply type %d)\n", r.reply_type);
        rc = 1;
        break;
      }
      ++received;
      const char* in = static_cast<const char*>(m.body.bytes);
      std::string_view reading_id;
      std::uint64_t seq = 0;
      if (memmem(in, m.body.len, "\"YW\"", 4) != nullptr && IdView(in, m.body.len, &reading_id)) {
        body.assign("{\"id\":\"");
        body.append(reading_id);
        body.append("\",\"fields\":{\"TJ\":12345.5,\"zhiliang\":10493.675},\"time\":");
        body.append(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count()));
        body.push_back('}');
        if (held.empty() && next_seq - first_unconfirmed < kWindow) {
          seq = publish(key, body);
          if (seq == 0) {
            std::fprintf(stderr, "publish failed\n");
            amqp_destroy_message(&m);
            rc = 1;
            break;
          }
        } else {
          seq = kHeld;
          held.push_back({key, body, nullptr});
        }
      }
      amqp_destroy_message(&m);
      if (acked) {
        open.push_back({tag, seq});
        if (seq == kHeld) held.back().delivery = &open.back();
      }
    } else if (id == AMQP_BASIC_ACK_METHOD) {
      const auto* a = static_cast<const amqp_basic_ack_t*>(f.payload.method.decoded);
      on_confirm(a->delivery_tag, a->multiple != 0);
      while (!held.empty() && next_seq - first_unconfirmed < kWindow) {
        const std::uint64_t seq = publish(held.front().key, held.front().body);
        if (seq == 0) break;
        if (held.front().delivery != nullptr) held.front().delivery->seq = seq;
        held.pop_front();
      }
    } else if (id == AMQP_BASIC_NACK_METHOD) {
      // The broker could not take a conversion: an anchor that hid it would flatter itself.
      std::fprintf(stderr, "the broker refused a conversion (basic.nack)\n");
      rc = 1;
      break;
    } else if (id == AMQP_CHANNEL_CLOSE_METHOD || id == AMQP_CONNECTION_CLOSE_METHOD) {
      const auto* cl = static_cast<const amqp_channel_close_t*>(f.payload.method.decoded);
      std::fprintf(stderr, "closed by the broker: %d %.*s\n", cl->reply_code, static_cast<int>(cl->reply_text.len),
                   static_cast<const char*>(cl->reply_text.bytes));
      rc = 1;
      break;
    }
    if (acked && !ack_finished(ack_batch)) {
      std::fprintf(stderr, "basic.ack failed\n");
      rc = 1;
      break;
    }
  }
  if (rc == 0 && acked) ack_finished(1);
  const double seconds = Since(start);
  // Deliveries still open go back to the queue with the connection, and the queue goes with
  // them: a durable queue left bound to data.PROJECT.# would fill during whatever runs next.
  amqp_connection_close(c, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(c);
  if (two) {
    amqp_connection_close(pc, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(pc);
  }
  if (acked || filtered) {
    if (amqp_connection_state_t a = Connect(); a != nullptr) {
      if (acked) {  // an auto-delete queue went with the connection
        amqp_queue_delete(a, 1, Bytes(queue), 0, 0);
        Ok(a, "queue.delete");
      }
      if (filtered) {
        for (const std::string* x : {&filter_x, &rest_x, &sink_x}) {
          amqp_exchange_delete(a, 1, Bytes(*x), 0);
          Ok(a, "exchange.delete");
        }
      }
      Close(a);
    }
  }
  std::printf("{\"received\":%ld,\"converted\":%ld,\"confirmed\":%ld,\"acks_sent\":%ld,\"held\":%zu,"
              "\"seconds\":%.3f}\n",
              received, converted, confirmed, acks_sent, held.size(), seconds);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s HOST PORT publish|count|exchange|queue|bind|steps|convert …\n", argv[0]);
    return 2;
  }
  g_host = argv[1];
  g_port = std::atoi(argv[2]);
  const std::string cmd = argv[3];
  std::vector<std::string> args(argv + 4, argv + argc);
  int rc = 2;
  if (cmd == "publish") rc = Publish(args);
  if (cmd == "count") rc = Count(args);
  if (cmd == "exchange" || cmd == "queue" || cmd == "bind") rc = Admin(cmd, args);
  if (cmd == "steps") rc = Steps(args);
  if (cmd == "convert") rc = Convert(args);
  if (rc == 2) std::fprintf(stderr, "bad arguments (see the top of rabbit_load.cpp)\n");
  return rc;
}
