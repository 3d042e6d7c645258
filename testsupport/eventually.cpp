/*
 * Polls a condition on the calling thread, against a steady clock that system time changes do not
 * move.
 */
#include "testsupport/eventually.h"

#include <thread>

namespace kesto::testsupport {

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    // Checked after done(), so even a zero timeout asks once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace kesto::testsupport
