#pragma once
// A log writer that keeps one file per time period, continues a full file in numbered
// siblings and removes old files in the background.
//
// File names: `base` + "." + the period start as twelve digits (year, month, day, hour,
// minute), for instance logs/app.log.202612160000; a file that has reached `rotation_size`
// bytes is continued in the same name followed by ".1", ".2", … (the next name not taken).
// The period start is the local wall-clock time truncated to a whole multiple of
// `rotation_time` counted from 0001-01-01 00:00, so 60-minute periods start at full hours and
// 1440-minute periods at local midnight; with a zero `rotation_time` the name follows every
// minute. After switching files the writer points `link_name` at the new file (a symbolic
// link replaced atomically) and, on its own thread, removes old files among base + "." +
// anything: with `max_age` > 0 those last modified more than `max_age` ago, with
// `rotation_count` > 0 all but the last `rotation_count` in name order (numbered siblings
// ordered by their number), with both 0 those older than 7 days. A negative `max_age` removes
// nothing by age, and an age reaching back before the epoch removes nothing. The current file
// is never removed.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "service/logger/logger.h"
#include "service/util/errors/error.h"

namespace kesto::initlogger {

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct RotateOptions {
  std::string base;       // path prefix of the files, e.g. "logs/app.log"
  std::string link_name;  // link to the current file; empty for none
  std::chrono::minutes rotation_time{0};
  std::int64_t rotation_size = 0;  // bytes; 0 or less: no size rotation
  std::uint64_t rotation_count = 0;
  std::chrono::minutes max_age{0};  // any value: see above for 0, negative and huge ones
  Clock clock;  // empty: the system clock
};

class RotatingWriter : public logger::Writer {
 public:
  // Refuses `max_age` and `rotation_count` both > 0 with "options MaxAge and RotationCount
  // cannot be both set", and an empty `base`. Files are opened at the first record.
  static std::pair<std::shared_ptr<RotatingWriter>, Error> New(RotateOptions options);
  ~RotatingWriter() override;

  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends one record to the file of the current period. A file that cannot be opened
  // loses the record and returns the error; the next record tries again.
  Error Write(std::string_view record) override;

  // The name of the file records go to now; empty before the first record.
  std::string CurrentFile() const;
  // The file name (without a size number) for records written at `t`.
  std::string FileNameAt(std::chrono::system_clock::time_point t) const;
  // Blocks until every removal of old files asked for so far has run.
  void WaitForCleanups();

 private:
  explicit RotatingWriter(RotateOptions options);
  Error OpenLocked(const std::string& name);
  void LinkLocked(const std::string& target);
  void CleanupLoop();
  void RemoveOldFiles(std::chrono::system_clock::time_point now, const std::string& current);

  RotateOptions opt_;

  mutable std::mutex mu_;  // guards the fields below, held while writing
  int fd_ = -1;
  std::string period_name_;  // name of the current period's file, without a size number
  std::string current_;      // file written now
  std::int64_t size_ = 0;
  int generation_ = 0;
  std::int64_t cached_second_ = INT64_MIN;  // second of the last computed period name
  std::string cached_name_;

  std::mutex cleanup_mu_;  // guards the queue and the worker state
  std::condition_variable cleanup_cv_;
  std::condition_variable cleanup_done_cv_;
  std::deque<std::pair<std::chrono::system_clock::time_point, std::string>> jobs_;
  bool cleanup_busy_ = false;
  bool stopping_ = false;
  std::thread cleanup_thread_;
};

}  // namespace kesto::initlogger
