#include "service/util/aaes/aaes.h"

#include <gtest/gtest.h>

namespace kesto::aaes {
namespace {

// Vectors made with: openssl enc -aes-256-cbc -K <hex of kKey> -iv <hex of its first 16 bytes>
constexpr std::string_view kKey = "kesto-test-key-0123456789abcdefg";

TEST(Base64DecodeTest, Table) {
  struct Case {
    std::string in;
    std::string want;
    std::string err;  // empty: success
  };
  const Case cases[] = {
      {"", "", ""},
      {"Zm9vYmFy", "foobar", ""},
      {"Zm9vYg==", "foob", ""},
      {"Zm9vYmE=", "fooba", ""},
      {"Zm9v\r\nYmFy\n", "foobar", ""},
      {"5a+G56CB", "密码", ""},
      {"Zm9vYg", "foo", "illegal base64 data at input byte 6"},     // padding missing
      {"Zm9v!mFy", "foo", "illegal base64 data at input byte 4"},   // not in the alphabet
      {"Zm9vYg==Zm9v", "", "illegal base64 data at input byte 8"},  // data after padding
      {"Z===", "", "illegal base64 data at input byte 1"},
      {"Zm9vYmFy-_", "foobar", "illegal base64 data at input byte 8"},  // URL alphabet
  };
  for (const auto& c : cases) {
    std::string out;
    Error err = Base64Decode(c.in, out);
    EXPECT_EQ(err.message(), c.err) << c.in;
    if (c.err.empty() || c.in.find('=') == std::string::npos) {
      EXPECT_EQ(out, c.want) << c.in;
    }
  }
}

TEST(DecryptTest, Table) {
  struct Case {
    std::string data;
    std::string want;
    std::string err;
  };
  const Case cases[] = {
      {"LIXRY7jFChPJYmfmIQ+lmQ==", "s3cret", ""},
      {"d27/LkUiM+uwl1BNrD2ntg==", "密码", ""},
      {"JmtpR+Kz+c8+xclE8Xfuyg==", "", ""},  // a whole block of padding
      {"8ElWorC2FhGur0NQZG0t8XnrNgMyJj1XbUw5EHMvxJ0=", "exactly16bytes!!", ""},
      // Blocks encrypted without padding: a last byte 0 keeps all 16 bytes, 16 leaves
      // nothing, 17 is larger than the data.
      {"g8k7ejaedUpuoPIKfve3nQ==", std::string("abcdefghijklmno\0", 16), ""},
      {"a4dZPx+lGciFE2F6qcYOdA==", "", ""},
      {"rtmvFaQ4rs405wSElKVKrQ==", "", "加密字符串错误"},
      {"", "", "加密字符串错误"},                              // empty cipher text
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAA=", "", "加密字符串错误"},  // 20 bytes
      {"not base64!", "", "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    std::string plain = "untouched";
    Error err = Decrypt(c.data, kKey, plain);
    EXPECT_EQ(err.message(), c.err) << c.data;
    EXPECT_EQ(plain, c.err.empty() ? c.want : "untouched") << c.data;
  }
}

TEST(DecryptTest, KeySize) {
  std::string plain;
  EXPECT_EQ(Decrypt("LIXRY7jFChPJYmfmIQ+lmQ==", "short", plain).message(), "crypto/aes: invalid key size 5");
  // A 16-byte key selects AES-128: it decrypts, but not to the AES-256 plain text.
  Error err = Decrypt("LIXRY7jFChPJYmfmIQ+lmQ==", kKey.substr(0, 16), plain);
  EXPECT_TRUE(err || plain != "s3cret");
}

TEST(Pkcs7UnPaddingTest, Table) {
  struct Case {
    std::string in;
    std::string want;
    bool ok;
  };
  const Case cases[] = {
      {"", "", false},
      {std::string("ab\x02\x02", 4), "ab", true},
      {std::string("ab\x05", 3), "", false},
      {std::string("abc\x00", 4), std::string("abc\x00", 4), true},
      {std::string("\x03\x03\x03", 3), "", true},
      {std::string("xy\x01\x02", 4), "xy", true},  // only the count is checked
  };
  for (const auto& c : cases) {
    std::string data = c.in;
    Error err = pkcs7UnPadding(data);
    EXPECT_EQ(err.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(data, c.want);
    } else {
      EXPECT_EQ(err.message(), "加密字符串错误");
    }
  }
}

}  // namespace
}  // namespace kesto::aaes
