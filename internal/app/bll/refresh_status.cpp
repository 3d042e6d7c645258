/*
 * Keeps, in one process-wide map behind a single mutex, the newest refresh time given for each
 * project. Both forms of Record end in the same locked update, and Last reads under the same lock.
 */
#include "internal/app/bll/refresh_status.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace kesto::bll::refresh_status {
namespace {

struct Times {
  std::mutex mu;
  // The transparent comparator lets find take a string_view, so a string is built only when a
  // project is first recorded.
  std::map<std::string, std::int64_t, std::less<>> last;  // guarded by mu
};

Times& TheTimes() {
  static Times t;
  return t;
}

}  // namespace

void Record(std::string_view project, std::int64_t unix_ms) {
  Times& t = TheTimes();
  std::lock_guard lock(t.mu);
  auto it = t.last.find(project);
  if (it == t.last.end()) {
    t.last.emplace(std::string(project), unix_ms);
  } else if (unix_ms > it->second) {
    it->second = unix_ms;
  }
}

void Record(std::string_view project) {
  Record(project, std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

std::optional<std::int64_t> Last(std::string_view project) {
  Times& t = TheTimes();
  std::lock_guard lock(t.mu);
  auto it = t.last.find(project);
  if (it == t.last.end()) return std::nullopt;
  return it->second;
}

}  // namespace kesto::bll::refresh_status
