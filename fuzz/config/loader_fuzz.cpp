// Configuration texts of any content, in each supported format, through the whole loading
// sequence after the file is read: parse, environment overrides, lenient decoding into the
// record, decoding of encoded values, printing. Every outcome must be a value or an error.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/app/config/config.h"

namespace {

constexpr std::string_view kKey = "kesto-test-key-0123456789abcdefg";
constexpr std::string_view kTypes[] = {"json", "yaml", "toml"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view type = kTypes[data[0] % 3];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  kesto::config::Tree tree;
  if (kesto::config::ParseConfigText(text, type, tree)) return 0;
  kesto::config::ApplyEnvOverrides(tree, [](const std::string& name) -> std::optional<std::string> {
    if (name == "HTTP.PORT") return "9090";
    if (name == "REDIS.ADDRS") return "a:1,ENC(Yjoy)";
    if (name == "REDIS.PASSWORD") return "AES(LIXRY7jFChPJYmfmIQ+lmQ==)";
    return std::nullopt;
  });
  kesto::appconfig::Config c;
  kesto::config::Decoder<kesto::config::Tree> decoder(kesto::config::DecodeMode::Lenient);
  if (decoder.Decode(tree, c)) return 0;
  if (kesto::config::DecryptConfig(c, kesto::config::FixedKey(std::string(kKey)))) return 0;
  std::string printed = kesto::appconfig::FormatForPrint(c);
  if (printed.empty()) __builtin_trap();
  return 0;
}
