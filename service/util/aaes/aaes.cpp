/*
 * Turns an encrypted, base64-encoded value back into plain text with OpenSSL. Decrypt drives the
 * steps: Base64Decode yields the cipher bytes, CipherForKey picks the AES variant from the key
 * length, OpenSSL decrypts in CBC mode, and pkcs7UnPadding cuts the tail. The first error ends the
 * chain, and the caller's string is assigned only after the last step. The functions share no
 * mutable state, only a decode table built at compile time.
 */
#include "service/util/aaes/aaes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <climits>
#include <memory>

namespace kesto::aaes {

namespace {

// Lets CipherCtx free the context on every way out of Decrypt, early error returns included.
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Maps a byte to its 6-bit value ("A" is 0, "a" is 26, "/" is 63) and all others to -1. "=" and
// line breaks are -1 too, so Base64Decode has to handle them before the lookup.
constexpr std::array<signed char, 256> MakeDecodeTable() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

Error CorruptInput(size_t offset) {
  return Error::New("illegal base64 data at input byte " + std::to_string(offset));
}

// Takes the size in bytes. Each accepted key has at least 16, which Decrypt relies on when it
// reads the IV from the key's start.
const EVP_CIPHER* CipherForKey(size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

}  // namespace

// Gathers four 6-bit symbols into 24 bits and writes them as three bytes: "Zm9v" is 25, 38, 61,
// 47, which gives 0x666F6F, "foo".
Error Base64Decode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size() / 4 * 3);
  std::array<unsigned, 4> sym{};
  std::array<size_t, 4> pos{};
  size_t n = 0;  // symbols of the current group
  size_t i = 0;
  auto skip_breaks = [&] {
    while (i < in.size() && (in[i] == '\r' || in[i] == '\n')) ++i;
  };
  for (;;) {
    skip_breaks();
    if (i == in.size()) break;
    char c = in[i];
    if (c == '=') {
      // Padding may only close the group after two or three symbols, and ends the input.
      if (n < 2) return CorruptInput(i);
      // Two symbols need two "=", three need one. Line breaks may stand between them.
      size_t pads = 4 - n;
      for (size_t k = 0; k < pads; ++k) {
        skip_breaks();
        if (i == in.size()) return CorruptInput(in.size());
        if (in[i] != '=') return CorruptInput(i);
        ++i;
      }
      skip_breaks();
      if (i != in.size()) return CorruptInput(i);
      // Two symbols hold 12 bits and give one byte, three hold 18 and give two; the 4 or 2 bits
      // left over are dropped. "Yg==" gives "b".
      unsigned v = (sym[0] << 18) | (sym[1] << 12) | (n == 3 ? sym[2] << 6 : 0);
      out += static_cast<char>((v >> 16) & 0xFF);
      if (n == 3) out += static_cast<char>((v >> 8) & 0xFF);
      return {};
    }
    signed char d = kDecode[static_cast<unsigned char>(c)];
    if (d < 0) return CorruptInput(i);
    sym[n] = static_cast<unsigned>(d);
    pos[n] = i;
    ++n;
    ++i;
    if (n == 4) {
      unsigned v = (sym[0] << 18) | (sym[1] << 12) | (sym[2] << 6) | sym[3];
      out += static_cast<char>((v >> 16) & 0xFF);
      out += static_cast<char>((v >> 8) & 0xFF);
      out += static_cast<char>(v & 0xFF);
      n = 0;
    }
  }
  if (n != 0) return CorruptInput(in.size());  // an unfinished group without padding
  return {};
}

Error pkcs7UnPadding(std::string& data) {
  if (data.empty()) return Error::New(std::string(kBadCipherText));
  // Without the cast, a last byte of 0x80 or more would become a huge size where char is signed.
  size_t pad = static_cast<unsigned char>(data.back());
  if (pad > data.size()) return Error::New(std::string(kBadCipherText));
  data.resize(data.size() - pad);
  return {};
}

Error Decrypt(std::string_view data, std::string_view key, std::string& plain) {
  std::string cipher_text;
  if (auto err = Base64Decode(data, cipher_text)) return err;
  const EVP_CIPHER* cipher = CipherForKey(key.size());
  if (cipher == nullptr) return Error::New("crypto/aes: invalid key size " + std::to_string(key.size()));
  constexpr size_t kBlock = 16;
  // Empty cipher text passes this check and skips the cipher; pkcs7UnPadding then refuses it.
  if (cipher_text.size() % kBlock != 0) return Error::New(std::string(kBadCipherText));
  // OpenSSL takes the length as an int, so this keeps the cast below from overflowing.
  if (cipher_text.size() > static_cast<size_t>(INT_MAX - kBlock))
    return Error::New("crypto/aes: cipher text too long");

  std::string out(cipher_text.size(), '\0');
  if (!cipher_text.empty()) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return Error::New("crypto/aes: cannot allocate cipher context");
    // OpenSSL's own padding check is turned off because it is stricter than pkcs7UnPadding: it
    // would refuse a last byte of 0, which here keeps the data whole.
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    // The IV is the key's first block: the format of the stored values fixes it.
    if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, k, k) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
      return Error::New("crypto/aes: cannot initialise the cipher");
    }
    int written = 0;
    int final_written = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_DecryptUpdate(ctx.get(), o, &written, reinterpret_cast<const unsigned char*>(cipher_text.data()),
                          static_cast<int>(cipher_text.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), o + written, &final_written) != 1) {
      // The buffer may already hold decrypted blocks, so it is wiped before its memory is
      // released.
      OPENSSL_cleanse(out.data(), out.size());
      return Error::New(std::string(kBadCipherText));
    }
  }
  if (auto err = pkcs7UnPadding(out)) {
    // A failed pkcs7UnPadding leaves the size unchanged, so this wipes the whole plain text.
    OPENSSL_cleanse(out.data(), out.size());
    return err;
  }
  plain = std::move(out);
  return {};
}

}  // namespace kesto::aaes
