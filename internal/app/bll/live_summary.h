#pragma once
// The periodic summary of the live conversion, for operators who keep logs at info level
// without one info record per reading (Log.ReadingSummary): one info record per project and
// interval with how many readings arrived and how they ended,
//
//   项目[demo]实时数据汇总(60秒): 接收12000条, converted 1200, not_tank 9600, no_level 1200
//
// counting from the live handler's own series (LiveMetrics), so the figures always agree with
// the metrics. Outcomes that did not occur in the interval are left out; a project with no
// reading in the interval writes nothing.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "internal/app/bll/live.h"

namespace kesto::bll {

class LiveSummary {
 public:
  explicit LiveSummary(std::chrono::seconds interval) : interval_(interval) {}

  // Counts `project` from now on through its series (kept alive by the caller's registry).
  void Add(const std::string& project, const LiveMetrics& metrics);
  // Writes the records for the interval since the last call (or since Add). Safe from any
  // thread; calls are serialised.
  void Report();
  std::chrono::seconds interval() const { return interval_; }

 private:
  struct Project {
    std::string id;
    LiveMetrics metrics;
    std::uint64_t received = 0;
    std::array<std::uint64_t, kLiveOutcomes> ended{};
  };
  const std::chrono::seconds interval_;
  std::mutex mu_;
  std::vector<Project> projects_;  // guarded by mu_
};

}  // namespace kesto::bll
