#pragma once
// Capacity table import: one upload turns a CSV file of heights and volumes, with the tank
// number, unit, density, measuring time and uploader, into a `Guan` and stores it in the
// collection "guan" of the caller's project database — inserted the first time, replaced
// whole (keeping its "_id") afterwards.
//
// Request fields (text fields: the query string's first value, else the body's; absent reads
// as empty; used untrimmed):
//   "tankCapacity" file        CSV; the first record is a header and is skipped; every
//                               further record is height,volume
//   "tankNumber"   text        GuanBianHao
//   "type"         text        Type ("cm" centimetres, anything else millimetres)
//   "density"      decimal     Midu of every row
//   "measureTime"  date-time   UploadTime ("2024-01-05 08:30:00", China Standard Time)
//   "userId", "userName" text  UserID, UserName
//
// Failures (each logged as an error record without request fields, and returned with the
// same text; nothing is stored):
//   E1  "解析density字段失败:%s"                          decimal fault
//   E2  "解析measureTime字段为时间类型失败:%s"             date-time fault
//   E3  "解析传入的罐容表文件失败:%s"                       form fault (no file part)
//   E4  "csv解析传入的罐容表文件失败:%s"                    CSV fault
//   E5  "罐容表格式不正确，不是高度和罐容积两列数据"          a row without exactly 2 fields
//   E6  "罐容表第%d行的高度[%s]转化成小数失败:%s！"          record number, field, fault
//   E7  "罐容表第%d行的体积[%s]转化成小数失败:%s！"          record number, field, fault
//   E8  "根据罐编号查询罐容表记录失败:%s！"                  lookup (or its decoding) failed
//   E9  "插入新的数据到罐容表失败:%s！"                      insert failed
//   E10 "更新数据到罐容表失败:%s！"                          replacement failed
// Record numbers count the records of the file from 1 (the header is 1; skipped empty lines
// do not count).
// A table whose document would pass the store's 16 MiB document limit fails at the write, as
// E9 or E10 with the text "capacity table too large: its document would exceed the store's
// limit of 16777216 bytes", after every check above and the lookup; its rows are not kept
// past the limit and the document is never built.
//
// Storing. The lookup by tank number and the write run under one deadline (30 s by default,
// not tied to the request). A successful answer always means the table is stored: when the
// document found has vanished before the replacement, the replacement inserts it under the
// same "_id". Uploads of the same tank number in the same project are serialised within the
// process and, with UploadOptions::tank_lock, across the instances that share the store
// (tank_lock.h); waiting counts against the deadline, so two overlapping first uploads leave
// one document. When the turn cannot be taken (the lock's store is unreachable, or the
// deadline passed while waiting) the upload fails as a failed lookup (E8) with that error's
// text, and nothing is stored.
//
// History. Before a document is replaced, it is copied whole into "guan_history"
// (history.h) with who replaced it (the form's "userId" and "userName", the client address)
// and when; the replacement is sent only after the store has acknowledged the copy, so the old
// table survives a process that dies between the two. A copy that fails fails the upload as
// E10 ("更新数据到罐容表失败:写入历史版本失败:%s！") and nothing is replaced. With
// UploadOptions::history_limit N > 0 only the newest N versions of the tank are kept, in the
// order of their numbers taken under the tank's turn (history.h), not of any clock (older ones
// deleted after the replacement, never the copy just written; a failure there is logged and
// does not fail the upload).
// Restore brings a version back through the same path: under the tank's turn, the current
// table is copied to the history first, then replaced by the version's table.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/app/bll/history.h"
#include "internal/app/bll/tank_lock.h"
#include "service/init/mongodb/mongodb.h"
#include "service/metrics/metrics.h"
#include "service/util/errors/error.h"

namespace kesto::bll {

// What the upload reads from its request.
class UploadRequest {
 public:
  virtual ~UploadRequest() = default;
  // The project id: header "x-request-project", else the query parameter of that name, else
  // "default".
  virtual std::string ProjectName() = 0;
  // A text field: the query string's first value, else the body's first; empty when absent.
  virtual std::string FormValue(std::string_view name) = 0;
  // The whole content of the uploaded file `name`, or the form reader's fault (not a
  // multipart body, no such file part, ...).
  virtual Error FormFile(std::string_view name, std::string& content) = 0;
  // The client's address as recorded in the history (empty when unknown).
  virtual std::string ClientAddress() { return {}; }
};

// The business operation behind the upload route.
class ISaveOne {
 public:
  virtual ~ISaveOne() = default;
  // Imports the table of one upload; no error on success.
  virtual Error SaveOne(UploadRequest& req) = 0;
};

// The outcome of an upload as counted: "stored" for no error, "E1" … "E10" by the failure's
// text (see above), "other" for any other error.
std::string_view UploadOutcome(const Error& err);

// The family kesto_uploads_total{outcome} with every outcome's series made (at 0).
metrics::CounterFamily& AddUploadMetrics(metrics::Registry& registry);

struct UploadOptions {
  // Deadline over the lookup and the write of one upload.
  std::chrono::milliseconds store_timeout{30000};
  // Called between the lookup and the write, holding the tank's turn; tests use it to change
  // the store meanwhile. Empty in the service.
  std::function<void()> after_lookup;
  // Counts every upload under its UploadOutcome when set (AddUploadMetrics).
  metrics::CounterFamily* outcomes = nullptr;
  // The tank's turn across instances, held over the lookup and the write; without it only
  // the process serialises (a single instance).
  std::shared_ptr<TankLock> tank_lock;
  // Copy a replaced table into "guan_history" first (off only to measure its cost).
  bool keep_history = true;
  // Versions kept per tank; 0 keeps every version.
  std::uint32_t history_limit = 0;
};

class TankCapacityUpload : public ISaveOne {
 public:
  // `db` is the process's document store client; it must outlive this object.
  explicit TankCapacityUpload(std::shared_ptr<mongodb::Client> db, UploadOptions options = {});

  // Safe to call from many threads at once.
  Error SaveOne(UploadRequest& req) override;

  // Makes the version `version_id` (24 hex digits) of the tank's history the tank's table,
  // through the upload's store path (turn, lookup, copy of the current table, replacement),
  // with `by` recorded as the replacer (its action becomes "restore"). `*not_found` is set
  // when the tank has no such version; the error is then "未找到罐编号为[%s]的罐容表版本[%s]".
  // Other failures: E8/E9/E10 as for an upload, or "读取罐容表历史版本失败:%s！". Logs
  // "罐容表[%s]已恢复为历史版本[%s]" on success.
  Error Restore(const std::string& project, const std::string& tank, const std::string& version_id,
                history::Replacer by, bool* not_found);

 private:
  Error Store(UploadRequest& req);
  // The store path shared by uploads and restores, from the tank's turn on.
  Error Write(const std::string& project, entity::Guan& guan, bool too_large, const history::Replacer& by);
  std::shared_ptr<mongodb::Client> db_;
  UploadOptions options_;
};

}  // namespace kesto::bll
