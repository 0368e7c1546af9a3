/*
 * Wraps OpenSSL 3 for keyed hashes, key derivation, AES-256-GCM and random bytes, and adds its own
 * base64 codecs. Each one-shot operation fetches or creates its OpenSSL object, holds it in an
 * owning pointer, runs the library calls as one chain of checks and throws CryptoError when a step
 * fails. Derived keys and one-shot decrypted plaintext are returned in buffers that wipe
 * themselves. The streaming cipher instead keeps one context across calls and must be used in
 * order: construct, update any number of times, then finish once in the matching direction.
 * Malformed base64 text raises ValueError instead.
 */
#include "base/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>
#include <utility>

#include "base/digest.h"

namespace varnholt {
namespace {

// Overloads pick the matching OpenSSL free function from the pointer type, so one deleter serves
// MAC, KDF and cipher objects alike. Ownership matters because fail() throws from the middle of
// these functions.
struct MacDeleter {
  void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, MacDeleter>;

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// OpenSSL's parameter API takes non-const pointers for inputs it only reads.
void* mutable_bytes(std::string_view s) { return const_cast<char*>(s.data()); }

// Callers pass fixed literals, which is what keeps key material and plaintext out of the messages.
[[noreturn]] void fail(const char* what) { throw CryptoError(what); }

// The EVP update calls take int lengths. 2147483647 passes; one more throws here instead of
// turning into a negative length.
int checked_int(size_t n) {
  if (n > static_cast<size_t>(INT32_MAX)) fail("input too large");
  return static_cast<int>(n);
}

}  // namespace

// Moving a vector hands over its heap block, so no second copy of the bytes is left behind; the
// wipe makes sure the source ends up empty.
SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) {
  other.wipe();
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  // Without this test, a self-move would wipe the very bytes it is meant to keep.
  if (this != &other) {
    // The old contents must be overwritten first, because the vector assignment would release
    // their storage as it is.
    wipe();
    bytes_ = std::move(other.bytes_);
    other.wipe();
  }
  return *this;
}

void SecretBuffer::wipe() {
  // Must precede clear(), which only sets the size to zero and leaves the bytes in memory.
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

SecretBuffer SecretBuffer::adopt(std::string& bytes) {
  // Copies before wiping, so the secret exists twice for a moment. Unlike secure_wipe(), this
  // leaves the source string empty.
  SecretBuffer out(std::string_view{bytes});
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
  return out;
}

void secure_wipe(std::string& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  Owned<EVP_MAC> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) fail("HMAC is unavailable");
  Owned<EVP_MAC_CTX> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) fail("HMAC is unavailable");
  // A mutable array because the parameter constructor takes a non-const char pointer; the size 0
  // passed with it tells OpenSSL to measure the string itself.
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  // An empty key is legal for HMAC; OpenSSL wants a non-null pointer.
  static const unsigned char kEmpty = 0;
  const unsigned char* key_bytes = key.empty() ? &kEmpty : bytes_of(key);
  std::string out(32, '\0');
  size_t length = 0;
  // The chain stops at the first failure, so length is compared only after the final call has set
  // it.
  if (EVP_MAC_init(ctx.get(), key_bytes, key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), bytes_of(data), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                    out.size()) != 1 ||
      length != out.size()) {
    fail("HMAC computation failed");
  }
  return out;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  return hex_encode(hmac_sha256(key, data));
}

// The parameters hold pointers into the caller's views, not copies, so those bytes must stay alive
// until the derive call returns. HKDF with SHA-256 yields at most 255 blocks of 32 bytes, so a
// length above 8160 ends in CryptoError.
SecretBuffer hkdf_sha256(std::string_view input_key_material, std::string_view salt,
                         std::string_view info, size_t length) {
  Owned<EVP_KDF> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) fail("HKDF is unavailable");
  Owned<EVP_KDF_CTX> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) fail("HKDF is unavailable");
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mutable_bytes(input_key_material),
                                        input_key_material.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutable_bytes(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mutable_bytes(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  SecretBuffer out(length);
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(),
                     params) != 1) {
    fail("HKDF derivation failed");
  }
  return out;
}

// The memory limit is computed in 64 bits from the given costs. For n = 32768, r = 8 and p = 1 it
// is 67108864 + 1024 + 1048576 = 68158464 bytes. OpenSSL accepts only a power of two above 1 for
// n; other values fail in the derivation.
SecretBuffer scrypt_derive(std::string_view password, std::string_view salt, uint64_t n,
                           uint32_t r, uint32_t p, size_t length) {
  Owned<EVP_KDF> kdf(EVP_KDF_fetch(nullptr, "SCRYPT", nullptr));
  if (!kdf) fail("scrypt is unavailable");
  Owned<EVP_KDF_CTX> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) fail("scrypt is unavailable");
  // OpenSSL refuses work above maxmem (32 MiB by default), and N=32768, r=8
  // needs exactly that much plus the p blocks: allow twice the table.
  uint64_t maxmem = 2 * 128 * uint64_t{r} * n + 128 * uint64_t{r} * p + (1 << 20);
  // The cost values are passed by address, so n, r, p and maxmem must remain in scope and
  // unchanged until the derivation has run.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, mutable_bytes(password),
                                        password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutable_bytes(salt), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
      OSSL_PARAM_construct_end(),
  };
  SecretBuffer out(length);
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(),
                     params) != 1) {
    fail("scrypt derivation failed");
  }
  return out;
}

// A 5-byte plaintext gives 21 bytes: ciphertext in 0 to 4, tag in 5 to 20. The caller must never
// use a nonce twice with the same key, since GCM loses its protection then and nothing here can
// detect it.
std::string aes256_gcm_encrypt(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view associated_data) {
  if (key.size() != kAesGcmKeyBytes) fail("AES-256-GCM needs a 32-byte key");
  if (nonce.size() != kAesGcmNonceBytes) fail("AES-256-GCM needs a 12-byte nonce");
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fail("AES-256-GCM is unavailable");
  std::string out(plaintext.size() + kAesGcmTagBytes, '\0');
  auto* cipher_out = reinterpret_cast<unsigned char*>(out.data());
  int length = 0;
  // A null output pointer marks the input as associated data, which is authenticated but not
  // encrypted. GCM requires it before the first plaintext byte.
  if (EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), bytes_of(key), bytes_of(nonce), nullptr) !=
          1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, bytes_of(associated_data),
                        checked_int(associated_data.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipher_out, &length, bytes_of(plaintext),
                        checked_int(plaintext.size())) != 1) {
    fail("AES-256-GCM encryption failed");
  }
  int final_length = 0;
  // The tag exists only once the final call has succeeded, so it is fetched after it and written
  // directly behind the ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), cipher_out + length, &final_length) != 1 ||
      static_cast<size_t>(length + final_length) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagBytes),
                          cipher_out + plaintext.size()) != 1) {
    fail("AES-256-GCM encryption failed");
  }
  return out;
}

SecretBuffer aes256_gcm_decrypt(std::string_view key, std::string_view nonce,
                                std::string_view ciphertext_and_tag,
                                std::string_view associated_data) {
  // Wrong sizes give the same message as a failed tag, so the error does not say which input was
  // bad. The minimum of 16 bytes also keeps the subtraction below from wrapping; exactly 16 means
  // an empty plaintext.
  if (key.size() != kAesGcmKeyBytes || nonce.size() != kAesGcmNonceBytes ||
      ciphertext_and_tag.size() < kAesGcmTagBytes) {
    fail("authentication failed");
  }
  const size_t cipher_size = ciphertext_and_tag.size() - kAesGcmTagBytes;
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fail("AES-256-GCM is unavailable");
  // The plaintext lands directly in wiping storage; on failure it is wiped
  // with the buffer before the error leaves.
  SecretBuffer out(cipher_size);
  auto* plain_out = reinterpret_cast<unsigned char*>(out.data());
  int length = 0;
  // Copied because the control call takes a non-const pointer, while the input is a read-only
  // view.
  std::string tag(ciphertext_and_tag.substr(cipher_size));
  if (EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), bytes_of(key), bytes_of(nonce), nullptr) !=
          1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, bytes_of(associated_data),
                        checked_int(associated_data.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain_out, &length, bytes_of(ciphertext_and_tag),
                        checked_int(cipher_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagBytes),
                          tag.data()) != 1) {
    fail("authentication failed");
  }
  int final_length = 0;
  // This is where the tag is compared. Until it succeeds the bytes in out are unauthenticated, so
  // they are returned only past this point.
  if (EVP_DecryptFinal_ex(ctx.get(), plain_out + length, &final_length) != 1 ||
      static_cast<size_t>(length + final_length) != cipher_size) {
    fail("authentication failed");
  }
  return out;
}

namespace {

// The two alphabets differ only at positions 62 and 63. value_of() is their inverse and has to
// change with them.
constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Turns each 3 bytes into 4 characters of 6 bits. "Man" becomes "TWFu"; the remainders "Ma" and
// "M" become "TWE=" and "TQ==", or "TWE" and "TQ" without padding. The reservation rounds up to
// whole groups, so 4 bytes reserve 8 characters.
std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Goes through unsigned char because a plain char may be signed, and a byte such as 0xFF would
  // then spread ones over the neighbouring bits.
  auto at = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The missing bytes count as zero bits: "M" is 0x4D, whose top six bits give 19, "T", and
    // whose last two, shifted up, give 16, "Q".
    unsigned v = at(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    unsigned v = at(i) << 16 | at(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

// Returns -1 for any character outside the chosen alphabet, "=" included, so padding has to be
// handled before this is called.
int value_of(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Decodes complete groups of four; `text` carries its padding.
std::string decode_padded(std::string_view text, bool url) {
  if (text.size() % 4 != 0) throw ValueError("invalid base64 text");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + static_cast<size_t>(k)];
      // Padding is accepted only in the third and fourth place of the last group. For "TQ==" the
      // values 19, 16, 0, 0 combine to 0x4D0000 and, with padding at 2, only the first byte, "M",
      // is kept.
      if (c == '=' && last && k >= 2) {
        ++padding;
        v[k] = 0;
        continue;
      }
      // Rejects a character after padding, as in "TQ=A".
      if (padding > 0) throw ValueError("invalid base64 text");
      v[k] = value_of(c, url);
      if (v[k] < 0) throw ValueError("invalid base64 text");
    }
    unsigned n = static_cast<unsigned>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out += static_cast<char>(n >> 16 & 0xFF);
    if (padding < 2) out += static_cast<char>(n >> 8 & 0xFF);
    if (padding < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandardAlphabet, true); }

std::string base64_decode(std::string_view text) { return decode_padded(text, false); }

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlAlphabet, false); }

// The first loop refuses "=" in the input, so the only padding decode_padded() sees is what is
// added here. A length of 2 gets two characters, 3 gets one, and the outer remainder keeps a
// length of 4 from getting four.
std::string base64url_decode(std::string_view text) {
  for (char c : text) {
    if (value_of(c, true) < 0) throw ValueError("invalid base64url text");
  }
  // One leftover character can never encode a byte.
  if (text.size() % 4 == 1) throw ValueError("invalid base64url text");
  std::string padded(text);
  padded.append((4 - text.size() % 4) % 4, '=');
  return decode_padded(padded, true);
}

std::string random_bytes(size_t count) {
  std::string out(count, '\0');
  // A failing source throws, so the zero-filled string is never handed out as random. A count of
  // zero returns an empty string without asking the source.
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), checked_int(count)) != 1) {
    fail("random source failed");
  }
  return out;
}

std::string random_uuid4() {
  std::string raw = random_bytes(16);
  // Sets the version and variant bits and leaves the others random. 0xF3 in byte 6 becomes 0x43,
  // so the third group starts with 4; in byte 8 it becomes 0xB3, so the fourth group starts with
  // 8, 9, a or b.
  raw[6] = static_cast<char>((raw[6] & 0x0F) | 0x40);
  raw[8] = static_cast<char>((raw[8] & 0x3F) | 0x80);
  std::string hex = hex_encode(raw);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Different lengths return at once, which reveals nothing but the lengths. For equal ones
  // CRYPTO_memcmp looks at every byte and does not stop at the first difference.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}


Aes256GcmStream::Aes256GcmStream(Direction direction, std::string_view key,
                                 std::string_view nonce, std::string_view associated_data)
    : direction_(direction) {
  if (key.size() != kAesGcmKeyBytes) fail("AES-256-GCM needs a 32-byte key");
  if (nonce.size() != kAesGcmNonceBytes) fail("AES-256-GCM needs a 12-byte nonce");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) fail("AES-256-GCM is unavailable");
  ctx_ = ctx;
  // The generic Cipher calls take the direction as a flag at the start, so update() needs no
  // branch for it.
  const bool encrypt = direction == Direction::kEncrypt;
  int length = 0;
  if (EVP_CipherInit_ex2(ctx, EVP_aes_256_gcm(), bytes_of(key), bytes_of(nonce), encrypt ? 1 : 0,
                         nullptr) != 1 ||
      EVP_CipherUpdate(ctx, nullptr, &length, bytes_of(associated_data),
                       checked_int(associated_data.size())) != 1) {
    // Freed by hand because the destructor does not run for an object whose constructor throws.
    EVP_CIPHER_CTX_free(ctx);
    ctx_ = nullptr;
    fail("AES-256-GCM could not start");
  }
}

Aes256GcmStream::~Aes256GcmStream() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

// GCM works as a stream cipher, so each call yields as many bytes as it takes and holds none back;
// any other length is treated as a failure. One call is limited to 2147483647 bytes, so larger
// input has to be split.
void Aes256GcmStream::update(const char* in, size_t size, char* out) {
  int length = 0;
  if (EVP_CipherUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), reinterpret_cast<unsigned char*>(out),
                       &length, reinterpret_cast<const unsigned char*>(in),
                       checked_int(size)) != 1 ||
      static_cast<size_t>(length) != size) {
    fail("AES-256-GCM stream failed");
  }
}

std::string Aes256GcmStream::finish_encrypt() {
  if (direction_ != Direction::kEncrypt) fail("AES-256-GCM stream is not encrypting");
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  // The final call needs somewhere to write, but GCM has no bytes left to produce; a nonzero
  // length is therefore an error.
  unsigned char rest[16];
  int length = 0;
  std::string tag(kAesGcmTagBytes, '\0');
  if (EVP_EncryptFinal_ex(ctx, rest, &length) != 1 || length != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagBytes),
                          tag.data()) != 1) {
    fail("AES-256-GCM encryption failed");
  }
  return tag;
}

// A tag that has the wrong length or does not match returns false, while the wrong direction or a
// failing library call throws. Callers must check the result as well as handle the exception.
bool Aes256GcmStream::finish_decrypt(std::string_view tag) {
  if (direction_ != Direction::kDecrypt) fail("AES-256-GCM stream is not decrypting");
  if (tag.size() != kAesGcmTagBytes) return false;
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  std::string copy(tag);
  // The expected tag has to be set before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagBytes),
                          copy.data()) != 1) {
    fail("AES-256-GCM decryption failed");
  }
  unsigned char rest[16];
  int length = 0;
  return EVP_DecryptFinal_ex(ctx, rest, &length) == 1 && length == 0;
}

}  // namespace varnholt
