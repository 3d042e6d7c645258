/*
 * Checks the layout of trace identifiers, their millisecond fraction and their counter. Most
 * comparisons strip the counter or look only at differences, because its value depends on which
 * tests ran earlier in the process. Only the death test, which gets a process of its own, expects
 * absolute counter values.
 */
#include "service/util/trace/trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <cctype>
#include <set>
#include <thread>
#include <vector>

#include "testsupport/fixed_zone.h"

namespace kesto::trace {
namespace {

using namespace std::chrono;

// Registered during static initialisation, before the tests run. googletest takes ownership of the
// environment, so nothing here deletes it.
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new testsupport::FixedZone);
using testsupport::Local;

// The id without its counter, which every call advances.
std::string WithoutCounter(const std::string& id) { return id.substr(0, id.rfind('-')); }

TEST(TraceIDTest, TimePartDropsTrailingZerosOfMilliseconds) {
  const auto base = Local(2026, 12, 16, 5, 4, 3);
  const std::string prefix = "trace-id-" + std::to_string(::getpid()) + "-2026.12.16.05.04.03";
  struct Case {
    system_clock::duration after;
    std::string fraction;
  };
  const Case cases[] = {
      {milliseconds(0), ""},
      {microseconds(999), ""},  // below one millisecond: truncated to zero
      {milliseconds(500), ".5"},
      {milliseconds(50), ".05"},
      {milliseconds(120), ".12"},
      {milliseconds(7), ".007"},
      {milliseconds(123), ".123"},
      {microseconds(999999), ".999"},  // truncated, not rounded up to the next second
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithoutCounter(NewTraceID(base + c.after)), prefix + c.fraction)
        << duration_cast<microseconds>(c.after).count();
  }
  // Before 1970 the fraction still counts forward within the second.
  EXPECT_EQ(WithoutCounter(NewTraceID(Local(1969, 12, 31, 23, 59, 59) + milliseconds(250))),
            "trace-id-" + std::to_string(::getpid()) + "-1969.12.31.23.59.59.25");
}

TEST(TraceIDTest, SameMillisecondDiffersOnlyInCounter) {
  auto t = Local(2026, 1, 2, 3, 4, 5) + milliseconds(6);
  std::string a = NewTraceID(t);
  std::string b = NewTraceID(t);
  EXPECT_EQ(WithoutCounter(a), WithoutCounter(b));
  // The difference is exactly one because no other thread asks for identifiers while this test
  // runs.
  EXPECT_EQ(std::stoull(b.substr(b.rfind('-') + 1)), std::stoull(a.substr(a.rfind('-') + 1)) + 1);
  // trace-id-<pid>-YYYY.MM.DD.HH.MM.SS[.fraction]-<counter>, with the current time.
  std::string id = NewTraceID();
  std::string head = "trace-id-" + std::to_string(::getpid()) + "-";
  ASSERT_EQ(id.substr(0, head.size()), head);
  std::string time = WithoutCounter(id).substr(head.size());
  // 19 is the length of YYYY.MM.DD.HH.MM.SS, the whole time part when the milliseconds happen to
  // be zero.
  ASSERT_GE(time.size(), 19u);
  for (size_t i = 0; i < time.size(); ++i) {
    // Index 19 is the dot before the fraction and is reached only when there is one.
    bool dot = i == 4 || i == 7 || i == 10 || i == 13 || i == 16 || i == 19;
    EXPECT_TRUE(dot ? time[i] == '.' : std::isdigit(static_cast<unsigned char>(time[i]))) << id;
  }
  // At most a dot and three digits follow the seconds: 19 + 4 = 23.
  EXPECT_LE(time.size(), 23u);
  if (time.size() > 19) {
    EXPECT_NE(time.back(), '0') << id;
  }
}

TEST(TraceIDTest, ConcurrentCallsNeverShareACounterValue) {
  std::mutex mu;
  std::set<std::string> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread gathers its identifiers in a local vector and locks only to merge them, so the
    // mutex does not serialise the calls under test.
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < 1000; ++i) mine.push_back(NewTraceID());
      std::lock_guard<std::mutex> lock(mu);
      // Only the counter part goes into the set, so two equal counter values would collapse into
      // one entry even if their times differed.
      for (auto& id : mine) ids.insert(id.substr(id.rfind('-') + 1));
    });
  }
  // Joining first makes it correct to read the set without the lock; 8 threads with 1000 calls
  // each must leave 8000 distinct values.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ids.size(), 8000u);
}

TEST(TraceIDDeathTest, FirstIdentifierOfProcessEndsInOne) {
  // A freshly started process, so that no earlier call has advanced the counter.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the statement in a newly executed process. Since C++17 the operands
  // of << are evaluated left to right, so the identifier printed first is also the one created
  // first.
  EXPECT_EXIT(
      {
        std::cerr << NewTraceID() << "|" << NewTraceID() << std::endl;
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), R"(-1\|trace-id-.*-2)");
}

}  // namespace
}  // namespace kesto::trace
