#pragma once
// Conversions between configuration records and generic JSON-like trees.
//
// A record is any type with a ForEachField overload (fields.h; the program's own record adds
// one beside it). Its fields are text (std::string, LogHook), bool, std::int64_t,
// std::uint64_t, std::uint16_t, lists of text and nested records.
//
// Decoding matches a tree's keys to field names without regard to case (when several keys
// match one field, the last one wins), ignores unknown keys and leaves a field whose key is
// absent, or whose value is null, as it is. Two modes:
//  - Lenient, for configuration files: a number or boolean may be written as text, a text
//    may fill a number or boolean field, a text with commas fills a list (split at each
//    comma), a single value fills a one-element list, an empty text is 0 / false / an empty
//    list. Integers must be whole and fit the field; a text field never fails.
//  - Strict, for the JSON round trip of CopyByJson: every value must have the field's own
//    JSON type (numbers must be whole and fit).
// Errors name the field by its dotted path (HTTP.Port) and never echo a text field's value.
//
// The JSON form (ToJSON, to_json) writes fields in declaration order under their names;
// integers stay integers, an empty list is written as null.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "service/config/fields.h"
#include "service/config/sections.h"
#include "service/util/errors/error.h"

namespace kesto::config {

// The generic tree of a loaded file: maps keep the file's key order.
using Tree = nlohmann::ordered_json;

struct AnyFieldVisitor {
  template <class T>
  void operator()(std::string_view, T&) const {}
};

template <class T>
concept Record = requires(T& t) {
  ForEachField(t, AnyFieldVisitor{});
};

enum class DecodeMode { Lenient, Strict };

namespace detail {

bool EqualFold(std::string_view a, std::string_view b);
std::string JoinPath(const std::string& path, std::string_view name);
// A short description of a value for error texts: "a map", "a list", "text \"abc\"" …
std::string Describe(const nlohmann::ordered_json& v);
std::string Describe(const nlohmann::json& v);
// Parses an integer written as text: optional sign, decimal digits or a 0x / 0o / 0b prefix,
// "_" between digits. An empty text is 0.
bool ParseInteger(std::string_view s, bool& negative, std::uint64_t& magnitude);
// "1", "t", "T", "TRUE", "true", "True" and the matching false forms; an empty text is false.
bool ParseBool(std::string_view s, bool& out);
// The text form of a number: integers in decimal, other numbers in their shortest form
// without exponent.
std::string FloatText(double v);

template <class I>
bool FitsMagnitude(bool negative, std::uint64_t m, I& out) {
  if (negative) {
    if constexpr (std::is_signed_v<I>) {
      // -(2^63) is the one magnitude above the positive range.
      if (m > static_cast<std::uint64_t>(std::numeric_limits<I>::max()) + 1) return false;
      out = m == 0 ? 0 : static_cast<I>(-static_cast<I>(m - 1) - 1);
      return true;
    } else {
      if (m != 0) return false;
      out = 0;
      return true;
    }
  }
  if (m > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return false;
  out = static_cast<I>(m);
  return true;
}

template <class I>
bool FitsDouble(double d, I& out) {
  if (!std::isfinite(d) || std::trunc(d) != d) return false;
  // 2^64 and 2^63 are exact doubles: the comparison against them is exact.
  if (d < 0) {
    if (-d > 9223372036854775808.0) return false;
    return FitsMagnitude(true, static_cast<std::uint64_t>(-d), out);
  }
  if (d >= 18446744073709551616.0) return false;
  return FitsMagnitude(false, static_cast<std::uint64_t>(d), out);
}

template <class I>
constexpr const char* IntTypeName() {
  if constexpr (std::is_same_v<I, std::uint16_t>)
    return "uint16";
  else if constexpr (std::is_signed_v<I>)
    return "int";
  else
    return "uint";
}

template <class J>
std::string JsonTypeName(const J& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "null";
}

template <class J>
std::string NumberText(const J& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return std::to_string(v.template get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.template get<std::uint64_t>());
  return FloatText(v.template get<double>());
}

}  // namespace detail

template <class J>
class Decoder {
 public:
  explicit Decoder(DecodeMode mode) : mode_(mode) {}

  // Fills `rec` from `tree` (a map, or null for nothing). On error `rec` may be partly filled.
  template <class T>
  Error Decode(const J& tree, T& rec) {
    err_.clear();
    if (!Value(tree, rec, "")) return Error::New(err_);
    return {};
  }

 private:
  bool lenient() const { return mode_ == DecodeMode::Lenient; }

  bool Fail(const std::string& path, std::string_view want, const J& got) {
    if (lenient()) {
      err_ = "'" + path + "' expected " + std::string(want) + ", got " + detail::Describe(got);
    } else {
      std::string what = detail::JsonTypeName(got);
      if (got.is_number()) what += " " + detail::NumberText(got);
      err_ = "cannot unmarshal " + what + " into field " + path + " of type " + std::string(want);
    }
    return false;
  }

  template <class T>
  bool Value(const J& v, T& out, const std::string& path) {
    if (v.is_null()) return true;
    if constexpr (Record<T>) {
      if (!v.is_object()) return Fail(path, lenient() ? "a map" : "object", v);
      bool ok = true;
      ForEachField(out, [&](std::string_view name, auto& member) {
        if (!ok) return;
        const J* found = nullptr;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (detail::EqualFold(it.key(), name)) found = &it.value();
        }
        if (found != nullptr) ok = Value(*found, member, detail::JoinPath(path, name));
      });
      return ok;
    } else if constexpr (std::is_same_v<T, std::string>) {
      return Text(v, out, path);
    } else if constexpr (std::is_same_v<T, LogHook>) {
      return Text(v, out.value, path);
    } else if constexpr (std::is_same_v<T, bool>) {
      return Bool(v, out, path);
    } else if constexpr (std::is_integral_v<T>) {
      return Integer(v, out, path);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      return List(v, out, path);
    } else {
      static_assert(sizeof(T) == 0, "field type without a decoding");
    }
  }

  bool Text(const J& v, std::string& out, const std::string& path) {
    if (v.is_string()) {
      out = v.template get<std::string>();
      return true;
    }
    if (lenient()) {
      if (v.is_number()) {
        out = detail::NumberText(v);
        return true;
      }
      if (v.is_boolean()) {
        out = v.template get<bool>() ? "true" : "false";
        return true;
      }
      return Fail(path, "a text", v);
    }
    return Fail(path, "string", v);
  }

  bool Bool(const J& v, bool& out, const std::string& path) {
    if (v.is_boolean()) {
      out = v.template get<bool>();
      return true;
    }
    if (lenient()) {
      if (v.is_number()) {
        out = v.template get<double>() != 0;
        return true;
      }
      if (v.is_string() && detail::ParseBool(v.template get_ref<const std::string&>(), out)) return true;
      return Fail(path, "a boolean", v);
    }
    return Fail(path, "bool", v);
  }

  template <class I>
  bool Integer(const J& v, I& out, const std::string& path) {
    const char* name = detail::IntTypeName<I>();
    std::string want = lenient() ? std::string("an integer (") + name + ")" : std::string(name);
    if (v.is_number_unsigned()) {
      if (detail::FitsMagnitude(false, v.template get<std::uint64_t>(), out)) return true;
      return Fail(path, want, v);
    }
    if (v.is_number_integer()) {
      std::int64_t i = v.template get<std::int64_t>();
      std::uint64_t m = i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
      if (detail::FitsMagnitude(i < 0, m, out)) return true;
      return Fail(path, want, v);
    }
    if (v.is_number_float()) {
      if (detail::FitsDouble(v.template get<double>(), out)) return true;
      return Fail(path, want, v);
    }
    if (lenient()) {
      if (v.is_boolean()) {
        out = v.template get<bool>() ? 1 : 0;
        return true;
      }
      if (v.is_string()) {
        bool negative = false;
        std::uint64_t m = 0;
        if (detail::ParseInteger(v.template get_ref<const std::string&>(), negative, m) &&
            detail::FitsMagnitude(negative, m, out)) {
          return true;
        }
      }
    }
    return Fail(path, want, v);
  }

  bool List(const J& v, std::vector<std::string>& out, const std::string& path) {
    if (v.is_array()) {
      std::vector<std::string> items;
      items.reserve(v.size());
      size_t i = 0;
      for (const auto& el : v) {
        std::string s;  // a null entry stays an empty text
        if (!el.is_null() && !Text(el, s, path + "[" + std::to_string(i) + "]")) return false;
        items.push_back(std::move(s));
        ++i;
      }
      out = std::move(items);
      return true;
    }
    if (lenient()) {
      if (v.is_string()) {
        const auto& s = v.template get_ref<const std::string&>();
        out.clear();
        if (s.empty()) return true;
        size_t start = 0;
        for (;;) {
          size_t comma = s.find(',', start);
          out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
        return true;
      }
      if (v.is_number() || v.is_boolean()) {
        std::string s;
        Text(v, s, path);
        out = {std::move(s)};
        return true;
      }
      return Fail(path, "a list", v);
    }
    return Fail(path, "[]string", v);
  }

  DecodeMode mode_;
  std::string err_;
};

// The JSON form of a record (see above).
template <class J, class T>
void ToJSON(J& j, const T& rec) {
  if constexpr (Record<T>) {
    j = J::object();
    ForEachField(rec, [&](std::string_view name, const auto& member) {
      J v;
      ToJSON(v, member);
      j[std::string(name)] = std::move(v);
    });
  } else if constexpr (std::is_same_v<T, LogHook>) {
    j = rec.value;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (rec.empty()) {
      j = nullptr;
    } else {
      j = J::array();
      for (const auto& s : rec) j.push_back(s);
    }
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    j = static_cast<std::uint64_t>(rec);
  } else {
    j = rec;
  }
}

// nlohmann::json hooks, so that sections convert with `json j = section;` / `j.get_to(section)`
// (CopyByJson). from_json decodes strictly and throws std::runtime_error with the decoder's
// error text.
template <class BasicJsonType, Record T>
void to_json(BasicJsonType& j, const T& rec) {
  ToJSON(j, rec);
}

template <class BasicJsonType, Record T>
void from_json(const BasicJsonType& j, T& rec) {
  Decoder<BasicJsonType> d(DecodeMode::Strict);
  if (auto err = d.Decode(j, rec)) throw std::runtime_error(err.message());
}

}  // namespace kesto::config
