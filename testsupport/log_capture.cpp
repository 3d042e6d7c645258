/*
 * Diverts the process logger into a memory writer and answers queries over the records held there.
 * Text, Contains, Count and WaitFor work on the raw text, whatever its form. Json parses the
 * records, and Records, Find, AtLevel and Lines are built on its result.
 */
#include "testsupport/log_capture.h"

#include "testsupport/eventually.h"

namespace kesto::testsupport {

// The previous settings are read in the initializer list, before the body changes them. Nested
// captures must end in reverse order for the right settings to come back.
LogCapture::LogCapture(std::string_view format, int level)
    : previous_output_(logger::Output()),
      previous_format_(logger::GetFormatter()),
      previous_level_(logger::GetLevel()) {
  if (!format.empty()) logger::SetFormatter(format);
  if (level != kKeepLevel) logger::SetLevel(level);
  logger::SetOutput(memory_);
}

LogCapture::~LogCapture() {
  logger::SetOutput(previous_output_);
  logger::SetFormatter(previous_format_);
  logger::SetLevel(previous_level_);
}

std::string LogCapture::Text() const { return memory_->Text(); }

bool LogCapture::Contains(std::string_view text) const { return Count(text) > 0; }

int LogCapture::Count(std::string_view text) const {
  int n = 0;
  // This counts records, not occurrences: a record that holds the text twice adds one.
  for (const std::string& record : memory_->Records()) n += record.find(text) != std::string::npos;
  return n;
}

std::string LogCapture::WaitFor(const std::vector<std::string>& parts, std::chrono::milliseconds timeout) const {
  std::string found;
  Eventually(
      [&] {
        // Each poll rereads the records from the start, so one logged before the call also
        // matches. The parts may stand in any order within the record.
        for (const std::string& record : memory_->Records()) {
          bool all = true;
          for (const auto& p : parts) all = all && record.find(p) != std::string::npos;
          if (all) {
            found = record;
            return true;
          }
        }
        return false;
      },
      timeout, std::chrono::milliseconds(20));
  return found;
}

void LogCapture::Clear() { memory_->Clear(); }

std::vector<nlohmann::json> LogCapture::Json() const {
  std::vector<nlohmann::json> out;
  for (const std::string& record : memory_->Records()) out.push_back(nlohmann::json::parse(record));
  return out;
}

std::vector<LogCapture::Record> LogCapture::Records() const {
  std::vector<Record> out;
  // A record without one of these keys gives an empty string for it.
  for (const auto& r : Json()) out.push_back({r.value("level", ""), r.value("msg", "")});
  return out;
}

std::vector<nlohmann::json> LogCapture::Find(std::string_view prefix) const {
  std::vector<nlohmann::json> out;
  for (auto& r : Json()) {
    if (r.value("msg", "").starts_with(prefix)) out.push_back(std::move(r));
  }
  return out;
}

std::vector<nlohmann::json> LogCapture::AtLevel(std::string_view level) const {
  std::vector<nlohmann::json> out;
  for (auto& r : Json()) {
    if (r.value("level", "") == level) out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> LogCapture::Lines(std::string_view prefix) const {
  std::vector<std::string> out;
  for (const Record& r : Records()) {
    std::string line = r.level + ": " + r.msg;
    // A record of level "error" with message "disk full" is found by "error: disk" and by "disk".
    if (line.starts_with(prefix) || r.msg.starts_with(prefix)) out.push_back(std::move(line));
  }
  return out;
}

}  // namespace kesto::testsupport
