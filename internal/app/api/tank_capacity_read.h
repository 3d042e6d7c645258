#pragma once
// The capacity table pages' HTTP side: what is stored for a project, what the live conversion
// uses, a trial conversion and a check of a file before its upload. Every answer goes through
// the web writers; failures are {"code":…,"message":…} with 400 (bad request, store failure)
// or 404 (no such table). The project is the request's (web::GetProjectName); a table is
// looked up by an exact equality on "guanBianHao" in that project's database only.
//
// GET /kesto-server/tankCapacity → 200
//   {"project":"p1","lastRefresh":<ms|null>,"tanks":[{"tankNumber","type","rows",
//    "heightMin","heightMax","volumeMin","volumeMax","density","userId","userName",
//    "uploadTime":<ms|null>,"findings":<count>,"findingCodes":[…],
//    "inUse":<the live conversion uses exactly this table>,"cachedUploadTime":<ms|null>}…]}
//   sorted by tank number; a document that does not decode is listed with "error" instead.
//   "inUse" holds when the cached table was read from a document byte for byte the same as
//   the stored one (SHA-256 of the stored bytes, taken when the refresh or an activation
//   caches the table): a re-upload with the same measuring time is not in use until then.
// GET /kesto-server/tankCapacity/{tankNumber} → 200 the same fields for one table plus
//   "rows":[[height,volume,density]…] in stored order and "findings":[…] (bll::Finding);
//   404 "未找到罐编号为[%s]的罐容表".
// GET /kesto-server/tankCapacity/{tankNumber}/convert?level=<mm> → 200
//   {"tankNumber","level","converted":true,"TJ","zhiliang","table":{…}} or
//   {"tankNumber","level","converted":false,"reason":<the live handler's log text>,"table":…}
//   where "table" is the cached table's summary (null when none) and centimetre tables add
//   "cm","ywFloor","ywCeil". 400 "level参数不是数字:%s" for a missing or unreadable level.
//   With a non-empty "temperature=<°C>" a converted answer adds "temperature" (null when not
//   a finite number), "standard" ("computed" or why not, standard::ReasonName) and, when
//   computed, "VCF20","TJ20","zhiliang20" as the live handler would publish them with the
//   standard values enabled (whether or not they are).
// POST /kesto-server/tankCapacity/check (the upload's multipart form) → 200
//   {"tankNumber","type","density","uploadTime","userId","userName","rows":[…],"findings":[…]}
//   or 400 with the upload's refusal text (density, measuring time, file, CSV, rows), or 400
//   "capacity table too large: its document would exceed the store's limit of 16777216 bytes"
//   for a table that the upload would refuse at the write for its size. Nothing is stored. The
//   file is read as the upload reads it (bll::TableRowReader): in pieces, rows kept only up to
//   that limit, so a request's memory follows the rows kept, not the size of the file.
// Non-finite numbers (a height beyond the double range) are written as null.
//
// Versions (bll/history.h: the tables an upload or a restore replaced, in "guan_history"):
// GET /kesto-server/tankCapacity/{tankNumber}?format=csv → 200 text/csv, Content-Disposition
//   attachment with the file name "<tankNumber>.csv": the header line "高度,容积" and one
//   line "height,volume" per row in stored order, each number in the shortest text that the
//   upload reads back to the same double (infinities as 1e999 / -1e999), so the file uploads
//   back to the same rows. 404 as above.
// GET /kesto-server/tankCapacity/{tankNumber}/versions → 200
//   {"tankNumber","currentUploadTime":<ms|null>,"versions":[{"id","replacedAt","replacedBy":
//    {"action","userId","userName","clientAddress","restoredVersion"},"uploadTime","userId",
//    "userName","type","rows","heightMin","heightMax","current"}…],"more":<older ones exist>}
//   newest first, at most bll::history::kMaxVersionsListed; "current" marks a version whose
//   stored document is byte for byte the current one (a copy left by a replacement that never
//   happened, or a table brought back by a restore). 404 when the tank has neither a table
//   nor versions.
// GET /kesto-server/tankCapacity/{tankNumber}/versions/{id} → 200 the version's table as the
//   one-table answer, plus "versionId", "replacedAt" and "replacedBy"; 404
//   "未找到罐编号为[%s]的罐容表版本[%s]".
// POST /kesto-server/tankCapacity/{tankNumber}/versions/{id}/restore → 200 {"status":"OK"}:
//   the version becomes the tank's table through the upload's store path (the current table
//   goes to the history first); the restorer is the request's "userId" and "userName" (query
//   string, else the url-encoded or multipart body) and its client address. With
//   activate_on_restore the table enters the live conversion at once (Activate). 404 as above
//   for an unknown version; 400 with the upload's store failure texts.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "internal/app/bll/upload.h"
#include "internal/app/model/entity/cache.h"
#include "internal/app/model/standard/standard.h"
#include "internal/app/router/router.h"
#include "service/init/mongodb/mongodb.h"

namespace kesto::app::api {

struct TankCapacityReadOptions {
  // The live conversion's caches (the process-wide ones unless a test gives its own).
  entity::NodeCache* nodes = &entity::youGuanNodeCache;
  entity::GuanCache* tables = &entity::guanRongBiaoDataCache;
  // Deadline of each request's store calls.
  std::chrono::milliseconds store_timeout{30000};
  // The upload's store path, for restores (answered 500 without it).
  std::shared_ptr<bll::TankCapacityUpload> store;
  // A restored table enters the live conversion at once (the service's ActivateOnUpload).
  bool activate_on_restore = false;
  // The product group of the standard values (the service's Standard.Product).
  standard::Product product = standard::Product::kRefined;
};

class TankCapacityRead : public router::ITankCapacityAPI {
 public:
  // `db` is the process's document store client. Handlers block on the store: the server
  // runs them on its worker threads.
  explicit TankCapacityRead(std::shared_ptr<mongodb::Client> db, TankCapacityReadOptions options = {});

  void List(web::Context& c) override;
  void One(web::Context& c, const std::string& tank_number) override;
  void Convert(web::Context& c, const std::string& tank_number) override;
  void Check(web::Context& c) override;
  void Csv(web::Context& c, const std::string& tank_number) override;
  void Versions(web::Context& c, const std::string& tank_number) override;
  void Version(web::Context& c, const std::string& tank_number, const std::string& version_id) override;
  void Restore(web::Context& c, const std::string& tank_number, const std::string& version_id) override;

  // Reads the stored table of (project, tank number) back and puts it into the capacity-table
  // cache, for the immediate activation of an upload. Activations run one at a time, so the
  // cache ends with the table stored last, and a refresh that began reading before an
  // activation never puts its older copy back over it (entity::Cache). Failures are logged as
  // "上传后激活罐容表[%s]失败:%s" and returned.
  Error Activate(const std::string& project, const std::string& tank_number);

 private:
  std::shared_ptr<mongodb::Client> db_;
  TankCapacityReadOptions options_;
  std::mutex activate_mu_;
};

}  // namespace kesto::app::api
