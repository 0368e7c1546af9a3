/*
 * Exercises authentication of signed collector requests: allowed shapes, field formats, the clock
 * window, the signature, the state of the credential and the replay of nonces. The refusal helper
 * turns each outcome into text, so a test compares one string whether the request passed or not.
 * Accepting a request has lasting effects, a stored nonce and new last-use times, so a test may
 * reuse a nonce under one credential only while the earlier requests were refused. Fields changed
 * after signing test the checks on the request as received; fields changed before signing leave
 * the signature valid, so that another check must refuse.
 */
#include "appliance/data/authenticator.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "collector_test_support.h"

namespace varnholt::appliance {
namespace {

using testing::kSecret1;
using testing::kSecret2;

// The same instant as kStamp, so a request stamped kStamp sits in the middle of the window unless
// a test passes another clock.
const Timestamp kNow = Timestamp::parse("2024-05-01T09:00:00Z");
const std::string kStamp = "2024-05-01T09:00:00Z";
const std::string kNonce = "0123456789abcdef0123456789abcdef";

std::string run_openssl(const std::string& arguments) { return testing::openssl_dgst(arguments); }

class AuthenticatorTest : public testing::CollectorTest {
 protected:
  // Returns "accepted" or the error text, with "replay: " in front for a repeated nonce. It has
  // the side effects of a real authentication: after "accepted", the same credential and nonce are
  // a replay.
  std::string refusal(const SignedCollectorRequest& request, const Timestamp& now = kNow) {
    try {
      authenticator_.authenticate(request, now);
      return "accepted";
    } catch (const CollectorReplayError& error) {
      return std::string("replay: ") + error.what();
    } catch (const CollectorAuthenticationError& error) {
      return error.what();
    }
  }
};

TEST_F(AuthenticatorTest, SettingsAndClockAreChecked) {
  // One step outside each bound; 30 and 900 themselves are accepted below.
  for (int skew : {29, 901}) {
    try {
      DeviceHmacAuthenticator bad(database_, resolver_, skew);
      ADD_FAILURE() << skew;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "max_clock_skew_seconds must be between 30 and 900");
    }
  }
  EXPECT_NO_THROW(DeviceHmacAuthenticator(database_, resolver_, 30));
  EXPECT_NO_THROW(DeviceHmacAuthenticator(database_, resolver_, 900));
  try {
    // The empty request would be refused too, yet the error is about the clock, so the clock is
    // checked first. It surfaces as a logic_error, an error of the caller and not of the
    // collector.
    authenticator_.authenticate({}, Timestamp::from_local_micros(0, std::nullopt));
    FAIL();
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "authentication clock must be timezone-aware");
  }
}

// The wire form, computed by an independent tool: five lines, the last the
// body's hex SHA-256, keyed with the secret's text.
TEST_F(AuthenticatorTest, RequestSignedByHandWithOpensslVerifiesOnce) {
  const std::string body = R"({"events":[]})";
  const std::string body_file = (dir_ / "body").string();
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before openssl reads it.
  std::ofstream(body_file, std::ios::binary) << body;
  // There is no newline after the digest; an extra one would change the HMAC.
  const std::string canonical = "POST\n/v1/ingest/events\n" + kStamp + "\n" + kNonce + "\n" +
                                run_openssl(body_file);
  const std::string canonical_file = (dir_ / "canonical").string();
  std::ofstream(canonical_file, std::ios::binary) << canonical;
  SignedCollectorRequest request{"POST", "/v1/ingest/events", body, "cred-1", kStamp, kNonce,
                                 run_openssl("-hmac " + kSecret1 + " " + canonical_file)};
  // Stops here if openssl gave no usable digest, which would otherwise look like a refused
  // signature.
  ASSERT_EQ(request.signature.size(), 64u);
  // Comparing the text first tells a difference in the canonical form from one in the keying.
  EXPECT_EQ(DeviceHmacAuthenticator::canonical_request(request), canonical);

  AuthenticatedDevice device = authenticator_.authenticate(request, kNow);
  EXPECT_EQ(device.tenant_id, "t1");
  EXPECT_EQ(device.device_id, "mac-1");
  EXPECT_EQ(device.credential_id, "cred-1");
  // The nonce is kept for twice the 300-second window, counted from the authentication time: 09:00
  // plus 600 seconds is 09:10.
  EXPECT_EQ(scalar("SELECT expires_at FROM device_auth_nonces"), "2024-05-01T09:10:00.000000Z");
  EXPECT_EQ(scalar("SELECT last_used_at FROM device_credentials WHERE credential_id = 'cred-1'"),
            "2024-05-01T09:00:00.000000Z");
  EXPECT_EQ(scalar("SELECT last_seen_at FROM devices WHERE device_id = 'mac-1'"),
            "2024-05-01T09:00:00.000000Z");

  // 300 seconds later the timestamp is just inside the window, so the refusal comes from the nonce
  // and not from the clock.
  EXPECT_EQ(refusal(request, kNow.plus_micros(300'000'000)),
            "replay: collector request nonce was replayed");
  // The same nonce under another credential is another entry.
  EXPECT_EQ(refusal(signed_request("POST", "/v1/ingest/events", body, kStamp, kNonce, "cred-2",
                                   kSecret2)),
            "accepted");
  // A fresh nonce and signature pass.
  EXPECT_EQ(refusal(signed_request("POST", "/v1/ingest/events", body, kStamp,
                                   "fedcba9876543210fedcba9876543210")),
            "accepted");
}

TEST_F(AuthenticatorTest, RefusalsNameTheirCauseAndConsumeNothing) {
  const std::string body = R"({"events":[]})";
  auto post = [&](const std::string& path) {
    return signed_request("POST", path, body, kStamp, kNonce);
  };
  // Changes the request after signing and keeps the old signature. A message other than the
  // signature's therefore shows a check that runs before the signature is compared.
  auto with = [&](auto change) {
    SignedCollectorRequest request = post("/v1/ingest/events");
    change(request);
    return request;
  };
  // Signs again after the change, so the signature matches and the changed field is the only
  // fault. It uses the helper's default secret, also for the unknown credential.
  auto resigned = [&](auto change) {
    SignedCollectorRequest request = post("/v1/ingest/events");
    change(request);
    return signed_request(request.method, request.path, request.body, request.timestamp,
                          request.nonce, request.credential_id);
  };
  struct Case {
    const char* name;
    SignedCollectorRequest request;
    const char* message;
  };
  const char* kShape = "collector request semantics are not allowed";
  const char* kStampInvalid = "collector timestamp is invalid";
  // The nonce with a dot has 17 characters, a length AllowedShapesAndWindowEdges sees accepted, so
  // the dot alone is at fault. 08:54:59 and 09:05:01 are each 301 seconds from kNow. Index 2 of
  // the body is the first letter of "events", so the changed body is still valid JSON and only its
  // hash differs. An unknown credential gets the same message as an inactive one.
  const std::vector<Case> cases = {
      {"upper-case action id", post("/v1/agent/actions/ABCDEF00-0000-0000-0000-000000000000/result"),
       kShape},
      {"action id without hyphens", post("/v1/agent/actions/abcdef00000000000000000000000000/result"),
       kShape},
      {"GET of the ingest path", with([](auto& r) { r.method = "GET"; }), kShape},
      {"lower-case method", with([](auto& r) { r.method = "post"; }), kShape},
      {"other path", post("/v1/admin"), kShape},
      {"trailing slash", post("/v1/ingest/events/"), kShape},
      {"missing credential", with([](auto& r) { r.credential_id = ""; }),
       "collector credential identity is invalid"},
      {"long credential", with([](auto& r) { r.credential_id = std::string(129, 'c'); }),
       "collector credential identity is invalid"},
      {"credential with a space", with([](auto& r) { r.credential_id = "cred 1"; }),
       "collector credential identity is invalid"},
      {"short nonce", with([](auto& r) { r.nonce = std::string(15, 'n'); }),
       "collector nonce is invalid"},
      {"nonce with a dot", with([](auto& r) { r.nonce = "0123456789abcdef."; }),
       "collector nonce is invalid"},
      {"upper-case signature",
       with([](auto& r) {
         for (char& c : r.signature) c = static_cast<char>(toupper(c));
       }),
       "collector signature is invalid"},
      {"short signature", with([](auto& r) { r.signature.pop_back(); }),
       "collector signature is invalid"},
      {"no offset", resigned([](auto& r) { r.timestamp = "2024-05-01T09:00:00"; }),
       "collector timestamp must include an offset"},
      {"five fraction digits", resigned([](auto& r) { r.timestamp = "2024-05-01T09:00:00.12345Z"; }),
       kStampInvalid},
      {"not a time", resigned([](auto& r) { r.timestamp = "yesterday"; }), kStampInvalid},
      {"301 seconds old", resigned([](auto& r) { r.timestamp = "2024-05-01T08:54:59Z"; }),
       "collector timestamp is outside the allowed window"},
      {"301 seconds ahead", resigned([](auto& r) { r.timestamp = "2024-05-01T09:05:01Z"; }),
       "collector timestamp is outside the allowed window"},
      {"body changed by one byte", with([](auto& r) { r.body[2] = 'E'; }),
       "collector signature is invalid"},
      {"another device's secret",
       signed_request("POST", "/v1/ingest/events", body, kStamp, kNonce, "cred-1", kSecret2),
       "collector signature is invalid"},
      {"unknown credential", resigned([](auto& r) { r.credential_id = "cred-9"; }),
       "collector credential is not active"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(c.request), c.message) << c.name;
  }
  // All the cases share kNonce. A refused request must not use it up or touch last_used_at, or a
  // failed attempt would block a valid request with the same nonce.
  EXPECT_EQ(nonce_count(), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM device_credentials WHERE last_used_at IS NOT NULL"), "0");
}

TEST_F(AuthenticatorTest, QueryStringIsOutsideTheSignature) {
  SignedCollectorRequest request = signed_request("GET", "/v1/agent/actions", "", kStamp, kNonce);
  // The last line is the SHA-256 of zero bytes, which stands for the empty body of a GET.
  EXPECT_EQ(DeviceHmacAuthenticator::canonical_request(request),
            "GET\n/v1/agent/actions\n" + kStamp + "\n" + kNonce +
                "\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The path changes after signing and the request still passes: both the signed text and the
  // check of allowed paths leave out the query.
  request.path = "/v1/agent/actions?device_id=x";
  EXPECT_EQ(refusal(request), "accepted");
}

TEST_F(AuthenticatorTest, AllowedShapesAndWindowEdges) {
  struct Case {
    const char* method;
    const char* path;
    const char* stamp;
  };
  // The first two stamps are exactly 300 seconds before and after kNow, so both edges are inside
  // the window. 11:05 at +02:00 is 09:05Z, the later edge again, and 04:00 at -05:00 is 09:00Z.
  // The last one has a space in place of the "T".
  const std::vector<Case> cases = {
      {"POST", "/v1/ingest/events", "2024-05-01T08:55:00Z"},
      {"GET", "/v1/agent/actions", "2024-05-01T09:05:00Z"},
      {"POST", "/v1/agent/actions/abcdef00-0000-4000-8000-00000000000a/result",
       "2024-05-01T11:05:00.000+02:00"},
      {"GET", "/v1/agent/credential-rotation", "2024-05-01T04:00:00.123456-05:00"},
      {"POST", "/v1/agent/credential-rotation/ack", "2024-05-01 09:00:00.500Z"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Every accepted request stores its nonce under the same credential, so each case needs its
    // own: "nonce-number-aaaa", then "nonce-number-bbbb" and so on.
    const std::string nonce = "nonce-number-" + std::string(4, static_cast<char>('a' + n++));
    const std::string body = std::string(c.method) == "GET" ? "" : "{}";
    EXPECT_EQ(refusal(signed_request(c.method, c.path, body, c.stamp, nonce)), "accepted")
        << c.path << " " << c.stamp;
  }
}

TEST_F(AuthenticatorTest, CollectorTimestampForms) {
  struct Case {
    const char* text;
    std::optional<std::string> utc;  // nullopt: does not parse; "naive": parses without offset
  };
  // A fraction passes with three or six digits and fails with one or seven. Offsets are subtracted
  // to reach UTC: 09:00 at -01:30 is 10:30, and 09:00:00 at +02:00:30 is 06:59:30. 29 February
  // exists in 2024 but not in 2023. The offset needs its colon and "Z" must be upper case.
  const std::vector<Case> cases = {
      {"2024-05-01T09:00:00Z", "2024-05-01T09:00:00.000000Z"},
      {"2024-05-01T09:00:00.123456Z", "2024-05-01T09:00:00.123456Z"},
      {"2024-05-01T09:00:00.123+02:00", "2024-05-01T07:00:00.123000Z"},
      {"2024-05-01 09:00-01:30", "2024-05-01T10:30:00.000000Z"},
      {"2024-05-01T09Z", "2024-05-01T09:00:00.000000Z"},
      {"2024-05-01T09:00:00+02:00:30", "2024-05-01T06:59:30.000000Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00.000000Z"},
      {"2024-05-01T09:00:00", "naive"},
      {"2024-05-01", "naive"},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T09:00:00.1Z", std::nullopt},
      {"2024-05-01T09:00:00.1234567Z", std::nullopt},
      {"2024-05-01T09:00:00+0200", std::nullopt},
      {"2024-05-01T09:00:00z", std::nullopt},
      {"2024-05-01T09:00:00Z ", std::nullopt},
      {"20240501T090000Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<Timestamp> parsed = parse_collector_timestamp(c.text);
    // A text without an offset parses but lacks one, which differs from not parsing at all;
    // authenticate reports the two with separate messages.
    if (!c.utc) {
      EXPECT_FALSE(parsed) << c.text;
    } else if (*c.utc == "naive") {
      // Must be an ASSERT: reading through an empty optional on the next line would be undefined
      // behaviour.
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_FALSE(parsed->has_offset()) << c.text;
    } else {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(parsed->utc_text(), *c.utc) << c.text;
    }
  }
}

TEST_F(AuthenticatorTest, InactiveCredentialStates) {
  struct Case {
    const char* name;
    const char* sql;
  };
  // Each row spoils one condition while the rest hold, and each gives the same message, so a
  // collector cannot tell them apart. Expiry is exclusive: a credential that expires at 09:00:00
  // is already inactive at that instant.
  const std::vector<Case> cases = {
      {"revoked credential", "UPDATE device_credentials SET revoked_at = '2024-04-01T00:00:00.000000Z'"},
      {"revoked device", "UPDATE devices SET status = 'revoked'"},
      {"enrolling device", "UPDATE devices SET status = 'enrolling'"},
      {"suspended tenant", "UPDATE tenants SET status = 'suspended'"},
      {"expires exactly now", "UPDATE device_credentials SET expires_at = '2024-05-01T09:00:00.000000Z'"},
      {"not activated", "UPDATE device_credentials SET activated_at = NULL"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(run(c.sql), "") << c.name;
    EXPECT_EQ(refusal(signed_request("POST", "/v1/ingest/events", "{}", kStamp, kNonce)),
              "collector credential is not active")
        << c.name;
    // Restores every state a case may have changed; otherwise later cases would be refused because
    // of an earlier one.
    ASSERT_EQ(run("UPDATE device_credentials SET revoked_at = NULL, activated_at = created_at,"
                  " expires_at = '2025-01-01T00:00:00.000000Z';"
                  "UPDATE devices SET status = 'active'; UPDATE tenants SET status = 'active'"),
              "")
        << c.name;
  }
  // Proves that the restored state is usable, so the refusals above had their intended cause, and
  // that none of them consumed kNonce.
  EXPECT_EQ(refusal(signed_request("POST", "/v1/ingest/events", "{}", kStamp, kNonce)), "accepted");
}

TEST_F(AuthenticatorTest, ExpiringOneMicrosecondLaterStillPasses) {
  // The other side of the boundary: at exactly 09:00:00 the credential is refused, and one
  // microsecond more is enough.
  ASSERT_EQ(run("UPDATE device_credentials SET expires_at = '2024-05-01T09:00:00.000001Z'"), "");
  EXPECT_EQ(refusal(signed_request("POST", "/v1/ingest/events", "{}", kStamp, kNonce)), "accepted");
}

TEST_F(AuthenticatorTest, ReplacementCredentialMayOnlyAcknowledgeItsDeliveredRotation) {
  const Timestamp created = Timestamp::parse("2024-04-01T00:00:00Z");
  store_.register_device_credential("cred-new", "t1", "mac-1", "next", kSecret2, "iv", created,
                                    Timestamp::parse("2025-04-01T00:00:00Z"));
  // Without activated_at the credential is in the "not activated" state that
  // InactiveCredentialStates sees refused.
  ASSERT_EQ(run("UPDATE device_credentials SET activated_at = NULL WHERE credential_id = 'cred-new'"),
            "");
  auto ack = [&](const std::string& nonce) {
    return refusal(signed_request("POST", "/v1/agent/credential-rotation/ack", "{}", kStamp, nonce,
                                  "cred-new", kSecret2));
  };
  // The same kind of request is refused here and accepted after the insert, so the rotation row
  // makes the difference.
  EXPECT_EQ(ack("nonce-before-rotation"), "collector credential is not active");
  // The row ties cred-new to the tenant and device it was registered for, has been delivered, and
  // its delivery expires on 2024-06-01, after kNow.
  ASSERT_EQ(run("INSERT INTO device_credential_rotations (rotation_id, tenant_id, device_id,"
                " predecessor_credential_id, replacement_credential_id, status, created_by,"
                " created_at, delivery_expires_at, delivered_at, envelope_ciphertext, envelope_iv,"
                " delivery_count) VALUES ('r1', 't1', 'mac-1', 'cred-1', 'cred-new', 'delivered',"
                " 'admin', '2024-04-01T00:00:00.000000Z', '2024-06-01T00:00:00.000000Z',"
                " '2024-04-01T00:00:00.000000Z', 'env', 'iv', 1)"),
            "");
  EXPECT_EQ(ack("nonce-after-delivery"), "accepted");
  // These two requests are correctly signed with the replacement's secret. A delivered rotation
  // opens the acknowledgement path alone, so ingest and polling stay closed until the credential
  // is active.
  EXPECT_EQ(refusal(signed_request("POST", "/v1/ingest/events", "{}", kStamp, "nonce-for-ingest",
                                   "cred-new", kSecret2)),
            "collector credential is not active");
  EXPECT_EQ(refusal(signed_request("GET", "/v1/agent/credential-rotation", "", kStamp,
                                   "nonce-for-polling", "cred-new", kSecret2)),
            "collector credential is not active");
}

TEST_F(AuthenticatorTest, SecretMaterialFailures) {
  // Two distinct failures: the secret of cred-1 cannot be obtained, while that of cred-2 is
  // obtained but has only 31 bytes.
  ASSERT_EQ(run("UPDATE device_credentials SET secret_ciphertext = 'undecryptable'"
                " WHERE credential_id = 'cred-1';"
                "UPDATE device_credentials SET secret_ciphertext = 'only-thirty-one-bytes-of-secret'"
                " WHERE credential_id = 'cred-2'"),
            "");
  EXPECT_EQ(refusal(signed_request("POST", "/v1/ingest/events", "{}", kStamp, kNonce)),
            "collector credential material is unavailable");
  // Signed with the same short text, so the signature would match; the refusal comes from the
  // secret itself.
  EXPECT_EQ(refusal(signed_request("POST", "/v1/ingest/events", "{}", kStamp, kNonce, "cred-2",
                                   "only-thirty-one-bytes-of-secret")),
            "collector credential material is invalid");
  EXPECT_EQ(nonce_count(), 0);
}

// A request stamped at the far edge of the window, accepted as early as
// possible, stays replayable until the far edge; its nonce must be remembered
// up to and including that instant.
TEST_F(AuthenticatorTest, NonceIsRememberedForAsLongAsItsRequestIsAccepted) {
  // With the stamp at 09:00 these are 08:55 and 09:05, the first and last instants at which the
  // request is inside its window.
  const Timestamp first_use = kNow.plus_micros(-300'000'000);
  const Timestamp last_use = kNow.plus_micros(300'000'000);
  SignedCollectorRequest request = signed_request("POST", "/v1/ingest/events", "{}", kStamp, kNonce);
  EXPECT_EQ(refusal(request, first_use), "accepted");
  // 08:55 plus 600 seconds is 09:05, so the stored expiry falls on the last instant at which the
  // request could pass.
  EXPECT_EQ(scalar("SELECT expires_at FROM device_auth_nonces"), last_use.utc_text());
  // Here the expiry equals the clock. If a row were dropped at its expiry and not after it, this
  // replay would be accepted.
  EXPECT_EQ(refusal(request, last_use), "replay: collector request nonce was replayed");

  // One microsecond later the request is outside its window, and the next
  // accepted request purges the row.
  EXPECT_EQ(refusal(request, last_use.plus_micros(1)),
            "collector timestamp is outside the allowed window");
  const Timestamp later = last_use.plus_micros(1);
  // The stamp is taken from the new clock because kStamp is now just outside the window. Signing
  // as cred-2 lets the last check tell the new row from the purged one of cred-1.
  EXPECT_EQ(refusal(signed_request("POST", "/v1/ingest/events", "{}", later.record_text(),
                                   "another-nonce-value", "cred-2", kSecret2),
                    later),
            "accepted");
  EXPECT_EQ(column("SELECT credential_id FROM device_auth_nonces"),
            std::vector<std::string>{"cred-2"});
}

}  // namespace
}  // namespace varnholt::appliance
