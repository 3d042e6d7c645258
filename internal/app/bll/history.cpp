#include "internal/app/bll/history.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <cmath>
#include <mutex>
#include <set>
#include <utility>

#include "internal/app/model/entity/guan_bson.h"
#include "service/logger/logger.h"
#include "service/util/logtext/logtext.h"

namespace kesto::bll::history {
namespace {

// Prefix of `s` of at most `max` bytes that does not end inside a UTF-8 character.
std::string_view Cut(std::string_view s, std::size_t max = kMaxTextBytes) {
  if (s.size() <= max) return s;
  // s[n] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut would
  // split a character, so n moves back to that character's lead byte. With max 256 and a
  // three-byte character at bytes 255 to 257, s[256] is a continuation and s[255] a lead byte, so
  // 255 bytes are kept.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

void AppendText(bson_t* doc, const char* key, std::string_view value) {
  // The length is passed explicitly because a string_view need not end in a NUL; the -1 lets
  // libbson measure the key, which must be NUL-terminated.
  bson_append_utf8(doc, key, -1, value.data(), static_cast<int>(value.size()));
}

void AppendOid(bson_t* doc, const char* key, const entity::ObjectId& id) {
  bson_oid_t oid;
  std::copy(id.begin(), id.end(), oid.bytes);
  bson_append_oid(doc, key, -1, &oid);
}

// An absent value is written as null rather than left out, so every version document has the same
// fields; Double reads the null back as no value.
void AppendOptionalDouble(bson_t* doc, const char* key, const std::optional<double>& v) {
  if (v) {
    bson_append_double(doc, key, -1, *v);
  } else {
    bson_append_null(doc, key, -1);
  }
}

// {"guanBianHao": tank}: an exact equality, never a pattern.
mongodb::Bson ByTank(std::string_view tank) {
  mongodb::Bson filter = mongodb::NewBson();
  AppendText(filter.get(), "guanBianHao", tank);
  return filter;
}

// Newest first: by "seq", which no clock moves; a document without it sorts after every
// numbered one (a missing field orders as null, below numbers), and among those the older
// "replacedAt" order stays, "_id" breaking ties of one millisecond.
void AppendNewestFirst(bson_t* opts) {
  bson_t sort;
  bson_append_document_begin(opts, "sort", -1, &sort);
  bson_append_int32(&sort, "seq", -1, -1);
  bson_append_int32(&sort, "replacedAt", -1, -1);
  bson_append_int32(&sort, "_id", -1, -1);
  bson_append_document_end(opts, &sort);
}

std::string Text(const bson_iter_t& it) {
  if (!BSON_ITER_HOLDS_UTF8(&it)) return {};
  std::uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  // Copied by length, since the iterator only points into the document's buffer, which the result
  // outlives.
  return std::string(s, len);
}

std::optional<double> Double(const bson_iter_t& it) {
  if (BSON_ITER_HOLDS_DOUBLE(&it)) return bson_iter_double(&it);
  return std::nullopt;
}

entity::ObjectId Oid(const bson_iter_t& it) {
  entity::ObjectId id{};
  if (BSON_ITER_HOLDS_OID(&it)) {
    const bson_oid_t* oid = bson_iter_oid(&it);
    std::copy(std::begin(oid->bytes), std::end(oid->bytes), id.begin());
  }
  return id;
}

// The listed fields of a history document; unknown or mistyped fields stay at their zero value.
Version ReadVersion(const bson_t* doc) {
  Version v;
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return v;
  while (bson_iter_next(&it)) {
    const std::string_view key = bson_iter_key(&it);
    if (key == "_id") {
      v.id = Oid(it);
    } else if (key == "tableId") {
      v.table_id = Oid(it);
    } else if (key == "replacedAt" && BSON_ITER_HOLDS_DATE_TIME(&it)) {
      v.replaced_at = bson_iter_date_time(&it);
    } else if (key == "action") {
      v.by.action = Text(it);
    } else if (key == "restoredVersion") {
      v.by.restored_version = Text(it);
    } else if (key == "byUserId") {
      v.by.user_id = Text(it);
    } else if (key == "byUserName") {
      v.by.user_name = Text(it);
    } else if (key == "clientAddress") {
      v.by.client_address = Text(it);
    } else if (key == "uploadTime" && BSON_ITER_HOLDS_DATE_TIME(&it)) {
      const std::int64_t t = bson_iter_date_time(&it);
      if (t != entity::kZeroTimeMillis) v.upload_time = t;
    } else if (key == "userId") {
      v.user_id = Text(it);
    } else if (key == "userName") {
      v.user_name = Text(it);
    } else if (key == "type") {
      v.type = Text(it);
    } else if (key == "rows") {
      if (BSON_ITER_HOLDS_INT64(&it) || BSON_ITER_HOLDS_INT32(&it)) v.rows = bson_iter_as_int64(&it);
    } else if (key == "heightMin") {
      v.height_min = Double(it);
    } else if (key == "heightMax") {
      v.height_max = Double(it);
    } else if (key == "tableHash") {
      v.table_hash = Text(it);
    } else if (key == "seq") {
      if (BSON_ITER_HOLDS_INT64(&it) || BSON_ITER_HOLDS_INT32(&it)) v.seq = bson_iter_as_int64(&it);
    }
  }
  return v;
}

// Projects and stores whose index request was answered (made or refused) in this process.
bool FirstCopyOf(std::string_view project) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> seen;  // guarded by mu
  std::lock_guard lock(mu);
  // The project is recorded here, before the caller sends its request, so of several threads
  // making a first copy just one gets true; the others go on to their insert without waiting for
  // the index.
  return seen.emplace(project).second;
}

void EnsureIndex(mongodb::Client& db, const Context& ctx, std::string_view project) {
  mongodb::Bson cmd = mongodb::NewBson();
  AppendText(cmd.get(), "createIndexes", kCollection);
  bson_t indexes, index, key;
  bson_append_array_begin(cmd.get(), "indexes", -1, &indexes);
  bson_append_document_begin(&indexes, "0", -1, &index);
  bson_append_document_begin(&index, "key", -1, &key);
  bson_append_int32(&key, "guanBianHao", -1, 1);
  bson_append_int32(&key, "seq", -1, -1);
  bson_append_int32(&key, "replacedAt", -1, -1);
  bson_append_int32(&key, "_id", -1, -1);
  bson_append_document_end(&index, &key);
  AppendText(&index, "name", "tank_seq");
  bson_append_document_end(&indexes, &index);
  bson_append_array_end(cmd.get(), &indexes);
  if (Error err = db.RunCommand(ctx, project, cmd.get())) {
    logger::Errorf("创建罐容表历史索引失败:{}", logtext::Clip(err.message()));
  }
}

// The number of the next version of `tank`: one past its highest "seq", 1 when none has one.
Error NextSeq(mongodb::Client& db, const Context& ctx, std::string_view project, std::string_view tank,
              std::int64_t& next) {
  mongodb::Bson opts = mongodb::NewBson();
  AppendNewestFirst(opts.get());
  bson_t projection;
  bson_append_document_begin(opts.get(), "projection", -1, &projection);
  bson_append_int32(&projection, "seq", -1, 1);
  bson_append_document_end(opts.get(), &projection);
  bson_append_int64(opts.get(), "limit", -1, 1);
  next = 1;
  return db.Find(ctx, project, kCollection, ByTank(tank).get(), opts.get(), [&](mongodb::Document d) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, d.bson, "seq") && (BSON_ITER_HOLDS_INT64(&it) || BSON_ITER_HOLDS_INT32(&it))) {
      // The store is a peer like any other: a number at the top of the range is not stepped past.
      const std::int64_t highest = bson_iter_as_int64(&it);
      next = highest < std::numeric_limits<std::int64_t>::max() ? std::max<std::int64_t>(highest, 0) + 1 : highest;
    }
    return false;
  });
}

}  // namespace

std::string TableHash(const bson_t* doc) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Hashes the raw BSON, length header included, so two documents with equal values but another
  // field order or number type get different hashes. SHA-256 gives 32 bytes, hence 64 digits.
  EVP_Digest(bson_get_data(doc), doc->len, md, &len, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

Error Copy(mongodb::Client& db, const Context& ctx, std::string_view project, const bson_t* replaced,
           const entity::Guan& decoded, const Replacer& by, std::int64_t replaced_at_ms,
           entity::ObjectId* written) {
  if (FirstCopyOf(project)) EnsureIndex(db, ctx, project);
  // Read under the tank's turn, so that no other copy of this tank takes the same number.
  std::int64_t seq = 1;
  if (Error err = NextSeq(db, ctx, project, decoded.GuanBianHao, seq)) return err;
  std::optional<double> hmin, hmax;
  for (const auto& r : decoded.GuanDatas) {
    if (std::isnan(r.YeweiGaodu)) continue;
    hmin = hmin ? std::min(*hmin, r.YeweiGaodu) : r.YeweiGaodu;
    hmax = hmax ? std::max(*hmax, r.YeweiGaodu) : r.YeweiGaodu;
  }
  const std::string hash = TableHash(replaced);
  const entity::ObjectId id = entity::NewObjectId();
  if (written) *written = id;
  const mongodb::DocumentWriter write = [&](mongodb::DocumentOut out) {
    bson_t* doc = out.bson;
    AppendOid(doc, "_id", id);
    AppendText(doc, "guanBianHao", decoded.GuanBianHao);
    AppendOid(doc, "tableId", decoded.Id);
    bson_append_date_time(doc, "replacedAt", -1, replaced_at_ms);
    AppendText(doc, "action", by.action);
    AppendText(doc, "restoredVersion", Cut(by.restored_version));
    AppendText(doc, "byUserId", Cut(by.user_id));
    AppendText(doc, "byUserName", Cut(by.user_name));
    AppendText(doc, "clientAddress", Cut(by.client_address));
    if (decoded.UploadTime) {
      bson_append_date_time(doc, "uploadTime", -1, *decoded.UploadTime);
    } else {
      bson_append_null(doc, "uploadTime", -1);
    }
    AppendText(doc, "userId", Cut(decoded.UserID));
    AppendText(doc, "userName", Cut(decoded.UserName));
    AppendText(doc, "type", Cut(decoded.Type));
    bson_append_int64(doc, "rows", -1, static_cast<std::int64_t>(decoded.GuanDatas.size()));
    AppendOptionalDouble(doc, "heightMin", hmin);
    AppendOptionalDouble(doc, "heightMax", hmax);
    AppendText(doc, "tableHash", hash);
    bson_append_int64(doc, "seq", -1, seq);
    // The stored bytes themselves: exact whatever wrote them, and one value for the store to
    // keep instead of a document per row.
    return bson_append_binary(doc, "table", -1, BSON_SUBTYPE_BINARY, bson_get_data(replaced), replaced->len);
  };
  return db.InsertOne(ctx, project, kCollection, write);
}

Error Prune(mongodb::Client& db, const Context& ctx, std::string_view project, std::string_view tank,
            std::uint32_t keep, const entity::ObjectId& written) {
  if (keep == 0) return {};
  bson_oid_t own;
  std::copy(written.begin(), written.end(), own.bytes);
  // In rounds of at most 1000 ids, so that a history grown before the limit was set is cut
  // without holding all of its ids at once.
  constexpr int kBatch = 1000;
  for (int round = 0; round < 100; ++round) {
    mongodb::Bson opts = mongodb::NewBson();
    AppendNewestFirst(opts.get());
    bson_t projection;
    bson_append_document_begin(opts.get(), "projection", -1, &projection);
    bson_append_int32(&projection, "_id", -1, 1);
    bson_append_document_end(opts.get(), &projection);
    bson_append_int64(opts.get(), "skip", -1, keep);
    bson_append_int64(opts.get(), "limit", -1, kBatch);
    std::vector<bson_oid_t> ids;
    std::size_t listed = 0;
    Error err = db.Find(ctx, project, kCollection, ByTank(tank).get(), opts.get(), [&](mongodb::Document d) {
      ++listed;
      bson_iter_t it;
      // This turn's own copy stays even should it sort among the old ones: deleting it would
      // leave the table it holds in neither collection.
      if (bson_iter_init_find(&it, d.bson, "_id") && BSON_ITER_HOLDS_OID(&it) &&
          !bson_oid_equal(bson_iter_oid(&it), &own)) {
        ids.push_back(*bson_iter_oid(&it));
      }
      return true;
    });
    if (err) return err;
    if (ids.empty()) return {};
    mongodb::Bson cmd = mongodb::NewBson();
    AppendText(cmd.get(), "delete", kCollection);
    // One statement per id, each an equality on "_id": the form every store looks up by its
    // primary key (FerretDB scans the collection for "$in").
    bson_t deletes;
    bson_append_array_begin(cmd.get(), "deletes", -1, &deletes);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::string idx = std::to_string(i);
      bson_t one, q;
      bson_append_document_begin(&deletes, idx.c_str(), -1, &one);
      bson_append_document_begin(&one, "q", -1, &q);
      bson_append_oid(&q, "_id", -1, &ids[i]);
      bson_append_document_end(&one, &q);
      bson_append_int32(&one, "limit", -1, 1);
      bson_append_document_end(&deletes, &one);
    }
    bson_append_array_end(cmd.get(), &deletes);
    if (Error e = db.RunCommand(ctx, project, cmd.get())) return e;
    if (listed < static_cast<std::size_t>(kBatch)) return {};
  }
  return {};
}

Error List(mongodb::Client& db, const Context& ctx, std::string_view project, std::string_view tank,
           std::size_t max, std::vector<Version>& out, bool& more) {
  out.clear();
  more = false;
  mongodb::Bson opts = mongodb::NewBson();
  AppendNewestFirst(opts.get());
  bson_t projection;
  bson_append_document_begin(opts.get(), "projection", -1, &projection);
  bson_append_int32(&projection, "table", -1, 0);
  bson_append_document_end(opts.get(), &projection);
  // One more than asked for, to learn whether older versions exist. With max 200 the limit is 201:
  // the 201st document sets `more` and ends the read without being added. With max 0 the list
  // stays empty and `more` still tells whether there is a version.
  bson_append_int64(opts.get(), "limit", -1, static_cast<std::int64_t>(max) + 1);
  return db.Find(ctx, project, kCollection, ByTank(tank).get(), opts.get(), [&](mongodb::Document d) {
    if (out.size() == max) {
      more = true;
      return false;
    }
    out.push_back(ReadVersion(d.bson));
    return true;
  });
}

Error Find(mongodb::Client& db, const Context& ctx, std::string_view project, std::string_view tank,
           const entity::ObjectId& id, Version* meta, mongodb::Bson* table, bool* found) {
  *found = false;
  mongodb::Bson filter = mongodb::NewBson();
  AppendOid(filter.get(), "_id", id);
  // Matching the tank as well as the id makes a version id of another tank come back as not found.
  AppendText(filter.get(), "guanBianHao", tank);
  mongodb::Bson doc;
  if (Error err = db.FindOne(ctx, project, kCollection, filter.get(), &doc, found)) return err;
  if (!*found) return {};
  // Filled before the table is checked, so after a damaged-table error `*found` is true and `meta`
  // is already set. A caller that passes no `table` can still read the fields of such a version.
  if (meta) *meta = ReadVersion(doc.get());
  if (table) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc.get(), "table") || !BSON_ITER_HOLDS_BINARY(&it)) {
      return Error::New("历史版本文档损坏:table不是二进制数据");
    }
    bson_subtype_t subtype;
    std::uint32_t len = 0;
    const std::uint8_t* data = nullptr;
    bson_iter_binary(&it, &subtype, &len, &data);
    bson_t view;
    // bson_init_static checks the length against the one in the BSON header, and bson_validate
    // walks the structure. `view` only borrows the bytes inside `doc`, which is freed on return,
    // so the caller has to be given a copy.
    if (!bson_init_static(&view, data, len) || !bson_validate(&view, BSON_VALIDATE_NONE, nullptr)) {
      return Error::New("历史版本文档损坏:table不是有效的BSON文档");
    }
    *table = mongodb::CopyBson(&view);
  }
  return {};
}

}  // namespace kesto::bll::history
