/*
 * Converts capacity tables between Guan records and libbson documents, and object ids between raw
 * bytes and hex text. Writing goes from AppendGuan through AppendGuanData for each row, and the
 * order of the append calls fixes the stored field order. Reading walks a document with an
 * iterator, picks the destination by key name and hands the value to a small typed reader that
 * accepts several BSON kinds. An Error that tests true means failure, and the first one ends the
 * decoding and goes straight back to the caller. The functions share no state beyond their
 * arguments.
 */
#include "internal/app/model/entity/guan_bson.h"

#include <fmt/format.h>

#include <cstring>

namespace kesto::entity {
namespace {

// Supplies the wording for DecodeError only; decoding decisions compare the type codes themselves,
// so changing a text here changes messages and nothing else.
const char* KindName(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_DOUBLE: return "double";
    case BSON_TYPE_UTF8: return "string";
    case BSON_TYPE_DOCUMENT: return "embedded document";
    case BSON_TYPE_ARRAY: return "array";
    case BSON_TYPE_BINARY: return "binary";
    case BSON_TYPE_UNDEFINED: return "undefined";
    case BSON_TYPE_OID: return "objectID";
    case BSON_TYPE_BOOL: return "boolean";
    case BSON_TYPE_DATE_TIME: return "datetime";
    case BSON_TYPE_NULL: return "null";
    case BSON_TYPE_REGEX: return "regex";
    case BSON_TYPE_DBPOINTER: return "dbPointer";
    case BSON_TYPE_CODE: return "javascript";
    case BSON_TYPE_SYMBOL: return "symbol";
    case BSON_TYPE_CODEWSCOPE: return "code with scope";
    case BSON_TYPE_INT32: return "32-bit integer";
    case BSON_TYPE_TIMESTAMP: return "timestamp";
    case BSON_TYPE_INT64: return "64-bit integer";
    case BSON_TYPE_DECIMAL128: return "128-bit decimal";
    case BSON_TYPE_MINKEY: return "min key";
    case BSON_TYPE_MAXKEY: return "max key";
    default: return "unknown";
  }
}

Error DecodeError(std::string_view key, bson_type_t got, std::string_view want) {
  return Error::New(fmt::format("error decoding key {}: cannot decode {} into a {}", key, KindName(got), want));
}

bool IsNullish(bson_type_t t) { return t == BSON_TYPE_NULL || t == BSON_TYPE_UNDEFINED; }

// Overwrites `out` for every accepted kind, null included, so a repeated key ends with its last
// value. On a refused kind `out` keeps what it had.
Error ReadDouble(const bson_iter_t* it, std::string_view key, double& out) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE: out = bson_iter_double(it); return {};
    case BSON_TYPE_INT32: out = bson_iter_int32(it); return {};
    // A double holds integers exactly only up to 2^53; larger stored values are rounded here.
    case BSON_TYPE_INT64: out = static_cast<double>(bson_iter_int64(it)); return {};
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED: out = 0; return {};
    default: return DecodeError(key, bson_iter_type(it), "double");
  }
}

// Copies by the length libbson reports instead of stopping at a NUL, so text with embedded zero
// bytes survives. The copy also frees `out` from the lifetime of the BSON buffer.
Error ReadString(const bson_iter_t* it, std::string_view key, std::string& out) {
  uint32_t len = 0;
  switch (bson_iter_type(it)) {
    case BSON_TYPE_UTF8: {
      const char* s = bson_iter_utf8(it, &len);
      out.assign(s, len);
      return {};
    }
    case BSON_TYPE_SYMBOL: {
      const char* s = bson_iter_symbol(it, &len);
      out.assign(s, len);
      return {};
    }
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED: out.clear(); return {};
    default: return DecodeError(key, bson_iter_type(it), "string");
  }
}

// Expects an iterator placed before the first field, since the loop advances before it reads.
// `prefix` serves only error messages and must carry its own trailing dot: "guanDatas.3." and
// "midu" give "guanDatas.3.midu".
Error ReadRow(bson_iter_t* it, const std::string& prefix, GuanData& out) {
  out = GuanData{};
  while (bson_iter_next(it)) {
    const char* k = bson_iter_key(it);
    double* target = nullptr;
    if (std::strcmp(k, "yeweiGaodu") == 0) {
      target = &out.YeweiGaodu;
    } else if (std::strcmp(k, "guanTiJi") == 0) {
      target = &out.GuanTiJi;
    } else if (std::strcmp(k, "midu") == 0) {
      target = &out.Midu;
    } else {
      continue;
    }
    if (Error err = ReadDouble(it, prefix + k, *target)) return err;
  }
  return {};
}

}  // namespace

ObjectId NewObjectId() {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  ObjectId id;
  std::memcpy(id.data(), oid.bytes, id.size());
  return id;
}

std::string ObjectIdHex(const ObjectId& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(24, '0');
  for (size_t i = 0; i < id.size(); ++i) {
    // The high half of each byte comes first: 0x4f at index 0 puts '4' at position 0 and 'f' at
    // position 1.
    out[2 * i] = kHex[id[i] >> 4];
    out[2 * i + 1] = kHex[id[i] & 0xf];
  }
  return out;
}

// Decodes into a local id and assigns `out` only at the end, so a bad digit anywhere leaves the
// caller's value untouched.
bool ParseObjectIdHex(std::string_view hex, ObjectId& out) {
  // This check also keeps the indexing below in range: the last byte, i = 11, reads positions 22
  // and 23.
  if (hex.size() != 24) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  ObjectId id;
  for (size_t i = 0; i < id.size(); ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The shift binds tighter than the or: "4f" gives 4 << 4 | 15 = 79.
    id[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  out = id;
  return true;
}

// True for a value-initialised id, which is also what ReadGuan leaves when "_id" is missing or
// null.
bool IsZero(const ObjectId& id) {
  for (auto b : id) {
    if (b != 0) return false;
  }
  return true;
}

bool AppendGuanData(bson_t* doc, const GuanData& row) {
  return BSON_APPEND_DOUBLE(doc, "yeweiGaodu", row.YeweiGaodu) && BSON_APPEND_DOUBLE(doc, "guanTiJi", row.GuanTiJi) &&
         BSON_APPEND_DOUBLE(doc, "midu", row.Midu);
}

// When this returns false, `doc` may already hold some of the fields and should not be stored.
bool AppendGuan(bson_t* doc, const Guan& guan) {
  bson_oid_t oid;
  std::memcpy(oid.bytes, guan.Id.data(), guan.Id.size());
  if (!BSON_APPEND_OID(doc, "_id", &oid)) return false;
  if (!bson_append_utf8(doc, "guanBianHao", -1, guan.GuanBianHao.data(), static_cast<int>(guan.GuanBianHao.size())))
    return false;
  // `rows` writes into the buffer of `doc`, so nothing may be appended to `doc` itself until the
  // array is ended.
  bson_t rows;
  if (!BSON_APPEND_ARRAY_BEGIN(doc, "guanDatas", &rows)) return false;
  bool ok = true;
  char index_buf[16];
  for (size_t i = 0; ok && i < guan.GuanDatas.size(); ++i) {
    const char* index_key = nullptr;
    // BSON arrays are documents keyed "0", "1", "2" and so on. libbson may point index_key at a
    // constant string instead of index_buf, so only index_key may be used afterwards. The buffer
    // is ample for the ten digits of a uint32 and the final NUL.
    bson_uint32_to_string(static_cast<uint32_t>(i), &index_key, index_buf, sizeof index_buf);
    bson_t row;
    ok = bson_append_document_begin(&rows, index_key, -1, &row) && AppendGuanData(&row, guan.GuanDatas[i]);
    ok = bson_append_document_end(&rows, &row) && ok;
  }
  // The end call stands before `ok` so that it runs even after a row has failed; swapping the
  // operands would skip it and leave the array open.
  ok = bson_append_array_end(doc, &rows) && ok;
  if (!ok) return false;
  return bson_append_utf8(doc, "type", -1, guan.Type.data(), static_cast<int>(guan.Type.size())) &&
         bson_append_utf8(doc, "userId", -1, guan.UserID.data(), static_cast<int>(guan.UserID.size())) &&
         bson_append_utf8(doc, "userName", -1, guan.UserName.data(), static_cast<int>(guan.UserName.size())) &&
         BSON_APPEND_DATE_TIME(doc, "uploadTime", guan.UploadTime.value_or(kZeroTimeMillis));
}

Error ReadGuanData(const bson_t* doc, GuanData& out) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return Error::New("error decoding guanDatas row: invalid document");
  // With an empty prefix, errors name the bare field, such as "midu".
  return ReadRow(&it, "", out);
}

// Accepts the keys in any order. After an error `out` holds whatever was decoded up to that point.
// Index is left empty by the reset, so lookups by height need it built separately.
Error ReadGuan(const bson_t* doc, Guan& out) {
  out = Guan{};
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return Error::New("error decoding guan: invalid document");
  while (bson_iter_next(&it)) {
    const char* k = bson_iter_key(&it);
    bson_type_t t = bson_iter_type(&it);
    if (std::strcmp(k, "_id") == 0) {
      if (t == BSON_TYPE_OID) {
        std::memcpy(out.Id.data(), bson_iter_oid(&it)->bytes, out.Id.size());
      } else if (IsNullish(t)) {
        out.Id = ObjectId{};
      } else {
        return DecodeError(k, t, "ObjectID");
      }
    } else if (std::strcmp(k, "guanBianHao") == 0) {
      if (Error err = ReadString(&it, k, out.GuanBianHao)) return err;
    } else if (std::strcmp(k, "type") == 0) {
      if (Error err = ReadString(&it, k, out.Type)) return err;
    } else if (std::strcmp(k, "userId") == 0) {
      if (Error err = ReadString(&it, k, out.UserID)) return err;
    } else if (std::strcmp(k, "userName") == 0) {
      if (Error err = ReadString(&it, k, out.UserName)) return err;
    } else if (std::strcmp(k, "uploadTime") == 0) {
      if (t == BSON_TYPE_DATE_TIME) {
        std::int64_t ms = bson_iter_date_time(&it);
        // Only this exact value means no upload time; a stored 0, the Unix epoch itself, is kept
        // as a real time.
        if (ms == kZeroTimeMillis) {
          out.UploadTime.reset();
        } else {
          out.UploadTime = ms;
        }
      } else if (IsNullish(t)) {
        out.UploadTime.reset();
      } else {
        return DecodeError(k, t, "time");
      }
    } else if (std::strcmp(k, "guanDatas") == 0) {
      // Clearing here makes a repeated "guanDatas" key replace the earlier rows instead of adding
      // to them.
      out.GuanDatas.clear();
      if (IsNullish(t)) continue;
      if (t != BSON_TYPE_ARRAY) return DecodeError(k, t, "list of rows");
      bson_iter_t rows;
      if (!bson_iter_recurse(&it, &rows)) return Error::New("error decoding key guanDatas: invalid array");
      size_t index = 0;
      while (bson_iter_next(&rows)) {
        // The index counts positions and ignores the stored array keys; the fourth row gets
        // "guanDatas.3.".
        std::string prefix = fmt::format("guanDatas.{}.", index++);
        bson_type_t rt = bson_iter_type(&rows);
        GuanData row;
        if (rt == BSON_TYPE_DOCUMENT) {
          bson_iter_t fields;
          if (!bson_iter_recurse(&rows, &fields))
            return Error::New(fmt::format("error decoding key {}: invalid document", prefix.substr(0, prefix.size() - 1)));
          if (Error err = ReadRow(&fields, prefix, row)) return err;
        } else if (!IsNullish(rt)) {
          // Dropping the trailing dot makes the message name the row itself, for example
          // "guanDatas.3".
          return DecodeError(prefix.substr(0, prefix.size() - 1), rt, "row");
        }
        // A null row is kept as a row of zeros, so later rows hold their positions.
        out.GuanDatas.push_back(row);
      }
    }
  }
  return {};
}

}  // namespace kesto::entity
