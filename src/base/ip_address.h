// IPv4 and IPv6 address literals: strict parsing and canonical text.
//
// The canonical text is the one every component writes and compares:
// dotted decimal for IPv4; for IPv6 the RFC 5952 form, lower-case hex
// without leading zeros, the longest run of two or more zero groups (the
// first of equal runs) written "::", and never a dotted IPv4 tail. The C
// library's inet_ntop is not used because glibc writes some addresses with a
// dotted tail ("::1.2.3.4" for ::102:304), so the same address would have
// two spellings depending on where it was formatted.
//
// Parsing accepts exactly the literals a strict address library accepts:
// four decimal octets without leading zeros for IPv4; for IPv6 one to four
// hex digits per group, at most one "::" standing for at least one group,
// and an optional dotted IPv4 tail in place of the last two groups. Zone
// indexes ("%en0"), surrounding blanks, prefixes and any other form are
// refused.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnholt {

struct IpAddress {
  enum class Family { kV4, kV6 };

  Family family = Family::kV4;
  // Network byte order. IPv4 uses the first four bytes; the rest stay zero.
  std::array<uint8_t, 16> bytes{};

  bool is_v4() const { return family == Family::kV4; }
  // ::ffff:a.b.c.d
  bool is_v4_mapped() const;
  // The IPv4 address inside an IPv4-mapped IPv6 address; the address itself
  // otherwise.
  IpAddress unmapped() const;

  bool operator==(const IpAddress&) const = default;
};

// Nothing when `text` is not exactly one address literal.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// The lenient reading that detection rules match event fields with: what
// the C library's inet_pton accepts for either family, after dropping an
// IPv6 zone index ("fe80::1%en0" is fe80::1, since the zone names an
// interface rather than part of the address). At most 64 characters.
// Never use it where the address is stored or compared as text.
std::optional<IpAddress> parse_ip_address_lenient(std::string_view text);

// The canonical text described above.
std::string format_ip_address(const IpAddress& address);

}  // namespace varnholt
