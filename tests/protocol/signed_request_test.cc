// The signed request's wire form, pinned by a vector computed apart from
// this code (Python's hashlib and hmac): the collector signs and the
// appliance verifies through these same functions, so a drift here would
// silently break every Mac at once.
#include "protocol/signed_request.h"

#include <gtest/gtest.h>

namespace varnholt::protocol {
namespace {

TEST(SignedRequestTest, CanonicalFormAndSignatureMatchAnIndependentVector) {
  const std::string expected =
      "POST\n/v1/ingest/events\n2026-12-18T12:00:00Z\n0123456789abcdef0123456789abcdef\n"
      "24de1c4a19c43ad41b013f13dcd858c17b0daa7f33a53f19913e5b11366d1c2e";
  // The method's case and the query do not change what is signed.
  for (const auto& [method, path] : {std::pair{"POST", "/v1/ingest/events"},
                                     std::pair{"post", "/v1/ingest/events?limit=5&x=%20"}}) {
    const std::string canonical =
        canonical_request(method, path, "2026-12-18T12:00:00Z", "0123456789abcdef0123456789abcdef",
                          R"({"events":[]})");
    EXPECT_EQ(canonical, expected) << method << " " << path;
    EXPECT_EQ(request_signature("device secret", canonical),
              "5e3469a266d045e07ce6ffe4cdba3ddd30504db2e832b89a7f8d420389b672a3");
  }
  // Every byte of the body counts: one space more is another request.
  EXPECT_NE(canonical_request("POST", "/v1/ingest/events", "2026-12-18T12:00:00Z",
                              "0123456789abcdef0123456789abcdef", R"({"events": []})"),
            expected);
}

}  // namespace
}  // namespace varnholt::protocol
