// Keyed hashing, key derivation, authenticated encryption, encodings and the
// random source, all on OpenSSL 3's EVP interfaces.
//
// Byte strings travel as std::string / std::string_view; anything that holds
// key material or plaintext of a secret lives in a SecretBuffer so that it is
// overwritten when it goes away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varnholt {

// A failure inside the cryptographic library or a message that does not
// authenticate. The message never carries key material or plaintext.
class CryptoError : public Error {
 public:
  using Error::Error;
};

// Bytes that must not outlive their use: wiped with OPENSSL_cleanse when
// destroyed, assigned over or wiped explicitly. Move-only, and deliberately
// without a stream operator or an implicit conversion, so it cannot end up in
// a message or a log by accident.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(size_t size) : bytes_(size, '\0') {}
  explicit SecretBuffer(std::string_view bytes) : bytes_(bytes.begin(), bytes.end()) {}
  ~SecretBuffer() { wipe(); }
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  // Overwrites every byte with zero and empties the buffer.
  void wipe();
  // Takes ownership of bytes built elsewhere; the source string is wiped.
  static SecretBuffer adopt(std::string& bytes);

  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  char* data() { return bytes_.data(); }
  const char* data() const { return bytes_.data(); }
  std::string_view view() const { return {bytes_.data(), bytes_.size()}; }

 private:
  // A vector, not a string: moving a short string copies its bytes out of
  // the inline buffer and leaves them behind where nothing wipes them.
  std::vector<char> bytes_;
};

// Overwrites the bytes of a string that held a secret (OPENSSL_cleanse, which
// the compiler cannot drop as a dead store). The string keeps its length.
void secure_wipe(std::string& bytes);

// Raw 32-byte HMAC-SHA256.
std::string hmac_sha256(std::string_view key, std::string_view data);
// Lower-case hex HMAC-SHA256.
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// HKDF-SHA256 (extract and expand) of `length` bytes.
SecretBuffer hkdf_sha256(std::string_view input_key_material, std::string_view salt,
                         std::string_view info, size_t length);

// scrypt (RFC 7914) of `length` bytes with cost N, block size r and
// parallelism p; memory is allowed for the given parameters.
SecretBuffer scrypt_derive(std::string_view password, std::string_view salt, uint64_t n,
                           uint32_t r, uint32_t p, size_t length);

constexpr size_t kAesGcmKeyBytes = 32;
constexpr size_t kAesGcmNonceBytes = 12;
constexpr size_t kAesGcmTagBytes = 16;

// AES-256-GCM with a 32-byte key and a 12-byte nonce. The result is the
// ciphertext followed by the 16-byte tag.
std::string aes256_gcm_encrypt(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view associated_data);
// Reverses aes256_gcm_encrypt. Throws CryptoError("authentication failed")
// when the tag, key, nonce or associated data do not match.
SecretBuffer aes256_gcm_decrypt(std::string_view key, std::string_view nonce,
                                std::string_view ciphertext_and_tag,
                                std::string_view associated_data);

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);
// Strict standard base64 (padding required). Throws ValueError.
std::string base64_decode(std::string_view text);
// URL-safe alphabet, no padding.
std::string base64url_encode(std::string_view bytes);
// URL-safe alphabet; padding is restored to a multiple of four characters.
// Any character outside [A-Za-z0-9_-] (padding included) and impossible
// lengths throw ValueError.
std::string base64url_decode(std::string_view text);

// Bytes from the operating system's cryptographically secure source.
std::string random_bytes(size_t count);
// A fresh random version-4 UUID in canonical lower-case text.
std::string random_uuid4();

// Compares in time that depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);


// AES-256-GCM over a stream that does not fit in memory: associated data
// first, then any number of update() calls of any size, then the tag.
// Decrypted bytes come out before the tag is checked; a caller decrypting
// must treat its output as unauthenticated until finish_decrypt() returns.
class Aes256GcmStream {
 public:
  enum class Direction { kEncrypt, kDecrypt };
  Aes256GcmStream(Direction direction, std::string_view key, std::string_view nonce,
                  std::string_view associated_data);
  ~Aes256GcmStream();
  Aes256GcmStream(const Aes256GcmStream&) = delete;
  Aes256GcmStream& operator=(const Aes256GcmStream&) = delete;

  // Writes exactly `size` bytes to `out` (which may equal `in`).
  void update(const char* in, size_t size, char* out);
  // Encryption: the 16-byte tag.
  std::string finish_encrypt();
  // Decryption: false when the tag does not authenticate the stream.
  bool finish_decrypt(std::string_view tag);

 private:
  void* ctx_ = nullptr;  // EVP_CIPHER_CTX
  Direction direction_;
};

}  // namespace varnholt
