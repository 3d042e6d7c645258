#pragma once
// The last live reading the service handled for each tank, per project: what the operator
// page shows next to the capacity tables (GET /kesto-server/tankCapacity/live).
//
// Only readings of cached tanks are recorded (the live handler records after its tank-cache
// lookup), so a project holds at most one record per tank the platform lists as a tank;
// readings of other assets, whatever ids the bus carries, never create one. The tank cache
// keeps its entries for the life of the process, so records are never removed either.
//
// A record is the reading as the handler ended it: the level "YW" when it is a number, volume
// "TJ" and mass "zhiliang" when the level converted (and for a conversion the bus refused),
// the time it was handled (milliseconds since the Unix epoch: for a converted reading the
// "time" of the published reading, else the system's coarse clock), the outcome (the live handler's outcome name, "converted"
// when it converted) and the time of the tank's last conversion. A tank reading without "YW"
// — among them the service's own converted readings coming back on the bus — says nothing
// about the level and leaves the record as it was (the handler does not record it).
//
// Recording is on the path of every tank reading: one project's records are split into
// shards by tank, each with its own small lock, so concurrent handlers rarely meet, and an
// update of an existing record allocates nothing. Safe from any thread.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kesto::bll {

// The standard values of a converted reading (recorded with standard values enabled only).
struct StandardSample {
  std::optional<double> temperature;  // the reading's temperature, when a number
  std::optional<double> vcf20;        // set when the values were computed
  std::optional<double> tj20;
  std::optional<double> zhiliang20;
  std::string_view reason;  // static text: standard::ReasonName; empty: not enabled
};

struct LastReading {
  std::string tank;
  std::optional<double> level;     // "YW"; empty when it was no number
  std::optional<double> tj;        // volume, when converted
  std::optional<double> zhiliang;  // mass, when converted
  std::int64_t time = 0;           // handled, ms since the Unix epoch
  std::string_view outcome;        // static text: "converted", "no_table", "no_row", …
  std::optional<std::int64_t> converted_time;  // the tank's last conversion, ms
  StandardSample standard;                     // of this reading; reason empty when none
};

// What one reading gives its tank's record.
struct ReadingSample {
  std::optional<double> level;
  std::optional<double> tj;
  std::optional<double> zhiliang;
  std::int64_t time = 0;
  // Static text (a string literal or the live handler's outcome names); "converted" also sets
  // the record's conversion time.
  std::string_view outcome;
  StandardSample standard;
};

// One project's records.
class ProjectReadings {
 public:
  ProjectReadings() = default;
  ProjectReadings(const ProjectReadings&) = delete;
  ProjectReadings& operator=(const ProjectReadings&) = delete;

  // Replaces the record of `tank` by `sample` (keeping its last conversion time unless the
  // sample converted). Allocates only for a tank's first record.
  void Put(std::string_view tank, const ReadingSample& sample);
  // Every record, sorted by tank.
  std::vector<LastReading> Snapshot() const;
  std::size_t Size() const;

 private:
  struct Entry {
    ReadingSample sample;
    std::optional<std::int64_t> converted_time;
  };
  // A tank number with its hash, taken once per reading for both the shard and the map.
  struct Probe {
    std::string_view tank;
    std::size_t hash;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    std::size_t operator()(const Probe& p) const { return p.hash; }
  };
  struct Eq {
    using is_transparent = void;
    static std::string_view View(std::string_view s) { return s; }
    static std::string_view View(const Probe& p) { return p.tank; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const { return View(a) == View(b); }
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, Entry, Hash, Eq> map;  // guarded by mu
  };
  static constexpr std::size_t kShards = 16;
  std::array<Shard, kShards> shards_;
};

// The records of every project.
class LastReadings {
 public:
  // The records of `project`, made on first use; the reference stays valid as long as this
  // object. Called when a project's live handler is made, never for text from a request or
  // the bus.
  ProjectReadings& ForProject(std::string_view project);
  // The records of `project`, or nullptr when it has none. Never makes one.
  const ProjectReadings* Find(std::string_view project) const;

  // The process's records: what the service's live handlers write and the endpoint reads.
  static LastReadings& Process();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<ProjectReadings>, std::less<>> projects_;  // guarded by mu_
};

}  // namespace kesto::bll
