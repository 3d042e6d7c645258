#pragma once
// Applies the Log section of the configuration to the process logger: level, record form and
// output, with a rotating log file when the output is "file".

#include <functional>

#include "service/config/sections.h"
#include "service/init/logger/rotate.h"
#include "service/util/errors/error.h"

namespace kesto::initlogger {

// Sets the level and record form, then the output: "stdout", "stderr", or "file" with a
// non-empty OutputFile (files OutputFile + ".%Y%m%d%H%M", link OutputFile, RotationSize
// bytes, RotationCount files, MaxAge and RotationTime in minutes); any other output leaves
// the current one. The hook settings are accepted and not acted on. On error (MaxAge and
// RotationCount both set) the output stays as it was. `*cleanup` receives a function that
// does nothing: the log file stays open until the process ends.
Error NewLogger(const config::Log& c, std::function<void()>* cleanup);
// The same with the clock the rotating writer reads (for tests).
Error NewLogger(const config::Log& c, std::function<void()>* cleanup, Clock clock);

}  // namespace kesto::initlogger
