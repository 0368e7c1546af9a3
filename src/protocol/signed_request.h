// The collector's signed request, as both ends see it: the header names
// that carry the credential, and the canonical text the HMAC covers.
//
// The collector signs with these and the appliance verifies with them, so a
// change to either side is a change to both.
#pragma once

#include <string>
#include <string_view>

namespace varnholt::protocol {

inline constexpr std::string_view kCredentialIdHeader = "x-varnholt-credential-id";
inline constexpr std::string_view kTimestampHeader = "x-varnholt-timestamp";
inline constexpr std::string_view kNonceHeader = "x-varnholt-nonce";
inline constexpr std::string_view kSignatureHeader = "x-varnholt-signature";

// "METHOD\nPATH\nTIMESTAMP\nNONCE\nSHA256(BODY)": the method in upper case,
// the path without its query (proxies may reorder or re-encode one), and the
// lower-case hexadecimal SHA-256 of the exact body bytes.
std::string canonical_request(std::string_view method, std::string_view path,
                              std::string_view timestamp, std::string_view nonce,
                              std::string_view body);

// The lower-case hexadecimal HMAC-SHA256 of the canonical request.
std::string request_signature(std::string_view secret, std::string_view canonical);

}  // namespace varnholt::protocol
