/*
 * Replaces encoded text values by their plain text, either throughout a JSON tree (decodeValue) or
 * in one text (DecodeText). Walk descends maps and lists and hands each text to DecodeText, which
 * picks the base64 or AES branch by prefix or leaves the text alone. The AES branch takes its key
 * from the KeyCache, so the provider runs at the first such value and its result, key or error,
 * serves the later ones. The first error ends the walk, with earlier values already replaced.
 */
#include "service/config/decrypt.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "service/config/tree.h"
#include "service/util/aaes/aaes.h"

namespace kesto::config {

namespace {

constexpr std::string_view kAbort = "解析密码错误,";

// A key of the wrong length is wiped before clear(), which resets the length but need not erase
// the bytes; the size is saved first for the message.
Error CheckKeyLength(std::string& key, const char* source) {
  if (key.size() != kKeySize) {
    size_t got = key.size();
    OPENSSL_cleanse(key.data(), key.size());
    key.clear();
    return Error::New(std::string("the AES decoding key from ") + source + " must be " +
                      std::to_string(kKeySize) + " bytes long, it is " + std::to_string(got));
  }
  return {};
}

Error ReadKeyFile(const std::string& path, std::string& key) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Error::New(std::string("cannot read the AES key file named by ") + kKeyFileEnv + " (" + path +
                      "): " + std::strerror(errno));
  }
  constexpr size_t kMaxKeyFile = 4096;  // a key file is tiny; anything larger is a mistake
  // The extra byte tells a file of exactly 4096 bytes (n = 4096, passes the limit) from a larger
  // one (n = 4097, refused).
  std::vector<char> buf(kMaxKeyFile + 1);
  in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  auto n = static_cast<size_t>(in.gcount());
  key.assign(buf.data(), n);
  OPENSSL_cleanse(buf.data(), buf.size());
  if (n > kMaxKeyFile) {
    OPENSSL_cleanse(key.data(), key.size());
    key.clear();
    return Error::New(std::string("the AES key file named by ") + kKeyFileEnv + " is too large");
  }
  // A text file usually ends with a line break; a 32-byte binary key is taken as it is.
  if (key.size() != kKeySize) {
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  }
  // A 33-byte file ending in "\n" or a 34-byte one ending in "\r\n" is down to 32 bytes here.
  return CheckKeyLength(key, kKeyFileEnv);
}

// ENC: the inner text must be valid base64.
Error DecodeEnc(std::string& s, const std::string& path) {
  std::string plain;
  std::string_view inner(s);
  // "ENC(QUJD)" has 9 bytes; dropping 4 in front and 1 behind leaves "QUJD", which decodes to
  // "ABC".
  inner.remove_prefix(4);
  inner.remove_suffix(1);
  if (auto err = aaes::Base64Decode(inner, plain)) {
    return Error::New(std::string(kAbort) + "invalid base64 in ENC(...) value of " + path + ": " +
                      err.message());
  }
  s = std::move(plain);
  return {};
}

Error DecodeAes(std::string& s, KeyCache& keys) {
  const std::string* key = nullptr;
  if (auto err = keys.Get(&key)) return Error::New(std::string(kAbort) + err.message());
  std::string plain;
  std::string_view inner(s);
  inner.remove_prefix(4);
  inner.remove_suffix(1);
  if (auto err = aaes::Decrypt(inner, *key, plain)) return Error::New(std::string(kAbort) + err.message());
  // inner is a view into s, so s is overwritten only once decryption is done; on error it keeps
  // its encoded text.
  s = std::move(plain);
  return {};
}

bool Enclosed(const std::string& s, std::string_view prefix) {
  return s.size() >= 4 && s.compare(0, prefix.size(), prefix) == 0 && s.back() == ')';
}

// The root has depth 0, and a value at exactly kMaxNestingDepth is still accepted. The path grows
// on the way down: "Redis", "Redis.Addrs", "Redis.Addrs[0]".
Error Walk(json::Value& v, KeyCache& keys, const std::string& path, int depth) {
  if (depth > kMaxNestingDepth) {
    return Error::New(std::string(kAbort) + path + ": nesting deeper than " +
                      std::to_string(kMaxNestingDepth) + " levels");
  }
  if (v.is_string()) return detail::DecodeText(v.get_ref<std::string&>(), keys, path);
  if (v.is_array()) {
    size_t i = 0;
    for (auto& el : v) {
      if (auto err = Walk(el, keys, path + "[" + std::to_string(i++) + "]", depth + 1)) return err;
    }
    return {};
  }
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (auto err = Walk(it.value(), keys, path.empty() ? it.key() : path + "." + it.key(), depth + 1))
        return err;
    }
  }
  return {};
}

}  // namespace

KeyProvider KeyFromEnvironment() {
  return [](std::string& key) -> Error {
    const char* file = std::getenv(kKeyFileEnv);
    // A named file decides alone: if reading it fails, that error is returned and kKeyEnv is not
    // tried. An empty variable counts as unset.
    if (file != nullptr && *file != '\0') return ReadKeyFile(file, key);
    const char* value = std::getenv(kKeyEnv);
    if (value != nullptr && *value != '\0') {
      key = value;
      return CheckKeyLength(key, kKeyEnv);
    }
    return Error::New(std::string("no AES decoding key: set ") + kKeyFileEnv +
                      " to the path of a file holding the " + std::to_string(kKeySize) + "-byte key, or " +
                      kKeyEnv + " to the key");
  };
}

KeyProvider FixedKey(std::string key) {
  return [key = std::move(key)](std::string& out) -> Error {
    out = key;
    return {};
  };
}

KeyCache::~KeyCache() { OPENSSL_cleanse(key_.data(), key_.size()); }

// On success *key points into this cache and must not outlive it; on error *key is left unset.
Error KeyCache::Get(const std::string** key) {
  if (!asked_) {
    // Set whatever the outcome, so a failure is remembered too and later calls return the same
    // err_.
    asked_ = true;
    if (!provider_) {
      err_ = Error::New("no AES decoding key");
    } else {
      err_ = provider_(key_);
    }
  }
  if (err_) return err_;
  *key = &key_;
  return {};
}

Error decodeValue(json::Value& v, KeyCache& keys, const std::string& path) { return Walk(v, keys, path, 0); }

Error detail::DecodeText(std::string& s, KeyCache& keys, const std::string& path) {
  // The result is not examined again: an ENC text that decodes to "AES(...)" stays as that text.
  if (Enclosed(s, "ENC(")) return DecodeEnc(s, path);
  if (s.size() >= 5 && Enclosed(s, "AES(")) return DecodeAes(s, keys);
  return {};
}

}  // namespace kesto::config
