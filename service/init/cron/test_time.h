#pragma once
// Local civil times for the scheduler's tests. The test program fixes the time zone to
// Central European time (with its daylight-saving rules) before any test runs.

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "service/init/cron/clock.h"

namespace kesto::cron::testing {

inline void UseCentralEuropeanTime() {
  // A POSIX rule, so no time zone database is needed.
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
}

// The instant of a local wall-clock time (months 1-12), plus `ms` milliseconds.
inline TimePoint Local(int year, int month, int day, int hour, int minute, int second, int ms = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

}  // namespace kesto::cron::testing
