/*
 * Seals a replacement credential under a key derived from the predecessor secret, and opens it
 * again on the receiving side. Sealing validates the material, joins the rotation, device and
 * predecessor ids into associated data, derives the key from the secret and that data, and returns
 * the ciphertext and nonce as base64url text. Opening checks expiry and ids first, rebuilds the
 * same associated data, decrypts, parses the result through CredentialRotationMaterial::from_json
 * and compares the ids inside with those outside. Field checks collect their findings in
 * FieldProblems, which surface as CredentialRotationEnvelopeError.
 */
#include "protocol/rotation.h"

#include <algorithm>
#include <initializer_list>
#include <set>

#include "base/digest.h"
#include "base/unicode.h"
#include "base/validation.h"

namespace varnholt::protocol {
namespace {

// The two fixed labels of the key derivation. The appliance seals with this
// same code, so changing either makes every outstanding envelope unopenable.
constexpr std::string_view kAssociatedDataLabel = "varnholt-credential-rotation-envelope-v1";
constexpr std::string_view kKeyInfoLabel = "varnholt endpoint credential rotation delivery v1";

// Checks length and alphabet only, so hyphens may stand anywhere. Uppercase hex is refused, which
// keeps one id from having two spellings that compare unequal.
bool is_rotation_identifier(const std::string& text) {
  return text.size() == 36 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
         });
}

bool is_device_identifier(const std::string& text) {
  return !text.empty() && text.size() <= 128 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == ':' || c == '-';
  });
}

// Both bounds are inclusive and count encoded characters, not decoded bytes. Padding with '=' is
// refused.
bool is_base64url_text(const std::string& text, size_t low, size_t high) {
  return text.size() >= low && text.size() <= high &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
         });
}

// Turns the ValueError of the field checks into this module's own error type, keeping its text, so
// that validate() and from_json() report bad fields alike.
void throw_if_any(const FieldProblems& problems) {
  try {
    problems.throw_if_any();
  } catch (const ValueError& error) {
    throw CredentialRotationEnvelopeError(error.what());
  }
}

// Adds a problem for each unknown key instead of stopping at the first. The lists passed in must
// name every field that from_json reads, or valid input would be refused.
void refuse_extra_keys(const Json& value, std::initializer_list<const char*> fields,
                       FieldProblems& problems) {
  if (!value.is_object()) return;
  for (const auto& item : value.items()) {
    if (std::none_of(fields.begin(), fields.end(),
                     [&](const char* field) { return item.key() == field; })) {
      problems.add(item.key(), "extra fields not permitted");
    }
  }
}

// A timestamp member that must carry a UTC offset; normalised to UTC.
Timestamp aware_timestamp(JsonFieldReader& reader, FieldProblems& problems, const char* field,
                          const char* naive_message) {
  const Json* value = reader.member(field, true);
  if (!value) return Timestamp();
  if (value->is_string()) {
    try {
      Timestamp parsed = Timestamp::parse(value->get_ref<const std::string&>());
      // A time without an offset names no definite instant, so it is refused rather than taken as
      // UTC. With one, "2030-01-01T12:00:00+02:00" becomes 10:00 UTC.
      if (!parsed.has_offset()) {
        problems.add(field, naive_message);
        return Timestamp();
      }
      return parsed.to_utc();
    } catch (const ValueError&) {
    }
  }
  // Reached by values that are not strings and by strings whose parsing threw. The ValueError is
  // dropped so that this problem joins the others in one report.
  problems.add(field, "must be an ISO 8601 timestamp");
  return Timestamp();
}

// Adds to the list without throwing, so one report can name several bad fields. The expiry is not
// looked at here: its offset is checked where it is read or sealed, and its time when the envelope
// is opened.
void check_envelope(const CredentialRotationEnvelope& e, FieldProblems& p) {
  if (e.schema_version != kRotationSchemaVersion) {
    p.add("schema_version", "must be \"varnholt-credential-rotation-v1\"");
  }
  if (e.algorithm != kRotationAlgorithm) p.add("algorithm", "must be \"AES-256-GCM-HKDF-SHA256\"");
  if (!is_rotation_identifier(e.rotation_id)) p.add("rotation_id", "must match ^[0-9a-f-]{36}$");
  if (!is_device_identifier(e.device_id)) {
    p.add("device_id", "must be 1 to 128 characters of A-Z, a-z, 0-9, '.', '_', ':' and '-'");
  }
  if (!is_rotation_identifier(e.predecessor_credential_id)) {
    p.add("predecessor_credential_id", "must match ^[0-9a-f-]{36}$");
  }
  // Base64url carries 3 bytes in 4 characters, so these limits stand for 48 to 1536 bytes of
  // sealed data.
  if (!is_base64url_text(e.ciphertext, 64, 2048)) {
    p.add("ciphertext", "must be 64 to 2048 characters of A-Z, a-z, 0-9, '_' and '-'");
  }
  if (!is_base64url_text(e.iv, 16, 32)) {
    p.add("iv", "must be 16 to 32 characters of A-Z, a-z, 0-9, '_' and '-'");
  }
}

void check_material(const CredentialRotationMaterial& m, FieldProblems& p) {
  if (!is_rotation_identifier(m.rotation_id)) p.add("rotation_id", "must match ^[0-9a-f-]{36}$");
  if (!is_device_identifier(m.device_id)) {
    p.add("device_id", "must be 1 to 128 characters of A-Z, a-z, 0-9, '.', '_', ':' and '-'");
  }
  if (!is_rotation_identifier(m.predecessor_credential_id)) {
    p.add("predecessor_credential_id", "must match ^[0-9a-f-]{36}$");
  }
  if (!is_rotation_identifier(m.replacement_credential_id)) {
    p.add("replacement_credential_id", "must match ^[0-9a-f-]{36}$");
  }
  // Length is counted in code points, so 16 two-byte characters are too short although they fill
  // 32 bytes. Invalid UTF-8 counts as 0 and so fails the same range check.
  const size_t secret_length =
      is_valid_utf8(m.replacement_secret) ? code_point_length(m.replacement_secret) : 0;
  if (secret_length < 32 || secret_length > 256) {
    p.add("replacement_secret", "must be 32 to 256 characters");
  }
}

// Throws by itself instead of adding to the problem list. Callers run it after throw_if_any, when
// both ids are known to be well formed.
void check_distinct(const CredentialRotationMaterial& m) {
  if (m.replacement_credential_id == m.predecessor_credential_id) {
    throw CredentialRotationEnvelopeError("replacement credential must differ from predecessor");
  }
}

// Joins the label and ids with colons. A device id may itself contain ':', but for ids that pass
// the checks the text still splits in only one way, because the rotation id before it and the
// predecessor id after it are 36 characters each and have no colon. Sealing and opening must build
// this text byte for byte alike.
std::string associated_data(const std::string& rotation_id, const std::string& device_id,
                            const std::string& predecessor_credential_id) {
  std::string out(kAssociatedDataLabel);
  out.append(":")
      .append(rotation_id)
      .append(":")
      .append(device_id)
      .append(":")
      .append(predecessor_credential_id);
  return out;
}

// The digest of the associated data enters the derivation, so one predecessor secret yields a
// different key for each rotation, and an envelope whose ids were changed leads to the wrong key.
SecretBuffer derive_key(std::string_view predecessor_secret, const std::string& aad) {
  return hkdf_sha256(predecessor_secret, sha256_bytes(aad), kKeyInfoLabel, kAesGcmKeyBytes);
}

// Overwrites every string inside a parsed or built document that may hold
// the secret, before the document is freed.
void wipe_strings(Json& value) {
  // get_ref reaches the string stored in the document itself; wiping a copy would leave the secret
  // behind. Iterating an object visits its values, so member names stay as they are.
  if (value.is_string()) {
    secure_wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) wipe_strings(item);
  }
}

}  // namespace

// --- Envelope --------------------------------------------------------------

void CredentialRotationEnvelope::validate() const {
  FieldProblems problems("CredentialRotationEnvelope");
  check_envelope(*this, problems);
  throw_if_any(problems);
}

CredentialRotationEnvelope CredentialRotationEnvelope::from_json(const Json& value) {
  FieldProblems problems("CredentialRotationEnvelope");
  JsonFieldReader reader(value, problems);
  refuse_extra_keys(value,
                    {"schema_version", "algorithm", "rotation_id", "device_id",
                     "predecessor_credential_id", "delivery_expires_at", "ciphertext", "iv"},
                    problems);
  CredentialRotationEnvelope e;
  e.schema_version = reader.text("schema_version");
  e.algorithm = reader.text("algorithm");
  e.rotation_id = reader.text("rotation_id");
  e.device_id = reader.text("device_id");
  e.predecessor_credential_id = reader.text("predecessor_credential_id");
  e.delivery_expires_at = aware_timestamp(reader, problems, "delivery_expires_at",
                                          "delivery expiry must be timezone-aware");
  e.ciphertext = reader.text("ciphertext");
  e.iv = reader.text("iv");
  // A value that is not an object skips these checks, which would only add complaints about fields
  // it never had.
  if (value.is_object()) check_envelope(e, problems);
  throw_if_any(problems);
  return e;
}

// The expiry is written in UTC whatever offset it was set with, matching what from_json produces.
Json CredentialRotationEnvelope::to_json() const {
  return Json{{"schema_version", schema_version},
              {"algorithm", algorithm},
              {"rotation_id", rotation_id},
              {"device_id", device_id},
              {"predecessor_credential_id", predecessor_credential_id},
              {"delivery_expires_at", delivery_expires_at.to_utc().record_text()},
              {"ciphertext", ciphertext},
              {"iv", iv}};
}

// --- Material --------------------------------------------------------------

CredentialRotationMaterial::~CredentialRotationMaterial() {
  // Also runs during unwinding, so a from_json that fails after reading the secret still wipes its
  // partly filled object.
  secure_wipe(replacement_secret);
}

void CredentialRotationMaterial::validate() const {
  FieldProblems problems("CredentialRotationMaterial");
  check_material(*this, problems);
  throw_if_any(problems);
  check_distinct(*this);
}

CredentialRotationMaterial CredentialRotationMaterial::from_json(const Json& value) {
  FieldProblems problems("CredentialRotationMaterial");
  JsonFieldReader reader(value, problems);
  refuse_extra_keys(value,
                    {"rotation_id", "device_id", "predecessor_credential_id",
                     "replacement_credential_id", "replacement_secret", "replacement_expires_at"},
                    problems);
  CredentialRotationMaterial m;
  m.rotation_id = reader.text("rotation_id");
  m.device_id = reader.text("device_id");
  m.predecessor_credential_id = reader.text("predecessor_credential_id");
  m.replacement_credential_id = reader.text("replacement_credential_id");
  m.replacement_secret = reader.text("replacement_secret");
  m.replacement_expires_at = aware_timestamp(reader, problems, "replacement_expires_at",
                                             "replacement expiry must be timezone-aware");
  if (value.is_object()) check_material(m, problems);
  throw_if_any(problems);
  check_distinct(m);
  return m;
}

// Writes exactly the six members that from_json accepts. The two must change together, since an
// added member would be refused as an extra field on opening.
SecretBuffer CredentialRotationMaterial::plaintext() const {
  Json document{{"device_id", device_id},
                {"predecessor_credential_id", predecessor_credential_id},
                {"replacement_credential_id", replacement_credential_id},
                {"replacement_expires_at", replacement_expires_at.to_utc().record_text()},
                {"replacement_secret", replacement_secret},
                {"rotation_id", rotation_id}};
  std::string text = canonical_ascii_json(document);
  // The document holds its own copy of the secret, so it is wiped as soon as the text exists.
  wipe_strings(document);
  return SecretBuffer::adopt(text);
}

// --- Sealing and opening -----------------------------------------------------

CredentialRotationEnvelope encrypt_rotation_material(const CredentialRotationMaterial& material,
                                                     std::string_view predecessor_secret,
                                                     const Timestamp& delivery_expires_at) {
  // Bad material is refused before anything is sealed; otherwise the fault would show only at the
  // receiver, as a failed opening.
  material.validate();
  // Counted in bytes, unlike the code points of check_material. A replacement secret that passed
  // there has at least 32 bytes, so it also passes here when it becomes the predecessor of the
  // next rotation.
  if (predecessor_secret.size() < 32) {
    throw CredentialRotationEnvelopeError("predecessor secret is invalid");
  }
  if (!delivery_expires_at.has_offset()) {
    throw CredentialRotationEnvelopeError("delivery expiry must be timezone-aware");
  }
  const std::string aad =
      associated_data(material.rotation_id, material.device_id, material.predecessor_credential_id);
  SecretBuffer key = derive_key(predecessor_secret, aad);
  // Must be fresh on each call: sealing twice for the same ids and secret derives the same key,
  // and AES-GCM loses its protection when a nonce repeats under one key.
  const std::string nonce = random_bytes(kAesGcmNonceBytes);
  std::string sealed;
  {
    // The plaintext buffer wipes itself when this scope ends, thrown or not.
    SecretBuffer plaintext = material.plaintext();
    sealed = aes256_gcm_encrypt(key.view(), nonce, plaintext.view(), aad);
  }
  // The schema version and algorithm are not assigned below, so they come from the type's
  // defaults, which the closing validate() compares with the expected constants.
  CredentialRotationEnvelope envelope;
  envelope.rotation_id = material.rotation_id;
  envelope.device_id = material.device_id;
  envelope.predecessor_credential_id = material.predecessor_credential_id;
  envelope.delivery_expires_at = delivery_expires_at.to_utc();
  envelope.ciphertext = base64url_encode(sealed);
  envelope.iv = base64url_encode(nonce);
  // Also catches a ciphertext that has grown past 2048 characters, which a receiver using
  // from_json would refuse.
  envelope.validate();
  return envelope;
}

CredentialRotationMaterial decrypt_rotation_envelope(const CredentialRotationEnvelope& envelope,
                                                     std::string_view predecessor_secret,
                                                     const std::string& expected_device_id,
                                                     const std::string& expected_credential_id,
                                                     const Timestamp& now) {
  if (!now.has_offset())
    throw CredentialRotationEnvelopeError("rotation clock must be timezone-aware");
  // The limit is exclusive: a delivery that expires exactly at `now` is already too late.
  if (envelope.delivery_expires_at <= now) {
    throw CredentialRotationEnvelopeError("credential rotation delivery expired");
  }
  // Compared before any key is derived, so an envelope meant for another device or credential gets
  // its own message instead of an authentication failure.
  if (envelope.device_id != expected_device_id ||
      envelope.predecessor_credential_id != expected_credential_id) {
    throw CredentialRotationEnvelopeError("credential rotation envelope binding failed");
  }
  const std::string aad =
      associated_data(envelope.rotation_id, envelope.device_id, envelope.predecessor_credential_id);
  SecretBuffer key = derive_key(predecessor_secret, aad);

  CredentialRotationMaterial material;
  try {
    const std::string nonce = base64url_decode(envelope.iv);
    const std::string sealed = base64url_decode(envelope.ciphertext);
    SecretBuffer plaintext = aes256_gcm_decrypt(key.view(), nonce, sealed, aad);
    Json document = parse_json(plaintext.view());
    try {
      material = CredentialRotationMaterial::from_json(document);
    } catch (...) {
      // The parsed document holds the secret in plain strings, so it is wiped on this path as well
      // as after success. The bare throw keeps the error's type for the outer handler.
      wipe_strings(document);
      throw;
    }
    wipe_strings(document);
  } catch (const Error&) {
    // An Error from decoding, decryption, parsing or the field checks ends in this one message, so
    // the caller does not learn which step failed.
    throw CredentialRotationEnvelopeError("credential rotation envelope authentication failed");
  }

  // Successful decryption shows that the sealer held the key, not that the ids inside agree with
  // those outside, so they are compared again. A replacement that expires exactly at `now` is
  // refused too, as it would be useless on arrival.
  if (material.rotation_id != envelope.rotation_id || material.device_id != expected_device_id ||
      material.predecessor_credential_id != expected_credential_id ||
      !(material.replacement_expires_at > now)) {
    throw CredentialRotationEnvelopeError("credential rotation material binding failed");
  }
  return material;
}

}  // namespace varnholt::protocol
