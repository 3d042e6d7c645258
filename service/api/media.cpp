/*
 * Reads media files from an open exchange and decodes the library's directory entries.
 * MediaFileInfo owns the Stream: Read passes on its chunks and turns the zero-byte end into the
 * EndOfData error, while ReadAll and Close give the Stream up, after which all three answer
 * EndOfData. from_json fills an entry and sends modTime through ParseRFC3339, throwing that
 * function's error because the hook itself returns nothing.
 */
#include <charconv>
#include <stdexcept>

#include "service/api/client.h"
#include "service/util/logtext/logtext.h"

namespace kesto::api {
namespace {

struct EndOfDataTag {};

}  // namespace

Error EndOfData() { return Error::WithDetail("EOF", EndOfDataTag{}); }

bool IsEndOfData(const Error& err) {
  // Matches on the tag's type, which is private to this source file, so another error whose text
  // happens to be EOF does not pass.
  const std::any* d = err ? err.detail() : nullptr;
  return d != nullptr && std::any_cast<EndOfDataTag>(d) != nullptr;
}

MediaFileInfo::MediaFileInfo(std::string name, std::int64_t size, std::unique_ptr<Stream> body)
    : Name(std::move(name)), Size(size), reader_(std::move(body)) {}

MediaFileInfo::~MediaFileInfo() = default;

std::pair<std::size_t, Error> MediaFileInfo::Read(char* buf, std::size_t n) {
  if (!reader_) return {0, EndOfData()};
  auto [k, err] = reader_->Read(buf, n);
  if (err) return {0, err};
  // A caller asking for zero bytes also gets k == 0; only with n > 0 does that mean the end.
  if (k == 0 && n > 0) return {0, EndOfData()};
  return {k, {}};
}

std::pair<std::string, Error> MediaFileInfo::ReadAll() {
  if (!reader_) return {std::string(), EndOfData()};
  std::unique_ptr<Stream> stream = std::move(reader_);  // released whatever happens
  std::string out;
  char buf[64 * 1024];
  while (true) {
    auto [k, err] = stream->Read(buf, sizeof buf);
    if (err) return {std::move(out), err};
    if (k == 0) return {std::move(out), Error{}};
    // Tested before the append, so out never grows past the limit; the bytes gathered so far go
    // back with the error.
    if (out.size() + k > kMaxBodyBytes) {
      return {std::move(out), Error::New("media file exceeds " + std::to_string(kMaxBodyBytes) + " bytes")};
    }
    out.append(buf, k);
  }
}

Error MediaFileInfo::Close() {
  if (!reader_) return EndOfData();
  reader_.reset();
  return {};
}

Error ParseRFC3339(std::string_view t, datetime::Instant& out) {
  auto bad = [&] { return Error::New("parsing time \"" + logtext::ClipString(t) + "\" as RFC 3339: invalid"); };
  auto num = [&](size_t pos, size_t len, int& v) {
    if (pos + len > t.size()) return false;
    auto [p, ec] = std::from_chars(t.data() + pos, t.data() + pos + len, v);
    // Stopping early counts as failure: "1:" in a two-character field parses 1 but leaves p short
    // of the end.
    return ec == std::errc() && p == t.data() + pos + len;
  };
  int y, mo, d, h, mi, se;
  if (t.size() < 20 || !num(0, 4, y) || t[4] != '-' || !num(5, 2, mo) || t[7] != '-' || !num(8, 2, d) ||
      (t[10] != 'T' && t[10] != 't') || !num(11, 2, h) || t[13] != ':' || !num(14, 2, mi) || t[16] != ':' ||
      !num(17, 2, se)) {
    return bad();
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // kDays allows 29 for February, and the leap test then refuses 2023-02-29 but keeps 2024-02-29.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
      se > 59) {
    return bad();
  }
  size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < t.size() && t[pos] == '.') {
    size_t digits = 0;
    for (++pos; pos < t.size() && t[pos] >= '0' && t[pos] <= '9'; ++pos, ++digits) {
      // Digits past the ninth are dropped, which keeps nanos inside 32 bits; ".5" gives 5 here and
      // 500000000 after the padding below.
      if (digits < 9) nanos = nanos * 10 + (t[pos] - '0');
    }
    if (digits == 0) return bad();
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset = 0;
  if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
    ++pos;
  } else if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' || !num(pos + 4, 2, om) || oh > 23 ||
        om > 59) {
      return bad();
    }
    // +08:00 gives 28800, subtracted below, so 08:00:00+08:00 becomes midnight UTC.
    offset = (oh * 3600 + om * 60) * (t[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != t.size()) return bad();
  out.unix_seconds = datetime::DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                     h * 3600 + mi * 60 + se - offset;
  out.nanos = nanos;
  return {};
}

void from_json(const nlohmann::json& j, MediaFileFullInfo& out) {
  auto text = [&](const char* key, std::string& dst) {
    // A missing or null key leaves the field as it was.
    if (auto it = j.find(key); it != j.end() && !it->is_null()) dst = it->get<std::string>();
  };
  text("name", out.Name);
  text("path", out.Path);
  text("filePath", out.FilePath);
  text("category", out.Category);
  text("fileSource", out.FileSource);
  if (auto it = j.find("isDir"); it != j.end() && !it->is_null()) out.IsDir = it->get<bool>();
  if (auto it = j.find("size"); it != j.end() && !it->is_null()) out.Size = it->get<std::int64_t>();
  if (auto it = j.find("modTime"); it != j.end() && !it->is_null()) {
    if (Error err = ParseRFC3339(it->get<std::string>(), out.ModTime)) throw std::invalid_argument(err.message());
  }
}

}  // namespace kesto::api
