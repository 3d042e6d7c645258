// The value decoder and the cipher functions on inputs of any content: a JSON tree when the
// input reads as one, and the input itself inside "ENC(...)" and "AES(...)".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/config/decrypt.h"
#include "service/util/aaes/aaes.h"
#include "service/util/json/json.h"

namespace {

constexpr std::string_view kKey = "kesto-test-key-0123456789abcdefg";

void DecodeOne(kesto::json::Value v) {
  kesto::config::KeyCache keys(kesto::config::FixedKey(std::string(kKey)));
  (void)kesto::config::decodeValue(v, keys, "X");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);

  kesto::json::Value tree;
  if (!kesto::json::Unmarshal(input, tree)) DecodeOne(std::move(tree));
  DecodeOne("ENC(" + input + ")");
  DecodeOne("AES(" + input + ")");

  std::string plain;
  if (!kesto::aaes::Decrypt(input, kKey, plain) && plain.size() > size) __builtin_trap();
  std::string raw = input;
  if (!kesto::aaes::pkcs7UnPadding(raw) && raw.size() > size) __builtin_trap();
  return 0;
}
