// Address literals: which texts parse, and the one canonical text each
// address is written as.
#include "base/ip_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace varnholt {
namespace {

// The canonical text, with IPv4-mapped addresses unmapped as the ingress
// check does; nothing when the literal is refused.
std::optional<std::string> canonical(std::string_view text) {
  auto address = parse_ip_address(text);
  if (!address) return std::nullopt;
  return format_ip_address(address->unmapped());
}

TEST(IpAddressTest, CanonicalTextTable) {
  struct Case {
    const char* input;
    const char* expected;  // null: refused
  };
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"198.51.100.7", "198.51.100.7"},
      {"01.2.3.4", nullptr},  // leading zeros are octal to some readers
      {"1.2.3.04", nullptr},
      {"256.1.1.1", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1..2.3", nullptr},
      {" 1.2.3.4", nullptr},
      {"1.2.3.4 ", nullptr},
      {"\xd9\xa1.2.3.4", nullptr},  // an Arabic-Indic digit
      {"", nullptr},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      // glibc's inet_ntop writes these two "::1.2.3.4".
      {"::102:304", "::102:304"},
      {"::1.2.3.4", "::102:304"},
      {"::ffff:198.51.100.7", "198.51.100.7"},
      {"::ffff:c633:6407", "198.51.100.7"},
      {"::FFFF:C633:6407", "198.51.100.7"},
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"0000:0000:0000:0000:0000:0000:0000:0001", "::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a lone zero stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"0:0:1:0:0:1:0:0", "::1:0:0:1:0:0"},
      {"1:0:0:0:1:0:0:0", "1::1:0:0:0"},
      {"a:b:c:d:e:f:0:0", "a:b:c:d:e:f::"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"::0:0:0", "::"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1::1.2.3.4", "1::102:304"},
      {"1:2:3:4:5:6::7:8", nullptr},  // "::" must stand for a group
      {":::", nullptr},
      {"1:::2", nullptr},
      {"1::2::3", nullptr},
      {":1::2", nullptr},
      {"1::2:", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7", nullptr},
      {"12345::", nullptr},
      {"g::1", nullptr},
      {"fe80::1%en0", nullptr},
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
      {"::1.2.3", nullptr},
      {"::01.2.3.4", nullptr},
      {"1.2.3.4::", nullptr},
      {"::ffff:1.2.3.4:5", nullptr},
      {"[::1]", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = canonical(c.input);
    if (c.expected) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.expected);
    } else {
      EXPECT_FALSE(got.has_value()) << *got;
    }
  }
}

TEST(IpAddressTest, MappedAddressesAreRecognisedOnlyInTheirOwnRange) {
  EXPECT_TRUE(parse_ip_address("::ffff:1.2.3.4")->is_v4_mapped());
  EXPECT_FALSE(parse_ip_address("::1.2.3.4")->is_v4_mapped());
  EXPECT_FALSE(parse_ip_address("1:0:0:0:0:ffff:102:304")->is_v4_mapped());
  EXPECT_FALSE(parse_ip_address("1.2.3.4")->is_v4_mapped());
  EXPECT_EQ(format_ip_address(*parse_ip_address("::ffff:1.2.3.4")), "::ffff:102:304");
}

// Random addresses rich in zero groups: the text round-trips, the system's
// own parser reads the same address, and the text equals inet_ntop's
// wherever inet_ntop writes no dotted tail.
TEST(IpAddressTest, AgreesWithTheSystemLibraryOnRandomAddresses) {
  std::mt19937 random(17);
  for (int n = 0; n < 20000; ++n) {
    IpAddress address;
    address.family = IpAddress::Family::kV6;
    for (size_t g = 0; g < 8; ++g) {
      const unsigned kind = random() % 4;
      const unsigned value = kind < 2 ? 0 : kind == 2 ? random() % 16 : random() % 65536;
      address.bytes[2 * g] = static_cast<uint8_t>(value >> 8);
      address.bytes[2 * g + 1] = static_cast<uint8_t>(value);
    }
    const std::string text = format_ip_address(address);
    SCOPED_TRACE(text);
    ASSERT_EQ(parse_ip_address(text), address);
    unsigned char system[16];
    ASSERT_EQ(inet_pton(AF_INET6, text.c_str(), system), 1);
    ASSERT_EQ(std::memcmp(system, address.bytes.data(), 16), 0);
    char written[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, address.bytes.data(), written, sizeof written), nullptr);
    if (std::string(written).find('.') == std::string::npos) {
      EXPECT_EQ(text, written);
    }
  }
}

// The lenient reading takes what the strict one refuses only where rules
// must still match: a zone index and the C library's own spellings.
TEST(IpAddressTest, LenientReadingDropsAZoneAndNothingElse) {
  struct Case {
    const char* text;
    const char* canonical;  // null: refused
  };
  for (const Case& c : std::vector<Case>{
           {"10.1.2.3", "10.1.2.3"},
           {"fe80::1%en0", "fe80::1"},
           {"FE80::A", "fe80::a"},
           {"::ffff:1.2.3.4", "::ffff:102:304"},
           {"fe80::1%", nullptr},
           {"", nullptr},
           {" 10.1.2.3", nullptr},
           {"10.1.2.3/8", nullptr},
           {"example.test", nullptr},
       }) {
    SCOPED_TRACE(c.text);
    std::optional<IpAddress> address = parse_ip_address_lenient(c.text);
    if (!c.canonical) {
      EXPECT_FALSE(address);
      continue;
    }
    ASSERT_TRUE(address);
    EXPECT_EQ(format_ip_address(*address), c.canonical);
  }
  EXPECT_FALSE(parse_ip_address("fe80::1%en0"));
  // A zone of any length would be dropped; the text is refused past 64.
  EXPECT_TRUE(parse_ip_address_lenient("fe80::1%" + std::string(56, 'a')));
  EXPECT_FALSE(parse_ip_address_lenient("fe80::1%" + std::string(57, 'a')));
}

}  // namespace
}  // namespace varnholt
