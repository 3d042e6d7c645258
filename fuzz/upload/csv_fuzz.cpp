// Fuzzes the CSV reader: no crash or overread on any bytes; a text that reads must have
// records of equal width, and writing those records back out (every field quoted) must read
// to the same records. Read in pieces (sizes taken from the first byte), the text gives the
// same records and the same fault as read whole.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/util/csv/csv.h"

using kesto::csv::Table;

static std::vector<std::vector<std::string>> Copy(const Table& t) {
  std::vector<std::vector<std::string>> out;
  for (size_t r = 0; r < t.size(); ++r) {
    auto rec = t.Record(r);
    out.emplace_back(rec.begin(), rec.end());
  }
  return out;
}

using Records = std::vector<std::vector<std::string>>;

// The records and fault of `text` read whole, and read in pieces of `piece` bytes.
static void CompareStreamed(const std::string& text, size_t piece, size_t min_read) {
  Records whole, streamed;
  kesto::Error whole_err = kesto::csv::Read(text, [&](size_t, std::span<const std::string_view> rec) {
    whole.emplace_back(rec.begin(), rec.end());
  });
  kesto::csv::Stream s(
      [&](size_t index, std::span<const std::string_view> rec) {
        if (index != streamed.size()) std::abort();
        streamed.emplace_back(rec.begin(), rec.end());
      },
      min_read);
  kesto::Error err;
  for (size_t at = 0; at < text.size() && !err; at += piece) err = s.Feed(std::string_view(text).substr(at, piece));
  if (!err) err = s.Finish();
  if (streamed != whole || err.message() != whole_err.message()) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (size > 0) CompareStreamed(text.substr(1), 1 + (data[0] & 15), 1 + (data[0] >> 4));
  Table t;
  kesto::Error err = kesto::csv::ReadAll(text, t);
  if (err) {
    if (err.message().empty()) std::abort();
    return 0;
  }
  auto records = Copy(t);
  for (const auto& rec : records) {
    if (rec.size() != records.front().size()) std::abort();
  }
  std::string again;
  for (const auto& rec : records) {
    for (size_t i = 0; i < rec.size(); ++i) {
      if (i) again.push_back(',');
      again.push_back('"');
      for (char c : rec[i]) {
        if (c == '"') again.push_back('"');
        again.push_back(c);
      }
      again.push_back('"');
    }
    again += "\r\n";
  }
  Table t2;
  if (kesto::csv::ReadAll(again, t2)) std::abort();
  auto records2 = Copy(t2);
  // Inside quotes every CR LF reads as LF, so the second reading drops one CR of each such
  // pair once more; compare after the same rewrite.
  for (auto& rec : records) {
    for (auto& f : rec) {
      std::string once;
      for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] == '\r' && i + 1 < f.size() && f[i + 1] == '\n') continue;
        once.push_back(f[i]);
      }
      f = once;
    }
  }
  // Records made of one empty field are written as "" and read back as such; an empty
  // unquoted line was never a record, so the counts agree.
  if (records2 != records) std::abort();
  return 0;
}
