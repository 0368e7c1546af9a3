// Hashing.
#pragma once

#include <string>
#include <string_view>

namespace varnholt {

// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view data);

// Raw 32-byte SHA-256 of the bytes.
std::string sha256_bytes(std::string_view data);

std::string hex_encode(std::string_view bytes);

}  // namespace varnholt
