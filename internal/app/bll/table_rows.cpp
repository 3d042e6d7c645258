#include "internal/app/bll/table_rows.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "internal/app/model/entity/guan_bson.h"
#include "service/util/decimal/decimal.h"
#include "service/util/logtext/logtext.h"

namespace kesto::bll {
namespace {

// The size of the stored form of a table without rows; its object id, whatever it is, takes
// the same room.
std::size_t HeaderSize(const entity::Guan& header) {
  mongodb::Bson doc = mongodb::NewBson();
  return entity::AppendGuan(doc.get(), header) ? doc.get()->len : std::numeric_limits<std::size_t>::max();
}

// The stored size of one row: an embedded document under its index's decimal key in the
// row array.
std::size_t RowSize(std::size_t index) {
  static const std::size_t document = [] {
    mongodb::Bson row = mongodb::NewBson();
    entity::AppendGuanData(row.get(), entity::GuanData{});
    return static_cast<std::size_t>(row.get()->len);
  }();
  std::size_t digits = 1;
  for (std::size_t i = index; i >= 10; i /= 10) ++digits;
  return 1 + digits + 1 + document;  // type byte, key, NUL, the row document
}

// A field as it appears in a fault text: whole up to 1 KiB, so that one huge field cannot make
// the answer and the log records as large as the file.
std::string FieldText(std::string_view field) { return logtext::ClipString(field); }

// Converts record number `n` into a row; returns the fault without logging it.
Error ReadRow(std::size_t n, std::span<const std::string_view> rec, double density, entity::GuanData& row) {
  if (rec.size() != 2) return Error::New("罐容表格式不正确，不是高度和罐容积两列数据");
  if (Error err = decimal::Parse(rec[0], row.YeweiGaodu)) {
    return Error::New(fmt::format("罐容表第{}行的高度[{}]转化成小数失败:{}！", n, FieldText(rec[0]),
                                  logtext::ClipString(err.message())));
  }
  if (Error err = decimal::Parse(rec[1], row.GuanTiJi)) {
    return Error::New(fmt::format("罐容表第{}行的体积[{}]转化成小数失败:{}！", n, FieldText(rec[1]),
                                  logtext::ClipString(err.message())));
  }
  row.Midu = density;
  return {};
}

Error CsvFault(const Error& err) { return Error::New(fmt::format("csv解析传入的罐容表文件失败:{}", err.message())); }

}  // namespace

std::string TooLargeText(std::size_t limit) {
  return fmt::format("capacity table too large: its document would exceed the store's limit of {} bytes", limit);
}

TableRowReader::TableRowReader(const entity::Guan& header, double density, std::size_t max_document_bytes)
    : density_(density), max_bytes_(max_document_bytes), bytes_(HeaderSize(header)) {
  too_large_ = bytes_ > max_bytes_;
  csv_ = std::make_unique<csv::Stream>(
      [this](std::size_t index, std::span<const std::string_view> rec) { OnRecord(index, rec); });
}

TableRowReader::~TableRowReader() = default;

void TableRowReader::OnRecord(std::size_t index, std::span<const std::string_view> rec) {
  // A bad row counts only once the whole file has proved to be CSV: a CSV fault anywhere
  // takes precedence, so the file is read on, without converting, after the first bad row.
  if (index == 0 || row_fault_) return;
  entity::GuanData row;
  row_fault_ = ReadRow(index + 1, rec, density_, row);
  if (row_fault_ || too_large_) return;
  bytes_ += RowSize(rows_.size());
  if (bytes_ > max_bytes_) {
    too_large_ = true;
    rows_ = std::vector<entity::GuanData>();  // frees the rows kept so far
    return;
  }
  rows_.push_back(row);
}

Error TableRowReader::Feed(std::string_view piece) {
  if (Error err = csv_->Feed(piece)) return CsvFault(err);
  return {};
}

Error TableRowReader::Finish() {
  if (Error err = csv_->Finish()) return CsvFault(err);
  return row_fault_;
}

Error ReadTableRows(std::string_view content, const entity::Guan& header, double density,
                    std::vector<entity::GuanData>& rows, bool& too_large) {
  TableRowReader reader(header, density);
  Error err = reader.Feed(content);
  if (!err) err = reader.Finish();
  too_large = reader.TooLarge();
  rows = reader.TakeRows();
  return err;
}

}  // namespace kesto::bll
