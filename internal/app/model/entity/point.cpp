#include "internal/app/model/entity/point.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "internal/app/model/entity/point_detail.h"
#include "service/util/json/json.h"

namespace kesto::entity {
namespace {

using nlohmann::json;

// Length of the valid UTF-8 sequence at s[i], or 0 (overlong forms, surrogates and code points
// above U+10FFFF are invalid).
size_t ValidRuneLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return (b(i + k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && cont(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Senders may put bytes that are not UTF-8 into strings; the platform's readers take each such
// byte as U+FFFD rather than refusing the reading. The JSON parser insists on UTF-8, so such
// bytes are replaced before parsing (outside strings they stay a syntax error either way).
// Returns false when `payload` is valid as it is.
bool ReplaceInvalidUtf8(std::string_view payload, std::string& fixed) {
  size_t i = 0;
  while (i < payload.size()) {
    size_t n = ValidRuneLength(payload, i);
    if (n == 0) break;
    i += n;
  }
  if (i == payload.size()) return false;
  fixed.assign(payload.substr(0, i));
  while (i < payload.size()) {
    size_t n = ValidRuneLength(payload, i);
    if (n == 0) {
      fixed += "\xEF\xBF\xBD";
      ++i;
    } else {
      fixed.append(payload.substr(i, n));
      i += n;
    }
  }
  return true;
}

std::string_view KindOf(json::value_t t) {
  switch (t) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    default: return "number";
  }
}

// SAX handler that reads a reading in one pass: the top-level keys are matched to the record's
// fields as they come (so a later key overwrites an earlier one, as in document order), the
// values under "fields" are built in place, and nesting is bounded.
class PointReader {
 public:
  explicit PointReader(Point& p) : p_(p) {}

  Error Result(bool parsed) const {
    if (!parsed) return Error::New(parse_error_);
    return type_error_;
  }

  bool null() { return Scalar(json(nullptr)); }
  bool boolean(bool v) { return Scalar(json(v)); }
  bool number_integer(std::int64_t v) { return Scalar(json(v)); }
  bool number_unsigned(std::uint64_t v) { return Scalar(json(v)); }
  bool number_float(double v, const std::string& text) {
    float_text_ = &text;
    bool ok = Scalar(json(v));
    float_text_ = nullptr;
    return ok;
  }
  bool string(std::string& v) { return Scalar(json(std::move(v))); }
  bool binary(json::binary_t&) { return Scalar(json(nullptr)); }  // never produced by the JSON reader

  bool key(std::string& k) {
    if (skipping_) return true;
    if (depth_ == 1) {
      target_ = Classify(k);
    } else {
      key_ = std::move(k);
    }
    return true;
  }

  bool start_object(std::size_t) { return StartContainer(true); }
  bool start_array(std::size_t) { return StartContainer(false); }
  bool end_object() { return EndContainer(); }
  bool end_array() { return EndContainer(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    parse_error_ = std::string(what);
    return false;
  }

 private:
  enum class Target { kIgnore, kId, kFields, kTime };

  static Target Classify(std::string_view k) {
    switch (ClassifyPointKey(k)) {
      case PointKey::kId: return Target::kId;
      case PointKey::kFields: return Target::kFields;
      case PointKey::kTime: return Target::kTime;
      default: return Target::kIgnore;
    }
  }

  static std::string_view TargetName(Target t) {
    switch (t) {
      case Target::kId: return "id";
      case Target::kFields: return "fields";
      case Target::kTime: return "time";
      default: return "";
    }
  }

  // Keeps the first kind mismatch; reading goes on so that a syntax error later in the
  // payload is still the one reported.
  void TypeError(std::string text) {
    if (!type_error_) type_error_ = Error::New(std::move(text));
  }

  void WrongKind(std::string_view kind, std::string_view want) {
    if (depth_ == 0) {
      TypeError(fmt::format("json: cannot read {} as a reading (want an object)", kind));
    } else {
      TypeError(fmt::format("json: cannot read {} as \"{}\" (want {})", kind, TargetName(target_), want));
    }
  }

  bool Scalar(json v) {
    if (skipping_) return true;
    if (depth_ == 0) {
      if (!v.is_null()) WrongKind(KindOf(v.type()), "");
      return true;
    }
    if (depth_ == 1) {
      switch (target_) {
        case Target::kIgnore: break;
        case Target::kId:
          if (v.is_string()) {
            p_.ID = std::move(v.get_ref<std::string&>());
          } else if (!v.is_null()) {
            WrongKind(KindOf(v.type()), "a string");
          }
          break;
        case Target::kTime:
          if (v.is_number_integer() && !v.is_number_unsigned()) {
            p_.UnixTime = v.get<std::int64_t>();
          } else if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
              TypeError(fmt::format("json: cannot read number {} as \"time\" (out of the 64-bit integer range)", u));
            } else {
              p_.UnixTime = static_cast<std::int64_t>(u);
            }
          } else if (v.is_number_float()) {
            TypeError(fmt::format("json: cannot read number {} as \"time\" (want an integer in the 64-bit range)",
                                  float_text_ ? *float_text_ : std::string("?")));
          } else if (!v.is_null()) {
            WrongKind(KindOf(v.type()), "an integer");
          }
          break;
        case Target::kFields:
          if (v.is_null()) {
            p_.Fields.clear();
          } else {
            WrongKind(KindOf(v.type()), "an object");
          }
          break;
      }
      return true;
    }
    Place(std::move(v));
    return true;
  }

  // Puts a value below "fields": as a field, or into the container being built.
  json* Place(json v) {
    if (depth_ == 2) {
      json& slot = p_.Fields[key_];
      slot = std::move(v);
      return &slot;
    }
    json& parent = *stack_.back();
    if (parent.is_object()) {
      json& slot = parent[key_];
      slot = std::move(v);
      return &slot;
    }
    parent.push_back(std::move(v));
    return &parent.back();
  }

  bool StartContainer(bool object) {
    if (depth_ >= kMaxPointDepth) {
      parse_error_ = fmt::format("json: nesting deeper than {} levels", kMaxPointDepth);
      return false;
    }
    if (skipping_) {
      ++depth_;
      return true;
    }
    if (depth_ == 0) {
      if (!object) Skip(KindOf(json::value_t::array), "");
      ++depth_;
      return true;
    }
    if (depth_ == 1) {
      if (target_ == Target::kFields && object) {
        in_fields_ = true;  // entries join those read so far
      } else {
        std::string_view want = target_ == Target::kId ? "a string" : target_ == Target::kTime ? "an integer" : "an object";
        if (target_ == Target::kIgnore) want = "";
        Skip(object ? "object" : "array", want);
      }
      ++depth_;
      return true;
    }
    stack_.push_back(Place(object ? json::object() : json::array()));
    ++depth_;
    return true;
  }

  // Skips the container value that starts here; a known key gets a kind error.
  void Skip(std::string_view kind, std::string_view want) {
    if (depth_ == 0 || target_ != Target::kIgnore) WrongKind(kind, want);
    skipping_ = true;
    skip_base_ = depth_;
  }

  bool EndContainer() {
    --depth_;
    if (skipping_) {
      if (depth_ == skip_base_) skipping_ = false;
      return true;
    }
    if (depth_ >= 2) {
      stack_.pop_back();
    } else if (depth_ == 1) {
      in_fields_ = false;
    }
    return true;
  }

  Point& p_;
  int depth_ = 0;                  // open containers
  Target target_ = Target::kIgnore;  // field of the value that follows a top-level key
  bool in_fields_ = false;
  bool skipping_ = false;
  int skip_base_ = 0;            // depth at which the skipped container started
  std::string key_;              // pending key below "fields"
  std::vector<json*> stack_;     // containers being built below a field
  const std::string* float_text_ = nullptr;
  std::string parse_error_;
  Error type_error_;
};

}  // namespace

PointKey ClassifyPointKey(std::string_view k) {
  // Exact names first; only then the case-insensitive comparison.
  if (k == "id") return PointKey::kId;
  if (k == "fields") return PointKey::kFields;
  if (k == "time") return PointKey::kTime;
  if (KeyFoldEquals(k, "id")) return PointKey::kId;
  if (KeyFoldEquals(k, "fields")) return PointKey::kFields;
  if (KeyFoldEquals(k, "time")) return PointKey::kTime;
  return PointKey::kIgnore;
}

Error ReadPoint(std::string_view payload, Point& out) {
  if (detail::ReadPointFast(payload, out)) return {};
  return detail::ReadPointStrict(payload, out);
}

Error detail::ReadPointStrict(std::string_view payload, Point& out) {
  out = Point{};
  std::string fixed;
  if (ReplaceInvalidUtf8(payload, fixed)) payload = fixed;
  PointReader reader(out);
  bool parsed = json::sax_parse(payload.begin(), payload.end(), &reader);
  return reader.Result(parsed);
}

namespace {
// The parts of a written reading around its fields.
void AppendPointHead(std::string& s, std::string_view id) {
  s += "{\"id\":";
  kesto::json::AppendString(s, id);
  s += ",\"fields\":";
}
void AppendPointTail(std::string& s, std::int64_t time) {
  s += ",\"time\":";
  const fmt::format_int digits(time);
  s.append(digits.data(), digits.size());
  s += '}';
}
}  // namespace

Error WritePoint(const Point& p, std::string& out) {
  std::string s;
  s.reserve(64 + p.ID.size() + 32 * p.Fields.size());
  AppendPointHead(s, p.ID);
  if (p.Fields.empty()) {
    s += "null";
  } else {
    char sep = '{';
    for (const auto& [name, value] : p.Fields) {
      s += sep;
      sep = ',';
      kesto::json::AppendString(s, name);
      s += ':';
      if (value.is_number_float()) {
        if (Error err = kesto::json::AppendFloat(s, value.get<double>())) return err;
      } else {
        std::string v;
        if (Error err = kesto::json::Marshal(value, v)) return err;
        s += v;
      }
    }
    s += '}';
  }
  AppendPointTail(s, p.UnixTime);
  out += s;
  return {};
}

Error WriteNumberPoint(std::string_view id, std::span<const NumberField> fields, std::int64_t time, std::string& out) {
  // Written in place; a failure cuts `out` back to its length before.
  const std::size_t before = out.size();
  out.reserve(before + 64 + id.size() + 32 * fields.size());
  AppendPointHead(out, id);
  if (fields.empty()) {
    out += "null";
  } else {
    char sep = '{';
    for (const NumberField& f : fields) {
      if (Error err = kesto::json::AppendNumberMember(out, sep, f.name, f.value, f.decimals)) {
        out.resize(before);
        return err;
      }
      sep = ',';
    }
    out += '}';
  }
  AppendPointTail(out, time);
  return {};
}

}  // namespace kesto::entity
