#pragma once
// Metrics in the Prometheus text exposition format, version 0.0.4.
//
// A Registry holds metric families (counter, gauge, histogram), each with a fixed list of label
// names; a family holds one series per list of label values. Callers look a series up once
// (With, at start-up or per project) and keep the reference: the series lives as long as the
// registry, and updating it is an atomic operation with no lock and no allocation. Series can
// also be read at scrape time from a function (AddFunc), for figures another component already
// keeps (queue depth, cache sizes, /proc).
//
// Series are made only by the code that registers them: nothing in the exposition path creates
// one, so what is exposed is bounded by what the program registers.
//
// Text() writes every family in registration order, series sorted by label values:
//
//   # HELP kesto_readings_received_total Readings received, by project.
//   # TYPE kesto_readings_received_total counter
//   kesto_readings_received_total{project="p1"} 42
//
// Histograms write cumulative "_bucket" lines (ending with le="+Inf"), then "_sum" and
// "_count". Label values are escaped as the format requires (\\, \", \n); HELP texts escape
// \\ and \n.
//
// Names are checked when registered: metric names match [a-zA-Z_:][a-zA-Z0-9_:]*, label names
// [a-zA-Z_][a-zA-Z0-9_]* and never begin with "__"; a histogram takes no label "le"; bucket
// bounds are finite and strictly increasing; a family name is registered once; With gets as
// many values as the family has label names. These are programming errors: a violation
// writes the reason to standard error and aborts.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kesto::metrics {

// A cheap monotonic clock for timing hot paths: Ticks() and the seconds between two readings.
// On x86-64, when the kernel itself keeps time with the CPU's time-stamp counter (so it is
// invariant and synchronised between cores), a tick is one TSC count (a few nanoseconds to
// read, against some twenty for steady_clock); elsewhere a tick is a steady_clock nanosecond.
// The counter's rate is measured once, while the program starts (about 20 ms).
std::uint64_t Ticks();
double TickSeconds(std::uint64_t from, std::uint64_t to);

// The Content-Type of Text()'s output.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

using LabelValues = std::vector<std::string>;

// A counter series: a count that only goes up.
class Counter {
 public:
  void Inc(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  // Atomic: incremented from any thread without a lock; read by the scrape.
  std::atomic<std::uint64_t> value_{0};
};

// A gauge series: a value that goes up and down.
class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  // Atomic: written from any thread without a lock; read by the scrape.
  std::atomic<double> value_{0};
};

// A histogram series: observations counted into the family's buckets, with their sum.
class Histogram {
 public:
  explicit Histogram(const std::vector<double>* bounds);
  // Counts `v` in the first bucket whose upper bound is >= v (the +Inf bucket past the last).
  void Observe(double v);

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf (== count)
    double sum = 0;
  };
  Snapshot Read() const;

 private:
  const std::vector<double>* bounds_;
  // Atomic: one count per bucket (not cumulative), the last for +Inf; the count of
  // observations is their total, so _count always equals the +Inf bucket.
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

class Registry;

namespace detail {

// What every family has: name, help, type word and label names.
struct FamilyInfo {
  std::string name;
  std::string help;
  std::string type;  // "counter", "gauge" or "histogram"
  std::vector<std::string> label_names;
};

class Family {
 public:
  explicit Family(FamilyInfo info) : info_(std::move(info)) {}
  virtual ~Family() = default;
  const FamilyInfo& info() const { return info_; }
  virtual void Write(std::string& out) const = 0;

 protected:
  void CheckArity(const LabelValues& values) const;
  FamilyInfo info_;
};

}  // namespace detail

// A family of series of type T (Counter or Gauge).
template <class T>
class ScalarFamily : public detail::Family {
 public:
  using Family::Family;
  // The series with these label values (as many as the family has names), made on first use.
  // Takes a lock: call it once and keep the reference.
  T& With(const LabelValues& values);
  // A series whose value is read from `read` at every scrape. Replaces an earlier function
  // series with the same values.
  void AddFunc(const LabelValues& values, std::function<double()> read);
  void Write(std::string& out) const override;

 private:
  mutable std::mutex mu_;
  std::map<LabelValues, std::unique_ptr<T>> series_;            // guarded by mu_
  std::map<LabelValues, std::function<double()>> funcs_;        // guarded by mu_
};

using CounterFamily = ScalarFamily<Counter>;
using GaugeFamily = ScalarFamily<Gauge>;

class HistogramFamily : public detail::Family {
 public:
  HistogramFamily(detail::FamilyInfo info, std::vector<double> bounds);
  Histogram& With(const LabelValues& values);
  const std::vector<double>& bounds() const { return bounds_; }
  void Write(std::string& out) const override;

 private:
  const std::vector<double> bounds_;
  mutable std::mutex mu_;
  std::map<LabelValues, std::unique_ptr<Histogram>> series_;  // guarded by mu_
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Families live as long as the registry; the references stay valid.
  CounterFamily& AddCounter(std::string name, std::string help, std::vector<std::string> label_names = {});
  GaugeFamily& AddGauge(std::string name, std::string help, std::vector<std::string> label_names = {});
  HistogramFamily& AddHistogram(std::string name, std::string help, std::vector<std::string> label_names,
                                std::vector<double> bounds);

  // The exposition of every family (see the header comment).
  std::string Text() const;

 private:
  void Check(const detail::FamilyInfo& info);
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<detail::Family>> families_;  // guarded by mu_
};

// Adds the process figures read from /proc at every scrape: process_cpu_seconds_total,
// process_resident_memory_bytes, process_virtual_memory_bytes, process_open_fds,
// process_max_fds, process_threads and process_start_time_seconds (Unix time).
void AddProcessMetrics(Registry& registry);

// Exposition helpers, public for their tests.
// A label value with \ " and line feed escaped.
std::string EscapeLabelValue(std::string_view v);
// A HELP text with \ and line feed escaped.
std::string EscapeHelp(std::string_view v);
// A sample value: shortest round-trip form, "+Inf", "-Inf" or "NaN".
std::string FormatValue(double v);

}  // namespace kesto::metrics
