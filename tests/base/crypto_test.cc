/*
 * Checks the crypto helpers against fixed expected outputs and by properties that hold for
 * whatever random bytes come up, such as round trips and refusal of altered input. Binary results
 * pass through hex_encode before they are compared, so a mismatch prints as readable text. Derived
 * keys and decrypted text come back in a SecretBuffer and are read through view(), while sealed
 * data and encodings are plain strings.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/digest.h"

namespace varnholt {
namespace {

// Reads two digits at a time, so "0a" becomes the byte 10. The input needs an even length: a
// single digit left at the end would be taken as a whole byte.
std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

TEST(Hmac, MatchesPublishedVectors) {
  // RFC 4231, test case 2.
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty key is legal and differs from a one-byte zero key only in length.
  EXPECT_EQ(hmac_sha256_hex("", ""),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Hkdf, MatchesRfc5869TestCase1) {
  // The 42 bytes asked for exceed one 32-byte SHA-256 block, so the expansion has to run a second
  // round and cut it to 10 bytes.
  SecretBuffer okm = hkdf_sha256(std::string(22, '\x0b'), from_hex("000102030405060708090a0b0c"),
                                 from_hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  EXPECT_EQ(hex_encode(okm.view()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(Scrypt, MatchesRfc7914Vector) {
  SecretBuffer key = scrypt_derive("password", "NaCl", 1024, 8, 16, 64);
  EXPECT_EQ(hex_encode(key.view()),
            "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
            "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640");
}

TEST(AesGcm, MatchesNistVectorAndRefusesEveryTamperedInput) {
  const std::string key(32, '\0');
  const std::string nonce(12, '\0');
  std::string sealed = aes256_gcm_encrypt(key, nonce, std::string(16, '\0'), "");
  // These 64 hex digits are 32 bytes: 16 of ciphertext, then the 16-byte tag. The altered copies
  // below rely on that layout.
  EXPECT_EQ(hex_encode(sealed), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

  const std::string real_key = random_bytes(32);
  const std::string real_nonce = random_bytes(12);
  sealed = aes256_gcm_encrypt(real_key, real_nonce, "attack at dawn", "header");
  EXPECT_EQ(aes256_gcm_decrypt(real_key, real_nonce, sealed, "header").view(), "attack at dawn");

  std::string flipped = sealed;
  // The first byte is ciphertext and the last byte belongs to the tag, so the two copies test
  // separate parts of the sealed text.
  flipped[0] ^= 1;
  std::string bad_tag = sealed;
  bad_tag.back() ^= 1;
  std::string other_key = real_key;
  other_key[5] ^= 1;
  EXPECT_THROW(aes256_gcm_decrypt(real_key, real_nonce, flipped, "header"), CryptoError);
  EXPECT_THROW(aes256_gcm_decrypt(real_key, real_nonce, bad_tag, "header"), CryptoError);
  EXPECT_THROW(aes256_gcm_decrypt(other_key, real_nonce, sealed, "header"), CryptoError);
  EXPECT_THROW(aes256_gcm_decrypt(real_key, real_nonce, sealed, "Header"), CryptoError);
  // Ten bytes cannot even hold the 16-byte tag, so the length has to be checked before the tag is
  // split off.
  EXPECT_THROW(aes256_gcm_decrypt(real_key, real_nonce, sealed.substr(0, 10), "header"), CryptoError);
  EXPECT_THROW(aes256_gcm_decrypt(real_key, std::string(8, 'n'), sealed, "header"), CryptoError);
}

TEST(Base64, EncodesAndDecodesBothAlphabets) {
  // The length is explicit because the data contains a zero byte. The first three bytes split into
  // the 6-bit values 62, 63, 63, 62, the two values on which the alphabets differ.
  const std::string bytes("\xfb\xff\xfe" "abc" "\x00\x01", 8);
  EXPECT_EQ(base64_encode(bytes), "+//+YWJjAAE=");
  EXPECT_EQ(base64url_encode(bytes), "-__-YWJjAAE");
  EXPECT_EQ(base64_decode("+//+YWJjAAE="), bytes);
  EXPECT_EQ(base64url_decode("-__-YWJjAAE"), bytes);
  for (size_t n = 0; n < 40; ++n) {
    std::string data = random_bytes(n);
    EXPECT_EQ(base64url_decode(base64url_encode(data)), data) << n;
    EXPECT_EQ(base64_decode(base64_encode(data)), data) << n;
  }
}

TEST(Base64, UrlDecodingRefusesForeignCharactersPaddingAndImpossibleLengths) {
  // Five characters, or one, leave a last group of a single character, whose 6 bits cannot make a
  // byte.
  for (const char* text : {"-__-YWJjAAE=", "+//+YWJjAAE", "YW Jj", "YWJjA", "Y", "YW\nJj"}) {
    EXPECT_THROW(base64url_decode(text), ValueError) << text;
  }
  EXPECT_THROW(base64_decode("YWJ"), ValueError);
  EXPECT_THROW(base64_decode("YW=j"), ValueError);
  EXPECT_EQ(base64url_decode(""), "");
}

TEST(Random, UuidsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = random_uuid4();
    // An assertion that stops the test, since the checks below index up to position 23.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    for (size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[k], '-');
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
}

TEST(SecretBuffer, WipesOnRequestAndLeavesMovedFromEmpty) {
  SecretBuffer secret(std::string_view("correct horse battery staple"));
  SecretBuffer moved = std::move(secret);
  EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.view(), "correct horse battery staple");
  moved.wipe();
  EXPECT_TRUE(moved.empty());

  std::string plain = "hunter2-hunter2-hunter2";
  secure_wipe(plain);
  // A wiped string keeps its length and holds 23 zero bytes, unlike a wiped SecretBuffer, which
  // becomes empty.
  EXPECT_EQ(plain, std::string(23, '\0'));

  std::string source = "a secret held in a plain string";
  SecretBuffer adopted = SecretBuffer::adopt(source);
  EXPECT_TRUE(source.empty());
  EXPECT_EQ(adopted.view(), "a secret held in a plain string");
}

}  // namespace
}  // namespace varnholt
