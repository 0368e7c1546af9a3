/*
 * Pins how a replacement credential is sealed under the predecessor's secret and opened again by
 * the device. The tests build a valid material, seal it, then vary the envelope, the arguments or
 * the JSON and compare the error text, which fixes the checks and, for opening, their order. kNow
 * lies one hour before the delivery expiry that seal() sets, so open_error() with its defaults
 * succeeds on an untouched envelope.
 */
#include "protocol/rotation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace varnholt::protocol {
namespace {

constexpr char kRotation[] = "11111111-2222-4333-8444-555555555555";
constexpr char kPredecessor[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr char kReplacement[] = "99999999-8888-4777-8666-555555555555";
constexpr char kDevice[] = "mac-01.example";
// 35 characters, above the minimum of 32 that sealing enforces, so a test that appends to it gets
// a wrong secret and not one that is too short.
const std::string kSecret = "predecessor-secret-0123456789abcdef";

Timestamp at(const char* text) {
  return Timestamp::parse(text);
}
const Timestamp kNow = at("2025-01-02T03:00:00Z");

CredentialRotationMaterial material() {
  CredentialRotationMaterial m;
  m.rotation_id = kRotation;
  m.device_id = kDevice;
  m.predecessor_credential_id = kPredecessor;
  m.replacement_credential_id = kReplacement;
  // The two escaped bytes are one UTF-8 character, é, so the secret also exercises the escaping of
  // non-ASCII text.
  m.replacement_secret = "replacement-secret-with-\xc3\xa9-0123456789";
  m.replacement_expires_at = at("2025-02-01T00:00:00Z");
  return m;
}

CredentialRotationEnvelope seal(const CredentialRotationMaterial& m = material()) {
  // 06:00 at +02:00 is 04:00Z, so the expiry has to be converted before it matches the wire text
  // expected below.
  return encrypt_rotation_material(m, kSecret, at("2025-01-02T06:00:00+02:00"));
}

// Turns the outcome of opening into text, with "(opened)" for success. The defaults match what
// seal() used, so a caller passes only the values it wants to be wrong. An exception of another
// type is not caught and fails the test.
std::string open_error(const CredentialRotationEnvelope& envelope,
                       const std::string& secret = kSecret, const std::string& device = kDevice,
                       const std::string& credential = kPredecessor, const Timestamp& now = kNow) {
  try {
    decrypt_rotation_envelope(envelope, secret, device, credential, now);
  } catch (const CredentialRotationEnvelopeError& error) {
    return error.what();
  }
  return "(opened)";
}

TEST(RotationEnvelope, SealsToTheWireFormatAndOpensAgainOnRedelivery) {
  CredentialRotationEnvelope envelope = seal();
  Json wire = envelope.to_json();
  EXPECT_EQ(wire["schema_version"], "varnholt-credential-rotation-v1");
  EXPECT_EQ(wire["algorithm"], "AES-256-GCM-HKDF-SHA256");
  EXPECT_EQ(wire["delivery_expires_at"], "2025-01-02T04:00:00Z");  // normalised to UTC
  // 16 unpadded base64 characters carry 16 * 6 / 8 = 12 bytes, the usual nonce size for GCM.
  EXPECT_EQ(wire["iv"].get<std::string>().size(), 16u);
  EXPECT_EQ(wire["ciphertext"].get<std::string>().find('='), std::string::npos);

  // The collector reads the wire form and opens it, twice, to the same material.
  CredentialRotationEnvelope delivered =
      CredentialRotationEnvelope::from_json(parse_json(compact_json(wire)));
  // One microsecond before 04:00Z, the last moment at this resolution when delivery is still open.
  const Timestamp before_expiry = at("2025-01-02T03:59:59.999999Z");
  for (int i = 0; i < 2; ++i) {
    CredentialRotationMaterial opened =
        decrypt_rotation_envelope(delivered, kSecret, kDevice, kPredecessor, before_expiry);
    EXPECT_EQ(opened.replacement_credential_id, kReplacement);
    EXPECT_EQ(opened.replacement_secret, material().replacement_secret);
    EXPECT_EQ(opened.replacement_expires_at, material().replacement_expires_at);
    EXPECT_EQ(opened.rotation_id, kRotation);
  }
  // Two seals of the same material differ by nonce.
  EXPECT_NE(seal().ciphertext, envelope.ciphertext);
}

TEST(RotationEnvelope, PlaintextIsSortedCompactAsciiJson) {
  EXPECT_EQ(
      std::string(material().plaintext().view()),
      R"({"device_id":"mac-01.example","predecessor_credential_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",)"
      R"("replacement_credential_id":"99999999-8888-4777-8666-555555555555",)"
      R"("replacement_expires_at":"2025-02-01T00:00:00Z",)"
      R"("replacement_secret":"replacement-secret-with-\u00e9-0123456789",)"
      R"("rotation_id":"11111111-2222-4333-8444-555555555555"})");
}

TEST(RotationEnvelope, OpeningChecksInItsOrderWithItsMessages) {
  const CredentialRotationEnvelope good = seal();
  // The same local reading as kNow but with no offset, so it names no definite instant. The device
  // and secret passed with it are wrong too, which shows that the clock is tested before them.
  Timestamp naive = Timestamp::from_local_micros(kNow.local_micros(), std::nullopt);

  // The clock is checked first, then expiry, then binding, all before decryption.
  EXPECT_EQ(open_error(good, "wrong secret but never used...........", "other-device", kPredecessor,
                       naive),
            "rotation clock must be timezone-aware");
  // The device is wrong here as well, so getting the expiry message proves that expiry comes
  // before binding.
  EXPECT_EQ(open_error(good, kSecret, "other-device", kPredecessor, at("2025-01-02T04:00:00Z")),
            "credential rotation delivery expired");  // expiry equal to now is expired
  EXPECT_EQ(open_error(good, kSecret, "other-device"),
            "credential rotation envelope binding failed");
  // A well-formed credential id that is simply not the predecessor's fails binding just as a wrong
  // device does.
  EXPECT_EQ(open_error(good, kSecret, kDevice, kReplacement),
            "credential rotation envelope binding failed");

  struct Case {
    const char* name;
    std::function<void(CredentialRotationEnvelope&)> change;
  };
  // Text that no longer decodes and bytes that fail authentication must give the same message. The
  // rotation id is not an argument of opening, so a change to it shows up in authentication and
  // not in binding. '+' belongs to the standard base64 alphabet, not the URL-safe one, and "AAAA"
  // makes the nonce 20 characters, or 15 bytes.
  const std::vector<Case> tampered = {
      {"one character of rotation_id", [](auto& e) { e.rotation_id[0] = '2'; }},
      {"ciphertext bit", [](auto& e) { e.ciphertext[3] = e.ciphertext[3] == 'A' ? 'B' : 'A'; }},
      {"nonce", [](auto& e) { e.iv[0] = e.iv[0] == 'A' ? 'B' : 'A'; }},
      {"padding in the nonce", [](auto& e) { e.iv += "=="; }},
      {"standard alphabet", [](auto& e) { e.ciphertext[0] = '+'; }},
      {"impossible length", [](auto& e) { e.ciphertext += "A"; }},
      {"nonce of another size", [](auto& e) { e.iv = e.iv + "AAAA"; }},
  };
  for (const auto& c : tampered) {
    CredentialRotationEnvelope envelope = good;
    c.change(envelope);
    EXPECT_EQ(open_error(envelope), "credential rotation envelope authentication failed") << c.name;
  }
  EXPECT_EQ(open_error(good, kSecret + "x"), "credential rotation envelope authentication failed");
}

TEST(RotationEnvelope, ExpiredReplacementIsRefusedAfterSuccessfulDecryption) {
  // The envelope itself is still deliverable; the replacement it carries has
  // already lapsed (or lapses exactly now).
  for (const char* expiry : {"2025-01-02T03:00:00Z", "2025-01-01T00:00:00Z"}) {
    // Sealing accepts a lapsed replacement expiry, so the refusal comes from opening, which learns
    // the date only after decryption.
    CredentialRotationMaterial m = material();
    m.replacement_expires_at = at(expiry);
    EXPECT_EQ(open_error(seal(m)), "credential rotation material binding failed") << expiry;
  }
  CredentialRotationMaterial fresh = material();
  // One microsecond after kNow is enough: a replacement expiry must be strictly later than now.
  fresh.replacement_expires_at = at("2025-01-02T03:00:00.000001Z");
  EXPECT_EQ(open_error(seal(fresh)), "(opened)");
}

TEST(RotationEnvelope, SealingRefusesWeakSecretsNaiveExpiryAndEqualCredentials) {
  // Returns "(sealed)" when nothing is thrown, so success and refusal can be compared in the same
  // way.
  auto seal_error = [](const CredentialRotationMaterial& m, const std::string& secret,
                       const Timestamp& expiry) {
    try {
      encrypt_rotation_material(m, secret, expiry);
    } catch (const CredentialRotationEnvelopeError& error) {
      return std::string(error.what());
    }
    return std::string("(sealed)");
  };
  const Timestamp expiry = at("2025-01-02T05:00:00Z");
  // 31 and 32 bytes sit on either side of the minimum length.
  EXPECT_EQ(seal_error(material(), std::string(31, 's'), expiry), "predecessor secret is invalid");
  EXPECT_EQ(seal_error(material(), std::string(32, 's'), expiry), "(sealed)");
  EXPECT_EQ(seal_error(material(), kSecret, at("2025-01-02T05:00:00")),
            "delivery expiry must be timezone-aware");
  CredentialRotationMaterial same = material();
  same.replacement_credential_id = kPredecessor;
  EXPECT_EQ(seal_error(same, kSecret, expiry),
            "replacement credential must differ from predecessor");
}

TEST(RotationEnvelope, WireRecordsRefuseExtraKeysAndBadFields) {
  Json wire = seal().to_json();
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* message;
  };
  // Each message is matched as a substring, so most cases name just the field at fault and leave
  // the rest of the wording free.
  const std::vector<Case> cases = {
      {"extra key", [](Json& j) { j["note"] = "x"; }, "note: extra fields not permitted"},
      {"schema", [](Json& j) { j["schema_version"] = "v2"; }, "schema_version"},
      {"algorithm", [](Json& j) { j["algorithm"] = "AES-128-GCM"; }, "algorithm"},
      {"upper-case rotation",
       [](Json& j) { j["rotation_id"] = "AAAAAAAA-2222-4333-8444-555555555555"; }, "rotation_id"},
      {"device charset", [](Json& j) { j["device_id"] = "mac 01"; }, "device_id"},
      {"naive expiry", [](Json& j) { j["delivery_expires_at"] = "2025-01-02T05:00:00"; },
       "delivery_expires_at: delivery expiry must be timezone-aware"},
      {"short ciphertext", [](Json& j) { j["ciphertext"] = std::string(63, 'A'); }, "ciphertext"},
      {"long nonce", [](Json& j) { j["iv"] = std::string(33, 'A'); }, "iv"},
      {"missing nonce", [](Json& j) { j.erase("iv"); }, "iv: field required"},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps one change from leaking into the next.
    Json changed = wire;
    c.change(changed);
    try {
      CredentialRotationEnvelope::from_json(changed);
      // Reached only when from_json accepted the changed record.
      ADD_FAILURE() << c.name;
    } catch (const CredentialRotationEnvelopeError& error) {
      EXPECT_THAT(error.what(), ::testing::HasSubstr(c.message)) << c.name;
    }
  }
  // An offset other than UTC is accepted and normalised: 05:00 at +02:00 becomes 03:00Z. Only a
  // missing offset is refused.
  Json offset = wire;
  offset["delivery_expires_at"] = "2025-01-02T05:00:00+02:00";
  EXPECT_EQ(CredentialRotationEnvelope::from_json(offset).delivery_expires_at.record_text(),
            "2025-01-02T03:00:00Z");

  Json m = parse_json(std::string(material().plaintext().view()));
  m["replacement_expires_at"] = "2025-02-01T00:00:00";
  EXPECT_THROW(CredentialRotationMaterial::from_json(m), CredentialRotationEnvelopeError);
  // Parsed afresh, so that the short secret is the only fault and the earlier naive expiry cannot
  // cause the throw.
  m = parse_json(std::string(material().plaintext().view()));
  m["replacement_secret"] = std::string(31, 's');
  EXPECT_THROW(CredentialRotationMaterial::from_json(m), CredentialRotationEnvelopeError);
}

}  // namespace
}  // namespace varnholt::protocol
