#ifndef KESTO_NO_LIBBACKTRACE
#define BOOST_STACKTRACE_USE_BACKTRACE
#endif
#include <boost/stacktrace.hpp>
#include <fstream>
#include <vector>

#include "service/errors/errors.h"
#include "service/logger/logger.h"
#include "service/web/middleware/middleware.h"
#include "service/web/web.h"

namespace kesto::web::middleware {

namespace {

// The function name as in the recovery record: cut after the last "/", then after the first
// "." following it, every "·" turned into ".".
std::string FunctionName(std::string name) {
  if (name.empty()) return "???";
  if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (auto dot = name.find('.'); dot != std::string::npos) name.erase(0, dot + 1);
  const std::string middle_dot = "\xC2\xB7";
  for (std::size_t at = name.find(middle_dot); at != std::string::npos; at = name.find(middle_dot, at + 1)) {
    name.replace(at, middle_dot.size(), ".");
  }
  return name;
}

std::string TrimSpace(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool ReadLines(const std::string& file, std::vector<std::string>& lines) {
  lines.clear();
  std::ifstream in(file);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return true;
}

std::string Text(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

std::string StackText(int skip_frames) {
  boost::stacktrace::stacktrace st(static_cast<std::size_t>(skip_frames + 1), 64);
  std::string out;
  std::string loaded_file;
  bool loaded_ok = false;
  std::vector<std::string> lines;
  for (const auto& raw : st) {
    // Frames hold return addresses; the call itself is one byte earlier (else the line shown
    // would be the one after the call).
    const auto pc = reinterpret_cast<std::uintptr_t>(raw.address());
    const boost::stacktrace::frame frame(
        reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(pc > 0 ? pc - 1 : pc));
    std::string file = frame.source_file();
    std::size_t line = frame.source_line();
    out += fmt::format("{}:{} (0x{:x})\n", file.empty() ? "???" : file, line, pc);
    if (file.empty()) continue;
    if (file != loaded_file) {
      loaded_file = file;
      loaded_ok = ReadLines(file, lines);
    }
    if (!loaded_ok) continue;
    std::string source = (line >= 1 && line <= lines.size()) ? TrimSpace(lines[line - 1]) : "???";
    out += fmt::format("\t{}: {}\n", FunctionName(frame.name()), source);
  }
  return out;
}

HandlerFunc RecoveryMiddleware() {
  return [](Context& c) {
    std::exception_ptr failure;
    try {
      c.Next();
      return;
    } catch (...) {
      failure = std::current_exception();
    }
    // The frames that raised the failure are unwound by now: the stack starts here.
    const std::string stack = StackText(0);
    logger::WithContext(c.Ctx()).WithField("stack", stack).Errorf("[panic]: {}", Text(failure));
    // Whatever the failing handler wrote is discarded; the answer is the error alone.
    c.ReplaceBody(std::string());
    ResError(c, errors::ErrInternalServer);
    c.Abort();
  };
}

}  // namespace kesto::web::middleware
