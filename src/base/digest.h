// Hashing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnholt {

// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view data);

// Raw 32-byte SHA-256 of the bytes.
std::string sha256_bytes(std::string_view data);

std::string hex_encode(std::string_view bytes);


// SHA-256 over data that arrives in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view data);
  void update(const char* data, size_t size) { update(std::string_view(data, size)); }
  // Lower-case hex digest; the stream is then spent.
  std::string finish_hex();

 private:
  void* ctx_ = nullptr;  // EVP_MD_CTX
};

}  // namespace varnholt
