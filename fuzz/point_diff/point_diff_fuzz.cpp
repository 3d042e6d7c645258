// Differential check of the two reading readers: for every input the fast reader either leaves
// it to the strict reader or gives exactly the strict reader's reading — same id, same time,
// same fields with the same kinds of value (an integer 1 is not a float 1.0) and the same bits.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/app/model/entity/point.h"
#include "internal/app/model/entity/point_detail.h"

namespace {

using nlohmann::json;

bool Same(const json& a, const json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::object: {
      if (a.size() != b.size()) return false;
      auto i = a.begin();
      auto j = b.begin();
      for (; i != a.end(); ++i, ++j) {
        if (i.key() != j.key() || !Same(i.value(), j.value())) return false;
      }
      return true;
    }
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t k = 0; k < a.size(); ++k) {
        if (!Same(a[k], b[k])) return false;
      }
      return true;
    }
    case json::value_t::number_float:
      return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    default: return a == b;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  kesto::entity::Point fast;
  if (!kesto::entity::detail::ReadPointFast(payload, fast)) return 0;
  kesto::entity::Point strict;
  if (kesto::entity::detail::ReadPointStrict(payload, strict)) __builtin_trap();  // fast accepted, strict refused
  if (fast.ID != strict.ID || fast.UnixTime != strict.UnixTime) __builtin_trap();
  if (fast.Fields.size() != strict.Fields.size()) __builtin_trap();
  auto i = fast.Fields.begin();
  for (const auto& [name, value] : strict.Fields) {
    if (i->first != name || !Same(i->second, value)) __builtin_trap();
    ++i;
  }
  return 0;
}
