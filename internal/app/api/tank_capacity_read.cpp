/*
 * Answers the HTTP requests about tank capacity tables: listing, reading, trial conversion, a dry
 * run of an upload, CSV download, past versions and restoring one. Two sources are kept apart: the
 * documents in the store, and the cached tables that the live conversion works with; a hash of the
 * stored document links them. The handlers that read the store do so under one timeout per
 * request, turn the document into an entity::Guan, then build ordered JSON whose keys keep the
 * order they were added in. A failure is answered and the handler returns at once. Activate is the
 * step that carries a stored table into the cache.
 */
#include "internal/app/api/tank_capacity_read.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <istream>
#include <memory>
#include <utility>
#include <vector>

#include "internal/app/api/kesto_server.h"
#include "internal/app/bll/findings.h"
#include "internal/app/bll/history.h"
#include "internal/app/bll/refresh_status.h"
#include "internal/app/bll/table_rows.h"
#include "internal/app/model/entity/convert.h"
#include "internal/app/model/entity/guan_bson.h"
#include "internal/app/model/entity/point.h"
#include "service/logger/logger.h"
#include "service/util/datetime/datetime.h"
#include "service/util/decimal/decimal.h"
#include "service/util/json/json.h"
#include "service/errors/errors.h"
#include "service/web/web.h"

namespace kesto::app::api {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kCollection = "guan";

// JSON has no NaN or infinity: such numbers are written as null.
Json Num(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

Json Millis(const std::optional<std::int64_t>& t) { return t ? Json(*t) : Json(nullptr); }

// {"guanBianHao": tank}: an exact string equality, never a pattern.
mongodb::Bson ByTankNumber(const std::string& tank) {
  // The value's length is passed explicitly, so a tank number holding a zero byte is not cut short
  // there.
  mongodb::Bson filter = mongodb::NewBson();
  bson_append_utf8(filter.get(), "guanBianHao", -1, tank.data(), static_cast<int>(tank.size()));
  return filter;
}

// The table's fields without its rows.
void AppendSummary(Json& j, const entity::Guan& g) {
  j["tankNumber"] = g.GuanBianHao;
  j["type"] = g.Type;
  j["rows"] = g.GuanDatas.size();
  // The bounds start at the opposite infinities so that the first real number replaces both.
  // Heights 0, NaN and 250 give 0 and 250; if the heights are all NaN the infinities remain and
  // Num writes them as null.
  double hmin = INFINITY, hmax = -INFINITY, vmin = INFINITY, vmax = -INFINITY;
  for (const auto& r : g.GuanDatas) {
    if (!std::isnan(r.YeweiGaodu)) {
      hmin = std::min(hmin, r.YeweiGaodu);
      hmax = std::max(hmax, r.YeweiGaodu);
    }
    if (!std::isnan(r.GuanTiJi)) {
      vmin = std::min(vmin, r.GuanTiJi);
      vmax = std::max(vmax, r.GuanTiJi);
    }
  }
  // Without rows there is no first row to take the density from: front() on an empty vector is
  // undefined, so this test must stay ahead of it. With rows, the first row's density is given for
  // the whole table.
  const bool any = !g.GuanDatas.empty();
  j["heightMin"] = any ? Num(hmin) : Json(nullptr);
  j["heightMax"] = any ? Num(hmax) : Json(nullptr);
  j["volumeMin"] = any ? Num(vmin) : Json(nullptr);
  j["volumeMax"] = any ? Num(vmax) : Json(nullptr);
  j["density"] = any ? Num(g.GuanDatas.front().Midu) : Json(nullptr);
  j["userId"] = g.UserID;
  j["userName"] = g.UserName;
  j["uploadTime"] = Millis(g.UploadTime);
}

Json Findings(const std::vector<bll::Finding>& fs) {
  Json out = Json::array();
  for (const auto& f : fs) out.push_back(Json(f));
  return out;
}

// Whether the live conversion uses this very table now: the cached copy was read from a
// document byte for byte the same as the one `g` was read from (`stored_hash`, its
// bll::history::TableHash). The measuring time alone would not do: a re-upload or a restore
// may keep it while the rows change.
void AppendLive(Json& j, const entity::GuanCache& cache, const std::string& project, const entity::Guan& g,
                const std::string& stored_hash) {
  entity::GuanCache::Ptr cached = cache.Load(project, g.GuanBianHao);
  // A cached table without a hash never counts as in use, even if its rows are the same. The
  // cached measuring time goes out either way, so a caller can see which table is live when this
  // one is not.
  j["inUse"] = cached != nullptr && !cached->StoredHash.empty() && cached->StoredHash == stored_hash;
  j["cachedUploadTime"] = cached ? Millis(cached->UploadTime) : Json(nullptr);
}

// Feeds the uploaded file to `reader`: straight from the form's memory, or in blocks from the
// form's temporary file, never as one more copy of the whole file. Returns a fault reading the
// file; `fault` gets the reader's (the file's content) fault.
Error ReadFormFile(const web::FormFile& file, bll::TableRowReader& reader, Error& fault) {
  // The two faults are separate results, and a caller has to look at both: a content fault comes
  // back through `fault` while the returned error stays empty. Finish runs only if Feed accepted
  // the content.
  if (file.InMemory()) {
    fault = reader.Feed(file.Content());
    if (!fault) fault = reader.Finish();
    return {};
  }
  std::unique_ptr<std::istream> in;
  if (Error err = file.Open(in)) return err;
  std::string block(256 << 10, '\0');
  // The last read usually comes up short and sets the end-of-file and fail bits, but gcount still
  // gives the bytes it got, so they are fed before the loop ends. A file of 300000 bytes is fed as
  // 262144 and then 37856.
  while (*in) {
    in->read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto n = static_cast<std::size_t>(in->gcount());
    if (n > 0 && (fault = reader.Feed(std::string_view(block.data(), n)))) return {};
  }
  // The loop ends in the same way at the end of the file and on a device error; only bad() tells
  // them apart. Without this test a file cut short by an error would be finished as if it were
  // complete.
  if (in->bad()) return Error::New("read " + file.TempPath() + ": input/output error");
  fault = reader.Finish();
  return {};
}

// [[height,volume,density],…] written straight as text: a JSON value per row would take many
// times the rows' own memory.
void AppendRows(std::string& out, const std::vector<entity::GuanData>& rows) {
  auto number = [&](double v) {
    if (json::AppendFloat(out, v)) out += "null";  // NaN and infinities have no JSON form
  };
  out += '[';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ',';
    out += '[';
    number(rows[i].YeweiGaodu);
    out += ',';
    number(rows[i].GuanTiJi);
    out += ',';
    number(rows[i].Midu);
    out += ']';
  }
  out += ']';
}

// `fields` serialised, with its "rows" member (in its place) replaced by the rows of `g`.
std::string ObjectWithRows(const Json& fields, const entity::Guan& g) {
  // The members are split around "rows" so that the key order survives. For
  // {"type":"a","rows":2,"heightMin":0} `before` gets "type" and `after` gets "heightMin"; the row
  // count 2 is dropped and the array of rows takes its place.
  Json before = Json::object(), after = Json::object();
  bool seen = false;
  for (const auto& [key, value] : fields.items()) {
    if (key == "rows") {
      seen = true;
    } else {
      (seen ? after : before)[key] = value;
    }
  }
  std::string head = json::Marshal(before), tail = json::Marshal(after);
  std::string out;
  // Sixteen bytes a row is only an estimate to save regrowing; longer rows still fit because the
  // string grows.
  out.reserve(head.size() + tail.size() + 16 + g.GuanDatas.size() * 16);
  // An empty object is "{}", so an empty `before` leaves just "{" and an empty `after` adds just
  // "}". The commas are therefore written only when there are members on that side.
  out.append(head, 0, head.size() - 1);  // without its "}"
  if (before.size()) out += ',';
  out += "\"rows\":";
  AppendRows(out, g.GuanDatas);
  if (after.size()) out += ',';
  out.append(tail, 1, std::string::npos);  // without its "{"
  return out;
}

Error StoreFailure(const Error& err) { return Error::New(fmt::format("查询罐容表记录失败:{}！", err.message())); }

}  // namespace

TankCapacityRead::TankCapacityRead(std::shared_ptr<mongodb::Client> db, TankCapacityReadOptions options)
    : db_(std::move(db)), options_(options) {}

void TankCapacityRead::List(web::Context& c) {
  const std::string project = web::GetProjectName(c);
  const Context ctx = Context().WithTimeout(options_.store_timeout);
  std::vector<Json> tanks;
  mongodb::Bson all = mongodb::NewBson();
  // A document that cannot be read becomes an entry with its error text, so one bad table does not
  // hide the others. Both branches set "tankNumber", which the sort below relies on.
  Error err = db_->Find(ctx, project, kCollection, all.get(), nullptr, [&](mongodb::Document d) {
    entity::Guan g;
    Json t = Json::object();
    if (Error e = entity::ReadGuan(d.bson, g)) {
      t["tankNumber"] = g.GuanBianHao;
      t["error"] = e.message();
    } else {
      AppendSummary(t, g);
      const auto fs = bll::FindFlaws(g);
      t["findings"] = fs.size();
      Json codes = Json::array();
      for (const auto& f : fs) codes.push_back(f.code);
      t["findingCodes"] = std::move(codes);
      // The hash has to come from the raw document, not from `g`, because the cached copy's hash
      // was also made from the document it was read from.
      AppendLive(t, *options_.tables, project, g, bll::history::TableHash(d.bson));
    }
    tanks.push_back(std::move(t));
    return true;
  });
  // Entries gathered before the failure are dropped: a partial list would look like a complete
  // one.
  if (err) {
    web::ResError(c, StoreFailure(err));
    return;
  }
  // The order is by bytes, not by number, so "T10" comes before "T2". Entries with equal tank
  // numbers keep the order in which the store gave them.
  std::stable_sort(tanks.begin(), tanks.end(), [](const Json& a, const Json& b) {
    return a["tankNumber"].get_ref<const std::string&>() < b["tankNumber"].get_ref<const std::string&>();
  });
  Json out = Json::object();
  out["project"] = project;
  out["lastRefresh"] = Millis(bll::refresh_status::Last(project));
  out["tanks"] = Json(std::move(tanks));
  web::ResSuccess(c, out);
}

void TankCapacityRead::One(web::Context& c, const std::string& tank_number) {
  const std::string project = web::GetProjectName(c);
  const Context ctx = Context().WithTimeout(options_.store_timeout);
  mongodb::Bson found;
  bool has = false;
  entity::Guan g;
  Error err = db_->FindOne(ctx, project, kCollection, ByTankNumber(tank_number).get(), &found, &has);
  // The document is read only if one was found, which leaves three outcomes: a store or reading
  // error, a 404 for no table, or the table itself.
  if (!err && has) err = entity::ReadGuan(found.get(), g);
  if (err) {
    web::ResError(c, StoreFailure(err));
    return;
  }
  if (!has) {
    web::ResError(c, Error::New(fmt::format("未找到罐编号为[{}]的罐容表", tank_number)), 404);
    return;
  }
  Json out = Json::object();
  // The "rows" count written here only marks the place: ObjectWithRows puts the rows themselves
  // there.
  AppendSummary(out, g);
  AppendLive(out, *options_.tables, project, g, bll::history::TableHash(found.get()));
  out["lastRefresh"] = Millis(bll::refresh_status::Last(project));
  out["findings"] = Findings(bll::FindFlaws(g));
  web::ResJSONText(c, 200, ObjectWithRows(out, g));
}

namespace {
// The standard values of a trial conversion at the temperature `text` (°C), as the live handler
// computes them.
void AppendStandard(Json& out, const entity::LevelConversion& conv, const std::string& text,
                    standard::Product product) {
  double t = 0;
  // This reason holds unless the text parses to a finite number, so "abc" gives a null
  // "temperature" and this reason's name. A number is echoed even when the computation then
  // refuses it, but the three computed values are added only on success.
  standard::Reason reason = standard::Reason::kTemperatureNotNumber;
  if (Error err = decimal::Parse(text, t); !err && std::isfinite(t)) {
    standard::Values v = standard::Compute(conv.tj, conv.density, t, product);
    reason = v.reason;
    out["temperature"] = t;
    if (reason == standard::Reason::kComputed) {
      out["VCF20"] = v.vcf20;
      out["TJ20"] = v.tj20;
      out["zhiliang20"] = v.mass20;
    }
  } else {
    out["temperature"] = nullptr;
  }
  out["standard"] = standard::ReasonName(reason);
}
}  // namespace

// Works from the cached table and never asks the store, so the result shows what the live
// conversion would do now, even if a newer table is stored. A level that is not a finite number is
// an error; any later refusal is a normal answer with "converted" false and a reason.
void TankCapacityRead::Convert(web::Context& c, const std::string& tank_number) {
  const std::string project = web::GetProjectName(c);
  const std::string level_text = c.Query("level");
  const std::string temperature_text = c.Query("temperature");
  double yw = 0;
  if (Error err = decimal::Parse(level_text, yw); err || !std::isfinite(yw)) {
    web::ResError(c, Error::New(fmt::format("level参数不是数字:{}", level_text)));
    return;
  }
  Json out = Json::object();
  out["tankNumber"] = tank_number;
  out["level"] = yw;
  // Loaded once and held, so the table described in the answer and the one used for the conversion
  // come from the same load.
  entity::GuanCache::Ptr table = options_.tables->Load(project, tank_number);
  if (table) {
    Json t = Json::object();
    AppendSummary(t, *table);
    out["table"] = std::move(t);
  } else {
    out["table"] = nullptr;
  }
  auto refuse = [&](std::string reason) {
    out["converted"] = false;
    out["reason"] = std::move(reason);
  };

  // The same steps, in the same order, as the live handler takes for a reading with this
  // level; a refusal carries the text that the handler logs.
  if (!options_.nodes->Load(project, tank_number)) {
    refuse(fmt::format("消息队列接收到的资产[{}]不是油罐的实时数据，不需要处理该实时数据", tank_number));
  } else if (!table) {
    refuse(fmt::format("根据油罐id[{}]从缓存的罐容表数据中未找到对应的罐容表数据", tank_number));
  } else {
    const entity::LevelConversion conv = entity::ConvertLevel(*table, yw);
    // These go out before the result is looked at, so a refused level also shows which rounded
    // heights were searched for.
    if (conv.centimetre) {
      out["cm"] = Num(conv.cm);
      out["ywFloor"] = Num(conv.ywFloor);
      out["ywCeil"] = Num(conv.ywCeil);
    }
    if (!conv.converted && conv.centimetre) {
      refuse(fmt::format(
          "厘米表，油罐[{}]液位数据换算成厘米[{:f}]并下取整[{:f}]和上取整[{:f}]后，从罐容表未找到对应的数据，结束当前液位"
          "数据处理。",
          tank_number, conv.cm, conv.ywFloor, conv.ywCeil));
    } else if (!conv.converted) {
      refuse(fmt::format("毫米表，油罐[{}]的液位[{:f}]数据从缓存的罐容表中未找到对应的高度，结束当前液位数据处理。",
                         tank_number, yw));
    } else {
      // The serialised text is thrown away: the point is written only to learn whether it can be.
      // A failure turns into a refusal, so "converted" is true only for values that the live side
      // could write out as well.
      entity::Point p;
      p.ID = tank_number;
      p.Fields.emplace("zhiliang", conv.mass);
      p.Fields.emplace("TJ", conv.tj);
      std::string body;
      if (Error err = entity::WritePoint(p, body)) {
        refuse(fmt::format("质量体积数据序列化错误: {}", err.message()));
      } else {
        out["converted"] = true;
        out["TJ"] = conv.tj;
        out["zhiliang"] = conv.mass;
        if (!temperature_text.empty()) AppendStandard(out, conv, temperature_text, options_.product);
      }
    }
  }
  web::ResSuccess(c, out);
}

void TankCapacityRead::Check(web::Context& c) {
  // The upload's reading, in the upload's order and with its texts and limits; nothing is
  // stored.
  WebUploadRequest req(c);
  entity::Guan g;
  g.UserID = req.FormValue("userId");
  g.UserName = req.FormValue("userName");
  g.GuanBianHao = req.FormValue("tankNumber");
  g.Type = req.FormValue("type");
  double density = 0;
  // The first bad field decides the answer: with a wrong density and no file, the density text is
  // the one sent. Moving these checks would change which error a caller sees.
  if (Error err = decimal::Parse(req.FormValue("density"), density)) {
    web::ResError(c, Error::New(fmt::format("解析density字段失败:{}", err.message())));
    return;
  }
  datetime::Instant measured;
  if (Error err = datetime::Parse(req.FormValue("measureTime"), datetime::cstZone, measured)) {
    web::ResError(c, Error::New(fmt::format("解析measureTime字段为时间类型失败:{}", err.message())));
    return;
  }
  g.UploadTime = measured.UnixMilli();
  // Points at a file that belongs to the request's form; nothing here owns or frees it.
  const web::FormFile* file = nullptr;
  if (Error err = c.FormFile("tankCapacity", file)) {
    web::ResError(c, Error::New(fmt::format("解析传入的罐容表文件失败:{}", err.message())));
    return;
  }
  bll::TableRowReader reader(g, density);
  Error read_fault;
  // A fault in reading the file gets the file error's wording around it, while a fault in the
  // content is answered below with the reader's own text unchanged.
  if (Error err = ReadFormFile(*file, reader, read_fault)) {
    web::ResError(c, Error::New(fmt::format("解析传入的罐容表文件失败:{}", err.message())));
    return;
  }
  if (read_fault) {
    web::ResError(c, read_fault);
    return;
  }
  // Looked at after the content fault, so a file that is both malformed and too large is reported
  // as malformed.
  if (reader.TooLarge()) {
    web::ResError(c, Error::New(bll::TooLargeText()));
    return;
  }
  // The rows must be in `g` before the summary and the findings, since both are worked out from
  // them.
  g.GuanDatas = reader.TakeRows();
  Json out = Json::object();
  AppendSummary(out, g);
  // Replaces the summary's density, which is taken from the first row and is null for a table
  // without rows. The density sent with the request is shown in either case, and the key keeps its
  // place.
  out["density"] = Num(density);
  out["findings"] = Findings(bll::FindFlaws(g));
  web::ResJSONText(c, 200, ObjectWithRows(out, g));
}

// Reads the stored table and puts it in the cache for the live conversion. On failure the error is
// logged and returned, and the cache entry is left as it was.
Error TankCapacityRead::Activate(const std::string& project, const std::string& tank_number) {
  // One at a time: each activation reads after its own upload's write, so whichever runs last
  // reads (and caches) the table stored last.
  std::lock_guard lock(activate_mu_);
  const Context ctx = Context().WithTimeout(options_.store_timeout);
  mongodb::Bson found;
  bool has = false;
  entity::Guan g;
  Error err = db_->FindOne(ctx, project, kCollection, ByTankNumber(tank_number).get(), &found, &has);
  // No document is not an error to FindOne, but there is nothing to activate, so it is made one
  // here.
  if (!err && !has) err = Error::New("not found");
  if (!err) err = entity::ReadGuan(found.get(), g);
  if (err) {
    std::string text = fmt::format("上传后激活罐容表[{}]失败:{}", tank_number, err.message());
    logger::Errorf("{}", text);
    return Error::New(std::move(text));
  }
  // Set before `g` is moved into the cache. This is the hash that AppendLive later compares with
  // the stored document's; without it the table would be reported as not in use.
  g.StoredHash = bll::history::TableHash(found.get());
  options_.tables->Store(project, tank_number, std::move(g));
  return {};
}

}  // namespace kesto::app::api

namespace kesto::app::api {
namespace {

// The shortest text that the decimal reader turns back into `v`; infinities as exponents
// beyond the double range, which read back as infinities.
void AppendCsvNumber(std::string& out, double v) {
  if (std::isinf(v)) {
    out += v > 0 ? "1e999" : "-1e999";
    return;
  }
  // The shortest form of a double takes at most 24 characters, so the buffer cannot run out and
  // the result's error code needs no test.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// attachment; filename="<ASCII fallback>"; filename*=UTF-8''<percent-encoded>
std::string Attachment(const std::string& name) {
  std::string ascii, encoded;
  // Works byte by byte on unsigned values, as isalnum is undefined for negative ones. "罐1.csv"
  // becomes "___1.csv" in the fallback and "%E7%BD%901.csv" in the encoded name. Quotes and line
  // breaks are replaced too, so a tank number cannot end the quoted name or the header early.
  for (unsigned char ch : name) {
    const bool plain = std::isalnum(ch) || ch == '.' || ch == '-' || ch == '_';
    ascii += plain ? static_cast<char>(ch) : '_';
    if (plain) {
      encoded += static_cast<char>(ch);
    } else {
      encoded += fmt::format("%{:02X}", ch);
    }
  }
  return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", ascii, encoded);
}

Json ReplacedBy(const bll::history::Replacer& by) {
  Json j = Json::object();
  j["action"] = by.action;
  j["userId"] = by.user_id;
  j["userName"] = by.user_name;
  j["clientAddress"] = by.client_address;
  j["restoredVersion"] = by.restored_version;
  return j;
}

// Null has two causes here: no value was kept, or the value is NaN or infinite.
Json OptionalNum(const std::optional<double>& v) { return v ? Num(*v) : Json(nullptr); }

Error NotFound(const std::string& tank) { return Error::New(fmt::format("未找到罐编号为[{}]的罐容表", tank)); }

Error NoVersion(const std::string& tank, const std::string& id) {
  return Error::New(fmt::format("未找到罐编号为[{}]的罐容表版本[{}]", tank, id));
}

}  // namespace

// Exports the stored table, which may differ from the cached one. The columns are height and
// volume only; the density is left out, just as an upload sends it as a form field and not in the
// file.
void TankCapacityRead::Csv(web::Context& c, const std::string& tank_number) {
  const std::string project = web::GetProjectName(c);
  const Context ctx = Context().WithTimeout(options_.store_timeout);
  mongodb::Bson found;
  bool has = false;
  entity::Guan g;
  Error err = db_->FindOne(ctx, project, kCollection, ByTankNumber(tank_number).get(), &found, &has);
  if (!err && has) err = entity::ReadGuan(found.get(), g);
  if (err) {
    web::ResError(c, StoreFailure(err));
    return;
  }
  if (!has) {
    web::ResError(c, NotFound(tank_number), 404);
    return;
  }
  // The rows now live in `g`, so the document is released before the text is built and the two are
  // not held together.
  found.reset();
  std::string out = "高度,容积\n";
  out.reserve(out.size() + g.GuanDatas.size() * 24);
  for (const auto& r : g.GuanDatas) {
    AppendCsvNumber(out, r.YeweiGaodu);
    out += ',';
    AppendCsvNumber(out, r.GuanTiJi);
    out += '\n';
  }
  c.Header("Content-Disposition", Attachment(tank_number + ".csv"));
  c.Data(200, "text/csv; charset=utf-8", out);
}

void TankCapacityRead::Versions(web::Context& c, const std::string& tank_number) {
  const std::string project = web::GetProjectName(c);
  const Context ctx = Context().WithTimeout(options_.store_timeout);
  mongodb::Bson current;
  bool has = false;
  Error err = db_->FindOne(ctx, project, kCollection, ByTankNumber(tank_number).get(), &current, &has);
  std::vector<bll::history::Version> versions;
  bool more = false;
  if (!err) err = bll::history::List(*db_, ctx, project, tank_number, bll::history::kMaxVersionsListed, versions, more);
  if (err) {
    web::ResError(c, StoreFailure(err));
    return;
  }
  // A tank is unknown only if it has neither a table nor past versions. With versions alone the
  // answer is still given, with a null "currentUploadTime" and no version marked current.
  if (!has && versions.empty()) {
    web::ResError(c, NotFound(tank_number), 404);
    return;
  }
  std::string current_hash;
  Json current_upload = nullptr;
  if (has) {
    current_hash = bll::history::TableHash(current.get());
    entity::Guan g;
    // An unreadable current table only leaves its upload time null. The versions are still listed,
    // and the comparison below works because the hash needs just the raw document.
    if (!entity::ReadGuan(current.get(), g)) current_upload = Millis(g.UploadTime);
  }
  Json list = Json::array();
  for (const auto& v : versions) {
    Json j = Json::object();
    j["id"] = entity::ObjectIdHex(v.id);
    j["replacedAt"] = v.replaced_at;
    j["replacedBy"] = ReplacedBy(v.by);
    j["uploadTime"] = Millis(v.upload_time);
    j["userId"] = v.user_id;
    j["userName"] = v.user_name;
    j["type"] = v.type;
    j["rows"] = v.rows;
    j["heightMin"] = OptionalNum(v.height_min);
    j["heightMax"] = OptionalNum(v.height_max);
    // Compares content, not identity: if two versions hold the same document as the current table,
    // both are marked.
    j["current"] = has && v.table_hash == current_hash;
    list.push_back(std::move(j));
  }
  Json out = Json::object();
  out["tankNumber"] = tank_number;
  out["currentUploadTime"] = std::move(current_upload);
  out["versions"] = std::move(list);
  out["more"] = more;
  web::ResSuccess(c, out);
}

void TankCapacityRead::Version(web::Context& c, const std::string& tank_number, const std::string& version_id) {
  const std::string project = web::GetProjectName(c);
  entity::ObjectId id{};
  // An id that is not well formed gets the same 404 as one that does not exist, without a trip to
  // the store.
  if (!entity::ParseObjectIdHex(version_id, id)) {
    web::ResError(c, NoVersion(tank_number, version_id), 404);
    return;
  }
  const Context ctx = Context().WithTimeout(options_.store_timeout);
  bll::history::Version meta;
  mongodb::Bson table;
  bool found = false;
  entity::Guan g;
  Error err = bll::history::Find(*db_, ctx, project, tank_number, id, &meta, &table, &found);
  if (!err && found) err = entity::ReadGuan(table.get(), g);
  if (err) {
    web::ResError(c, StoreFailure(err));
    return;
  }
  if (!found) {
    web::ResError(c, NoVersion(tank_number, version_id), 404);
    return;
  }
  // The hash must be taken before the document is released on the next line. It lets AppendLive
  // say whether the live conversion is using this very version.
  const std::string version_hash = bll::history::TableHash(table.get());
  table.reset();
  Json out = Json::object();
  out["versionId"] = entity::ObjectIdHex(meta.id);
  out["replacedAt"] = meta.replaced_at;
  out["replacedBy"] = ReplacedBy(meta.by);
  AppendSummary(out, g);
  AppendLive(out, *options_.tables, project, g, version_hash);
  out["lastRefresh"] = Millis(bll::refresh_status::Last(project));
  out["findings"] = Findings(bll::FindFlaws(g));
  web::ResJSONText(c, 200, ObjectWithRows(out, g));
}

void TankCapacityRead::Restore(web::Context& c, const std::string& tank_number, const std::string& version_id) {
  // Restoring is possible only when a store was configured; without one the request ends here and
  // nothing is changed.
  if (!options_.store) {
    web::ResError(c, errors::ErrInternalServer);
    return;
  }
  const std::string project = web::GetProjectName(c);
  bll::history::Replacer by;
  by.user_id = c.FormValue("userId");
  by.user_name = c.FormValue("userName");
  by.client_address = c.ClientIP();
  bool not_found = false;
  if (Error err = options_.store->Restore(project, tank_number, version_id, std::move(by), &not_found)) {
    // Only a missing table or version forces a 404; for other failures the status is left to
    // ResError.
    web::ResError(c, err, not_found ? std::optional<int>(404) : std::nullopt);
    return;
  }
  // As after an upload: a failure leaves the table to the next refresh, the answer unchanged.
  if (options_.activate_on_restore) (void)Activate(project, tank_number);
  web::ResOK(c);
}

}  // namespace kesto::app::api
