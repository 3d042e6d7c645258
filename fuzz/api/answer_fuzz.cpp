// Fuzzes the reading of platform answers: any text either decodes into the business's lists or
// yields an error, never a crash, however deep or malformed; an error text stays bounded.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/app/model/entity/guan.h"
#include "service/api/client.h"

namespace {

template <class T>
void Decode(const nlohmann::json& v) {
  std::vector<T> list;
  kesto::Error err = kesto::api::Into(list).Decode(v);
  if (err && err.message().size() > 4096) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nlohmann::json v;
  kesto::Error err = kesto::api::ParsePeerJSON(std::string_view(reinterpret_cast<const char*>(data), size), v);
  if (err) {
    if (err.message().size() > 4096) std::abort();
    return 0;
  }
  Decode<kesto::entity::NodeObj>(v);
  Decode<kesto::entity::ModelObj>(v);
  Decode<kesto::entity::Project>(v);
  return 0;
}
