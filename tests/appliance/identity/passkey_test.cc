/*
 * Tests both halves of the passkey ceremonies in WebAuthnPasskeyAdapter: the options it hands to a
 * browser and its verdict on the response that comes back. A SoftwareAuthenticator answers those
 * options, honestly or with one part altered, and the refusals are mostly compared by message, so
 * a response stopped by the wrong check fails the test too. Registration has to come first,
 * because the COSE public key it yields is what later assertions are verified against. The adapter
 * is given the expected challenge and the last signature count on each call. The final test swaps
 * the software authenticator for recorded Chromium responses.
 */
#include "appliance/identity/passkey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "software_authenticator.h"

namespace varnholt::identity {
namespace {

using testing::cbor_bytes;
using testing::cbor_int;
using testing::cbor_map;
using testing::cbor_text;
using testing::KeyKind;
using testing::SoftwareAuthenticator;
using testing::Tamper;

constexpr const char* kOrigin = "https://localhost:8443";

// GoogleTest builds a new fixture for each test, so each one gets its own random challenge. The
// adapter's origin is given with a trailing slash on purpose: the other tests then also depend on
// it being normalised to kOrigin, the form the authenticators sign.
class PasskeyTest : public ::testing::Test {
 protected:
  WebAuthnPasskeyAdapter adapter_{"localhost", "Varnholt Standalone", "https://localhost:8443/"};
  std::string challenge_ = random_bytes(32);

  // The exclude list is left empty, so an authenticator may register however often a test asks it
  // to.
  Json creation_options() const {
    return adapter_.registration_options("0b9c7c1e-1111-4222-8333-944455556666", "ada@example.org",
                                         "Ada", challenge_, {});
  }

  // Turns a verdict into text so that tables can compare it. Only PasskeyError is caught: an
  // exception of another type, such as one leaking out of the JSON parser, escapes and makes
  // GoogleTest fail the test instead of counting as a refusal.
  std::string refusal(const std::function<void()>& action) {
    try {
      action();
    } catch (const PasskeyError& error) {
      return error.what();
    }
    return "<accepted>";
  }
};

// An empty relying-party id, an empty name and a plain http origin are each refused in the
// constructor, so a badly configured adapter never exists.
TEST_F(PasskeyTest, ConfigurationIsChecked) {
  EXPECT_THROW(WebAuthnPasskeyAdapter("", "n", kOrigin), PasskeyError);
  EXPECT_THROW(WebAuthnPasskeyAdapter("localhost", "", kOrigin), PasskeyError);
  // EXPECT_THROW cannot look at the message, hence the explicit try. FAIL() is reached only when
  // the constructor returns normally.
  try {
    WebAuthnPasskeyAdapter("localhost", "n", "http://localhost");
    FAIL();
  } catch (const PasskeyError& error) {
    EXPECT_STREQ(error.what(), "passkey relying-party configuration is invalid");
  }
  EXPECT_EQ(adapter_.origin(), kOrigin);  // trailing "/" removed
}

TEST_F(PasskeyTest, OptionsHaveTheBrowserShape) {
  // The second excluded id is passed with padding, "AwQ=", and is expected back as "AwQ", because
  // WebAuthn JSON uses base64url without padding.
  Json create =
      adapter_.registration_options("0b9c7c1e-1111-4222-8333-944455556666", "ada@example.org",
                                    "Ada", challenge_, {"AAEC", "AwQ="});
  EXPECT_EQ(create["rp"], (Json{{"name", "Varnholt Standalone"}, {"id", "localhost"}}));
  // The user handle is the account id's text, encoded as its 36 characters and not as the 16 bytes
  // the UUID stands for.
  EXPECT_EQ(base64url_decode(create["user"]["id"].get<std::string>()),
            "0b9c7c1e-1111-4222-8333-944455556666");
  EXPECT_EQ(create["user"]["name"], "ada@example.org");
  EXPECT_EQ(create["user"]["displayName"], "Ada");
  EXPECT_EQ(base64url_decode(create["challenge"].get<std::string>()), challenge_);
  // The list is in order of preference, so ES256, COSE algorithm -7, has to stay in front. The
  // size check catches an algorithm being added or dropped.
  EXPECT_EQ(create["pubKeyCredParams"][0], (Json{{"type", "public-key"}, {"alg", -7}}));
  EXPECT_EQ(create["pubKeyCredParams"].size(), 3u);
  EXPECT_EQ(create["authenticatorSelection"]["residentKey"], "preferred");
  EXPECT_EQ(create["authenticatorSelection"]["userVerification"], "required");
  EXPECT_EQ(create["excludeCredentials"],
            (Json::array({Json{{"id", "AAEC"}, {"type", "public-key"}},
                          Json{{"id", "AwQ"}, {"type", "public-key"}}})));

  // Signing in uses a flat rpId and an allow list, where registration has an rp object and an
  // exclude list. Both demand user verification.
  Json get = adapter_.authentication_options(challenge_, {"AAEC"});
  EXPECT_EQ(get["rpId"], "localhost");
  EXPECT_EQ(get["userVerification"], "required");
  EXPECT_EQ(get["allowCredentials"], (Json::array({Json{{"id", "AAEC"}, {"type", "public-key"}}})));
  EXPECT_EQ(base64url_decode(get["challenge"].get<std::string>()), challenge_);
}

// Runs the full round trip for six pairs of key kind and attestation format. What registration
// returns feeds straight into the sign-in, so this also shows that the stored form of the key is
// the form verification reads.
TEST_F(PasskeyTest, EveryKeyKindAndFormatRegistersAndSignsIn) {
  struct Case {
    KeyKind kind;
    std::string fmt;
  };
  for (const Case& c : std::vector<Case>{{KeyKind::ES256, "none"},
                                         {KeyKind::ES256, "packed"},
                                         {KeyKind::ES256, "packed-x5c"},
                                         {KeyKind::EdDSA, "none"},
                                         {KeyKind::EdDSA, "packed"},
                                         {KeyKind::RS256, "packed"}}) {
    SCOPED_TRACE(c.fmt + " " + std::to_string(static_cast<int>(c.kind)));
    SoftwareAuthenticator authenticator("localhost", kOrigin, c.kind);
    // The id and key are compared with the authenticator's own, which proves they were parsed out
    // of the attestation unchanged. The count starts at 0, the value the sign-in below passes as
    // stored.
    RegistrationVerification registered =
        adapter_.verify_registration(authenticator.create(creation_options(), c.fmt), challenge_);
    EXPECT_EQ(registered.credential_id, authenticator.credential_id());
    EXPECT_EQ(registered.public_key, authenticator.public_key_cose());
    EXPECT_EQ(registered.sign_count, 0);

    std::string login_challenge = random_bytes(32);
    // An empty allow list names no credential, so the authenticator answers with its own, as in a
    // sign-in where the server does not yet know who is there.
    Json assertion = authenticator.get(adapter_.authentication_options(login_challenge, {}));
    // The first assertion carries count 1. It is above the stored 0, so it passes, and the caller
    // gets 1 back as the next value to store.
    AuthenticationVerification verified =
        adapter_.verify_authentication(assertion, login_challenge, registered.public_key, 0);
    EXPECT_EQ(verified.credential_id, registered.credential_id);
    EXPECT_EQ(verified.new_sign_count, 1);
  }
}

// Each case spoils one property and expects the message of the check responsible for it. A check
// that was removed or shadowed by another would therefore show up, even if the response were still
// refused.
TEST_F(PasskeyTest, RegistrationTamperingIsRefusedWithItsOwnMessage) {
  SoftwareAuthenticator authenticator("localhost", kOrigin);
  struct Case {
    const char* name;
    Tamper tamper;
    std::string fmt;
    const char* message;
  };
  // The flag bits are 0x01 for user present, 0x04 for user verified and 0x40 for attested
  // credential data. So 0x04 | 0x40 lacks presence, 0x01 | 0x40 lacks verification, and 0x05 has
  // both but announces no credential. The corrupted signatures need a packed format, because
  // "none" carries no signature to check. The origin without its port shows that the whole origin
  // is compared, not just the host.
  std::vector<Case> cases = {
      {"other origin",
       {.origin = "https://evil.example"},
       "none",
       "client data origin does not match"},
      {"origin with port dropped",
       {.origin = "https://localhost"},
       "none",
       "client data origin does not match"},
      {"other relying party",
       {.rp_id = "evil.example"},
       "none",
       "relying party id hash does not match"},
      {"other challenge",
       {.challenge = "another challenge"},
       "none",
       "client data challenge does not match"},
      {"assertion type", {.type = "webauthn.get"}, "none", "client data type is invalid"},
      {"user not present", {.flags = 0x04 | 0x40}, "none", "user presence is required"},
      {"user not verified", {.flags = 0x01 | 0x40}, "none", "user verification is required"},
      {"no credential data", {.flags = 0x05}, "none", "attested credential data is missing"},
      {"bad self signature",
       {.corrupt_signature = true},
       "packed",
       "attestation signature is invalid"},
      {"bad x5c signature",
       {.corrupt_signature = true},
       "packed-x5c",
       "attestation signature is invalid"},
      {"unknown format", {.fmt = "tpm"}, "none", "attestation format is unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json response = authenticator.create(creation_options(), c.fmt, c.tamper);
    EXPECT_EQ(refusal([&] { adapter_.verify_registration(response, challenge_); }), c.message);
  }
  // The challenge the server expects is not the one the browser signed.
  Json honest = authenticator.create(creation_options());
  // Here the response is intact and the expectation is changed, which is what happens when a
  // response is presented for a different ceremony.
  EXPECT_EQ(refusal([&] { adapter_.verify_registration(honest, random_bytes(32)); }),
            "client data challenge does not match");
  // A response naming another credential than the one attested.
  Json renamed = honest;
  // Both members are changed alike so that they still agree with each other. The mismatch left is
  // with the credential id inside the attested data.
  renamed["id"] = renamed["rawId"] = base64url_encode("other credential");
  EXPECT_EQ(refusal([&] { adapter_.verify_registration(renamed, challenge_); }),
            "credential identity does not match");
}

// The sign-in counterpart of the test above. One real registration supplies the key, so each
// refusal comes from the altered assertion or from the stored count.
TEST_F(PasskeyTest, AssertionTamperingIsRefusedWithItsOwnMessage) {
  SoftwareAuthenticator authenticator("localhost", kOrigin);
  RegistrationVerification registered =
      adapter_.verify_registration(authenticator.create(creation_options()), challenge_);
  Json options = adapter_.authentication_options(challenge_, {registered.credential_id});
  // stored_count plays the value kept from the previous sign-in, which is what the counter in the
  // response is measured against.
  struct Case {
    const char* name;
    Tamper tamper;
    int64_t stored_count;
    const char* message;
  };
  // An assertion has no credential data, so its flags leave out 0x40: 0x04 alone is verified but
  // not present, 0x01 alone present but not verified. With 5 stored, the counts 4, 5 and 0 are all
  // refused, since the new count must be strictly greater. A drop to zero gets no exemption once a
  // nonzero count has been stored.
  std::vector<Case> cases = {
      {"other origin",
       {.origin = "https://localhost:9443"},
       0,
       "client data origin does not match"},
      {"other relying party", {.rp_id = "example.org"}, 0, "relying party id hash does not match"},
      {"registration type", {.type = "webauthn.create"}, 0, "client data type is invalid"},
      {"user not present", {.flags = 0x04}, 0, "user presence is required"},
      {"user not verified", {.flags = 0x01}, 0, "user verification is required"},
      {"signature over other bytes",
       {.corrupt_signature = true},
       0,
       "assertion signature is invalid"},
      {"counter goes backwards", {.sign_count = 4}, 5, "signature counter did not increase"},
      {"counter stands still", {.sign_count = 5}, 5, "signature counter did not increase"},
      {"counter drops to zero", {.sign_count = 0}, 5, "signature counter did not increase"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json response = authenticator.get(options, c.tamper);
    EXPECT_EQ(refusal([&] {
                adapter_.verify_authentication(response, challenge_, registered.public_key,
                                               c.stored_count);
              }),
              c.message);
  }
  // Authenticators without a counter always send zero, and that is accepted.
  Json counterless = authenticator.get(options, {.sign_count = 0});
  // Zero against a stored zero is the one exception to the rule that the count must grow, so the
  // stored count has to be 0 here.
  EXPECT_EQ(adapter_.verify_authentication(counterless, challenge_, registered.public_key, 0)
                .new_sign_count,
            0);
  // Another key signed it.
  SoftwareAuthenticator other("localhost", kOrigin);
  // The assertion is honest and its challenge matches. Only the key differs, so the failure must
  // come from the signature check itself.
  EXPECT_EQ(refusal([&] {
              adapter_.verify_authentication(authenticator.get(options), challenge_,
                                             other.public_key_cose(), 0);
            }),
            "assertion signature is invalid");
}

// The signature in each statement is genuine: it is made with the key its certificate is built
// from, over the bytes the verifier recomputes. That leaves the certificate's contents as the
// reason for refusal.
TEST_F(PasskeyTest, PackedCertificateRulesAreEnforced) {
  SoftwareAuthenticator authenticator("localhost", kOrigin);
  Json response = authenticator.create(creation_options(), "packed-x5c");
  // Rebuild the attestation with certificates that break one rule each.
  std::string client = base64url_decode(response["response"]["clientDataJSON"].get<std::string>());
  // The same bytes must go into both the signed data and the authData member below. If they
  // differed, the signature check could fail and hide the certificate rule.
  std::string auth_data = authenticator.authenticator_data(true, {});
  // A packed attestation signs the authenticator data followed by the SHA-256 of the client data,
  // not the client data itself.
  std::string signed_data = auth_data + sha256_bytes(client);
  testing::TestKey key = testing::generate_key(KeyKind::ES256);
  std::string right_aaguid("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16);
  // The first certificate carries another organisational unit than "Authenticator Attestation".
  // The third has a correct unit by default but an AAGUID of sixteen 0x09 bytes, which does not
  // match right_aaguid.
  for (std::string cert : {testing::attestation_certificate(key.get(), right_aaguid, "Other Unit"),
                           testing::attestation_certificate(key.get(), right_aaguid,
                                                            "Authenticator Attestation", true),
                           testing::attestation_certificate(key.get(), std::string(16, '\x09'))}) {
    // Algorithm -7 is ES256, in line with the generated key, so the statement's algorithm gives no
    // cause for refusal.
    std::string statement =
        cbor_map({{cbor_text("alg"), cbor_int(-7)},
                  {cbor_text("sig"), cbor_bytes(testing::sign(key.get(), false, signed_data))},
                  {cbor_text("x5c"), testing::cbor_array({cbor_bytes(cert)})}});
    std::string attestation = cbor_map({{cbor_text("fmt"), cbor_text("packed")},
                                        {cbor_text("attStmt"), statement},
                                        {cbor_text("authData"), cbor_bytes(auth_data)}});
    EXPECT_EQ(refusal([&] {
                adapter_.verify_registration(authenticator.registration_json(client, attestation),
                                             challenge_);
              }),
              "attestation certificate is invalid");
  }
}

// Feeds the parsers broken input layer by layer: CBOR, authenticator data, COSE key, client data
// and the outer JSON. Each case keeps the other layers well formed so that the intended parser is
// the one that answers.
TEST_F(PasskeyTest, MalformedInputIsRefusedNeverCrashes) {
  SoftwareAuthenticator authenticator("localhost", kOrigin);
  Json good = authenticator.create(creation_options());
  std::string client = base64url_decode(good["response"]["clientDataJSON"].get<std::string>());
  // Layout, used by the cut points below: 32 bytes of relying-party hash, 1 of flags and 4 of
  // counter make 37. Then come 16 of AAGUID and 2 of id length, the 18, followed by a 16-byte
  // credential id. The public key therefore starts at offset 71.
  std::string auth_data = authenticator.authenticator_data(true, {});
  // Keeps the valid client data, so a refusal concerns the attestation object.
  auto with_attestation = [&](const std::string& attestation) {
    return authenticator.registration_json(client, attestation);
  };
  // Wraps authenticator data in a valid "none" attestation, whose statement is an empty map.
  // Changes to the data then reach the authenticator data parser, not the CBOR one.
  auto attestation_with = [&](const std::string& data) {
    return cbor_map({{cbor_text("fmt"), cbor_text("none")},
                     {cbor_text("attStmt"), cbor_map({})},
                     {cbor_text("authData"), cbor_bytes(data)}});
  };
  // 0x81 opens an array of one element, so this is 20,000 arrays inside each other around the
  // integer 0. It is valid CBOR, but a recursive parser without a depth limit could run out of
  // stack on it.
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += '\x81';  // arrays of arrays of ...
  deep += '\x00';
  // A COSE key that claims type 2 (EC2) and algorithm -7 (ES256) but has neither a curve nor
  // coordinates.
  std::string es256_header = cbor_map({{cbor_int(1), cbor_int(2)}, {cbor_int(3), cbor_int(-7)}});

  struct Case {
    const char* name;
    Json response;
    const char* message;
  };
  // The nine-byte items declare a length of 0x7fffffffffffffff and supply nothing, so a parser has
  // to compare a length with the input left before it allocates. Bytes bf ff form an empty map of
  // indefinite length. Cutting authenticator data at 36 leaves the fixed header one byte short,
  // and cutting at 60 leaves 5 of the 16 id bytes. Replacing what follows offset 71 swaps in
  // another public key: algorithm -35 is not on offer, and the constant coordinates are not a
  // point on P-256.
  std::vector<Case> cases = {
      {"not CBOR", with_attestation("\xff\xfe garbage"), "attestation object is malformed"},
      {"truncated CBOR", with_attestation(attestation_with(auth_data).substr(0, 40)),
       "attestation object is malformed"},
      {"trailing bytes", with_attestation(attestation_with(auth_data) + "x"),
       "attestation object is malformed"},
      {"deep nesting", with_attestation(deep), "attestation object is malformed"},
      {"huge declared array",
       with_attestation(std::string("\x9b\x7f\xff\xff\xff\xff\xff\xff\xff", 9)),
       "attestation object is malformed"},
      {"huge declared bytes",
       with_attestation(std::string("\x5b\x7f\xff\xff\xff\xff\xff\xff\xff", 9)),
       "attestation object is malformed"},
      {"indefinite map", with_attestation("\xbf\xff"), "attestation object is malformed"},
      {"not a map", with_attestation(cbor_int(5)), "attestation object is malformed"},
      {"duplicate keys",
       with_attestation(cbor_map({{cbor_text("fmt"), cbor_text("none")},
                                  {cbor_text("fmt"), cbor_text("packed")},
                                  {cbor_text("attStmt"), cbor_map({})},
                                  {cbor_text("authData"), cbor_bytes(auth_data)}})),
       "attestation object is malformed"},
      {"truncated authenticator data", with_attestation(attestation_with(auth_data.substr(0, 36))),
       "authenticator data is malformed"},
      {"credential id past the end", with_attestation(attestation_with(auth_data.substr(0, 60))),
       "authenticator data is malformed"},
      {"authenticator data with trailing bytes",
       with_attestation(attestation_with(auth_data + "zz")), "authenticator data is malformed"},
      {"unknown COSE algorithm",
       with_attestation(
           attestation_with(auth_data.substr(0, 37 + 18 + 16) +
                            cbor_map({{cbor_int(1), cbor_int(2)}, {cbor_int(3), cbor_int(-35)}}))),
       "credential public key algorithm is unsupported"},
      {"EC key without coordinates",
       with_attestation(attestation_with(auth_data.substr(0, 37 + 18 + 16) + es256_header)),
       "credential public key is malformed"},
      {"EC point off the curve",
       with_attestation(
           attestation_with(auth_data.substr(0, 37 + 18 + 16) +
                            cbor_map({{cbor_int(1), cbor_int(2)},
                                      {cbor_int(3), cbor_int(-7)},
                                      {cbor_int(-1), cbor_int(1)},
                                      {cbor_int(-2), cbor_bytes(std::string(32, '\x01'))},
                                      {cbor_int(-3), cbor_bytes(std::string(32, '\x02'))}}))),
       "credential public key is malformed"},
      {"client data not JSON",
       authenticator.registration_json("{not json", attestation_with(auth_data)),
       "client data is not valid JSON"},
      {"client data not an object",
       authenticator.registration_json("[1,2]", attestation_with(auth_data)),
       "client data is not valid JSON"},
      {"client data invalid UTF-8",
       authenticator.registration_json("{\"type\":\"\xff\"}", attestation_with(auth_data)),
       "client data is not valid JSON"},
      {"not an object", Json::array(), "passkey response is malformed"},
      {"no inner response", Json{{"id", authenticator.credential_id()}},
       "passkey response is malformed"},
      {"member not base64url",
       Json{{"id", authenticator.credential_id()},
            {"response", Json{{"clientDataJSON", "!!"}, {"attestationObject", "AA"}}}},
       "passkey response is malformed"},
      {"member of the wrong type",
       Json{{"id", authenticator.credential_id()},
            {"response", Json{{"clientDataJSON", 5}, {"attestationObject", "AA"}}}},
       "passkey response is malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Because refusal() lets other exception types through, this also checks that parser errors
    // are translated to PasskeyError.
    EXPECT_EQ(refusal([&] { adapter_.verify_registration(c.response, challenge_); }), c.message);
  }
  // The assertion path with a stored key that is not CBOR at all.
  Json assertion = authenticator.get(adapter_.authentication_options(challenge_, {}));
  // The assertion is honest, so the stored key alone is at fault. Byte a1 announces a map of one
  // pair and then the input ends.
  EXPECT_EQ(refusal([&] { adapter_.verify_authentication(assertion, challenge_, "\xa1", 0); }),
            "credential public key is malformed");
}

// A signature of a small-order R and S = 0 verifies against a small-order
// Ed25519 key for a share of all messages, and the signer picks the client
// data, so such a key would let anyone sign in. Each of the eight points of
// small order (and the encodings of y + p) is refused at registration and,
// should one have been stored earlier, at every sign-in.
TEST_F(PasskeyTest, SmallOrderEd25519KeysAreRefused) {
  // Expects an even number of digits. Each pair becomes one byte, so "80" turns into the single
  // byte 0x80.
  auto from_hex = [](std::string_view hex) {
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
      out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
  };
  const std::string ff28(56, 'f');
  const std::vector<std::string> encodings = {
      "01" + std::string(62, '0'),                                         // identity
      "ec" + ff28 + "ff7f",                                                // order 2
      std::string(64, '0'),                                                // order 4
      std::string(62, '0') + "80",                                         // order 4
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",  // order 8
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",  // order 8
      "ed" + ff28 + "ff7f",                                                // p, that is 0
      "ee" + ff28 + "ffff",                                                // p + 1, that is 1
  };
  SoftwareAuthenticator authenticator("localhost", kOrigin, KeyKind::EdDSA);
  Json good = authenticator.create(creation_options());
  std::string client = base64url_decode(good["response"]["clientDataJSON"].get<std::string>());
  // Ends after the credential id, at offset 71, so a different public key can be appended in place
  // of the authenticator's own.
  std::string prefix = authenticator.authenticator_data(true, {}).substr(0, 37 + 18 + 16);
  // Reused below as the R half of the forged signature.
  const std::string identity = from_hex(encodings[0]);
  for (const std::string& encoding : encodings) {
    SCOPED_TRACE(encoding);
    // The COSE labels describe an Ed25519 key: type 1 (OKP), algorithm -8 (EdDSA), curve 6, and
    // under -2 the public key bytes being tested.
    std::string cose = cbor_map({{cbor_int(1), cbor_int(1)},
                                 {cbor_int(3), cbor_int(-8)},
                                 {cbor_int(-1), cbor_int(6)},
                                 {cbor_int(-2), cbor_bytes(from_hex(encoding))}});
    std::string attestation = cbor_map({{cbor_text("fmt"), cbor_text("none")},
                                        {cbor_text("attStmt"), cbor_map({})},
                                        {cbor_text("authData"), cbor_bytes(prefix + cose)}});
    EXPECT_EQ(refusal([&] {
                adapter_.verify_registration(authenticator.registration_json(client, attestation),
                                             challenge_);
              }),
              "credential public key is malformed");

    // The forgery: R the identity, S zero, retried over fresh challenges.
    int accepted = 0;
    // With R the identity and S zero, verification comes down to whether the message hash times
    // the key gives the identity. For a key of order 8 that holds for about one message in eight.
    // A single try would usually miss it, while 64 tries would all miss with a chance of (7/8)^64,
    // about 1 in 5,000.
    for (int attempt = 0; attempt < 64; ++attempt) {
      // The challenge is part of the client data and so of the signed message. A fresh one gives a
      // new hash and an independent try.
      std::string login_challenge = random_bytes(32);
      Json assertion = authenticator.get(adapter_.authentication_options(login_challenge, {}));
      // An Ed25519 signature is 32 bytes of R followed by 32 of S. The authenticator's real
      // signature is replaced while the rest of its assertion stays valid.
      assertion["response"]["signature"] = base64url_encode(identity + std::string(32, '\0'));
      // The crafted key is passed in as the stored one, which bypasses registration and tests the
      // sign-in check separately.
      if (refusal([&] { adapter_.verify_authentication(assertion, login_challenge, cose, 0); }) ==
          "<accepted>") {
        ++accepted;
      }
    }
    // Counting first gives one failure per encoding, with the number of forgeries that passed,
    // instead of up to 64 separate ones.
    EXPECT_EQ(accepted, 0);
  }
}

// Ids must have one spelling, or a lookup by text could miss a credential that was stored without
// padding. Hence "AwQ=" and "AwQ" both give "AwQ".
TEST_F(PasskeyTest, ResponseCredentialIdDropsPadding) {
  EXPECT_EQ(adapter_.response_credential_id(Json{{"id", "AwQ="}}), "AwQ");
  EXPECT_EQ(adapter_.response_credential_id(Json{{"id", "AwQ"}}), "AwQ");
  // "==" is nothing but padding and ends up empty, so it is refused like "". The others are an id
  // that is a number, a missing id and a value that is not an object.
  for (const Json& bad :
       {Json{{"id", ""}}, Json{{"id", "=="}}, Json{{"id", 3}}, Json::object(), Json("x")}) {
    EXPECT_EQ(refusal([&] { adapter_.response_credential_id(bad); }),
              "passkey response has no credential identity");
  }
  // A padded id in a full response still verifies and names the unpadded form.
  SoftwareAuthenticator authenticator("localhost", kOrigin);
  Json response = authenticator.create(creation_options());
  // A 16-byte id takes 22 base64url characters, so "==" is its proper padding to 24. rawId is set
  // to the same text to keep the two members in agreement.
  response["id"] = response["id"].get<std::string>() + "==";
  response["rawId"] = response["id"];
  EXPECT_EQ(adapter_.verify_registration(response, challenge_).credential_id,
            authenticator.credential_id());
}

}  // namespace
}  // namespace varnholt::identity

namespace varnholt::identity {
namespace {

// Responses recorded from Chromium's virtual authenticator (ctap2, ES256,
// attestation "none" and "direct", which gives "packed" with Chromium's own
// x5c batch certificate) on https://localhost:8443 with relying-party id
// "localhost": what the browser test of the sign-in pages will produce.
TEST(ChromiumPasskeyTest, RecordedChromiumResponsesVerify) {
  // The path starts from the source directory fixed at build time, so the test does not depend on
  // the directory it is run from.
  std::ifstream in(std::string(VARNHOLT_SOURCE_DIR) +
                   "/tests/appliance/identity/data/chromium_webauthn.json");
  ASSERT_TRUE(in.good());
  Json recorded =
      parse_json(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  // The origin comes from the recording, since the client data in it was signed for that origin.
  WebAuthnPasskeyAdapter adapter("localhost", "Varnholt Standalone",
                                 recorded["origin"].get<std::string>());

  std::vector<RegistrationVerification> registered;
  for (const Json& registration : recorded["registrations"]) {
    SCOPED_TRACE(registration["attestation"].get<std::string>());
    std::string challenge = base64url_decode(registration["challenge"].get<std::string>());
    // Each recording has its own challenge, which must be decoded to raw bytes first because the
    // adapter compares against those. The results are kept in file order for the assertions below.
    registered.push_back(adapter.verify_registration(registration["response"], challenge));
    EXPECT_EQ(registered.back().credential_id, registration["response"]["id"].get<std::string>());
    // Another origin or challenge is still refused for the real thing.
    WebAuthnPasskeyAdapter elsewhere("localhost", "Varnholt Standalone", "https://localhost:9443");
    EXPECT_THROW(elsewhere.verify_registration(registration["response"], challenge), PasskeyError);
    // The response is the genuine one, so a random challenge is the only thing that can cause the
    // refusal.
    EXPECT_THROW(adapter.verify_registration(registration["response"], random_bytes(32)),
                 PasskeyError);
  }
  // The recorded assertions are checked against the first registration, so the file must hold at
  // least one and its assertions must belong to that credential.
  int64_t counter = registered[0].sign_count;
  for (const Json& assertion : recorded["assertions"]) {
    std::string challenge = base64url_decode(assertion["challenge"].get<std::string>());
    // Verified against the running count, so the recordings must be listed in the order they were
    // made. A later one placed first would make the next one look like a replay.
    AuthenticationVerification verified = adapter.verify_authentication(
        assertion["response"], challenge, registered[0].public_key, counter);
    EXPECT_EQ(verified.credential_id, registered[0].credential_id);
    EXPECT_GT(verified.new_sign_count, counter);
    // Replaying the same assertion: the counter no longer moves forward.
    EXPECT_THROW(adapter.verify_authentication(assertion["response"], challenge,
                                               registered[0].public_key, verified.new_sign_count),
                 PasskeyError);
    // Carried forward as a server would store it, so the next assertion has to exceed this one and
    // not just the count from registration.
    counter = verified.new_sign_count;
  }
}

}  // namespace
}  // namespace varnholt::identity
