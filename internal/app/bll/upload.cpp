#include "internal/app/bll/upload.h"

#include <fmt/format.h>

#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <span>
#include <utility>

#include "internal/app/bll/table_rows.h"
#include "internal/app/model/entity/guan.h"
#include "internal/app/model/entity/guan_bson.h"
#include "service/context/context.h"
#include "service/logger/logger.h"
#include "service/util/datetime/datetime.h"
#include "service/util/decimal/decimal.h"
#include "service/util/logtext/logtext.h"

namespace kesto::bll {
namespace {

constexpr std::string_view kCollection = "guan";

// Logs the failure as a plain error record and returns it with the same text.
Error Fail(std::string text) {
  logger::Errorf("{}", logtext::Clip(text));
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

}  // namespace

std::string_view UploadOutcome(const Error& err) {
  if (!err) return "stored";
  const std::string& m = err.message();
  // Checked in this order: "csv解析…" before "解析…", the row faults by their words.
  static const std::pair<std::string_view, std::string_view> kPrefixes[] = {
      {"解析density字段失败:", "E1"},       {"解析measureTime字段为时间类型失败:", "E2"},
      {"解析传入的罐容表文件失败:", "E3"},   {"csv解析传入的罐容表文件失败:", "E4"},
      {"罐容表格式不正确，不是高度和罐容积两列数据", "E5"},
      {"根据罐编号查询罐容表记录失败:", "E8"}, {"插入新的数据到罐容表失败:", "E9"},
      {"更新数据到罐容表失败:", "E10"},
  };
  for (const auto& [prefix, code] : kPrefixes) {
    if (m.starts_with(prefix)) return code;
  }
  if (m.starts_with("罐容表第")) {
    if (m.find("行的高度[") != std::string::npos) return "E6";
    if (m.find("行的体积[") != std::string::npos) return "E7";
  }
  return "other";
}

metrics::CounterFamily& AddUploadMetrics(metrics::Registry& registry) {
  auto& family = registry.AddCounter("kesto_uploads_total", "Capacity table uploads, by outcome (stored, E1 … E10).",
                                     {"outcome"});
  for (const char* o : {"stored", "E1", "E2", "E3", "E4", "E5", "E6", "E7", "E8", "E9", "E10", "other"}) {
    family.With({o});
  }
  return family;
}

Error TankCapacityUpload::SaveOne(UploadRequest& req) {
  Error err = Store(req);
  if (options_.outcomes) options_.outcomes->With({std::string(UploadOutcome(err))}).Inc();
  return err;
}

TankCapacityUpload::TankCapacityUpload(std::shared_ptr<mongodb::Client> db, UploadOptions options)
    : db_(std::move(db)), options_(options) {}

Error TankCapacityUpload::Store(UploadRequest& req) {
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
  // Rows stop being kept once the stored document would pass the store's limit (the rest of
  // the file is still checked, its faults counting first); the upload then fails at the
  // write, without building the document.
  bool too_large = false;
  Error file_fault = ReadTableRows(content, guan, density, guan.GuanDatas, too_large);
  content = std::string();
  if (file_fault) return Fail(file_fault.message());

  history::Replacer by;
  by.user_id = guan.UserID;
  by.user_name = guan.UserName;
  by.client_address = req.ClientAddress();
  return Write(project, guan, too_large, by);
}

Error TankCapacityUpload::Restore(const std::string& project, const std::string& tank, const std::string& version_id,
                                  history::Replacer by, bool* not_found) {
  *not_found = false;
  entity::ObjectId id{};
  bool found = false;
  mongodb::Bson table;
  if (entity::ParseObjectIdHex(version_id, id)) {
    const Context ctx = Context().WithTimeout(options_.store_timeout);
    if (Error err = history::Find(*db_, ctx, project, tank, id, nullptr, &table, &found)) {
      return Fail(fmt::format("读取罐容表历史版本失败:{}！", err.message()));
    }
  }
  if (!found) {
    *not_found = true;
    return Error::New(fmt::format("未找到罐编号为[{}]的罐容表版本[{}]", tank, version_id));
  }
  entity::Guan guan;
  if (Error err = entity::ReadGuan(table.get(), guan)) {
    return Fail(fmt::format("读取罐容表历史版本失败:{}！", err.message()));
  }
  table.reset();
  // The copy names the tank it was stored under; the current document keeps its own id.
  guan.GuanBianHao = tank;
  by.action = "restore";
  by.restored_version = entity::ObjectIdHex(id);
  if (Error err = Write(project, guan, /*too_large=*/false, by)) return err;
  logger::Infof("罐容表[{}]已恢复为历史版本[{}]", logtext::Clip(tank), by.restored_version);
  return {};
}

Error TankCapacityUpload::Write(const std::string& project, entity::Guan& guan, bool too_large,
                                const history::Replacer& by) {
  // Everything below is bounded by one deadline, independent of the request.
  const Context ctx = Context().WithTimeout(options_.store_timeout);
  TankLocks::Guard tank_guard;
  if (!ProcessTankLocks().Acquire({project, guan.GuanBianHao}, *ctx.Deadline(), tank_guard)) {
    return Fail("根据罐编号查询罐容表记录失败:context deadline exceeded！");
  }
  // Then the tank's turn across instances: another instance's lookup and write of this tank
  // would otherwise interleave with ours.
  std::function<void()> give_back;
  if (options_.tank_lock) {
    if (Error e = options_.tank_lock->Acquire(ctx, project, guan.GuanBianHao, &give_back)) {
      return Fail(fmt::format("根据罐编号查询罐容表记录失败:{}！", e.message()));
    }
  }
  struct GiveBack {
    std::function<void()>& fn;
    ~GiveBack() {
      if (fn) fn();
    }
  } give_back_at_end{give_back};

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

  const std::string too_large_text = fmt::format(
      "capacity table too large: its document would exceed the store's limit of {} bytes", mongodb::kMaxDocumentSize);
  // The document is written once, straight into the store's command.
  const mongodb::DocumentWriter write = [&](mongodb::DocumentOut doc) { return entity::AppendGuan(doc.bson, guan); };
  if (!has) {
    if (too_large) return Fail(fmt::format("插入新的数据到罐容表失败:{}！", too_large_text));
    guan.Id = entity::NewObjectId();
    if (Error e = db_->InsertOne(ctx, project, kCollection, write)) {
      return Fail(fmt::format("插入新的数据到罐容表失败:{}！", e.message()));
    }
    return {};
  }
  if (too_large) return Fail(fmt::format("更新数据到罐容表失败:{}！", too_large_text));
  // The table being replaced goes to the history first, acknowledged before the replacement
  // is sent: a process that dies in between leaves the old table current and a recognisable
  // copy of it (history.h), never neither.
  // The copy's own id: the bound below never deletes the copy of this turn.
  entity::ObjectId copied{};
  if (options_.keep_history) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    if (Error e = history::Copy(*db_, ctx, project, found.get(), guanRes, by, now.count(), &copied)) {
      return Fail(fmt::format("更新数据到罐容表失败:写入历史版本失败:{}！", e.message()));
    }
  }
  found.reset();
  // Replace by "_id"; should the document have vanished since the lookup, store the table
  // under the same id anyway, so that success always means stored.
  guan.Id = guanRes.Id;
  mongodb::Bson by_id = mongodb::NewBson();
  bson_oid_t oid;
  std::copy(guan.Id.begin(), guan.Id.end(), oid.bytes);
  BSON_APPEND_OID(by_id.get(), "_id", &oid);
  if (Error e = db_->ReplaceOne(ctx, project, kCollection, by_id.get(), write, /*upsert=*/true)) {
    return Fail(fmt::format("更新数据到罐容表失败:{}！", e.message()));
  }
  if (options_.keep_history && options_.history_limit > 0) {
    if (Error e = history::Prune(*db_, ctx, project, guan.GuanBianHao, options_.history_limit, copied)) {
      logger::Errorf("清理罐容表[{}]的历史版本失败:{}", logtext::Clip(guan.GuanBianHao), logtext::Clip(e.message()));
    }
  }
  return {};
}

}  // namespace kesto::bll
