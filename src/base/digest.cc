/*
 * Computes SHA-256 through OpenSSL's EVP interface, either in one call over a complete buffer or
 * piece by piece through a stream object, and renders bytes as hex. Both routes end in the same
 * hex step, so equal input gives equal text. A stream takes its updates in order and is finished
 * once.
 */
#include "base/digest.h"

#include <openssl/evp.h>

#include "base/error.h"

namespace varnholt {

std::string sha256_bytes(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out, &length, EVP_sha256(), nullptr) != 1) {
    throw Error("SHA-256 is unavailable");
  }
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::string hex_encode(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Reading each byte as unsigned keeps values of 0x80 and above from becoming negative indexes
  // into the digit table. The byte 0x4F gives "4f".
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 0xF];
  }
  return out;
}

std::string sha256_hex(std::string_view data) { return hex_encode(sha256_bytes(data)); }


Sha256Stream::Sha256Stream() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    // EVP_MD_CTX_free accepts null, so one branch serves both a failed allocation and a failed
    // init. The context must be freed here because a constructor that throws never runs its
    // destructor.
    EVP_MD_CTX_free(ctx);
    throw Error("SHA-256 is unavailable");
  }
  ctx_ = ctx;
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(std::string_view data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) {
    throw Error("SHA-256 is unavailable");
  }
}

std::string Sha256Stream::finish_hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &length) != 1) {
    throw Error("SHA-256 is unavailable");
  }
  return hex_encode(std::string_view(reinterpret_cast<const char*>(out), length));
}

}  // namespace varnholt
