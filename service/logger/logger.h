#pragma once
// The logger facade: one process-wide structured logger shared by all threads, plus the
// context values (trace id, user id, tag, stack error) that become record fields.
//
//   logger::WithContext(ctx).Infof("接收到信号[{}]", name);
//   logger::Errorf("plain record without fields: {}", err.message());
//
// Messages use {fmt} placeholders; the texts themselves are the service's own.
// Initial settings: level info (4), text form, standard error.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/context/context.h"
#include "service/util/errors/error.h"

namespace kesto::logger {

enum Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// The name of a level as written in records: "panic", "fatal", "error", "warning", "info",
// "debug", "trace".
std::string_view LevelName(int level);

// A destination for complete records (each ends with "\n"). Calls are serialised by the
// process logger. A failed write is reported on standard error as "Failed to write to log, %v".
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view record) = 0;
};

std::shared_ptr<Writer> StderrWriter();
std::shared_ptr<Writer> StdoutWriter();

// Keeps every record in memory; for tests that look at what was logged.
class MemoryWriter : public Writer {
 public:
  Error Write(std::string_view record) override;
  std::vector<std::string> Records() const;  // one entry per record, without the "\n"
  std::string Text() const;                  // all records joined
  void Clear();

 private:
  struct State;
  std::shared_ptr<State> state_ = MakeState();
  static std::shared_ptr<State> MakeState();
};

// Setters of the process logger. Set during start-up, before other threads log.
void SetVersion(std::string version);
const std::string& Version();
void SetLevel(int level);  // a single atomic store
int GetLevel();
bool Enabled(int level);  // level <= configured level
// Exactly "json" selects the JSON form; anything else the text form.
//  JSON: {"level":"info","msg":"...","time":"2026-12-16T15:04:05+08:00",...} — one object per
//    line, all keys sorted, < > & escaped; "time" is local time to the second ("Z" for UTC).
//  Text: time="2026-12-16T15:04:05+08:00" level=info msg=... key=value ... — fields sorted
//    by key; a value holding anything but ASCII letters, digits and - . _ / @ ^ + is quoted
//    with Go-style escapes (\" \\ \n \t \xNN; printable non-ASCII text stays UTF-8, invisible
//    runes such as U+2028 become \uNNNN); an empty value is written as nothing (key=).
//  Field values: strings as text, integers, floating numbers in shortest form, booleans.
//  Fields named "time", "level" or "msg" are written as "fields.time" etc.
void SetFormatter(std::string_view format);
// The form in use: "json" or "text".
std::string_view GetFormatter();
void SetOutput(std::shared_ptr<Writer> writer);
std::shared_ptr<Writer> Output();

// Context values, each under a key private to this facade.
Context NewTraceIDContext(const Context& ctx, std::string trace_id);
Context NewUserIDContext(const Context& ctx, std::string user_id);
Context NewTagContext(const Context& ctx, std::string tag);
Context NewStackContext(const Context& ctx, Error err);
std::string FromTraceIDContext(const Context& ctx);
std::string FromUserIDContext(const Context& ctx);
std::string FromTagContext(const Context& ctx);
Error FromStackContext(const Context& ctx);  // no error when absent

using Field = std::pair<std::string, nlohmann::json>;

// A record builder bound to a field set. Each record is written whole under the process
// logger's lock.
class Entry {
 public:
  Entry() = default;
  explicit Entry(std::vector<Field> fields) : fields_(std::move(fields)) {}

  // A copy with one more field (a later field of the same key replaces the earlier one).
  Entry WithField(std::string key, nlohmann::json value) const;
  const std::vector<Field>& fields() const { return fields_; }

  // Writes one record at `level` when that level is enabled. Fatal records end the process
  // with status 1 after writing (also when the level is disabled).
  void Log(int level, std::string_view message) const;

  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(kDebug)) Log(kDebug, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(kInfo)) Log(kInfo, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(kInfo)) Log(kInfo, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(kWarn)) Log(kWarn, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(kError)) Log(kError, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) const {
    Log(kFatal, fmt::format(f, std::forward<A>(a)...));
    std::abort();  // not reached: Log ends the process for fatal records
  }

 private:
  std::vector<Field> fields_;
};

// A builder preset with "version" (always), and "trace_id", "user_id", "tag" and "stack"
// when the context holds them.
Entry WithContext(const Context& ctx);

// Plain records without any field (not even "version"). Each goes through a replaceable
// function of the facade, bound at start to the process logger.
using PlainFn = void (*)(int level, std::string_view message);
void SetPlainFn(PlainFn fn);  // nullptr restores the process logger's
void PlainLog(int level, std::string_view message);

template <class... A>
void Debugf(fmt::format_string<A...> f, A&&... a) {
  if (Enabled(kDebug)) PlainLog(kDebug, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void Infof(fmt::format_string<A...> f, A&&... a) {
  if (Enabled(kInfo)) PlainLog(kInfo, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void Errorf(fmt::format_string<A...> f, A&&... a) {
  if (Enabled(kError)) PlainLog(kError, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
[[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) {
  PlainLog(kFatal, fmt::format(f, std::forward<A>(a)...));
  std::abort();  // not reached: fatal records end the process
}

}  // namespace kesto::logger
