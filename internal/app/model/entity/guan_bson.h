#pragma once
// BSON form of the capacity tables as stored in the collection "guan" of a project's database.
//
// Stored layout, fields in this order, every field always present (none left out when empty):
//   "_id"         ObjectId
//   "guanBianHao" string
//   "guanDatas"   array of {"yeweiGaodu": double, "guanTiJi": double, "midu": double}
//   "type"        string
//   "userId"      string
//   "userName"    string
//   "uploadTime"  date (milliseconds, UTC); a table without upload time stores the zero
//                 instant 0001-01-01T00:00:00Z (kZeroTimeMillis), which reads back as none.

#include <bson/bson.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/app/model/entity/guan.h"
#include "service/util/errors/error.h"

namespace kesto::entity {

// 0001-01-01T00:00:00Z in milliseconds since the Unix epoch: the zero instant that platform
// services store for a missing time.
inline constexpr std::int64_t kZeroTimeMillis = -62135596800000;

// A fresh object id (time, machine, process and counter, as the document store makes them).
ObjectId NewObjectId();
// 24 lower-case hex digits.
std::string ObjectIdHex(const ObjectId& id);
// Reads 24 hex digits (either case); false for anything else.
bool ParseObjectIdHex(std::string_view hex, ObjectId& out);
bool IsZero(const ObjectId& id);

// Appends the fields of `guan` to `doc` in the stored layout above. `Id` is written as it is:
// the writer generates it (NewObjectId) before the first store and keeps it afterwards.
// False only when the document would exceed the BSON size limit.
bool AppendGuan(bson_t* doc, const Guan& guan);
bool AppendGuanData(bson_t* doc, const GuanData& row);

// Decodes a stored document into `out` (reset first). Unknown keys are ignored; a missing key
// or a null value leaves the field at its zero value. Numbers may be stored as double, int32
// or int64; texts as string or symbol. Any other kind of value for a known key fails with an
// error naming the key, for instance
//   "error decoding key guanDatas.3.midu: cannot decode string into a double".
Error ReadGuan(const bson_t* doc, Guan& out);
Error ReadGuanData(const bson_t* doc, GuanData& out);

}  // namespace kesto::entity
