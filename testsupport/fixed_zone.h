#pragma once
// A test program whose local time zone is fixed at eight hours east of UTC ("CST-8"), so that
// local wall-clock times in its tests are exact on any machine. Register the environment once
// per program:
//
//   const auto* const kZone = ::testing::AddGlobalTestEnvironment(new testsupport::FixedZone);

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace kesto::testsupport {

class FixedZone : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    tzset();
  }
};

// The instant of a wall-clock time in that zone.
inline std::chrono::system_clock::time_point Local(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  using namespace std::chrono;
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) - hours(8);
}

}  // namespace kesto::testsupport
