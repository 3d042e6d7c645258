/*
 * Checks the CSV reader against tables of short texts, each paired with the records or the fault
 * text it must give. The same tables serve twice: ReadAll is compared with the written
 * expectations, then Stream, fed in small pieces, is compared with Read over the whole text. A
 * case added to either table is therefore also tried at many cut points. Two larger tests cover a
 * record spread over thousands of pieces and a table of 100001 records.
 */
#include "service/util/csv/csv.h"

#include <gtest/gtest.h>

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kesto::csv {
namespace {

using Records = std::vector<std::vector<std::string>>;

// Copies the views into strings, so the result can be compared with a case's expected records and
// no longer depends on the table or its text.
Records Collect(const Table& t) {
  Records out;
  for (size_t r = 0; r < t.size(); ++r) {
    auto rec = t.Record(r);
    out.emplace_back(rec.begin(), rec.end());
  }
  return out;
}

struct RecordCase {
  std::string name;
  std::string text;
  Records want;
};

std::vector<RecordCase> RecordCases() {
  return {
      {"plain", "h1,h2\n100,2000.5\n101,2010\n", {{"h1", "h2"}, {"100", "2000.5"}, {"101", "2010"}}},
      {"no final line feed", "a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
      {"CR LF", "a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
      {"CR at the very end", "a,b\r\n1,2\r", {{"a", "b"}, {"1", "2"}}},
      {"lone CR stays in the field", "a\rb,c\n", {{"a\rb", "c"}}},
      {"empty lines skipped", "\n\na,b\n\r\n\n1,2\n\n", {{"a", "b"}, {"1", "2"}}},
      {"only empty lines", "\n\r\n\n", {}},
      {"empty text", "", {}},
      {"leading spaces kept", " a, b \n", {{" a", " b "}}},
      {"empty fields", ",\n,\n", {{"", ""}, {"", ""}}},
      {"trailing comma at end", "a,", {{"a", ""}}},
      {"quoted", "\"a\",\"b\"\n", {{"a", "b"}}},
      {"quoted comma and line break",
       "\"x,y\",\"line1\nline2\"\n1,2\n",
       {{"x,y", "line1\nline2"}, {"1", "2"}}},
      {"quoted CR LF reads as LF", "\"l1\r\nl2\",b\r\n", {{"l1\nl2", "b"}}},
      {"doubled quote", "\"say \"\"hi\"\"\",\"\"\"\"\n", {{"say \"hi\"", "\""}}},
      {"empty quoted", "\"\",x\n", {{"", "x"}}},
      {"quoted at end of text", "a,\"b\"", {{"a", "b"}}},
      {"quoted then CR at end", "a,\"b\"\r", {{"a", "b"}}},
      {"quoted then CR LF", "\"a\"\r\n\"b\"\r\n", {{"a"}, {"b"}}},
      {"quoted empty line inside", "\"a\n\nb\"\n", {{"a\n\nb"}}},
      {"BOM before header", "\xEF\xBB\xBFh1,h2\n1,2\n", {{"h1", "h2"}, {"1", "2"}}},
      {"BOM before quoted header", "\xEF\xBB\xBF\"h1\",h2\n1,2\n", {{"h1", "h2"}, {"1", "2"}}},
      {"NUL bytes are data", std::string("a\0b,c\n", 6), {{std::string("a\0b", 3), "c"}}},
      {"UTF-8 text", "高度,罐容积\n", {{"高度", "罐容积"}}},
      {"space-only line is a record", "a\n \n", {{"a"}, {" "}}},
  };
}

// The table's fields are views into `c.text`, so the case has to outlive `t`; the vector returned
// by RecordCases lives until the loop ends.
TEST(Csv, ReadsRecords) {
  for (const auto& c : RecordCases()) {
    Table t;
    Error err = ReadAll(c.text, t);
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(Collect(t), c.want) << c.name;
  }
}

struct FaultCase {
  std::string name;
  std::string text;
  std::string fault;
  size_t records_before;  // complete records kept in the table
};

std::vector<FaultCase> FaultCases() {
  return {
      {"bare quote", "a,b\"c\n", "parse error on line 1, column 4: bare \" in non-quoted-field", 0},
      {"bare quote later line", "a,b\n\n1,2\"\n",
       "parse error on line 3, column 4: bare \" in non-quoted-field", 1},
      {"text after closing quote", "\"a\"b,c\n",
       "parse error on line 1, column 3: extraneous or missing \" in quoted-field", 0},
      {"space after closing quote", "x,\"a\" \n",
       "parse error on line 1, column 5: extraneous or missing \" in quoted-field", 0},
      {"CR then text after closing quote", "\"a\"\rb\n",
       "parse error on line 1, column 3: extraneous or missing \" in quoted-field", 0},
      {"unclosed quote", "a,\"bc",
       "parse error on line 1, column 6: extraneous or missing \" in quoted-field", 0},
      {"unclosed quote with line feed", "a,\"bc\n",
       "parse error on line 1, column 7: extraneous or missing \" in quoted-field", 0},
      {"unclosed quote over lines", "h\n\"a\nbc\r\n",
       "record on line 2; parse error on line 3, column 4: extraneous or missing \" in quoted-field", 1},
      {"quote error on a later line of the record", "\"a\nb\"x\n",
       "record on line 1; parse error on line 2, column 2: extraneous or missing \" in quoted-field", 0},
      {"bare quote after a multi-line field", "\"a\nb\",c\"\n",
       "record on line 1; parse error on line 2, column 5: bare \" in non-quoted-field", 0},
      {"more fields", "h1,h2\n1,2\n1,2,3\n", "record on line 3: wrong number of fields", 2},
      {"fewer fields after empty lines", "h1,h2\n\n\n1\n", "record on line 4: wrong number of fields", 1},
      {"field count after multi-line record", "a,\"b\nc\"\nx\n", "record on line 3: wrong number of fields",
       1},
  };
}

TEST(Csv, Faults) {
  for (const auto& c : FaultCases()) {
    Table t;
    Error err = ReadAll(c.text, t);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.fault) << c.name;
    EXPECT_EQ(t.size(), c.records_before) << c.name;
    // The last record reaches to the end of the table's field list, so fields left behind by the
    // failed record would show up here as extra fields of the last good one.
    if (!t.empty()) {
      EXPECT_EQ(t.Record(t.size() - 1).size(), t.Record(0).size()) << c.name;
    }
  }
}

// Records handed over by Read, or by a Stream fed `piece` bytes at a time, and the fault.
struct Streamed {
  Records records;
  std::string fault;
  bool operator==(const Streamed&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print both sides when a
// comparison fails.
void PrintTo(const Streamed& s, std::ostream* os) {
  for (const auto& r : s.records) {
    *os << "[";
    for (const auto& f : r) *os << "<" << f << ">";
    *os << "]";
  }
  *os << " fault: " << s.fault;
}

Streamed ReadWhole(const std::string& text) {
  Streamed out;
  Error err = Read(text, [&](size_t, std::span<const std::string_view> rec) {
    out.records.emplace_back(rec.begin(), rec.end());
  });
  out.fault = err.message();
  return out;
}

// Feeding stops at the first fault, and Finish is called only if there was none. An empty text is
// never fed, so Finish alone handles it.
Streamed ReadInPieces(const std::string& text, size_t piece, size_t min_read) {
  Streamed out;
  Stream s([&](size_t index, std::span<const std::string_view> rec) {
    // A record cut off at the end of a piece is read again later; the index must still rise by one
    // per record handed over, with no gap or repeat.
    EXPECT_EQ(index, out.records.size());
    out.records.emplace_back(rec.begin(), rec.end());
  }, min_read);
  Error err;
  for (size_t at = 0; at < text.size() && !err; at += piece) err = s.Feed(std::string_view(text).substr(at, piece));
  if (!err) err = s.Finish();
  out.fault = err.message();
  return out;
}

TEST(Csv, StreamReadsAsTheWholeText) {
  // Every text of the tables above, cut at every place: records, faults and their positions
  // do not depend on where the pieces end.
  std::vector<std::string> texts;
  for (const auto& c : RecordCases()) texts.push_back(c.text);
  for (const auto& c : FaultCases()) texts.push_back(c.text);
  texts.push_back("a,b\r\n1,2\r");
  texts.push_back("\xEF\xBB\xBF");
  // Two bytes are too few to settle whether a byte-order mark is there, so the reader waits until
  // Finish and then takes them as an ordinary field.
  texts.push_back("\xEF\xBB");
  for (const auto& text : texts) {
    const Streamed want = ReadWhole(text);
    for (size_t piece : {1, 2, 3, 5}) {
      // With 1, reading starts on the first piece, straight from it; with 4, pieces of 1 to 3
      // bytes are first gathered in the stream's buffer.
      for (size_t min_read : {1, 4}) {
        EXPECT_EQ(ReadInPieces(text, piece, min_read), want)
            << "text \"" << text << "\" in pieces of " << piece << ", min_read " << min_read;
      }
    }
  }
}

TEST(Csv, StreamHoldsOnlyTheRecordAtHand) {
  // A long record cut into many pieces costs reading it about twice, and a fault stops the
  // reading at once.
  std::string field(200000, 'x');
  std::string text = "h\n\"" + field + "\"\n1\n";
  size_t calls = 0;
  Stream s([&](size_t, std::span<const std::string_view> rec) {
    ++calls;
    if (calls == 2) {
      EXPECT_EQ(rec[0].size(), field.size());
    }
  }, 16);
  // The first read happens at 16 bytes, hands over `h` and keeps 14. The next come at 28, 56 and
  // so on, doubling up to 114688; the one after would need 229376, more than the text has, so the
  // long record and the last one are handed over by Finish.
  for (size_t at = 0; at < text.size(); at += 7) ASSERT_FALSE(s.Feed(std::string_view(text).substr(at, 7)));
  ASSERT_FALSE(s.Finish());
  EXPECT_EQ(calls, 3u);

  Stream bad([&](size_t, std::span<const std::string_view>) {}, 1);
  EXPECT_EQ(bad.Feed("a\"b\n").message(), "parse error on line 1, column 2: bare \" in non-quoted-field");
  // This piece is well formed by itself; the stored fault is returned without reading it.
  EXPECT_EQ(bad.Feed("1\n").message(), "parse error on line 1, column 2: bare \" in non-quoted-field");
  EXPECT_EQ(bad.Finish().message(), "parse error on line 1, column 2: bare \" in non-quoted-field");
}

TEST(Csv, ManyRows) {
  std::string text = "高度,容积\n";
  for (int i = 0; i < 100000; ++i) text += std::to_string(i) + "," + std::to_string(i * 2) + ".5\r\n";
  Table t;
  ASSERT_FALSE(ReadAll(text, t));
  // The header is record 0, so row `i` is record `i + 1` and the last row, 99999, is record
  // 100000. Its second field ends in `.5` because the CR before the line feed is dropped.
  ASSERT_EQ(t.size(), 100001u);
  EXPECT_EQ(t.Record(100000)[0], "99999");
  EXPECT_EQ(t.Record(100000)[1], "199998.5");
}

}  // namespace
}  // namespace kesto::csv
