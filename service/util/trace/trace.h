#pragma once
// Trace identifiers for requests that arrive without one.

#include <chrono>
#include <string>

namespace kesto::trace {

// "trace-id-<pid>-<time>-<n>": the process id; the local time as YYYY.MM.DD.HH.MM.SS followed
// by "." and the milliseconds without trailing zeros (nothing when they are zero; truncated,
// never rounded); and a process-wide counter incremented before use, so the first identifier
// ends in "-1". Safe to call from any thread.
std::string NewTraceID();
// The same for the time `now`; it advances the same counter.
std::string NewTraceID(std::chrono::system_clock::time_point now);

}  // namespace kesto::trace
