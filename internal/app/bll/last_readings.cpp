/*
 * Stores the last reading put for each tank under two levels of locks: one mutex guards the
 * project map just long enough to find or make an entry, then a mutex per shard guards the tanks
 * in it. ForProject gives the object to Put into, Find a read-only one to Snapshot. Nothing is
 * erased, so both stay usable after the project lock is released.
 */
#include "internal/app/bll/last_readings.h"

#include <algorithm>

namespace kesto::bll {

namespace {
constexpr std::string_view kConverted = "converted";
}  // namespace

void ProjectReadings::Put(std::string_view tank, const ReadingSample& sample) {
  // The shift by 60 below leaves four bits, 0 to 15, so it must change together with kShards (16).
  const Probe probe{tank, Hash{}(tank)};
  // The map's buckets use the low bits of the hash; the shard takes the high ones.
  Shard& s = shards_[(probe.hash * 0x9e3779b97f4a7c15ULL) >> 60];
  std::lock_guard lock(s.mu);
  auto it = s.map.find(probe);
  if (it == s.map.end()) it = s.map.emplace(std::string(tank), Entry{}).first;
  Entry& e = it->second;
  e.sample = sample;
  // Kept outside the sample, which was just overwritten whole: "converted" at 100, then "no_row"
  // at 200, leaves 100 here.
  if (sample.outcome == kConverted) e.converted_time = sample.time;
}

// Shards are locked in turn: each record is whole, but two may stem from different moments.
std::vector<LastReading> ProjectReadings::Snapshot() const {
  std::vector<LastReading> out;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    for (const auto& [tank, e] : s.map) {
      out.push_back(LastReading{tank, e.sample.level, e.sample.tj, e.sample.zhiliang, e.sample.time,
                                e.sample.outcome, e.converted_time, e.sample.standard});
    }
  }
  std::sort(out.begin(), out.end(), [](const LastReading& a, const LastReading& b) { return a.tank < b.tank; });
  return out;
}

std::size_t ProjectReadings::Size() const {
  std::size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.map.size();
  }
  return n;
}

ProjectReadings& LastReadings::ForProject(std::string_view project) {
  std::lock_guard lock(mu_);
  auto it = projects_.find(project);
  if (it == projects_.end()) it = projects_.emplace(std::string(project), std::make_unique<ProjectReadings>()).first;
  return *it->second;
}

const ProjectReadings* LastReadings::Find(std::string_view project) const {
  std::lock_guard lock(mu_);
  auto it = projects_.find(project);
  return it == projects_.end() ? nullptr : it->second.get();
}

LastReadings& LastReadings::Process() {
  // Never destroyed: handlers on the bus's threads may still record while the process exits.
  static LastReadings* readings = new LastReadings();
  return *readings;
}

}  // namespace kesto::bll
