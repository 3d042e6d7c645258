#pragma once
// The CSV reader for uploaded capacity tables.
//
// Format: fields separated by commas; a record ends at a line feed, optionally preceded by a
// carriage return (a carriage return at the very end of the text is dropped as well); empty
// lines are skipped and not counted as records; a field may be enclosed in double quotes, a
// doubled quote inside then standing for one quote, and may then hold commas and line breaks
// (a CR LF inside a quoted field reads as LF); leading spaces stay part of the field; there
// are no comment lines. A UTF-8 byte-order mark at the very start of the text is not part of
// the first field. Every record must have as many fields as the first one.
//
// Fault texts (lines are physical lines of the text, counted from 1, and columns bytes of
// that line, counted from 1):
//   parse error on line L, column C: bare " in non-quoted-field
//   parse error on line L, column C: extraneous or missing " in quoted-field
//   record on line R; parse error on line L, column C: ...   (when the record began on R ≠ L)
//   record on line R: wrong number of fields

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/util/errors/error.h"

namespace kesto::csv {

// The records of one CSV text. Fields are views into the text that was read, or into storage
// of the table for fields that had to be rewritten (doubled quotes, CR LF inside quotes): they
// stay valid while both the table and that text live.
class Table {
 public:
  size_t size() const { return starts_.size(); }
  bool empty() const { return starts_.empty(); }
  // The fields of record `r` (0-based), in order.
  std::span<const std::string_view> Record(size_t r) const {
    size_t end = r + 1 < starts_.size() ? starts_[r + 1] : fields_.size();
    return {fields_.data() + starts_[r], end - starts_[r]};
  }
  void Clear();

 private:
  friend class Reader;
  std::vector<std::string_view> fields_;
  std::vector<size_t> starts_;  // index in fields_ of each record's first field
  std::deque<std::string> owned_;
};

// Reads the whole of `text` into `out` (cleared first). On a fault `out` holds the records
// read before it and the fault is returned.
Error ReadAll(std::string_view text, Table& out);

// Called for each record in order: its index (0-based) and its fields, valid during the call.
using RecordFn = std::function<void(size_t index, std::span<const std::string_view> fields)>;

// Reads the whole of `text`, handing each record to `each` as soon as it is read (no table is
// kept). On a fault the records before it have been handed over and the fault is returned;
// the faults are those of ReadAll.
Error Read(std::string_view text, const RecordFn& each);

class Reader;

// Reads a text that arrives in pieces (a file read in blocks), handing each record to `each`
// as soon as it is complete; records, faults and their line and column numbers are those of
// Read over the whole text. Memory: the piece being read plus the record cut off at its end
// (a record of many lines is held whole until it ends), never the whole text.
class Stream {
 public:
  // Records are read once `min_read` bytes are at hand (a record cut off at the end of what
  // has come is read again, whole, once twice its length has come).
  explicit Stream(RecordFn each, size_t min_read = 64 * 1024);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Appends the next piece of the text. Returns the fault once one is found; from then on
  // Feed and Finish return it again and hand over nothing more.
  Error Feed(std::string_view piece);
  // The text has ended: hands over the remaining records. Returns the first fault, if any.
  Error Finish();

 private:
  Error Step(bool last);

  RecordFn each_;
  std::unique_ptr<Table> current_;
  std::unique_ptr<Reader> reader_;
  std::string buf_;  // the text from the start of the first record not yet read
  size_t min_read_;
  size_t next_read_;
  Error fault_;
  bool done_ = false;
};

}  // namespace kesto::csv
