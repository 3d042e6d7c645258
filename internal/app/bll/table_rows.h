#pragma once
// The one reader of capacity table files, used by the upload and by the check before an
// upload. A file is CSV; its first record is a header and is skipped whatever it holds; every
// further record is height,volume, both decimal text, and becomes one row with the upload's
// density copied in. Records are numbered from 1 counting the header; empty lines are skipped
// and not counted.
//
// Faults, the first one found (a CSV fault anywhere in the file before any bad row):
//   "csv解析传入的罐容表文件失败:%s"                 the CSV reader's fault
//   "罐容表格式不正确，不是高度和罐容积两列数据"       a record after the header without 2 fields
//   "罐容表第%d行的高度[%s]转化成小数失败:%s！"       record number, field, decimal fault
//   "罐容表第%d行的体积[%s]转化成小数失败:%s！"       record number, field, decimal fault
// A field of more than 1 KiB appears in the text cut to its first 1 KiB, followed by
// "… (N bytes)".
//
// Memory. The file is read in pieces (Feed), never held whole here; rows are kept only while
// the stored document of the table (entity::AppendGuan) stays within the store's document
// limit. Past it the rows kept so far are freed and the rest of the file is only checked:
// TooLarge() tells, and the table must be refused with TooLargeText(). Memory therefore
// follows the rows kept (at most the limit's worth), not the size of the file.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/model/entity/guan.h"
#include "service/init/mongodb/mongodb.h"
#include "service/util/csv/csv.h"
#include "service/util/errors/error.h"

namespace kesto::bll {

// "capacity table too large: its document would exceed the store's limit of <limit> bytes"
std::string TooLargeText(std::size_t limit = mongodb::kMaxDocumentSize);

class TableRowReader {
 public:
  // `header`: the table without rows (tank number, type, user, time), whose stored form counts
  // toward `max_document_bytes` with the rows; `density` is copied into every row.
  TableRowReader(const entity::Guan& header, double density,
                 std::size_t max_document_bytes = mongodb::kMaxDocumentSize);
  ~TableRowReader();
  TableRowReader(const TableRowReader&) = delete;
  TableRowReader& operator=(const TableRowReader&) = delete;

  // Reads the next piece of the file (pieces may end anywhere, even inside a character).
  // Returns the CSV fault as soon as one is found: nothing later can change the outcome, so
  // the caller may stop reading.
  Error Feed(std::string_view piece);
  // The file has ended. Returns the file's fault (see above), or none.
  Error Finish();

  // Whether the table passed the document limit (its rows are then not kept).
  bool TooLarge() const { return too_large_; }
  // The rows read, in file order (empty when TooLarge()).
  std::vector<entity::GuanData> TakeRows() { return std::move(rows_); }

 private:
  void OnRecord(std::size_t index, std::span<const std::string_view> rec);

  double density_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;  // the stored document's size with the rows kept so far
  bool too_large_ = false;
  Error row_fault_;
  std::vector<entity::GuanData> rows_;
  std::unique_ptr<csv::Stream> csv_;
};

// The whole file at once: Feed and Finish. `rows` gets the rows kept, `too_large` whether the
// table passed the limit.
Error ReadTableRows(std::string_view content, const entity::Guan& header, double density,
                    std::vector<entity::GuanData>& rows, bool& too_large);

}  // namespace kesto::bll
