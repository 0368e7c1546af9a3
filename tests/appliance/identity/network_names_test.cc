/*
 * Checks how normalize_domain turns typed text into a plain lower-case DNS name, or refuses it
 * with one fixed NetworkError message.
 */
#include "appliance/identity/network_names.h"

#include <gtest/gtest.h>

namespace varnholt::identity {
namespace {

TEST(NormalizeDomain, AcceptsMixedCaseWithBlanks) {
  EXPECT_EQ(normalize_domain("  Corp.Example.COM \t"), "corp.example.com");
  EXPECT_EQ(normalize_domain("a-1.b2"), "a-1.b2");
  // 63 + 1 + 63 + 1 + 62 makes 190 characters, the longest domain accepted here. In the refusal
  // test the third label has 63 letters, which gives 191.
  std::string longest =
      std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(62, 'c');
  EXPECT_EQ(longest.size(), 190u);
  EXPECT_EQ(normalize_domain(longest), longest);
  // Unicode white space and Unicode lower-casing come before the ASCII
  // rules: the Kelvin sign lower-cases to "k".
  EXPECT_EQ(normalize_domain("\u3000EXAMPLE.CO\u212A\u00a0"), "example.cok");
}

TEST(NormalizeDomain, RefusesWhatIsNotAPlainDomain) {
  const std::string too_long =
      std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c');
  // Each entry breaks a single rule where possible: a 64-letter label is one over the accepted 63,
  // and "\xff" is not valid UTF-8.
  for (const std::string& text :
       {std::string("localhost"), std::string("*.example.com"), std::string("example.com:443"),
        std::string("https://example.com"), std::string(64, 'a') + ".com", too_long,
        std::string("example.com/path"), std::string("-a.example.com"),
        std::string("a-.example.com"), std::string("example..com"), std::string("example.com."),
        std::string(""), std::string("ex_ample.com"), std::string("exämple.com"), std::string("EXAMPLE.CO\xff")}) {
    try {
      // Reaching the next line means no exception was thrown, which is the failure. Another
      // exception type would escape the loop and end the test.
      normalize_domain(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const NetworkError& error) {
      EXPECT_STREQ(error.what(), "Use a DNS domain without a scheme, port, path, or wildcard.");
    }
  }
}

}  // namespace
}  // namespace varnholt::identity
