#pragma once
// Encoded configuration values. Any text value may be written as "ENC(" + base64 + ")"
// (merely encoded) or "AES(" + base64 + ")" (AES-256-CBC with the operator's decoding key);
// DecryptConfig replaces every such value of a record by its plain text. The prefixes are
// matched exactly (upper case), and a text without the closing ")" is plain text.
//
// The decoding key is supplied outside the configuration file, through the environment:
// KESTO_AES_KEY_FILE names a file holding the key (a trailing line break is ignored), or
// KESTO_AES_KEY holds the key itself; the file wins when both are set. The key is 32 bytes;
// the CBC initialisation vector is its first 16 bytes. It is read only when an "AES(...)"
// value is present, and never written anywhere.

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "service/config/decode.h"
#include "service/config/sections.h"
#include "service/util/errors/error.h"
#include "service/util/json/json.h"

namespace kesto::config {

inline constexpr const char* kKeyFileEnv = "KESTO_AES_KEY_FILE";
inline constexpr const char* kKeyEnv = "KESTO_AES_KEY";
inline constexpr size_t kKeySize = 32;

// Fills `key` with the decoding key, or returns why it cannot.
using KeyProvider = std::function<Error(std::string& key)>;

// The key from KESTO_AES_KEY_FILE or KESTO_AES_KEY (see above). Errors name the variable and
// the problem (unset, unreadable file, wrong length) but never the key.
KeyProvider KeyFromEnvironment();
// A fixed key, for tests and tools.
KeyProvider FixedKey(std::string key);

// Asks the provider once, on first use, and wipes the key when it goes.
class KeyCache {
 public:
  explicit KeyCache(KeyProvider provider) : provider_(std::move(provider)) {}
  ~KeyCache();
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;
  Error Get(const std::string** key);

 private:
  KeyProvider provider_;
  bool asked_ = false;
  std::string key_;
  Error err_;
};

namespace detail {
// The value decoder on one text: an "ENC(...)" or "AES(...)" text becomes its plain text,
// any other text stays. Errors as for decodeValue.
Error DecodeText(std::string& s, KeyCache& keys, const std::string& path);

// Applies DecodeText to every text of a field: text, LogHook, each element of a list, and
// every field of a nested record; numbers and booleans are not touched.
template <class T>
Error DecodeFields(T& v, KeyCache& keys, const std::string& path) {
  if constexpr (Record<T>) {
    Error err;
    ForEachField(v, [&](std::string_view name, auto& member) {
      if (!err) err = DecodeFields(member, keys, JoinPath(path, name));
    });
    return err;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return DecodeText(v, keys, path);
  } else if constexpr (std::is_same_v<T, LogHook>) {
    return DecodeText(v.value, keys, path);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    for (size_t i = 0; i < v.size(); ++i) {
      if (auto err = DecodeText(v[i], keys, path + "[" + std::to_string(i) + "]")) return err;
    }
    return {};
  } else {
    return {};
  }
}
}  // namespace detail

// The value decoder: replaces, in place and at any depth of maps and lists, every "ENC(...)"
// and "AES(...)" text of `v` by its plain text; map keys, numbers, booleans and null stay.
// `path` names `v` in error texts. Errors (the whole text reported at start-up):
//   "解析密码错误,%v" with the Decrypt error or the key error for an AES value;
//   "解析密码错误,invalid base64 in ENC(...) value of PATH: %v" for an ENC value whose inner text
//   is not valid base64.
// Trees nested deeper than kMaxNestingDepth (tree.h) are refused.
Error decodeValue(json::Value& v, KeyCache& keys, const std::string& path);

// The walk over a record (any type with a ForEachField overload, decode.h): the value
// decoder is applied to every text field in place, at any depth of its sections, named by
// its dotted path (Redis.Password, Redis.Addrs[0]). The record is the only representation:
// no field goes through JSON or a float, so every integer keeps its exact value (up to
// INT64_MAX and UINT64_MAX). Errors: those of the value decoder; the caller ends start-up
// on error. On error the record may be partly decoded.
template <Record T>
Error DecryptConfig(T& record, const KeyProvider& provider = KeyFromEnvironment()) {
  KeyCache keys(provider);
  return detail::DecodeFields(record, keys, "");
}

}  // namespace kesto::config
