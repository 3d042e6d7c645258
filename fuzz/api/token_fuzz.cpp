// Fuzzes the decoding of stored tokens: any text either decodes or yields an error, and a
// decoded token written back as JSON decodes to the same token.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/api/client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kesto::api::AuthToken;
  AuthToken t;
  if (kesto::api::DecodeAuthToken(std::string_view(reinterpret_cast<const char*>(data), size), &t)) return 0;
  const std::string again =
      nlohmann::json{{"tokenType", t.TokenType}, {"expiresAt", t.ExpiresAt}, {"accessToken", t.AccessToken}}.dump();
  AuthToken u;
  if (kesto::api::DecodeAuthToken(again, &u) || u.TokenType != t.TokenType || u.ExpiresAt != t.ExpiresAt ||
      u.AccessToken != t.AccessToken) {
    std::abort();
  }
  return 0;
}
