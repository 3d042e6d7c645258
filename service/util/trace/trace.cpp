/*
 * Builds trace identifiers from the process id, a local time and an atomic counter shared by the
 * whole process. The form without arguments passes the current time to the other one, which does
 * all the formatting.
 */
#include "service/util/trace/trace.h"

#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <ctime>

namespace kesto::trace {

namespace {
std::atomic<std::uint64_t> counter{0};
}  // namespace

std::string NewTraceID() { return NewTraceID(std::chrono::system_clock::now()); }

std::string NewTraceID(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Rounding down matters before 1970: -0.75 s becomes second -1 plus 250 ms, where truncation
  // would give a negative remainder.
  auto secs = floor<seconds>(now);
  auto ms = duration_cast<milliseconds>(now - secs).count();  // floor keeps this in [0, 999]
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string fraction;
  if (ms != 0) {
    // Padding to three digits first keeps the place value: 50 ms becomes ".050", then ".05". As ms
    // is not zero, the stripping stops at a digit.
    fraction = fmt::format(".{:03}", ms);
    while (fraction.back() == '0') fraction.pop_back();
  }
  // Relaxed order is enough because only the uniqueness of the number matters; it orders no other
  // data.
  std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  return fmt::format("trace-id-{}-{:04}.{:02}.{:02}.{:02}.{:02}.{:02}{}-{}", static_cast<long>(::getpid()),
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction, n);
}

}  // namespace kesto::trace
