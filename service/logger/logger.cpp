#include "service/logger/logger.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "service/util/json/json.h"

namespace kesto::logger {

namespace {

// Keys of the context values; private so that no other code can read or replace them.
const ContextKey kTraceIDKey{};
const ContextKey kUserIDKey{};
const ContextKey kTagKey{};
const ContextKey kStackKey{};

constexpr std::string_view kLevelNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};

// Writes all of `data` to `fd`, retrying short writes and interrupted calls.
Error WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(fmt::format("write {}: {}", name, std::strerror(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

class FdWriter : public Writer {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Error Write(std::string_view record) override { return WriteAll(fd_, record, name_); }

 private:
  int fd_;
  std::string name_;
};

// The process logger. Level and form are atomics so that the enabled check and the choice of
// form need no lock; the output is swapped and used under `mu`, which also keeps records
// whole when several threads write at once.
struct ProcessLogger {
  std::atomic<int> level{kInfo};
  std::atomic<bool> json_form{false};
  std::string version;
  std::mutex mu;
  std::shared_ptr<Writer> output = StderrWriter();
  std::atomic<PlainFn> plain_fn{nullptr};
};

ProcessLogger& Process() {
  // Never destroyed: threads may still log while static objects are torn down at exit.
  static ProcessLogger* logger = new ProcessLogger();
  return *logger;
}

// --- time -------------------------------------------------------------------------------

void AppendTwo(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// The time in the form of Go's time.RFC3339 ("2006-01-02T15:04:05Z07:00"): local time, to
// the second, with the zone offset, "Z" for a zero offset.
void AppendRFC3339(std::string& out, std::time_t secs) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.append(buf, static_cast<size_t>(n));
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
    return;
  }
  out += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  AppendTwo(out, static_cast<int>(off / 3600));
  out += ':';
  AppendTwo(out, static_cast<int>(off / 60 % 60));
}

// The current time as text. Converting to local time is costly, so each thread keeps the
// text of the last second it saw.
const std::string& NowText() {
  thread_local std::time_t cached_secs = -1;
  thread_local std::string cached;
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != cached_secs) {
    cached.clear();
    AppendRFC3339(cached, now);
    cached_secs = now;
  }
  return cached;
}

// --- record forms -----------------------------------------------------------------------

// Bytes a text value may hold without quotes: ASCII letters, digits and - . _ / @ ^ +.
constexpr auto kPlainBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c : {'-', '.', '_', '/', '@', '^', '+'}) t[c] = true;
  return t;
}();

// Bytes copied as they are inside quotes (text form) and inside JSON strings: printable ASCII
// except the quote and backslash, and for JSON also < > &.
constexpr auto kQuotedAsIs = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();
constexpr auto kJSONAsIs = [] {
  std::array<bool, 256> t = kQuotedAsIs;
  t['<'] = t['>'] = t['&'] = false;
  return t;
}();

bool NeedsQuoting(std::string_view s) {
  for (char c : s) {
    if (!kPlainBytes[static_cast<unsigned char>(c)]) return true;
  }
  return false;
}

// Length of the leading run of `s` from `i` whose bytes are all in `table`.
size_t RunOf(const std::array<bool, 256>& table, std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && table[static_cast<unsigned char>(s[j])]) ++j;
  return j - i;
}

// A JSON string; plain ASCII text is copied at once, anything else goes through the escaper.
void AppendJSONString(std::string& out, std::string_view s) {
  if (RunOf(kJSONAsIs, s, 0) == s.size()) {
    out += '"';
    out.append(s);
    out += '"';
  } else {
    json::AppendString(out, s);
  }
}

// Length of the valid UTF-8 sequence at s[i] and its code point; 0 when invalid.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    cp = (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) > 0x9F)) return 0;
    cp = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) > 0x8F)) return 0;
    cp = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
         (b(3) & 0x3F);
    return 4;
  }
  return 0;
}

// Code points outside ASCII that are written as escapes because they are invisible or change
// how the line is shown: C1 controls, spaces other than U+0020, format characters (bidi
// controls, zero-width characters, the byte-order mark), line and paragraph separators,
// private-use, surrogates and noncharacters.
bool IsHiddenRune(char32_t r) {
  if (r >= 0x80 && r <= 0xA0) return true;
  if (r == 0xAD || r == 0x061C || r == 0x180E || r == 0x1680) return true;
  if (r >= 0x2000 && r <= 0x200F) return true;
  if (r >= 0x2028 && r <= 0x202F) return true;
  if (r >= 0x205F && r <= 0x206F) return true;
  if (r == 0x3000 || r == 0xFEFF) return true;
  if (r >= 0xE000 && r <= 0xF8FF) return true;
  if (r >= 0xFFF0 && r <= 0xFFFF) return true;
  if ((r & 0xFFFE) == 0xFFFE) return true;
  if (r >= 0xF0000) return true;
  return false;
}

constexpr char kHex[] = "0123456789abcdef";

// Quotes `s` in the manner of Go's strconv.Quote: \a \b \f \n \r \t \v \\ \" escapes, other
// ASCII controls and invalid bytes as \xNN, hidden runes as \uNNNN or \UNNNNNNNN; printable
// non-ASCII text stays as UTF-8 so that Chinese messages remain readable.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    if (size_t run = RunOf(kQuotedAsIs, s, i); run > 0) {
      out.append(s.substr(i, run));
      i += run;
      if (i == s.size()) break;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    char32_t r = 0;
    size_t n = DecodeUtf8(s, i, r);
    if (n == 0) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
      continue;
    }
    if (IsHiddenRune(r)) {
      if (r < 0x10000) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
      } else {
        out += "\\U";
        for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
      }
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void AppendTextValue(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

// A field value as text: strings as they are, integers in decimal, floating numbers in their
// shortest form, booleans as true/false, null as <nil>, arrays and objects as JSON.
void AppendValueText(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      out.append(v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::number_integer:
      fmt::format_to(std::back_inserter(out), "{}", v.get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      fmt::format_to(std::back_inserter(out), "{}", v.get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) {
        out += "NaN";
      } else if (std::isinf(d)) {
        out += d > 0 ? "+Inf" : "-Inf";
      } else {
        (void)json::AppendFloat(out, d);
      }
      return;
    }
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::null:
      out += "<nil>";
      return;
    default: {
      std::string s;
      if (json::Marshal(json::Value(v), s)) s = v.dump();
      out += s;
      return;
    }
  }
}

void AppendValueJSON(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      AppendJSONString(out, v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isfinite(d)) {
        (void)json::AppendFloat(out, d);
      } else {
        // JSON has no form for these; written as a text so that the record stays valid.
        json::AppendString(out, std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
      }
      return;
    }
    default: {
      std::string s;
      if (json::Marshal(v, s)) {
        json::AppendString(out, v.dump());
      } else {
        out += s;
      }
      return;
    }
  }
}

// The fields in key order, a later field of the same key replacing an earlier one. Fields
// named like the fixed keys are renamed "fields.time", "fields.level", "fields.msg" so that
// they cannot replace the record's own.
struct KeyedField {
  std::string_view key;
  const nlohmann::json* value;
  size_t order;
};

std::string_view EffectiveKey(std::string_view key) {
  if (key == "time") return "fields.time";
  if (key == "level") return "fields.level";
  if (key == "msg") return "fields.msg";
  return key;
}

std::vector<KeyedField> SortedFields(const std::vector<Field>& fields) {
  std::vector<KeyedField> out;
  out.reserve(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) out.push_back({EffectiveKey(fields[i].first), &fields[i].second, i});
  // By key, later duplicates first so that unique() keeps the last one given.
  std::sort(out.begin(), out.end(), [](const KeyedField& a, const KeyedField& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.order > b.order;
  });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const KeyedField& a, const KeyedField& b) { return a.key == b.key; }),
            out.end());
  return out;
}

std::string_view NameOf(int level) { return LevelName(level); }

void AppendTextRecord(std::string& out, int level, std::string_view message, const std::vector<Field>& fields) {
  out += "time=";
  AppendTextValue(out, NowText());
  out += " level=";
  AppendTextValue(out, NameOf(level));
  out += " msg=";
  AppendTextValue(out, message);
  if (!fields.empty()) {
    std::string value;
    for (const auto& f : SortedFields(fields)) {
      out += ' ';
      out.append(f.key);
      out += '=';
      if (f.value->is_string()) {
        AppendTextValue(out, f.value->get_ref<const std::string&>());
      } else {
        value.clear();
        AppendValueText(value, *f.value);
        AppendTextValue(out, value);
      }
    }
  }
  out += '\n';
}

void AppendJSONRecord(std::string& out, int level, std::string_view message, const std::vector<Field>& fields) {
  auto sorted = SortedFields(fields);
  // The fixed keys take their place among the field keys in sorted order.
  struct Fixed {
    std::string_view key;
    int which;
  };
  static constexpr Fixed kFixed[] = {{"level", 0}, {"msg", 1}, {"time", 2}};
  out += '{';
  bool first = true;
  auto sep = [&] {
    if (!first) out += ',';
    first = false;
  };
  auto put_fixed = [&](int which) {
    sep();
    switch (which) {
      case 0:
        out += "\"level\":";
        AppendJSONString(out, NameOf(level));
        break;
      case 1:
        out += "\"msg\":";
        AppendJSONString(out, message);
        break;
      default:
        out += "\"time\":";
        AppendJSONString(out, NowText());
        break;
    }
  };
  size_t fi = 0;
  for (const auto& f : sorted) {
    while (fi < 3 && kFixed[fi].key < f.key) put_fixed(kFixed[fi++].which);
    sep();
    AppendJSONString(out, f.key);
    out += ':';
    AppendValueJSON(out, *f.value);
  }
  while (fi < 3) put_fixed(kFixed[fi++].which);
  out += "}\n";
}

[[noreturn]] void ExitFatal() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

void WriteRecord(int level, std::string_view message, const std::vector<Field>& fields) {
  ProcessLogger& p = Process();
  thread_local std::string buf;
  buf.clear();
  if (p.json_form.load(std::memory_order_relaxed)) {
    AppendJSONRecord(buf, level, message, fields);
  } else {
    AppendTextRecord(buf, level, message, fields);
  }
  std::lock_guard<std::mutex> lock(p.mu);
  Error err = p.output ? p.output->Write(buf) : Error::New("no output");
  if (err) {
    std::string line = fmt::format("Failed to write to log, {}\n", err.message());
    (void)WriteAll(STDERR_FILENO, line, "/dev/stderr");
  }
  if (buf.capacity() > (64u << 10)) std::string().swap(buf);  // one huge record keeps no memory
}

void ProcessPlain(int level, std::string_view message) {
  static const std::vector<Field> kNoFields;
  if (Enabled(level)) WriteRecord(level, message, kNoFields);
  if (level == kFatal) ExitFatal();
}

}  // namespace

std::string_view LevelName(int level) {
  if (level < kPanic || level > kTrace) return "unknown";
  return kLevelNames[level];
}

std::shared_ptr<Writer> StderrWriter() {
  static const auto w = std::make_shared<FdWriter>(STDERR_FILENO, "/dev/stderr");
  return w;
}

std::shared_ptr<Writer> StdoutWriter() {
  static const auto w = std::make_shared<FdWriter>(STDOUT_FILENO, "/dev/stdout");
  return w;
}

// --- MemoryWriter -----------------------------------------------------------------------

struct MemoryWriter::State {
  mutable std::mutex mu;
  std::vector<std::string> records;
};

std::shared_ptr<MemoryWriter::State> MemoryWriter::MakeState() { return std::make_shared<State>(); }

Error MemoryWriter::Write(std::string_view record) {
  if (!record.empty() && record.back() == '\n') record.remove_suffix(1);
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->records.emplace_back(record);
  return {};
}

std::vector<std::string> MemoryWriter::Records() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->records;
}

std::string MemoryWriter::Text() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::string out;
  for (const auto& r : state_->records) {
    out += r;
    out += '\n';
  }
  return out;
}

void MemoryWriter::Clear() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->records.clear();
}

// --- setters ----------------------------------------------------------------------------

void SetVersion(std::string version) { Process().version = std::move(version); }
const std::string& Version() { return Process().version; }
void SetLevel(int level) { Process().level.store(level, std::memory_order_relaxed); }
int GetLevel() { return Process().level.load(std::memory_order_relaxed); }
bool Enabled(int level) { return level <= Process().level.load(std::memory_order_relaxed); }
void SetFormatter(std::string_view format) { Process().json_form.store(format == "json", std::memory_order_relaxed); }
std::string_view GetFormatter() { return Process().json_form.load(std::memory_order_relaxed) ? "json" : "text"; }

void SetOutput(std::shared_ptr<Writer> writer) {
  ProcessLogger& p = Process();
  std::lock_guard<std::mutex> lock(p.mu);
  p.output = writer ? std::move(writer) : StderrWriter();
}

std::shared_ptr<Writer> Output() {
  ProcessLogger& p = Process();
  std::lock_guard<std::mutex> lock(p.mu);
  return p.output;
}

// --- context values ---------------------------------------------------------------------

Context NewTraceIDContext(const Context& ctx, std::string trace_id) {
  return ctx.WithValue(&kTraceIDKey, std::move(trace_id));
}
Context NewUserIDContext(const Context& ctx, std::string user_id) {
  return ctx.WithValue(&kUserIDKey, std::move(user_id));
}
Context NewTagContext(const Context& ctx, std::string tag) { return ctx.WithValue(&kTagKey, std::move(tag)); }
Context NewStackContext(const Context& ctx, Error err) { return ctx.WithValue(&kStackKey, std::move(err)); }

namespace {
std::string TextValue(const Context& ctx, const ContextKey* key) {
  const auto* s = ctx.Get<std::string>(key);
  return s ? *s : std::string();
}
}  // namespace

std::string FromTraceIDContext(const Context& ctx) { return TextValue(ctx, &kTraceIDKey); }
std::string FromUserIDContext(const Context& ctx) { return TextValue(ctx, &kUserIDKey); }
std::string FromTagContext(const Context& ctx) { return TextValue(ctx, &kTagKey); }
Error FromStackContext(const Context& ctx) {
  const auto* e = ctx.Get<Error>(&kStackKey);
  return e ? *e : Error();
}

// --- records ----------------------------------------------------------------------------

Entry Entry::WithField(std::string key, nlohmann::json value) const {
  Entry e = *this;
  for (auto& f : e.fields_) {
    if (f.first == key) {
      f.second = std::move(value);
      return e;
    }
  }
  e.fields_.emplace_back(std::move(key), std::move(value));
  return e;
}

void Entry::Log(int level, std::string_view message) const {
  if (Enabled(level)) WriteRecord(level, message, fields_);
  if (level == kFatal) ExitFatal();
}

Entry WithContext(const Context& ctx) {
  std::vector<Field> fields;
  fields.reserve(5);
  fields.emplace_back("version", Version());
  // The stored texts are copied once, straight into the fields.
  auto add_text = [&](const char* key, const ContextKey* ctx_key) {
    const auto* v = ctx.Get<std::string>(ctx_key);
    if (v && !v->empty()) fields.emplace_back(key, *v);
  };
  add_text("trace_id", &kTraceIDKey);
  add_text("user_id", &kUserIDKey);
  add_text("tag", &kTagKey);
  if (Error e = FromStackContext(ctx)) fields.emplace_back("stack", e.Detailed());
  return Entry(std::move(fields));
}

void SetPlainFn(PlainFn fn) { Process().plain_fn.store(fn); }

void PlainLog(int level, std::string_view message) {
  PlainFn fn = Process().plain_fn.load();
  if (fn == nullptr) {
    ProcessPlain(level, message);
    return;
  }
  fn(level, message);
  // A replacement that returns from a fatal record still ends the process, as callers of
  // Fatalf rely on.
  if (level == kFatal) ExitFatal();
}

}  // namespace kesto::logger
