#pragma once
// CopyByJson: copies a value into another through its JSON form, with the rules of the JSON
// facility: the source is written with Marshal and the text is read back into the
// destination. A generic destination (Value or Ordered) receives every number as a 64-bit
// float, so integers above 2^53 come back rounded; a typed destination converts through its
// nlohmann::json from_json hook (errors thrown there are reported, not propagated).

#include <exception>
#include <string>
#include <type_traits>

#include "service/util/errors/error.h"
#include "service/util/json/json.h"

namespace kesto::json {

// Turns every integer of `v` into a 64-bit float, as a generic JSON reader stores numbers.
void NumbersToFloat(Value& v);
void NumbersToFloat(Ordered& v);

// Errors: "dst cannot be nil", "src cannot be nil", "unable to marshal src: %s",
// "unable to unmarshal into dst: %s".
template <class Dst, class Src>
Error CopyByJson(Dst* dst, const Src* src) {
  if (dst == nullptr) return Error::New("dst cannot be nil");
  if (src == nullptr) return Error::New("src cannot be nil");
  std::string text;
  try {
    Value j = *src;
    if (auto err = Marshal(j, text)) return Error::New("unable to marshal src: " + err.message());
  } catch (const std::exception& e) {
    return Error::New(std::string("unable to marshal src: ") + e.what());
  }
  try {
    if constexpr (std::is_same_v<Dst, Value> || std::is_same_v<Dst, Ordered>) {
      Dst tree;
      if (auto err = Unmarshal(text, tree))
        return Error::New("unable to unmarshal into dst: " + err.message());
      NumbersToFloat(tree);
      *dst = std::move(tree);
    } else {
      Value tree;
      if (auto err = Unmarshal(text, tree))
        return Error::New("unable to unmarshal into dst: " + err.message());
      tree.get_to(*dst);
    }
  } catch (const std::exception& e) {
    return Error::New(std::string("unable to unmarshal into dst: ") + e.what());
  }
  return {};
}

}  // namespace kesto::json
