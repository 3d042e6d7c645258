// Fuzzes the CSV reader: no crash or overread on any bytes; a text that reads must have
// records of equal width, and writing those records back out (every field quoted) must read
// to the same records.
#include <cstdint>
#include <cstdlib>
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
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
