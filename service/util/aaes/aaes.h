#pragma once
// Decryption of "AES(...)" configuration values: standard base64 (RFC 4648 alphabet with "="
// padding), AES in CBC mode whose initialisation vector is the first 16 bytes of the key, and
// PKCS#7 padding removal.

#include <string>
#include <string_view>

#include "service/util/errors/error.h"

namespace kesto::aaes {

// The text of every fault of the cipher text itself (length, padding).
inline constexpr std::string_view kBadCipherText = "加密字符串错误";

// Decodes standard base64. Line breaks ("\r", "\n") are skipped; padding is required. On a
// fault returns "illegal base64 data at input byte N" (N: offset of the faulty byte in `in`)
// and leaves in `out` what the complete groups before the fault decode to.
Error Base64Decode(std::string_view in, std::string& out);

// base64 text → AES-CBC decryption with `key` (16, 24 or 32 bytes selects AES-128/192/256;
// IV = first 16 bytes of the key) → PKCS#7 padding removal. Errors: the base64 error, "crypto/aes:
// invalid key size N", or kBadCipherText when the cipher text is not a whole number of 16-byte
// blocks or its padding count exceeds its length. `plain` is set only on success.
Error Decrypt(std::string_view data, std::string_view key, std::string& plain);

// Removes the padding whose length is the last byte's value. Only that count is checked: 0
// keeps the data as it is, a count equal to the length leaves nothing. Empty data or a count
// larger than the data give kBadCipherText.
Error pkcs7UnPadding(std::string& data);

}  // namespace kesto::aaes
