#include "internal/app/bll/upload.h"

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <span>
#include <utility>

#include "internal/app/model/entity/guan.h"
#include "internal/app/model/entity/guan_bson.h"
#include "service/context/context.h"
#include "service/logger/logger.h"
#include "service/util/csv/csv.h"
#include "service/util/datetime/datetime.h"
#include "service/util/decimal/decimal.h"

namespace kesto::bll {
namespace {

constexpr std::string_view kCollection = "guan";

// Logs the failure as a plain error record and returns it with the same text.
Error Fail(std::string text) {
  logger::Errorf("{}", text);
  return Error::New(std::move(text));
}

// Uploads of one tank number in one project run one at a time in this process, so that the
// lookup and the write of one upload are not interleaved with another's (two first uploads
// would otherwise both insert). Entries live only while someone holds or waits for them.
class TankLocks {
 public:
  using Key = std::pair<std::string, std::string>;  // project, tank number

  class Guard {
   public:
    Guard() = default;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (locks_) locks_->Release(key_);
    }

   private:
    friend class TankLocks;
    TankLocks* locks_ = nullptr;
    Key key_;
  };

  // Waits for the tank until `deadline`; false when the deadline passed first.
  bool Acquire(Key key, Context::Clock::time_point deadline, Guard& guard) {
    std::unique_lock<std::mutex> lock(mu_);
    Entry& e = entries_[key];
    ++e.users;
    if (!changed_.wait_until(lock, deadline, [&] { return !e.held; })) {
      if (--e.users == 0) entries_.erase(key);
      return false;
    }
    e.held = true;
    guard.locks_ = this;
    guard.key_ = std::move(key);
    return true;
  }

 private:
  struct Entry {
    bool held = false;
    int users = 0;  // holder and waiters
  };

  void Release(const Key& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(key);
    it->second.held = false;
    if (--it->second.users == 0) entries_.erase(it);
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<Key, Entry> entries_;  // guarded by mu_
};

TankLocks& ProcessTankLocks() {
  static TankLocks locks;
  return locks;
}

// The stored form of `guan`, or an error when it exceeds the document size limit.
Error ToBson(const entity::Guan& guan, mongodb::Bson* out) {
  mongodb::Bson doc = mongodb::NewBson();
  if (!entity::AppendGuan(doc.get(), guan)) return Error::New("document is too large");
  *out = std::move(doc);
  return {};
}

// Converts record number `n` (counting the file's first record as 1) into a row: height and
// volume, the density copied in. Returns the fault without logging it.
Error ReadRow(size_t n, std::span<const std::string_view> rec, double density,
              std::vector<entity::GuanData>& rows) {
  if (rec.size() != 2) return Error::New("罐容表格式不正确，不是高度和罐容积两列数据");
  entity::GuanData row;
  if (Error err = decimal::Parse(rec[0], row.YeweiGaodu)) {
    return Error::New(fmt::format("罐容表第{}行的高度[{}]转化成小数失败:{}！", n, rec[0], err.message()));
  }
  if (Error err = decimal::Parse(rec[1], row.GuanTiJi)) {
    return Error::New(fmt::format("罐容表第{}行的体积[{}]转化成小数失败:{}！", n, rec[1], err.message()));
  }
  row.Midu = density;
  rows.push_back(row);
  return {};
}

}  // namespace

TankCapacityUpload::TankCapacityUpload(std::shared_ptr<mongodb::Client> db, UploadOptions options)
    : db_(std::move(db)), options_(options) {}

Error TankCapacityUpload::SaveOne(UploadRequest& req) {
  const std::string project = req.ProjectName();
  entity::Guan guan;
  guan.UserID = req.FormValue("userId");
  guan.UserName = req.FormValue("userName");
  guan.GuanBianHao = req.FormValue("tankNumber");
  guan.Type = req.FormValue("type");

  double density = 0;
  if (Error err = decimal::Parse(req.FormValue("density"), density)) {
    return Fail(fmt::format("解析density字段失败:{}", err.message()));
  }
  datetime::Instant measured;
  if (Error err = datetime::Parse(req.FormValue("measureTime"), datetime::cstZone, measured)) {
    return Fail(fmt::format("解析measureTime字段为时间类型失败:{}", err.message()));
  }
  guan.UploadTime = measured.UnixMilli();

  std::string content;
  if (Error err = req.FormFile("tankCapacity", content)) {
    return Fail(fmt::format("解析传入的罐容表文件失败:{}", err.message()));
  }
  // The rows are converted while the file is read, each record while it is still in the
  // cache; a bad row counts only once the whole file has proved to be CSV, since a CSV fault
  // anywhere in the file takes precedence. The first record is the header, whatever it holds.
  Error row_fault;
  Error csv_fault = csv::Read(content, [&](size_t index, std::span<const std::string_view> rec) {
    if (index == 0 || row_fault) return;
    row_fault = ReadRow(index + 1, rec, density, guan.GuanDatas);
  });
  if (csv_fault) return Fail(fmt::format("csv解析传入的罐容表文件失败:{}", csv_fault.message()));
  if (row_fault) return Fail(row_fault.message());

  // Everything below is bounded by one deadline, independent of the request.
  const Context ctx = Context().WithTimeout(options_.store_timeout);
  TankLocks::Guard tank_guard;
  if (!ProcessTankLocks().Acquire({project, guan.GuanBianHao}, *ctx.Deadline(), tank_guard)) {
    return Fail("根据罐编号查询罐容表记录失败:context deadline exceeded！");
  }

  mongodb::Bson filter = mongodb::NewBson();
  bson_append_utf8(filter.get(), "guanBianHao", -1, guan.GuanBianHao.data(),
                   static_cast<int>(guan.GuanBianHao.size()));
  mongodb::Bson found;
  bool has = false;
  entity::Guan guanRes;
  Error err = db_->FindOne(ctx, project, kCollection, filter.get(), &found, &has);
  if (!err && has) err = entity::ReadGuan(found.get(), guanRes);
  if (err) return Fail(fmt::format("根据罐编号查询罐容表记录失败:{}！", err.message()));
  if (options_.after_lookup) options_.after_lookup();

  mongodb::Bson doc;
  if (!has) {
    guan.Id = entity::NewObjectId();
    if (Error e = ToBson(guan, &doc)) return Fail(fmt::format("插入新的数据到罐容表失败:{}！", e.message()));
    if (Error e = db_->InsertOne(ctx, project, kCollection, doc.get())) {
      return Fail(fmt::format("插入新的数据到罐容表失败:{}！", e.message()));
    }
    return {};
  }
  // Replace by "_id"; should the document have vanished since the lookup, store the table
  // under the same id anyway, so that success always means stored.
  guan.Id = guanRes.Id;
  if (Error e = ToBson(guan, &doc)) return Fail(fmt::format("更新数据到罐容表失败:{}！", e.message()));
  mongodb::Bson by_id = mongodb::NewBson();
  bson_oid_t oid;
  std::copy(guan.Id.begin(), guan.Id.end(), oid.bytes);
  BSON_APPEND_OID(by_id.get(), "_id", &oid);
  if (Error e = db_->ReplaceOne(ctx, project, kCollection, by_id.get(), doc.get(), /*upsert=*/true)) {
    return Fail(fmt::format("更新数据到罐容表失败:{}！", e.message()));
  }
  return {};
}

}  // namespace kesto::bll
