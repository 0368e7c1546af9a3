/*
 * Joins the signed parts of a request with newlines and computes an HMAC-SHA256 over the joined
 * text; the second function expects the first one's result as canonical.
 */
#include "protocol/signed_request.h"

#include "base/crypto.h"
#include "base/digest.h"

namespace varnholt::protocol {

std::string canonical_request(std::string_view method, std::string_view path,
                              std::string_view timestamp, std::string_view nonce,
                              std::string_view body) {
  // Without a '?', find returns npos and substr keeps the whole path.
  const std::string_view signed_path = path.substr(0, path.find('?'));
  std::string out;
  // 68 is four newlines plus the 64 hexadecimal digits of the body hash.
  out.reserve(method.size() + signed_path.size() + timestamp.size() + nonce.size() + 68);
  for (char c : method) out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  out.push_back('\n');
  out.append(signed_path).push_back('\n');
  out.append(timestamp).push_back('\n');
  out.append(nonce).push_back('\n');
  out.append(sha256_hex(body));
  return out;
}

std::string request_signature(std::string_view secret, std::string_view canonical) {
  return hmac_sha256_hex(secret, canonical);
}

}  // namespace varnholt::protocol
