// Process figures read from /proc at scrape time (Linux).
#include <dirent.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "service/metrics/metrics.h"

namespace kesto::metrics {

namespace {

// The fields of /proc/self/stat after the command name, which is in parentheses and may hold
// spaces and parentheses itself: everything after the last ')' splits cleanly. Index 0 is
// the state (field 3 of proc(5)).
std::vector<std::string> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  std::vector<std::string> fields;
  std::size_t close = line.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 1));
  std::string f;
  while (rest >> f) fields.push_back(f);
  return fields;
}

// Field `n` (1-based, as numbered in proc(5)) of /proc/self/stat, or NaN.
double StatField(const std::vector<std::string>& fields, std::size_t n) {
  std::size_t i = n - 3;
  if (n < 3 || i >= fields.size()) return NAN;
  return std::strtod(fields[i].c_str(), nullptr);
}

double Stat(std::size_t n) { return StatField(StatFields(), n); }

double BootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      double t = NAN;
      in >> t;
      return t;
    }
    in.ignore(1 << 20, '\n');
  }
  return NAN;
}

double OpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return NAN;
  double n = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n - 1;  // the descriptor of the listing itself
}

double MaxFds() {
  std::ifstream in("/proc/self/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream s(line.substr(14));
      std::string soft;
      s >> soft;
      if (soft == "unlimited") return INFINITY;
      return std::strtod(soft.c_str(), nullptr);
    }
  }
  return NAN;
}

}  // namespace

void AddProcessMetrics(Registry& registry) {
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // The start time is fixed: read it once.
  const double start = BootTime() + Stat(22) / ticks;

  registry.AddCounter("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.")
      .AddFunc({}, [ticks] {
        std::vector<std::string> f = StatFields();
        return (StatField(f, 14) + StatField(f, 15)) / ticks;
      });
  registry.AddGauge("process_resident_memory_bytes", "Resident memory size in bytes.")
      .AddFunc({}, [page] { return Stat(24) * page; });
  registry.AddGauge("process_virtual_memory_bytes", "Virtual memory size in bytes.").AddFunc({}, [] {
    return Stat(23);
  });
  registry.AddGauge("process_open_fds", "Number of open file descriptors.").AddFunc({}, OpenFds);
  registry.AddGauge("process_max_fds", "Maximum number of open file descriptors.").AddFunc({}, MaxFds);
  registry.AddGauge("process_threads", "Number of OS threads in the process.").AddFunc({}, [] { return Stat(20); });
  registry.AddGauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.")
      .AddFunc({}, [start] { return start; });
}

}  // namespace kesto::metrics
