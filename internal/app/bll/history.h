#pragma once
// Version history of the capacity tables: before a tank's document in "guan" is replaced (an
// upload or a restore), the document being replaced is copied, whole, into the collection
// "guan_history" of the same project database. The "guan" layout itself never changes.
//
// One history document per replaced table ("version"), fields in this order:
//   "_id"             ObjectId   the version id
//   "guanBianHao"     string     the tank number (the replaced document's)
//   "tableId"         ObjectId   "_id" of the replaced "guan" document
//   "replacedAt"      date       when it was replaced (ms, UTC), by the writing instance's clock
//   "action"          string     "upload" or "restore"
//   "restoredVersion" string     the version id a restore brought back ("" for an upload)
//   "byUserId", "byUserName", "clientAddress"
//                     string     who replaced it: the form's "userId" and "userName" and the
//                                client address of the request (each cut to 256 bytes)
//   "uploadTime"      date|null  the replaced table's own upload (measuring) time
//   "userId", "userName", "type"
//                     string     the replaced table's own fields (cut to 256 bytes; whole in
//                                "table")
//   "rows"            int64      its number of rows
//   "heightMin", "heightMax"
//                     double|null its height range (NaN heights left out; null without rows)
//   "tableHash"       string     SHA-256 (hex) of the replaced document's stored bytes
//   "seq"             int64      the version's number within its tank: one past the tank's
//                                highest, taken under the tank's turn (1 for the first)
//   "table"           binary     the replaced "guan" document, byte for byte as it was stored
//                                (generic binary subtype 0 holding its BSON; any BSON reader
//                                decodes it, e.g. bson.decode(doc["table"]) in Python)
// The summary fields let the version list be read without the tables. The table is kept as
// its bytes rather than as an embedded document: exact whatever wrote it, and a single value
// for the store instead of one nested document per row (a copy costs a third of an embedded
// one on FerretDB).
//
// Crash safety: the copy is written (and acknowledged) before the replacement is sent, so a
// process that dies between the two leaves the old table in "guan" and a copy of it in
// "guan_history"; such a leftover is recognisable because its "tableHash" equals the hash of
// the current document (the version list marks it "current").
//
// Order: versions are ordered by "seq", then "replacedAt", then "_id", for the list and for
// the bound alike. "seq" is taken under the tank's turn, which every instance sharing the store
// takes, so it never runs backwards between instances whose clocks disagree; "replacedAt" and
// "_id" only order the documents written before "seq" existed, which have no "seq" and count
// as older than every numbered version.
//
// Bound: with a limit N > 0 only the newest N versions of a tank are kept; older ones are
// deleted after each replacement, never the copy that replacement wrote. 0 keeps every
// version. Reads always name one tank ("guanBianHao" equality) and the list reads at
// most kMaxVersionsListed versions, without their tables.

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/model/entity/guan.h"
#include "service/context/context.h"
#include "service/init/mongodb/mongodb.h"
#include "service/util/errors/error.h"

namespace kesto::bll::history {

inline constexpr std::string_view kCollection = "guan_history";
// Versions one list answer holds at most (the newest ones).
inline constexpr std::size_t kMaxVersionsListed = 200;
// Texts of the replacer and the table's own summary texts are kept up to this many bytes.
inline constexpr std::size_t kMaxTextBytes = 256;

// Who replaced a table, and how.
struct Replacer {
  std::string user_id;
  std::string user_name;
  std::string client_address;
  std::string action = "upload";    // "upload" or "restore"
  std::string restored_version;     // restore: the version id brought back
};

// One version as listed (everything but the table).
struct Version {
  entity::ObjectId id{};
  entity::ObjectId table_id{};
  std::int64_t replaced_at = 0;  // ms since the Unix epoch
  Replacer by;
  std::optional<std::int64_t> upload_time;
  std::string user_id, user_name, type;
  std::int64_t rows = 0;
  std::optional<double> height_min, height_max;
  std::string table_hash;
  std::optional<std::int64_t> seq;  // none for a version written before versions were numbered
};

// SHA-256 of the document's stored bytes, 64 lower-case hex digits.
std::string TableHash(const bson_t* doc);

// Writes the copy of `replaced` (the "guan" document about to be replaced, decoded as
// `decoded`) with `by` and `replaced_at_ms`, numbered one past the tank's highest "seq"; the
// caller holds the tank's turn, so no other copy of the tank is numbered meanwhile. `*written`
// (when given) gets the copy's "_id". The first copy of a project in this process also asks the
// store for the index on ("guanBianHao", "seq", "replacedAt", "_id") (a store that refuses it
// is logged once and served without). Errors: the store's.
Error Copy(mongodb::Client& db, const Context& ctx, std::string_view project, const bson_t* replaced,
           const entity::Guan& decoded, const Replacer& by, std::int64_t replaced_at_ms,
           entity::ObjectId* written = nullptr);

// Deletes the versions of `tank` beyond the newest `keep` (nothing when keep is 0), except
// `written`, the copy of the caller's own turn, which is kept whatever its place.
Error Prune(mongodb::Client& db, const Context& ctx, std::string_view project, std::string_view tank,
            std::uint32_t keep, const entity::ObjectId& written);

// The newest versions of `tank`, newest first, at most `max`; `more` tells whether older
// ones exist beyond them.
Error List(mongodb::Client& db, const Context& ctx, std::string_view project, std::string_view tank,
           std::size_t max, std::vector<Version>& out, bool& more);

// The version `id` of `tank`: `*found` tells whether there is one; then `meta` (when given)
// gets its fields and `table` (when given) a copy of its stored table. Errors: the store's,
// or "历史版本文档损坏:<what>" for a version without a readable table.
Error Find(mongodb::Client& db, const Context& ctx, std::string_view project, std::string_view tank,
           const entity::ObjectId& id, Version* meta, mongodb::Bson* table, bool* found);

}  // namespace kesto::bll::history
