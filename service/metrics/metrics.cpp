/*
 * Keeps counters, gauges and histograms in named families and renders them as text, one sample per
 * line. A Registry checks and owns the families; With finds or creates the series for a set of
 * label values and returns a reference that callers keep and update. Registry::Text takes the
 * registry lock and lets each family write itself under its own lock, in order of registration.
 * Wrong names, label counts or bounds abort the process. A separate pair of functions reads a fast
 * tick counter and turns differences into seconds.
 */
#include "service/metrics/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kesto::metrics {

namespace {

// Ends the process, so callers need no error path after it. The explicit flush comes first because
// abort does not promise to flush streams.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "metrics: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// A digit is refused in first place: "a1" passes and "1a" does not. Colons are accepted for metric
// names, not for label names.
bool ValidName(std::string_view s, bool colon) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':') ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// `{a="x",b="y"` without the closing brace, or "" when there are no labels and no extra.
void WriteLabels(std::string& out, const std::vector<std::string>& names, const LabelValues& values,
                 std::string_view extra_name = {}, std::string_view extra_value = {}) {
  if (names.empty() && extra_name.empty()) return;
  out += '{';
  bool first = true;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!first) out += ',';
    first = false;
    out += names[i];
    out += "=\"";
    // Indexing values by the position of the name relies on CheckArity having run when the series
    // was added.
    out += EscapeLabelValue(values[i]);
    out += '"';
  }
  if (!extra_name.empty()) {
    if (!first) out += ',';
    out += extra_name;
    out += "=\"";
    // Written without escaping: the caller passes formatted bucket bounds or "+Inf", which contain
    // no quote, backslash or newline.
    out += extra_value;
    out += '"';
  }
  out += '}';
}

void WriteHeader(std::string& out, const detail::FamilyInfo& info) {
  out += "# HELP ";
  out += info.name;
  out += ' ';
  out += EscapeHelp(info.help);
  out += "\n# TYPE ";
  out += info.name;
  out += ' ';
  out += info.type;
  out += '\n';
}

void WriteSample(std::string& out, std::string_view name, const std::vector<std::string>& names,
                 const LabelValues& values, std::string_view value) {
  out += name;
  WriteLabels(out, names, values);
  out += ' ';
  out += value;
  out += '\n';
}

std::string FormatSeriesValue(const Counter& c) { return fmt::format("{}", c.Value()); }
std::string FormatSeriesValue(const Gauge& g) { return FormatValue(g.Value()); }

}  // namespace

namespace {

// The defaults describe the fallback, in which a tick is one nanosecond of the steady clock.
struct TickRate {
  bool tsc = false;
  double seconds_per_tick = 1e-9;
};

std::uint64_t SteadyNanos() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

TickRate MeasureTickRate() {
  TickRate rate;
#if defined(__x86_64__)
  std::ifstream source("/sys/devices/system/clocksource/clocksource0/current_clocksource");
  std::string name;
  source >> name;
  // The cycle counter is used just when the kernel has chosen it as its own clock source. If the
  // file cannot be read, name stays empty and the fallback applies.
  if (name != "tsc") return rate;
  // Both clocks are read around a busy wait of at least 20 ms. For example, 60,000,000 ticks in
  // 20,000,000 ns give 0.02 / 60,000,000, about 3.3e-10 seconds per tick.
  const std::uint64_t ns0 = SteadyNanos();
  const std::uint64_t t0 = __rdtsc();
  std::uint64_t ns1 = ns0;
  while (ns1 - ns0 < 20'000'000) ns1 = SteadyNanos();
  const std::uint64_t t1 = __rdtsc();
  // A counter that stood still or went backwards would cause a division by zero or a wrapped
  // difference, so the fallback is kept.
  if (t1 <= t0) return rate;
  rate.tsc = true;
  rate.seconds_per_tick = static_cast<double>(ns1 - ns0) * 1e-9 / static_cast<double>(t1 - t0);
#endif
  return rate;
}

const TickRate& Rate() {
  // A function-local static is initialised once, even with several threads, so the 20 ms wait is
  // paid by the first call alone.
  static const TickRate rate = MeasureTickRate();
  return rate;
}

// Measured during static initialisation, before any thread times anything.
const bool kUseTsc = Rate().tsc;

}  // namespace

// The unit depends on the machine, so a single value means nothing; pass two of them to
// TickSeconds.
std::uint64_t Ticks() {
#if defined(__x86_64__)
  if (kUseTsc) return __rdtsc();
#endif
  return SteadyNanos();
}

double TickSeconds(std::uint64_t from, std::uint64_t to) {
  // The operands are unsigned, so a reversed pair would wrap to a huge number; it yields 0
  // instead. In the fallback, 1000 to 3500 gives 2.5e-6 seconds.
  return to > from ? static_cast<double>(to - from) * Rate().seconds_per_tick : 0.0;
}

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      // The backslash is escaped too, so that a real newline and a backslash followed by n in the
      // input remain distinct.
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

// Quotes pass unchanged, since help text is not written between quotes; a raw newline would break
// the header line in two.
std::string EscapeHelp(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string FormatValue(double v) {
  // Handled apart because fmt would write "nan" and "inf", not the spellings used in this output.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// Keeps the pointer to the bounds, so they must outlive the histogram. The extra count is for
// values above the last bound.
Histogram::Histogram(const std::vector<double>* bounds)
    : bounds_(bounds), counts_(new std::atomic<std::uint64_t>[bounds->size() + 1]) {
  for (std::size_t i = 0; i <= bounds_->size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) {
  // Bucket lists are short (a dozen bounds): a linear scan beats a binary search here.
  std::size_t i = 0;
  // Bounds are inclusive upper limits: with 0.1, 0.5 and 1, the value 0.5 lands at index 1 and 3
  // lands at index 3, the extra slot.
  const std::size_t n = bounds_->size();
  while (i < n && v > (*bounds_)[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Turns separate counts into running totals: 2, 0, 3 become 2, 2, 5. Nothing stops a concurrent
// Observe, so the sum may differ from the counts by observations in progress.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  std::uint64_t total = 0;
  s.cumulative.reserve(bounds_->size() + 1);
  for (std::size_t i = 0; i <= bounds_->size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(total);
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

void detail::Family::CheckArity(const LabelValues& values) const {
  if (values.size() != info_.label_names.size()) {
    Fail(fmt::format("{}: {} label values for {} label names", info_.name, values.size(), info_.label_names.size()));
  }
}

template <class T>
T& ScalarFamily<T>::With(const LabelValues& values) {
  CheckArity(values);
  std::lock_guard<std::mutex> lock(mu_);
  // The first use inserts an empty pointer, filled below. The object lives on the heap, so the
  // returned reference stays good when other series are added after the lock is released.
  auto& slot = series_[values];
  if (!slot) slot = std::make_unique<T>();
  return *slot;
}

template <class T>
void ScalarFamily<T>::AddFunc(const LabelValues& values, std::function<double()> read) {
  CheckArity(values);
  std::lock_guard<std::mutex> lock(mu_);
  // A second function for the same values replaces the first. Write calls it with the family lock
  // held, so it must not call With or AddFunc on this family, which would deadlock.
  funcs_[values] = std::move(read);
}

template <class T>
void ScalarFamily<T>::Write(std::string& out) const {
  WriteHeader(out, info_);
  std::lock_guard<std::mutex> lock(mu_);
  // Both maps are sorted; merge them so the output stays sorted by label values. A function
  // series wins over a stored one with the same values.
  auto s = series_.begin();
  auto f = funcs_.begin();
  while (s != series_.end() || f != funcs_.end()) {
    // With stored series a and c and functions b and c, the output is a, b, c, where c comes from
    // the function and the stored c is skipped.
    if (f == funcs_.end() || (s != series_.end() && s->first < f->first)) {
      WriteSample(out, info_.name, info_.label_names, s->first, FormatSeriesValue(*s->second));
      ++s;
      continue;
    }
    if (s != series_.end() && s->first == f->first) ++s;
    WriteSample(out, info_.name, info_.label_names, f->first, FormatValue(f->second()));
    ++f;
  }
}

// The template bodies are in this source file, so other files can link just the types instantiated
// here. A further type also needs a FormatSeriesValue overload.
template class ScalarFamily<Counter>;
template class ScalarFamily<Gauge>;

HistogramFamily::HistogramFamily(detail::FamilyInfo info, std::vector<double> bounds)
    : Family(std::move(info)), bounds_(std::move(bounds)) {}

Histogram& HistogramFamily::With(const LabelValues& values) {
  CheckArity(values);
  std::lock_guard<std::mutex> lock(mu_);
  auto& slot = series_[values];
  // All series of the family share its one list of bounds by pointer, so that list must not change
  // once a series exists.
  if (!slot) slot = std::make_unique<Histogram>(&bounds_);
  return *slot;
}

void HistogramFamily::Write(std::string& out) const {
  WriteHeader(out, info_);
  const std::string bucket = info_.name + "_bucket";
  // The bound texts are built once for all series. With "+Inf" at the end, their indexes match
  // those of the cumulative counts.
  std::vector<std::string> le_text;
  le_text.reserve(bounds_.size() + 1);
  for (double b : bounds_) le_text.push_back(FormatValue(b));
  le_text.emplace_back("+Inf");

  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [values, series] : series_) {
    // One snapshot feeds both the buckets and _count, so the "+Inf" bucket and _count agree even
    // while other threads observe.
    Histogram::Snapshot snap = series->Read();
    for (std::size_t i = 0; i < snap.cumulative.size(); ++i) {
      out += bucket;
      WriteLabels(out, info_.label_names, values, "le", le_text[i]);
      out += ' ';
      out += fmt::format("{}", snap.cumulative[i]);
      out += '\n';
    }
    WriteSample(out, info_.name + "_sum", info_.label_names, values, FormatValue(snap.sum));
    WriteSample(out, info_.name + "_count", info_.label_names, values, fmt::format("{}", snap.cumulative.back()));
  }
}

// Reads families_, so the caller must already hold mu_. It returns just when the family may be
// added.
void Registry::Check(const detail::FamilyInfo& info) {
  if (!ValidName(info.name, true)) Fail(fmt::format("invalid metric name \"{}\"", info.name));
  for (const std::string& l : info.label_names) {
    // rfind with position 0 tests for the prefix alone: "__a" is refused, "a__b" is not.
    if (!ValidName(l, false) || l.rfind("__", 0) == 0) {
      Fail(fmt::format("{}: invalid label name \"{}\"", info.name, l));
    }
    // The histogram writes "le" itself on each bucket line, so a label of that name would appear
    // twice.
    if (info.type == "histogram" && l == "le") Fail(fmt::format("{}: a histogram takes no label \"le\"", info.name));
    if (std::count(info.label_names.begin(), info.label_names.end(), l) > 1) {
      Fail(fmt::format("{}: label name \"{}\" given twice", info.name, l));
    }
  }
  for (const auto& f : families_) {
    if (f->info().name == info.name) Fail(fmt::format("metric \"{}\" registered twice", info.name));
  }
}

CounterFamily& Registry::AddCounter(std::string name, std::string help, std::vector<std::string> label_names) {
  detail::FamilyInfo info{std::move(name), std::move(help), "counter", std::move(label_names)};
  std::lock_guard<std::mutex> lock(mu_);
  // Must come before info is moved into the family, and under the same lock as push_back, so that
  // two threads cannot both add one name.
  Check(info);
  auto family = std::make_unique<CounterFamily>(std::move(info));
  CounterFamily& ref = *family;
  families_.push_back(std::move(family));
  return ref;
}

GaugeFamily& Registry::AddGauge(std::string name, std::string help, std::vector<std::string> label_names) {
  detail::FamilyInfo info{std::move(name), std::move(help), "gauge", std::move(label_names)};
  std::lock_guard<std::mutex> lock(mu_);
  Check(info);
  auto family = std::make_unique<GaugeFamily>(std::move(info));
  // Taken before the pointer is moved away; growth of families_ moves the pointers, not the
  // family, so the reference stays good.
  GaugeFamily& ref = *family;
  families_.push_back(std::move(family));
  return ref;
}

HistogramFamily& Registry::AddHistogram(std::string name, std::string help, std::vector<std::string> label_names,
                                        std::vector<double> bounds) {
  detail::FamilyInfo info{std::move(name), std::move(help), "histogram", std::move(label_names)};
  std::lock_guard<std::mutex> lock(mu_);
  Check(info);
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    // The scan in Observe depends on ascending bounds: 1, 2, 5 passes and 1, 1 aborts. An empty
    // list is accepted and leaves just the "+Inf" bucket.
    if (!std::isfinite(bounds[i]) || (i > 0 && bounds[i] <= bounds[i - 1])) {
      Fail(fmt::format("{}: bucket bounds must be finite and strictly increasing", info.name));
    }
  }
  auto family = std::make_unique<HistogramFamily>(std::move(info), std::move(bounds));
  HistogramFamily& ref = *family;
  families_.push_back(std::move(family));
  return ref;
}

std::string Registry::Text() const {
  std::string out;
  // The registry lock is taken before the family locks. Value functions run under both, so they
  // must not call back into this registry.
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& f : families_) f->Write(out);
  return out;
}

}  // namespace kesto::metrics
