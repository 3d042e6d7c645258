// Fuzzes the date-time reader: an accepted text must have the stated shape, and the instant
// turned back into a CST wall-clock time must give the same fields.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/util/datetime/datetime.h"

using kesto::datetime::Instant;

// Reads exactly `n` digits at `at`; a text that is too short or another character gives false. `v`
// starts from 0 on each call, so a failed try ("8:" for two digits leaves 8) does not spoil a
// second one.
static bool Digits(std::string_view s, size_t at, size_t n, int& v) {
  v = 0;
  if (at + n > s.size()) return false;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  Instant got;
  kesto::Error err = kesto::datetime::Parse(text, kesto::datetime::cstZone, got);
  if (err) {
    // rfind with position 0 looks at the start only, so this tests a prefix.
    if (err.message().rfind("parsing time \"", 0) != 0) std::abort();
    return 0;
  }
  int y, mo, d, h, mi, s;
  // The order matters: each Digits call that succeeds proves the text long enough for the index
  // read after it.
  if (!Digits(text, 0, 4, y) || text[4] != '-' || !Digits(text, 5, 2, mo) || text[7] != '-' ||
      !Digits(text, 8, 2, d) || text[10] != ' ')
    std::abort();
  size_t at = 11;
  // Two digits are tried first; otherwise "08" would stop at hour 0 and miss its colon.
  if (Digits(text, at, 2, h)) {
    at += 2;
  } else if (Digits(text, at, 1, h)) {
    at += 1;
  } else {
    std::abort();
  }
  if (text[at] != ':' || !Digits(text, at + 1, 2, mi) || text[at + 3] != ':' || !Digits(text, at + 4, 2, s))
    std::abort();
  at += 6;
  if (at != text.size()) {
    if ((text[at] != '.' && text[at] != ',') || at + 1 == text.size()) std::abort();
    for (size_t i = at + 1; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') std::abort();
    }
  }
  if (got.nanos < 0 || got.nanos > 999999999) std::abort();
  // Back to the wall clock in CST.
  std::int64_t local = got.unix_seconds + kesto::datetime::cstZone.offset_seconds;
  // Rounds towards minus infinity before 1970: local -1 gives day -1 and second 86399, which is
  // 23:59:59.
  std::int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  std::int64_t secs = local - days * 86400;
  if (secs / 3600 != h || secs / 60 % 60 != mi || secs % 60 != s) std::abort();
  if (kesto::datetime::DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) != days)
    std::abort();
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) std::abort();
  return 0;
}
