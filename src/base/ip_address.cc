/*
 * Parses IPv4 and IPv6 text into a family and bytes in network order, and formats such addresses
 * back to text. The strict parser uses its own grammar and chooses the family by whether a colon
 * is present, while the lenient one relies on inet_pton after cutting off a zone suffix. An IPv4
 * address occupies the first four bytes; a v4-mapped address stays IPv6 until it is unmapped.
 * Malformed text yields nullopt.
 */
#include "base/ip_address.h"

#include <arpa/inet.h>

#include <vector>

namespace varnholt {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal octets of one to three digits, no leading zero except "0"
// itself, each at most 255.
std::optional<std::array<uint8_t, 4>> parse_v4(std::string_view text) {
  std::array<uint8_t, 4> out{};
  size_t index = 0;
  size_t start = 0;
  // The index runs one past the end so that the last octet is closed by the same code as the
  // others. "1.2.3." then fails on its empty fourth octet, and "1.2.3.4.5" on the index test.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '.') continue;
    if (index == 4) return std::nullopt;
    std::string_view octet = text.substr(start, i - start);
    if (octet.empty() || octet.size() > 3) return std::nullopt;
    if (octet.size() > 1 && octet[0] == '0') return std::nullopt;
    int value = 0;
    for (char c : octet) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    // At most three digits were admitted, so the value cannot exceed 999 and the sum cannot
    // overflow.
    if (value > 255) return std::nullopt;
    out[index++] = static_cast<uint8_t>(value);
    start = i + 1;
  }
  if (index != 4) return std::nullopt;
  return out;
}

// One to four hex digits fit in 16 bits, so the final cast loses nothing. Empty text is refused,
// so parse_v6 must deal with the empty parts of "::" itself.
std::optional<uint16_t> parse_group(std::string_view text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    int digit = hex_value(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return static_cast<uint16_t>(value);
}

// Splits at each colon, finds "::" as an empty inner part and fills the gap with zero groups.
// "2001:db8::1" gives four parts with the empty one at index 2, so hi is 2, lo is 1 and five zeros
// are inserted.
std::optional<std::array<uint16_t, 8>> parse_v6(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ':') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
      if (parts.size() > 9) return std::nullopt;  // longer than any valid form
    }
  }
  // Even "::" alone splits into three empty parts, so fewer cannot be valid.
  if (parts.size() < 3) return std::nullopt;

  // A dotted tail stands for the last two groups.
  std::vector<uint16_t> tail;
  if (parts.back().find('.') != std::string_view::npos) {
    auto v4 = parse_v4(parts.back());
    if (!v4) return std::nullopt;
    parts.pop_back();
    tail = {static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]),
            static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3])};
  }
  const size_t total = parts.size() + tail.size();
  if (total > 9) return std::nullopt;

  // The one empty part strictly inside the list is the "::". With a dotted
  // tail the last text part is inside too.
  std::optional<size_t> skip;
  const size_t inner_end = tail.empty() ? parts.size() - 1 : parts.size();
  for (size_t i = 1; i < inner_end; ++i) {
    if (!parts[i].empty()) continue;
    // A second empty inner part means two gaps, as in "1::2::3", or a run such as ":::".
    if (skip) return std::nullopt;
    skip = i;
  }

  size_t hi = 0;
  size_t lo = 0;
  size_t first = 0;
  size_t last = parts.size();  // one past the last part read as a group
  if (skip) {
    hi = *skip;
    lo = total - *skip - 1;
    if (parts.front().empty()) {
      // "::1" starts with hi at 1, counting the empty front part, and drops to 0. ":1::2" would
      // still have hi at 1 and is refused.
      if (--hi != 0) return std::nullopt;  // a leading ":" only as "::"
      first = 1;
    }
    if (tail.empty() && parts.back().empty()) {
      // The gap lies before the last part here, so lo is at least 1 and the decrement cannot wrap.
      if (--lo != 0) return std::nullopt;  // a trailing ":" only as "::"
      last = parts.size() - 1;
    }
    // This also keeps 8 - hi - lo at 1 or more for the insertion below.
    if (hi + lo >= 8) return std::nullopt;  // "::" must stand for a group
  } else {
    if (total != 8) return std::nullopt;
    if (parts.front().empty() || (tail.empty() && parts.back().empty())) return std::nullopt;
    hi = total;
  }

  std::vector<uint16_t> groups;
  for (size_t i = first; i < last; ++i) {
    if (skip && i == *skip) {
      groups.insert(groups.end(), 8 - hi - lo, 0);
      continue;
    }
    auto group = parse_group(parts[i]);
    if (!group) return std::nullopt;
    groups.push_back(*group);
  }
  groups.insert(groups.end(), tail.begin(), tail.end());
  if (groups.size() != 8) return std::nullopt;
  std::array<uint16_t, 8> out{};
  for (size_t i = 0; i < 8; ++i) out[i] = groups[i];
  return out;
}

void append_hex(std::string& out, uint16_t value) {
  static const char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned digit = (value >> shift) & 0xF;
    // Leading zeros are skipped but the last digit is written regardless, so 0x0DB8 gives "db8"
    // and 0 gives "0".
    if (digit == 0 && !started && shift != 0) continue;
    started = true;
    out.push_back(kDigits[digit]);
  }
}

}  // namespace

bool IpAddress::is_v4_mapped() const {
  if (family != Family::kV6) return false;
  for (size_t i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xFF && bytes[11] == 0xFF;
}

IpAddress IpAddress::unmapped() const {
  if (!is_v4_mapped()) return *this;
  // Relies on a new IpAddress starting out as IPv4, as parse_ip_address does for dotted text,
  // because neither sets the family.
  IpAddress v4;
  for (size_t i = 0; i < 4; ++i) v4.bytes[i] = bytes[12 + i];
  return v4;
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  IpAddress address;
  if (text.find(':') == std::string_view::npos) {
    auto v4 = parse_v4(text);
    if (!v4) return std::nullopt;
    for (size_t i = 0; i < 4; ++i) address.bytes[i] = (*v4)[i];
    return address;
  }
  auto v6 = parse_v6(text);
  if (!v6) return std::nullopt;
  address.family = IpAddress::Family::kV6;
  for (size_t i = 0; i < 8; ++i) {
    // The high byte goes first, as inet_pton stores it, so both parsers fill the array alike.
    address.bytes[2 * i] = static_cast<uint8_t>((*v6)[i] >> 8);
    address.bytes[2 * i + 1] = static_cast<uint8_t>((*v6)[i] & 0xFF);
  }
  return address;
}

std::string format_ip_address(const IpAddress& address) {
  std::string out;
  if (address.is_v4()) {
    for (size_t i = 0; i < 4; ++i) {
      if (i) out.push_back('.');
      out += std::to_string(address.bytes[i]);
    }
    return out;
  }
  uint16_t groups[8];
  for (size_t i = 0; i < 8; ++i) {
    groups[i] = static_cast<uint16_t>(address.bytes[2 * i] << 8 | address.bytes[2 * i + 1]);
  }
  // The longest run of zero groups, the first of equal ones; a lone zero
  // group is written out.
  size_t best_start = 0;
  size_t best_length = 0;
  for (size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  if (best_length < 2) best_length = 0;
  for (size_t i = 0; i < 8; ++i) {
    if (best_length && i == best_start) {
      out += "::";
      // Together with the loop's own increment this steps past the whole zero run.
      i += best_length - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    append_hex(out, groups[i]);
  }
  return out;
}

std::optional<IpAddress> parse_ip_address_lenient(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string copy(text);
  IpAddress address;
  if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) {
    address.family = IpAddress::Family::kV4;
    return address;
  }
  size_t percent = copy.find('%');
  if (percent != std::string::npos) {
    if (percent + 1 == copy.size()) return std::nullopt;
    copy.resize(percent);
  }
  if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) {
    address.family = IpAddress::Family::kV6;
    return address;
  }
  return std::nullopt;
}

}  // namespace varnholt
