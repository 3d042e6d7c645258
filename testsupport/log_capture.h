#pragma once
// The process logger's records (service/logger) captured in memory for a test.
//
//   testsupport::LogCapture log("json", logger::kDebug);
//   ... code that logs ...
//   EXPECT_EQ(log.Find("项目[p1]").size(), 1u) << log.Text();
//
// The constructor routes the process logger into memory, and sets its form and level when they
// are given; the destructor puts back the output, form and level that were in force before. So
// captures nest, and a test leaves the logger as it found it also when an assertion ends it
// half-way. Every query may run while other threads log.

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "service/logger/logger.h"

namespace kesto::testsupport {

class LogCapture {
 public:
  static constexpr int kKeepLevel = -1;

  // `format`: "json" or "text"; empty keeps the form in force. `level`: the level to log at;
  // kKeepLevel keeps the one in force.
  explicit LogCapture(std::string_view format = {}, int level = kKeepLevel);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // In either form.
  std::string Text() const;                    // every record so far, each ending with "\n"
  bool Contains(std::string_view text) const;  // some record holds `text`
  int Count(std::string_view text) const;      // the records that hold `text`
  // The first record that holds every one of `parts`, waiting up to `timeout` for one to come;
  // empty when none came.
  std::string WaitFor(const std::vector<std::string>& parts,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  void Clear();

  // In the JSON form only (a record that is not JSON throws).
  struct Record {
    std::string level;  // "error", "warning", "info", ...
    std::string msg;
  };
  std::vector<Record> Records() const;
  std::vector<nlohmann::json> Json() const;  // every record whole
  // The records whose "msg" starts with `prefix`.
  std::vector<nlohmann::json> Find(std::string_view prefix) const;
  // The records of one level ("error", "warning", "info", ...).
  std::vector<nlohmann::json> AtLevel(std::string_view level) const;
  // The records written "level: message", those where that line or the message alone starts
  // with `prefix`.
  std::vector<std::string> Lines(std::string_view prefix) const;

 private:
  std::shared_ptr<logger::MemoryWriter> memory_ = std::make_shared<logger::MemoryWriter>();
  std::shared_ptr<logger::Writer> previous_output_;
  std::string previous_format_;
  int previous_level_;
};

}  // namespace kesto::testsupport
