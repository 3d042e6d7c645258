#pragma once
// Waiting in tests for something that another thread or process brings about.
//
//   ASSERT_TRUE(testsupport::Eventually([&] { return inbox.size() == 3; }));

#include <chrono>
#include <functional>

namespace kesto::testsupport {

// Asks `done` every `poll` until it holds (true) or `timeout` has passed (false). `done` is asked
// once more after the last pause, so a condition met during it still counts. The default bound is
// generous: it only decides how long a failing test takes, never whether a passing one passes.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                std::chrono::milliseconds poll = std::chrono::milliseconds(10));

}  // namespace kesto::testsupport
