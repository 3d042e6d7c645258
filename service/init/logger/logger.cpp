/*
 * Translates the Log settings into calls on the process logger, setting level and record form
 * before the output, so those two stay changed even when the rotating writer is refused.
 */
#include "service/init/logger/logger.h"

#include "service/logger/logger.h"

namespace kesto::initlogger {

// The empty Clock makes RotatingWriter::New fall back to the system clock.
Error NewLogger(const config::Log& c, std::function<void()>* cleanup) { return NewLogger(c, cleanup, Clock()); }

Error NewLogger(const config::Log& c, std::function<void()>* cleanup, Clock clock) {
  if (cleanup) *cleanup = [] {};
  logger::SetLevel(static_cast<int>(c.Level));
  logger::SetFormatter(c.Format);

  if (c.Output == "file" && !c.OutputFile.empty()) {
    RotateOptions o;
    o.base = c.OutputFile;
    // Same path as base without a clash: written files carry a time suffix, so app.log links to
    // app.log.202401020300.
    o.link_name = c.OutputFile;
    o.rotation_time = std::chrono::minutes(c.RotationTime);
    o.rotation_size = c.RotationSize;
    o.rotation_count = c.RotationCount;
    o.max_age = std::chrono::minutes(c.MaxAge);
    o.clock = std::move(clock);
    auto [writer, err] = RotatingWriter::New(std::move(o));
    if (err) return err;
    logger::SetOutput(std::move(writer));
  } else if (c.Output == "stderr") {
    logger::SetOutput(logger::StderrWriter());
  } else if (c.Output == "stdout") {
    logger::SetOutput(logger::StdoutWriter());
  }
  return {};
}

}  // namespace kesto::initlogger
