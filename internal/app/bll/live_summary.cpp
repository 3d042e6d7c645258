/*
 * Turns running counters into figures per interval. Add stores the current values as a baseline;
 * Report subtracts that baseline from fresh values, logs the difference and moves the baseline
 * forward. Both work on one project list under the same mutex.
 */
#include "internal/app/bll/live_summary.h"

#include <fmt/format.h>

#include "service/logger/logger.h"
#include "service/util/logtext/logtext.h"

namespace kesto::bll {

namespace {
// A null counter reads as 0, so an absent series never shows up as a change.
std::uint64_t ValueOf(const metrics::Counter* c) { return c ? c->Value() : 0; }
}  // namespace

void LiveSummary::Add(const std::string& project, const LiveMetrics& metrics) {
  Project p{project, metrics};
  p.received = ValueOf(metrics.received);
  for (std::size_t i = 0; i < kLiveOutcomes; ++i) p.ended[i] = ValueOf(metrics.ended[i]);
  std::lock_guard lock(mu_);
  projects_.push_back(std::move(p));
}

void LiveSummary::Report() {
  std::lock_guard lock(mu_);
  for (Project& p : projects_) {
    const std::uint64_t received = ValueOf(p.metrics.received);
    std::string outcomes;
    for (std::size_t i = 0; i < kLiveOutcomes; ++i) {
      // Read once, then both compared and stored: with a baseline of 100 and 130 now, 30 is
      // reported and 130 kept.
      const std::uint64_t now = ValueOf(p.metrics.ended[i]);
      if (now != p.ended[i]) {
        fmt::format_to(std::back_inserter(outcomes), ", {} {}", LiveOutcomeName(static_cast<LiveOutcome>(i)),
                       now - p.ended[i]);
      }
      p.ended[i] = now;
    }
    if (received != p.received || !outcomes.empty()) {
      logger::Infof("项目[{}]实时数据汇总({}秒): 接收{}条{}", logtext::Clip(p.id), interval_.count(), received - p.received,
                    outcomes);
    }
    p.received = received;
  }
}

}  // namespace kesto::bll
