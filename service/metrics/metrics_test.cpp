/*
 * Exercises the metrics library from its text output down to its update path. The text tests fill
 * a local Registry and either compare Text() with literal output or send it through the Python
 * parser and look the samples up. The others expect aborts in child processes, time a sleep with
 * ticks, update series while another thread scrapes, and count heap allocations. Only
 * g_allocations is shared between tests; the replaced global operator new feeds it, and both it
 * and its test are compiled out under the address and thread sanitizers.
 */
#include "service/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

// The replacement below pairs malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Allocation counter for the hot-path test (not under a sanitizer, which owns operator new).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define KESTO_COUNT_ALLOCATIONS 1
static std::atomic<long> g_allocations{0};
// Replaces the global operator new for the whole program, so allocations made inside the standard
// library's containers count too. malloc(0) may return null, which would look like a failure here,
// so a size of 0 asks for 1 byte.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Has to be replaced together with operator new, as the memory comes from malloc. The compiler may
// call the plain or the sized form, so both are defined.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace kesto::metrics {
namespace {

using ::testing::HasSubstr;

TEST(MetricsText, EscapingAndValueForms) {
  struct Case {
    std::string in, label, help;
  };
  // The quote row is where the two escapes differ: a label value escapes it, a HELP text leaves
  // it. The last row expects UTF-8 bytes, braces, "=" and "," to pass through unchanged.
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"a\\b", "a\\\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"油罐 {x}=1,", "油罐 {x}=1,", "油罐 {x}=1,"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeLabelValue(c.in), c.label) << c.in;
    EXPECT_EQ(EscapeHelp(c.in), c.help) << c.in;
  }
  // Results are compared as text, so the NaN row works although NaN is unequal to itself.
  const std::pair<double, const char*> values[] = {
      {0, "0"},       {1, "1"},          {0.25, "0.25"},
      {1e21, "1e+21"}, {-3.5, "-3.5"},   {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"}, {NAN, "NaN"},
  };
  for (const auto& [v, text] : values) EXPECT_EQ(FormatValue(v), text);
}

TEST(MetricsText, WholeExposition) {
  Registry r;
  auto& received = r.AddCounter("kesto_readings_received_total", "Readings received,\nby project.", {"project"});
  // "p2" is registered first but written second: the other value has a quote (0x22) where this one
  // has "2" (0x32), and series are sorted by value.
  received.With({"p2"}).Inc(3);
  received.With({"p\"1\\\n"}).Inc();
  r.AddGauge("kesto_queue_depth", "Messages waiting.").With({}).Set(7);
  r.AddGauge("kesto_cached_tanks", "Cached tanks.", {"project"}).AddFunc({"p1"}, [] { return 2.5; });
  auto& latency = r.AddHistogram("kesto_latency_seconds", "Receipt to publication.", {"project"}, {0.001, 0.01, 0.1});
  Histogram& h = latency.With({"p1"});
  // 0.001 equals the first bound and belongs to that bucket, so the cumulative counts are 2, 3, 4
  // and then 5, as 3.0 lands only in +Inf. The sum is 3.0535.
  for (double v : {0.0005, 0.001, 0.002, 0.05, 3.0}) h.Observe(v);
  // With is not called, so this family has no series and must still write its HELP and TYPE lines.
  r.AddHistogram("kesto_empty_seconds", "No series yet.", {}, {1});

  EXPECT_EQ(r.Text(),
            "# HELP kesto_readings_received_total Readings received,\\nby project.\n"
            "# TYPE kesto_readings_received_total counter\n"
            "kesto_readings_received_total{project=\"p\\\"1\\\\\\n\"} 1\n"
            "kesto_readings_received_total{project=\"p2\"} 3\n"
            "# HELP kesto_queue_depth Messages waiting.\n"
            "# TYPE kesto_queue_depth gauge\n"
            "kesto_queue_depth 7\n"
            "# HELP kesto_cached_tanks Cached tanks.\n"
            "# TYPE kesto_cached_tanks gauge\n"
            "kesto_cached_tanks{project=\"p1\"} 2.5\n"
            "# HELP kesto_latency_seconds Receipt to publication.\n"
            "# TYPE kesto_latency_seconds histogram\n"
            "kesto_latency_seconds_bucket{project=\"p1\",le=\"0.001\"} 2\n"
            "kesto_latency_seconds_bucket{project=\"p1\",le=\"0.01\"} 3\n"
            "kesto_latency_seconds_bucket{project=\"p1\",le=\"0.1\"} 4\n"
            "kesto_latency_seconds_bucket{project=\"p1\",le=\"+Inf\"} 5\n"
            "kesto_latency_seconds_sum{project=\"p1\"} 3.0535\n"
            "kesto_latency_seconds_count{project=\"p1\"} 5\n"
            "# HELP kesto_empty_seconds No series yet.\n"
            "# TYPE kesto_empty_seconds histogram\n");
}

TEST(MetricsText, InvalidRegistrationsAbort) {
  // The registrations are wrapped in functions so that they run inside the death test's child
  // process, each on a fresh Registry.
  const std::vector<std::function<void(Registry&)>> bad = {
      [](Registry& r) { r.AddCounter("1st", "h"); },
      [](Registry& r) { r.AddCounter("a-b", "h"); },
      [](Registry& r) { r.AddCounter("ok", "h", {"__reserved"}); },
      [](Registry& r) { r.AddCounter("ok", "h", {"a:b"}); },
      [](Registry& r) { r.AddCounter("ok", "h", {"a", "a"}); },
      [](Registry& r) { r.AddHistogram("ok", "h", {"le"}, {1}); },
      [](Registry& r) { r.AddHistogram("ok", "h", {}, {2, 1}); },
      [](Registry& r) { r.AddHistogram("ok", "h", {}, {1, INFINITY}); },
      [](Registry& r) {
        // This first registration is valid; the abort must come from the second, which shows that
        // a name is unique across metric types.
        r.AddGauge("twice", "h");
        r.AddCounter("twice", "h");
      },
      [](Registry& r) { r.AddCounter("ok", "h", {"project"}).With({}); },
      [](Registry& r) { r.AddCounter("ok", "h", {"project"}).With({"a", "b"}); },
  };
  // The threadsafe style runs the test binary again for each death test instead of carrying on
  // from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (std::size_t i = 0; i < bad.size(); ++i) {
    EXPECT_DEATH(
        {
          Registry r;
          bad[i](r);
        },
        "metrics: ")
        << "case " << i;
  }
}

// The real Prometheus text parser (Debian's python3-prometheus-client) reads the exposition
// back: every sample as [name, labels, value].
nlohmann::json ParseWithPrometheus(const std::string& text) {
  // mkstemp writes the chosen name over the X characters, so this must be a writable array; the
  // command and unlink use the result.
  char path[] = "/tmp/kesto_metrics_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  // The script stands in single quotes for the shell, so its Python text may use only double
  // quotes. The path becomes sys.argv[1]. Values travel as repr text, which is why the callers
  // compare with strings such as "41.0".
  const std::string cmd = std::string("/usr/bin/python3 -c '") +
                          "import json,sys\n"
                          "from prometheus_client.parser import text_string_to_metric_families as parse\n"
                          "out=[]\n"
                          "for f in parse(open(sys.argv[1],encoding=\"utf-8\").read()):\n"
                          "  for s in f.samples: out.append([f.name,f.type,s.name,s.labels,repr(s.value)])\n"
                          "print(json.dumps(out))\n"
                          "' " + path;
  FILE* p = popen(cmd.c_str(), "r");
  // EXPECT only records a failure and goes on, so the code below still has to cope with a null p.
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  // The output has been read to its end, so pclose can wait for the child without it blocking on a
  // full pipe. The file is removed only afterwards, because the child opens it by name.
  int status = p ? pclose(p) : -1;
  unlink(path);
  EXPECT_EQ(status, 0) << "the Prometheus parser refused:\n" << text;
  // Parsing an empty string would throw; an empty array lets the lookups report "missing" instead.
  return out.empty() ? nlohmann::json::array() : nlohmann::json::parse(out);
}

TEST(MetricsText, ReadBackByThePrometheusParser) {
  Registry r;
  auto& conv = r.AddCounter("kesto_readings_total", "Readings by outcome.", {"project", "outcome"});
  conv.With({"p1", "converted"}).Inc(41);
  conv.With({"a\\b\"c\nd 油罐", "converted"}).Inc(2);
  auto& h = r.AddHistogram("kesto_latency_seconds", "Latency.", {"project"}, {0.005, 0.5}).With({"p1"});
  // 0.001 falls in the first bucket and 1 lies past the last bound, so the cumulative counts are
  // 1, 1, 2 and the sum is 1.001.
  h.Observe(0.001);
  h.Observe(1);
  r.AddGauge("kesto_depth", "Depth.").With({}).Set(-1.5);
  AddProcessMetrics(r);

  nlohmann::json samples = ParseWithPrometheus(r.Text());
  // Labels are compared as JSON objects, so their order does not matter, but the whole set must
  // match.
  auto find = [&](const std::string& name, const nlohmann::json& labels) -> std::string {
    for (const auto& s : samples) {
      if (s[2] == name && s[3] == labels) return s[4].get<std::string>();
    }
    return "missing";
  };
  using J = nlohmann::json;
  EXPECT_EQ(find("kesto_readings_total", J{{"project", "p1"}, {"outcome", "converted"}}), "41.0");
  EXPECT_EQ(find("kesto_readings_total", J{{"project", "a\\b\"c\nd 油罐"}, {"outcome", "converted"}}), "2.0");
  EXPECT_EQ(find("kesto_latency_seconds_bucket", J{{"project", "p1"}, {"le", "0.005"}}), "1.0");
  EXPECT_EQ(find("kesto_latency_seconds_bucket", J{{"project", "p1"}, {"le", "0.5"}}), "1.0");
  EXPECT_EQ(find("kesto_latency_seconds_bucket", J{{"project", "p1"}, {"le", "+Inf"}}), "2.0");
  EXPECT_EQ(find("kesto_latency_seconds_count", J{{"project", "p1"}}), "2.0");
  EXPECT_EQ(find("kesto_latency_seconds_sum", J{{"project", "p1"}}), "1.001");
  // A sample without labels has an empty object; J{} would be null and match nothing.
  EXPECT_EQ(find("kesto_depth", J::object()), "-1.5");

  // The process figures are read from /proc and are plausible for this test program.
  auto number = [&](const std::string& name) { return std::strtod(find(name, J::object()).c_str(), nullptr); };
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(number("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(number("process_virtual_memory_bytes"), number("process_resident_memory_bytes"));
  EXPECT_GE(number("process_cpu_seconds_total"), 0);
  EXPECT_GE(number("process_open_fds"), 3);
  EXPECT_GE(number("process_max_fds"), number("process_open_fds"));
  EXPECT_GE(number("process_threads"), 1);
  EXPECT_GT(number("process_start_time_seconds"), now - 3600);
  // The start time is built on the boot time from /proc/stat, which is in whole seconds, so it may
  // come out slightly past now.
  EXPECT_LE(number("process_start_time_seconds"), now + 2);
  bool typed_counter = false;
  for (const auto& s : samples) {
    if (s[2] == "process_cpu_seconds_total") typed_counter = s[1] == "counter";
  }
  EXPECT_TRUE(typed_counter);
}

TEST(MetricsTicks, MeasureElapsedSeconds) {
  const std::uint64_t t0 = Ticks();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::uint64_t t1 = Ticks();
  const double s = TickSeconds(t0, t1);
  // The lower bound lies 10% under the 50 ms sleep, leaving room for error in the measured tick
  // rate.
  EXPECT_GE(s, 0.045);
  EXPECT_LT(s, 5.0);  // a loaded machine may oversleep, never by this much
  // Readings in reverse order must give exactly 0; a plain unsigned difference would wrap to a
  // huge count.
  EXPECT_EQ(TickSeconds(t1, t0), 0.0);
}

TEST(MetricsConcurrency, UpdatesWhileScrapingAreNeitherLostNorTorn) {
  Registry r;
  auto& family = r.AddCounter("kesto_c_total", "c", {"project"});
  auto& hist = r.AddHistogram("kesto_h_seconds", "h", {}, {0.5});
  constexpr int kThreads = 4, kPerThread = 50000;
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    while (!done.load()) {
      // The TYPE line is written even while the family has no series, so this holds from the first
      // scrape on.
      std::string text = r.Text();
      EXPECT_THAT(text, HasSubstr("# TYPE kesto_h_seconds histogram"));
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      // Threads 1 and 3 share "p1", 0 and 2 share "p2", so first use may race and must still yield
      // one series per value.
      Counter& c = family.With({t % 2 ? "p1" : "p2"});
      Histogram& h = hist.With({});
      for (int i = 0; i < kPerThread; ++i) {
        c.Inc();
        h.Observe(i % 2 ? 1.0 : 0.25);
      }
    });
  }
  for (auto& w : workers) w.join();
  // Set only after the workers are joined, so that scraping can overlap their whole run.
  done = true;
  scraper.join();
  EXPECT_EQ(family.With({"p1"}).Value(), 2u * kPerThread);
  EXPECT_EQ(family.With({"p2"}).Value(), 2u * kPerThread);
  Histogram::Snapshot s = hist.With({}).Read();
  EXPECT_EQ(s.cumulative, (std::vector<std::uint64_t>{2u * kPerThread, 4u * kPerThread}));
  // Each thread observes 0.25 and 1.0 equally often, a mean of 0.625, giving 125000 in total. Both
  // values and their sums are exact in binary, so the order of the additions cannot change the
  // result.
  EXPECT_DOUBLE_EQ(s.sum, kThreads * kPerThread * 0.625);
}

#ifdef KESTO_COUNT_ALLOCATIONS
TEST(MetricsHotPath, UpdatingAKeptSeriesNeverAllocates) {
  Registry r;
  Counter& c = r.AddCounter("kesto_c_total", "c", {"project"}).With({"p1"});
  Gauge& g = r.AddGauge("kesto_g", "g").With({});
  Histogram& h = r.AddHistogram("kesto_h_seconds", "h", {}, {0.001, 0.01, 0.1, 1}).With({});
  // Read after the registrations and With calls, which do allocate. The counter is process-wide,
  // so an allocation on another thread during the loop would fail the test too.
  long before = g_allocations.load();
  for (int i = 0; i < 1000; ++i) {
    c.Inc();
    g.Add(1);
    h.Observe(i * 0.001);
  }
  EXPECT_EQ(g_allocations.load(), before);
  EXPECT_EQ(c.Value(), 1000u);
}
#endif

}  // namespace
}  // namespace kesto::metrics
