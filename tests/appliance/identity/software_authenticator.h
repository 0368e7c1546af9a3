// A software WebAuthn authenticator for the tests: real keys through OpenSSL,
// real CBOR attestation objects and authenticator data, and the browser's
// PublicKeyCredential JSON around them. Every field a relying party checks
// can be bent through Tamper, so each refusal is driven from a response that
// is otherwise exactly what a browser would send.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/digest.h"
#include "base/json.h"

namespace varnholt::identity::testing {

// ---- A minimal CBOR writer (definite lengths, canonical heads) ----

inline std::string cbor_head(int major, uint64_t value) {
  // The top three bits of the first byte carry the major type. The low five carry the value itself
  // below 24, or else 24 to 27 to announce 1, 2, 4 or 8 big-endian bytes. A 32-byte string gives
  // cbor_head(2, 32), which is 0x58 0x20.
  std::string out;
  auto byte = [&](uint64_t b) { out.push_back(static_cast<char>(b & 0xff)); };
  if (value < 24) {
    byte((major << 5) | value);
  } else if (value <= 0xff) {
    byte((major << 5) | 24);
    byte(value);
  } else if (value <= 0xffff) {
    byte((major << 5) | 25);
    byte(value >> 8);
    byte(value);
  } else if (value <= 0xffffffffULL) {
    byte((major << 5) | 26);
    for (int shift = 24; shift >= 0; shift -= 8) byte(value >> shift);
  } else {
    byte((major << 5) | 27);
    for (int shift = 56; shift >= 0; shift -= 8) byte(value >> shift);
  }
  return out;
}
inline std::string cbor_int(int64_t value) {
  // A negative number n is stored as -1 - n, so the smallest int64_t cannot overflow. For example
  // -7 is stored as 6 and encodes as 0x26, and -257 is stored as 256 and encodes as 0x39 0x01
  // 0x00.
  return value >= 0 ? cbor_head(0, static_cast<uint64_t>(value))
                    : cbor_head(1, static_cast<uint64_t>(-1 - value));
}
inline std::string cbor_bytes(std::string_view bytes) {
  return cbor_head(2, bytes.size()) + std::string(bytes);
}
inline std::string cbor_text(std::string_view text) {
  return cbor_head(3, text.size()) + std::string(text);
}
inline std::string cbor_array(const std::vector<std::string>& items) {
  // The head counts items, not bytes, and each item must already be encoded CBOR.
  std::string out = cbor_head(4, items.size());
  for (const auto& item : items) out += item;
  return out;
}
inline std::string cbor_map(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Pairs are written in the order given, with no sorting and no check for duplicate keys, so a
  // caller must list the keys in canonical order itself. An empty list gives the single byte 0xa0.
  std::string out = cbor_head(5, pairs.size());
  for (const auto& [key, value] : pairs) out += key + value;
  return out;
}

// ---- Keys ----

enum class KeyKind { ES256, EdDSA, RS256 };

// Lets unique_ptr release a key through OpenSSL. The helpers below take a raw pointer and only
// borrow it, so the TestKey must outlive the call.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using TestKey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline TestKey generate_key(KeyKind kind) {
  switch (kind) {
    case KeyKind::ES256:
      return TestKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    case KeyKind::EdDSA:
      return TestKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    case KeyKind::RS256:
      // The key size travels through a variadic argument, so it must have the type size_t exactly.
      // A plain int literal would be read back with the wrong width.
      return TestKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  }
  return nullptr;
}

inline std::string bn_param(EVP_PKEY* key, const char* name) {
  // Starting from null makes OpenSSL allocate the number, so it has to be freed here. The result
  // is big-endian without leading zeros; 65537 would come out as the three bytes 01 00 01.
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

inline int64_t cose_alg(KeyKind kind) {
  // These identifiers are also written out in cose_key(), and the two places must agree, or a self
  // attestation would name another algorithm than its key.
  return kind == KeyKind::ES256 ? -7 : kind == KeyKind::EdDSA ? -8 : -257;
}

inline std::string cose_key(KeyKind kind, EVP_PKEY* key) {
  if (kind == KeyKind::ES256) {
    // An uncompressed P-256 point is 65 bytes: one format byte, then 32 bytes of x and 32 of y.
    // That is why the coordinates are cut out at offsets 1 and 33.
    unsigned char point[65];
    size_t length = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length);
    std::string raw(reinterpret_cast<char*>(point), length);
    return cbor_map({{cbor_int(1), cbor_int(2)},
                     {cbor_int(3), cbor_int(-7)},
                     {cbor_int(-1), cbor_int(1)},
                     {cbor_int(-2), cbor_bytes(raw.substr(1, 32))},
                     {cbor_int(-3), cbor_bytes(raw.substr(33, 32))}});
  }
  if (kind == KeyKind::EdDSA) {
    unsigned char raw[32];
    // The length goes in as the size of the buffer and comes back as the number of bytes written.
    size_t length = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &length);
    return cbor_map(
        {{cbor_int(1), cbor_int(1)},
         {cbor_int(3), cbor_int(-8)},
         {cbor_int(-1), cbor_int(6)},
         {cbor_int(-2), cbor_bytes(std::string(reinterpret_cast<char*>(raw), length))}});
  }
  // RSA gives the labels a different meaning: -1 holds the modulus and -2 the exponent, where the
  // other two kinds put the curve and the first coordinate.
  return cbor_map({{cbor_int(1), cbor_int(3)},
                   {cbor_int(3), cbor_int(-257)},
                   {cbor_int(-1), cbor_bytes(bn_param(key, OSSL_PKEY_PARAM_RSA_N))},
                   {cbor_int(-2), cbor_bytes(bn_param(key, OSSL_PKEY_PARAM_RSA_E))}});
}

inline std::string sign(EVP_PKEY* key, bool eddsa, std::string_view data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally and accepts no separate digest, hence the null. ECDSA and RSA sign a
  // SHA-256 digest.
  EVP_DigestSignInit(ctx, nullptr, eddsa ? nullptr : EVP_sha256(), nullptr, key);
  size_t length = 0;
  // With a null buffer this call only reports the largest possible signature size, which sizes the
  // string for the real call.
  EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()),
                 data.size());
  std::string out(length, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // A DER-encoded ECDSA signature varies in length and is often shorter than the reported maximum,
  // so the unused tail must be cut off.
  out.resize(length);
  EVP_MD_CTX_free(ctx);
  return out;
}

// A packed attestation certificate for `key`, signed by itself, with the
// subject and extensions the packed format asks for.
inline std::string attestation_certificate(EVP_PKEY* key, std::string_view aaguid,
                                           const char* unit = "Authenticator Attestation",
                                           bool ca = false) {
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  // This pointer refers to the name inside the certificate, so the entries added through it change
  // the subject in place.
  X509_NAME* name = X509_get_subject_name(cert);
  auto add = [&](const char* field, const char* value) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
  };
  add("C", "SE");
  add("O", "Test Authenticators");
  add("OU", unit);
  add("CN", "Test Attestation");
  // Issuer equals subject because the certificate signs itself. The name is copied, so this must
  // follow the last added entry.
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* basic = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints,
                                              ca ? "critical,CA:TRUE" : "CA:FALSE");
  X509_add_ext(cert, basic, -1);
  X509_EXTENSION_free(basic);
  // The prefix is the DER header of an octet string of 16 bytes, and each AAGUID byte is appended
  // as hex, 0x0a as ":0A". The length is fixed, so aaguid must be exactly 16 bytes.
  std::string value = "DER:04:10";
  for (unsigned char c : aaguid) {
    char hex[4];
    std::snprintf(hex, sizeof hex, ":%02X", c);
    value += hex;
  }
  X509_EXTENSION* aaguid_ext =
      X509V3_EXT_conf(nullptr, &v3, "1.3.6.1.4.1.45724.1.1.4", value.c_str());
  X509_add_ext(cert, aaguid_ext, -1);
  X509_EXTENSION_free(aaguid_ext);
  // The signature covers everything set above, so no field may change after this step.
  X509_sign(cert, key, EVP_sha256());
  int length = i2d_X509(cert, nullptr);
  std::string der(static_cast<size_t>(length), '\0');
  // i2d_X509 moves the pointer it is given past the bytes written, so it gets a separate cursor.
  unsigned char* cursor = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &cursor);
  X509_free(cert);
  return der;
}

// ---- The authenticator ----

// What a test bends in one response. Empty strings and negative numbers
// mean "as a real authenticator would".
struct Tamper {
  std::string type = "";
  std::string origin = "";
  std::string rp_id = "";
  std::string challenge = "";  // raw bytes to put in client data instead of the real one
  // Zero is a real override here: it clears every flag, user presence included.
  int flags = -1;
  int64_t sign_count = -1;
  // Flips one bit after signing. The client data and authenticator data fields above are bent
  // before signing, so there the signature still matches the bent data. It has no effect on
  // create() with "none", which signs nothing.
  bool corrupt_signature = false;
  std::string fmt = "";  // attestation format name instead of the real one
};

// Holds one credential with one key pair for its whole life. Calling create() again returns the
// same credential id and key, and because the key is a unique_ptr the object can be moved but not
// copied.
class SoftwareAuthenticator {
 public:
  SoftwareAuthenticator(std::string rp_id, std::string origin, KeyKind kind = KeyKind::ES256)
      : rp_id_(std::move(rp_id)),
        origin_(std::move(origin)),
        kind_(kind),
        key_(generate_key(kind)) {
    credential_id_ = random_bytes(16);
    aaguid_ = std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16);
  }

  const std::string& raw_credential_id() const { return credential_id_; }
  std::string credential_id() const { return base64url_encode(credential_id_); }
  // get() advances the counter before using it, so after set_sign_count(5) the next assertion
  // reports 6, while create() would report 5.
  void set_sign_count(int64_t count) { sign_count_ = count; }
  std::string public_key_cose() const { return cose_key(kind_, key_.get()); }

  static std::string challenge_of(const Json& options) {
    return base64url_decode(options.at("challenge").get<std::string>());
  }

  std::string client_data(const char* type, std::string_view challenge, const Tamper& t) const {
    // An empty Tamper field selects the real value, so a field cannot be bent to an empty string
    // this way. For that, build the bytes by hand and pass them to registration_json() or
    // assertion_json().
    Json data = {{"type", t.type.empty() ? type : t.type},
                 {"challenge", base64url_encode(t.challenge.empty() ? challenge : t.challenge)},
                 {"origin", t.origin.empty() ? origin_ : t.origin},
                 {"crossOrigin", false}};
    return compact_json(data);
  }

  std::string authenticator_data(bool attested, const Tamper& t) const {
    // The fixed part is 37 bytes: the hash of the relying party id, one flag byte and a four-byte
    // big-endian counter.
    std::string out = sha256_bytes(t.rp_id.empty() ? rp_id_ : t.rp_id);
    // The bits are user present, user verified and attested data included, so create() sends 0x45
    // and get() 0x05. Overriding them does not change whether the attested block is appended.
    int flags = t.flags >= 0 ? t.flags : (0x01 | 0x04 | (attested ? 0x40 : 0));
    out.push_back(static_cast<char>(flags));
    int64_t count = t.sign_count >= 0 ? t.sign_count : sign_count_;
    for (int shift = 24; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((count >> shift) & 0xff));
    if (attested) {
      out += aaguid_;
      // The id length takes two big-endian bytes, 00 10 for the 16-byte id, and tells the reader
      // where the COSE key begins.
      out.push_back(static_cast<char>(credential_id_.size() >> 8));
      out.push_back(static_cast<char>(credential_id_.size() & 0xff));
      out += credential_id_;
      out += public_key_cose();
    }
    return out;
  }

  // navigator.credentials.create() for `options`, then toJSON().
  // fmt: "none", "packed" (self attestation) or "packed-x5c".
  Json create(const Json& options, const std::string& fmt = "none", const Tamper& t = {}) {
    std::string client = client_data("webauthn.create", challenge_of(options), t);
    std::string auth_data = authenticator_data(true, t);
    // The "none" format carries an empty map. A format name not handled below is passed through
    // with this same empty statement.
    std::string statement = cbor_map({});
    std::string format = fmt;
    if (fmt == "packed" || fmt == "packed-x5c") {
      format = "packed";
      // Both packed variants sign the authenticator data followed by the hash of the client data,
      // so the client string signed here must be the very one sent.
      std::string signed_data = auth_data + sha256_bytes(client);
      if (fmt == "packed") {
        std::string sig = sign(key_.get(), kind_ == KeyKind::EdDSA, signed_data);
        if (t.corrupt_signature) sig[sig.size() / 2] ^= 0x01;
        statement = cbor_map(
            {{cbor_text("alg"), cbor_int(cose_alg(kind_))}, {cbor_text("sig"), cbor_bytes(sig)}});
      } else {
        // The attestation key is new on each call and always ES256, whatever kind the credential
        // key has, so the statement names -7. The certificate carries the same AAGUID as the
        // authenticator data.
        TestKey attestation_key = generate_key(KeyKind::ES256);
        std::string cert = attestation_certificate(attestation_key.get(), aaguid_);
        std::string sig = sign(attestation_key.get(), false, signed_data);
        if (t.corrupt_signature) sig[sig.size() / 2] ^= 0x01;
        statement = cbor_map({{cbor_text("alg"), cbor_int(-7)},
                              {cbor_text("sig"), cbor_bytes(sig)},
                              {cbor_text("x5c"), cbor_array({cbor_bytes(cert)})}});
      }
    }
    // Only the name is replaced, after the statement is built, so a test can pair one format's
    // statement with another's name.
    if (!t.fmt.empty()) format = t.fmt;
    std::string attestation = cbor_map({{cbor_text("fmt"), cbor_text(format)},
                                        {cbor_text("attStmt"), statement},
                                        {cbor_text("authData"), cbor_bytes(auth_data)}});
    return registration_json(client, attestation);
  }

  Json registration_json(const std::string& client, const std::string& attestation) const {
    return Json{{"id", credential_id()},
                {"rawId", credential_id()},
                {"type", "public-key"},
                {"response", Json{{"clientDataJSON", base64url_encode(client)},
                                  {"attestationObject", base64url_encode(attestation)},
                                  {"transports", Json::array({"usb"})}}},
                {"authenticatorAttachment", "cross-platform"},
                {"clientExtensionResults", Json::object()}};
  }

  // navigator.credentials.get() for `options`, then toJSON(). Each call
  // advances the signature counter, as a real authenticator does.
  Json get(const Json& options, const Tamper& t = {}) {
    // The step comes first, so a new authenticator reports 1 in its first assertion. It also
    // happens when Tamper overrides the reported count.
    ++sign_count_;
    std::string client = client_data("webauthn.get", challenge_of(options), t);
    std::string auth_data = authenticator_data(false, t);
    std::string sig = sign(key_.get(), kind_ == KeyKind::EdDSA, auth_data + sha256_bytes(client));
    if (t.corrupt_signature) sig[sig.size() / 2] ^= 0x01;
    return assertion_json(client, auth_data, sig);
  }

  Json assertion_json(const std::string& client, const std::string& auth_data,
                      const std::string& sig) const {
    return Json{{"id", credential_id()},
                {"rawId", credential_id()},
                {"type", "public-key"},
                {"response", Json{{"clientDataJSON", base64url_encode(client)},
                                  {"authenticatorData", base64url_encode(auth_data)},
                                  {"signature", base64url_encode(sig)},
                                  {"userHandle", base64url_encode("user")}}},
                {"authenticatorAttachment", "cross-platform"},
                {"clientExtensionResults", Json::object()}};
  }

 private:
  std::string rp_id_;
  std::string origin_;
  KeyKind kind_;
  TestKey key_;
  std::string credential_id_;
  std::string aaguid_;
  int64_t sign_count_ = 0;
};

}  // namespace varnholt::identity::testing
