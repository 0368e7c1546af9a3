/*
 * Builds the option objects for WebAuthn registration and sign-in, and verifies what the browser
 * sends back. Both verifications decode the response members, check the client data against the
 * expected type, challenge and origin, split the authenticator data, check its flags and relying
 * party hash, and then deal with signatures over the authenticator data followed by the client
 * data hash. CBOR input passes through load_cbor, whose scan limits size and depth before libcbor
 * sees the bytes. Registration returns the COSE key bytes and counter, which the caller must keep
 * and hand back at sign-in. Failures surface as PasskeyError, and the adapter stores no state per
 * ceremony.
 */
#include "appliance/identity/passkey.h"

#include <cbor.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "base/crypto.h"
#include "base/digest.h"

namespace varnholt::identity {

namespace {

// COSE algorithm identifiers offered to browsers, in order of preference.
constexpr int64_t kEs256 = -7;
constexpr int64_t kEdDsa = -8;
constexpr int64_t kRs256 = -257;

// Bounds on what a browser may send. Real attestation objects are a few
// kilobytes even with a certificate chain; nesting beyond a handful of levels
// never occurs in WebAuthn structures.
constexpr size_t kMaxCborBytes = 64 * 1024;
// Counts open arrays, maps and tags together. An empty array or map opens no level.
constexpr size_t kMaxCborDepth = 8;
// Counts every item, including containers, map keys and map values. This also caps the pairwise
// key comparison in map_keys_distinct: a map costs 1 + 2k items, so it holds at most 511 pairs.
constexpr size_t kMaxCborItems = 1024;
constexpr size_t kMaxClientDataBytes = 16 * 1024;

// Authenticator data flags.
constexpr uint8_t kFlagUserPresent = 0x01;
// check_flags demands this in both ceremonies, matching the "required" value both option objects
// send to the browser.
constexpr uint8_t kFlagUserVerified = 0x04;
constexpr uint8_t kFlagAttestedData = 0x40;
constexpr uint8_t kFlagExtensions = 0x80;

// OpenSSL keeps errors in a per-thread queue, so it is emptied before throwing; otherwise
// unrelated code on this thread could later read a stale error. Being noreturn, it lets callers
// use a checked optional or pointer straight after the call.
[[noreturn]] void refuse(const char* message) {
  ERR_clear_error();
  throw PasskeyError(message);
}

// ---------------------------------------------------------------------------
// CBOR

// Checks that `data` starts with one well-formed CBOR item of definite
// lengths, nested at most kMaxCborDepth deep with at most kMaxCborItems items,
// and returns its length in bytes. libcbor is only given bytes that passed
// this: it allocates a declared array size before reading the elements and
// releases nested items recursively, so both sizes and depth must be bounded
// first. Iterative, so hostile nesting cannot exhaust the stack here either.
std::optional<size_t> scan_cbor_item(std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  size_t pos = 0;
  size_t items = 0;
  // Used as an explicit stack, with the innermost container last. For the bytes 82 01 61 61, the
  // array header pushes 2, the integer lowers it to 1, and the one-character text lowers it to 0.
  // The stack is then empty and the result is 4.
  std::vector<uint64_t> open;  // items still due in each open array or map
  for (;;) {
    if (pos >= n) return std::nullopt;
    const unsigned char initial = p[pos++];
    const int major = initial >> 5;
    const int info = initial & 0x1f;
    uint64_t argument = 0;
    if (info < 24) {
      argument = static_cast<uint64_t>(info);
    } else if (info <= 27) {
      // The values 24 to 27 announce 1, 2, 4 or 8 big-endian bytes. For 19 01 00, info is 25, the
      // width is 2 and the argument becomes 256.
      const size_t width = size_t{1} << (info - 24);
      if (n - pos < width) return std::nullopt;
      for (size_t i = 0; i < width; ++i) argument = (argument << 8) | p[pos + i];
      pos += width;
    } else {
      return std::nullopt;  // reserved, or an indefinite length (never canonical CTAP2)
    }
    if (++items > kMaxCborItems) return std::nullopt;
    uint64_t children = 0;
    switch (major) {
      case 0:
      case 1:
      case 7:
        break;
      case 2:
      case 3:
        // Compared with the bytes left rather than added to pos, since a 64-bit argument could
        // wrap the sum around.
        if (argument > n - pos) return std::nullopt;
        pos += static_cast<size_t>(argument);
        break;
      case 4:
        if (argument > n - pos) return std::nullopt;  // each element takes a byte at least
        children = argument;
        break;
      case 5:
        // Each pair needs at least two bytes. Dividing the remainder, instead of doubling the
        // argument first, also keeps the multiplication below from overflowing.
        if (argument > (n - pos) / 2) return std::nullopt;
        children = argument * 2;
        break;
      case 6:
        // A tag wraps exactly one item, so it is handled as a container with one child and uses up
        // a level of depth.
        children = 1;
        break;
    }
    // A container with children is not finished yet, so the loop goes on to its first child. An
    // empty one falls through and counts as a complete item.
    if (children > 0) {
      if (open.size() >= kMaxCborDepth) return std::nullopt;
      open.push_back(children);
      continue;
    }
    // A complete item: close every container it completes.
    while (!open.empty() && --open.back() == 0) open.pop_back();
    // An empty stack means the outermost item has just ended. Bytes after pos are left for the
    // caller to judge.
    if (open.empty()) return pos;
  }
}

// cbor_decref takes the address of the pointer and clears it, which here affects only the
// parameter. Releasing the root also releases its children, so pointers obtained from a map or
// array must not outlive the CborItem that owns them.
struct CborDeleter {
  void operator()(cbor_item_t* item) const { cbor_decref(&item); }
};
using CborItem = std::unique_ptr<cbor_item_t, CborDeleter>;

// Decodes exactly one item that fills `data` (when `whole`) or starts it;
// `length` receives the bytes it took.
CborItem load_cbor(std::string_view data, bool whole, const char* message,
                   size_t* length = nullptr) {
  if (data.size() > kMaxCborBytes) refuse(message);
  std::optional<size_t> scanned = scan_cbor_item(data);
  if (!scanned || (whole && *scanned != data.size())) refuse(message);
  cbor_load_result result{};
  // libcbor receives only the scanned length, so trailing bytes, such as extensions after a key,
  // stay out of its sight.
  cbor_item_t* item =
      cbor_load(reinterpret_cast<const unsigned char*>(data.data()), *scanned, &result);
  if (item == nullptr) refuse(message);
  CborItem owned(item);
  // Both parsers have to agree on where the item ends, because callers use that length to slice
  // the authenticator data.
  if (result.error.code != CBOR_ERR_NONE || result.read != *scanned) refuse(message);
  if (length != nullptr) *length = *scanned;
  return owned;
}

// CBOR stores a negative number as -1 minus its argument, so a stored 6 means -7. Arguments above
// INT64_MAX are refused; the largest accepted one gives exactly INT64_MIN, so the subtraction
// cannot overflow.
std::optional<int64_t> cbor_integer(const cbor_item_t* item) {
  if (cbor_isa_uint(item)) {
    uint64_t value = cbor_get_int(item);
    if (value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  if (cbor_isa_negint(item)) {
    uint64_t value = cbor_get_int(item);
    if (value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return -1 - static_cast<int64_t>(value);
  }
  return std::nullopt;
}

// The integer value of `item` (nullptr allowed); false when it is none.
// (Plain out-parameters: g++ -O3 misreads std::optional<int64_t> here.)
bool read_integer(const cbor_item_t* item, int64_t* out) {
  if (item == nullptr) return false;
  std::optional<int64_t> value = cbor_integer(item);
  if (!value) return false;
  *out = *value;
  return true;
}

// Accepts nullptr so that a failed map lookup can be passed straight in. The result is a copy and
// remains valid after the CBOR tree is released.
std::optional<std::string> cbor_bytes(const cbor_item_t* item) {
  if (item == nullptr || !cbor_isa_bytestring(item) || !cbor_bytestring_is_definite(item)) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(cbor_bytestring_handle(item)),
                     cbor_bytestring_length(item));
}

std::optional<std::string> cbor_text(const cbor_item_t* item) {
  if (item == nullptr || !cbor_isa_string(item) || !cbor_string_is_definite(item)) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(cbor_string_handle(item)),
                     cbor_string_length(item));
}

// A map's keys must all be distinct: a duplicate would let two readers see
// two different values.
bool map_keys_distinct(const cbor_item_t* map) {
  // Only integer and text keys are compared, the two kinds that the lookups below search for.
  const size_t size = cbor_map_size(map);
  const cbor_pair* pairs = cbor_map_handle(map);
  for (size_t i = 0; i < size; ++i) {
    for (size_t j = i + 1; j < size; ++j) {
      const cbor_item_t* a = pairs[i].key;
      const cbor_item_t* b = pairs[j].key;
      std::optional<int64_t> ia = cbor_integer(a), ib = cbor_integer(b);
      if (ia && ib && *ia == *ib) return false;
      std::optional<std::string> ta = cbor_text(a), tb = cbor_text(b);
      if (ta && tb && *ta == *tb) return false;
    }
  }
  return true;
}

// The returned pointer is borrowed from the map, and nullptr means the key is absent. Returning
// the first match is unambiguous only after map_keys_distinct has passed, so callers run that
// check first.
const cbor_item_t* map_get_text(const cbor_item_t* map, std::string_view key) {
  const size_t size = cbor_map_size(map);
  const cbor_pair* pairs = cbor_map_handle(map);
  for (size_t i = 0; i < size; ++i) {
    std::optional<std::string> text = cbor_text(pairs[i].key);
    if (text && *text == key) return pairs[i].value;
  }
  return nullptr;
}

const cbor_item_t* map_get_int(const cbor_item_t* map, int64_t key) {
  const size_t size = cbor_map_size(map);
  const cbor_pair* pairs = cbor_map_handle(map);
  for (size_t i = 0; i < size; ++i) {
    std::optional<int64_t> value = cbor_integer(pairs[i].key);
    if (value && *value == key) return pairs[i].value;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// OpenSSL keys

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// The algorithm travels with the key because verify_signature selects the digest from it and
// checks that the key type fits.
struct CoseKey {
  int64_t alg = 0;
  Pkey key;
};

// Returns null on failure and leaves the message to the caller. The builder stays the caller's to
// free, and whatever was pushed into it must still be alive here, since the builder refers to that
// data until it is turned into params.
Pkey key_from_params(const char* type, OSSL_PARAM_BLD* builder) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  bool ok = params != nullptr && ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  // The free functions above accept null, so one path cleans up whichever step failed.
  if (!ok) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  Pkey owned(key);
  // Importing does not promise to check that the point lies on the curve.
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, owned.get(), nullptr);
  bool valid = check != nullptr && EVP_PKEY_public_check(check) == 1;
  EVP_PKEY_CTX_free(check);
  if (!valid) return nullptr;
  return owned;
}

// True when the Ed25519 point encoded in `x` has order 1, 2, 4 or 8. Against
// such a key a signature made of a small-order R and S = 0 verifies for a
// fixed share of messages, and the signer chooses the client data freely, so
// it can retry until one fits: the key proves nothing. Every small-order
// point has one of five y coordinates (0, 1, -1 and the pair of order-8
// values), whichever sign bit is set, so the check reads y alone, reduced
// modulo p = 2^255 - 19 because y + p is an encoding too.
bool is_small_order_ed25519(std::string_view x) {
  // The input must be at least 32 bytes long, because the copy below reads that many.
  // parse_cose_key tests the size earlier in the same condition.
  std::array<unsigned char, 32> y{};
  std::memcpy(y.data(), x.data(), y.size());
  // Clears the sign bit, which is the top bit of the last byte in this little-endian encoding, so
  // that both signs of a point compare equal.
  y[31] &= 0x7f;
  // Only y in [p, 2^255) needs reducing, and there y - p fits in the first byte.
  bool at_least_p =
      y[31] == 0x7f && y[0] >= 0xed &&
      std::all_of(y.begin() + 1, y.begin() + 31, [](unsigned char b) { return b == 0xff; });
  if (at_least_p) {
    // The first byte lies between 0xed and 0xff here, so the result is between 0 and 18. An
    // encoding of p + 1 starts with 0xee, becomes 1, and matches the identity entry.
    unsigned char low = static_cast<unsigned char>(y[0] - 0xed);
    y.fill(0);
    y[0] = low;
  }
  static constexpr unsigned char kSmallOrderY[5][32] = {
      {0x00},  // order 4
      {0x01},  // the identity
      {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},  // order 2
      {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
       0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
       0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},  // order 8
      {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
       0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
       0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},  // order 8
  };
  for (const auto& small : kSmallOrderY) {
    if (std::memcmp(y.data(), small, y.size()) == 0) return true;
  }
  return false;
}

// Parses a COSE_Key (RFC 9053) of one of the three offered algorithms.
CoseKey parse_cose_key(std::string_view bytes) {
  const char* malformed = "credential public key is malformed";
  CborItem item = load_cbor(bytes, true, malformed);
  if (!cbor_isa_map(item.get()) || !map_keys_distinct(item.get())) refuse(malformed);
  const cbor_item_t* map = item.get();
  const cbor_item_t* kty_item = map_get_int(map, 1);
  const cbor_item_t* alg_item = map_get_int(map, 3);
  int64_t kty = 0;
  int64_t alg = 0;
  // Both labels must be present before branching, because the negative labels change meaning with
  // the key type: -1 is the curve in two branches and the RSA modulus in the third.
  if (!read_integer(kty_item, &kty) || !read_integer(alg_item, &alg)) refuse(malformed);

  CoseKey key;
  key.alg = alg;
  if (alg == kEs256) {
    int64_t crv = 0;
    bool has_crv = read_integer(map_get_int(map, -1), &crv);
    std::optional<std::string> x = cbor_bytes(map_get_int(map, -2));
    std::optional<std::string> y = cbor_bytes(map_get_int(map, -3));
    // The key type is tested along with the curve, so an algorithm paired with the wrong kind of
    // key is refused. Coordinates must be exactly 32 bytes; shorter ones are not padded.
    if (kty != 2 || !has_crv || crv != 1 || !x || !y || x->size() != 32 || y->size() != 32) {
      refuse(malformed);
    }
    // The 0x04 prefix marks an uncompressed point, making 65 bytes in all. The string must stay
    // alive until key_from_params returns, because the builder only refers to it.
    std::string point = "\x04" + *x + *y;
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    if (builder == nullptr) refuse(malformed);
    bool pushed = OSSL_PARAM_BLD_push_utf8_string(builder, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1",
                                                  0) == 1 &&
                  OSSL_PARAM_BLD_push_octet_string(builder, OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                                   point.size()) == 1;
    if (pushed) key.key = key_from_params("EC", builder);
    // Freed whether or not the pushes worked. A failed push leaves key.key null, and the check
    // after the branches turns that into a refusal.
    OSSL_PARAM_BLD_free(builder);
  } else if (alg == kEdDsa) {
    int64_t crv = 0;
    bool has_crv = read_integer(map_get_int(map, -1), &crv);
    std::optional<std::string> x = cbor_bytes(map_get_int(map, -2));
    // Small-order keys are tested here because this branch bypasses key_from_params and its public
    // key check.
    if (kty != 1 || !has_crv || crv != 6 || !x || x->size() != 32 || is_small_order_ed25519(*x)) {
      refuse(malformed);
    }
    key.key.reset(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(x->data()), x->size()));
  } else if (alg == kRs256) {
    std::optional<std::string> n = cbor_bytes(map_get_int(map, -1));
    std::optional<std::string> e = cbor_bytes(map_get_int(map, -2));
    // The size limits bound the cost of later verifications and keep the narrowing to int below in
    // range. The modulus may have up to 2048 bytes, which is 16384 bits.
    if (kty != 3 || !n || !e || n->empty() || e->empty() || n->size() > 2048 || e->size() > 8) {
      refuse(malformed);
    }
    BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()),
                             static_cast<int>(n->size()), nullptr);
    BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()),
                             static_cast<int>(e->size()), nullptr);
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    if (bn_n != nullptr && bn_e != nullptr && builder != nullptr &&
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, bn_n) == 1 &&
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, bn_e) == 1) {
      key.key = key_from_params("RSA", builder);
    }
    // The numbers are freed only after the key is built, since the builder refers to them until
    // then. All three calls accept null, so an allocation that failed above needs no separate
    // path.
    OSSL_PARAM_BLD_free(builder);
    BN_free(bn_n);
    BN_free(bn_e);
  } else {
    refuse("credential public key algorithm is unsupported");
  }
  // Catches every construction failure in the three branches, including a null result from the raw
  // Ed25519 constructor.
  if (!key.key) refuse(malformed);
  return key;
}

// Verifies `signature` over `data` with the digest that `alg` names.
bool verify_signature(int64_t alg, EVP_PKEY* key, std::string_view data,
                      std::string_view signature) {
  const EVP_MD* md = nullptr;
  if (alg == kEs256) {
    // The algorithm and key can come from different places, as with a certificate's key and the
    // statement's "alg", so their types must be shown to agree before OpenSSL is called.
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
    md = EVP_sha256();
  } else if (alg == kRs256) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return false;
    md = EVP_sha256();
  } else if (alg == kEdDsa) {
    // The digest stays null because Ed25519 does its own hashing, and OpenSSL rejects an explicit
    // digest for it. It also needs the one-shot EVP_DigestVerify call used below.
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) return false;
  } else {
    return false;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Compared with 1 because OpenSSL may return a negative number for errors, which would otherwise
  // read as true.
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  // A signature that does not verify can leave entries in the error queue. They are removed here
  // because a false result does not always come with a throw from this function.
  ERR_clear_error();
  return ok;
}

// ---------------------------------------------------------------------------
// Browser response members

std::string strip_padding(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return std::string(text);
}

// A base64url member of `object`; browsers send it unpadded, some libraries padded.
std::string binary_member(const Json& object, const char* name, bool allow_empty = false) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) refuse("passkey response is malformed");
  std::string text = strip_padding(it->get_ref<const std::string&>());
  // Checked before decoding, so an oversized member is not expanded first. The bound is 262144 / 3
  // + 4 = 87385 characters, enough for 64 KiB of decoded data.
  if (text.size() > 4 * kMaxCborBytes / 3 + 4) refuse("passkey response is malformed");
  std::string bytes;
  try {
    bytes = base64url_decode(text);
  } catch (const ValueError&) {
    refuse("passkey response is malformed");
  }
  if (bytes.empty() && !allow_empty) refuse("passkey response is malformed");
  return bytes;
}

// The raw credential id named by the response; "rawId", where present, must agree with "id".
std::string response_raw_id(const Json& response) {
  // An absent "type" is accepted, but one that is present must say "public-key".
  if (!response.is_object()) refuse("passkey response is malformed");
  auto type = response.find("type");
  if (type != response.end() && (!type->is_string() || *type != "public-key")) {
    refuse("passkey response is malformed");
  }
  std::string id = binary_member(response, "id");
  // The decoded bytes are compared, so one member may be padded and the other not.
  if (response.contains("rawId") && binary_member(response, "rawId") != id) {
    refuse("credential identity does not match");
  }
  return id;
}

// Returns a reference into the caller's object, which must stay alive while the result is in use.
const Json& inner_response(const Json& response) {
  auto it = response.find("response");
  if (it == response.end() || !it->is_object()) refuse("passkey response is malformed");
  return *it;
}

// Checks the client data of a ceremony; returns its SHA-256 for the signature base.
std::string check_client_data(std::string_view client_data_json, const char* expected_type,
                              std::string_view challenge, const std::string& origin) {
  if (client_data_json.size() > kMaxClientDataBytes) refuse("client data is not valid JSON");
  Json client_data;
  try {
    client_data = parse_json(client_data_json);
  } catch (const ValueError&) {
    refuse("client data is not valid JSON");
  }
  if (!client_data.is_object()) refuse("client data is not valid JSON");
  auto type = client_data.find("type");
  // The type ties the client data to one ceremony, so data signed for a sign-in cannot be
  // presented as a registration, nor the reverse.
  if (type == client_data.end() || !type->is_string() || *type != expected_type) {
    refuse("client data type is invalid");
  }
  auto received = client_data.find("challenge");
  if (received == client_data.end() || !received->is_string()) {
    refuse("client data challenge does not match");
  }
  std::string received_bytes;
  try {
    received_bytes = base64url_decode(strip_padding(received->get_ref<const std::string&>()));
  } catch (const ValueError&) {
    refuse("client data challenge does not match");
  }
  // An empty expected challenge is refused outright, since it would otherwise equal an empty
  // received one and bind the response to nothing.
  if (challenge.empty() || !constant_time_equal(received_bytes, challenge)) {
    refuse("client data challenge does not match");
  }
  auto received_origin = client_data.find("origin");
  if (received_origin == client_data.end() || !received_origin->is_string() ||
      *received_origin != origin) {
    refuse("client data origin does not match");
  }
  // Hashes the bytes as received. Serialising the parsed JSON again could change spacing or member
  // order, and the signature would no longer match.
  return sha256_bytes(client_data_json);
}

// Fields from aaguid down stay empty when the attested data flag is clear, which is usual at
// sign-in.
struct AuthenticatorData {
  std::string rp_id_hash;
  uint8_t flags = 0;
  int64_t sign_count = 0;
  std::string aaguid;
  std::string credential_id;
  std::string public_key;  // COSE bytes
};

// Splits authenticator data: 32-byte rp id hash, flags, 4-byte counter, then
// the attested credential data and the extensions map when their flags say so.
// Nothing may follow.
AuthenticatorData parse_authenticator_data(std::string_view data, bool expect_credential) {
  const char* malformed = "authenticator data is malformed";
  // 32 bytes of hash, 1 of flags and 4 of counter make the fixed 37, so the indexed reads below
  // stay within bounds.
  if (data.size() < 37 || data.size() > kMaxCborBytes) refuse(malformed);
  AuthenticatorData parsed;
  parsed.rp_id_hash = std::string(data.substr(0, 32));
  parsed.flags = static_cast<uint8_t>(data[32]);
  for (int i = 0; i < 4; ++i) {
    // The counter is big-endian. The cast stops a byte such as 0xff from being sign-extended and
    // overwriting the bits already collected.
    parsed.sign_count = (parsed.sign_count << 8) | static_cast<unsigned char>(data[33 + i]);
  }
  size_t pos = 37;
  if (parsed.flags & kFlagAttestedData) {
    // The 16-byte AAGUID and the 2-byte id length have to be present before either is read.
    if (data.size() - pos < 18) refuse(malformed);
    parsed.aaguid = std::string(data.substr(pos, 16));
    // Big-endian again: the bytes 01 00 give an id length of 256.
    size_t id_length = (static_cast<size_t>(static_cast<unsigned char>(data[pos + 16])) << 8) |
                       static_cast<unsigned char>(data[pos + 17]);
    pos += 18;
    if (id_length == 0 || id_length > 1023 || data.size() - pos < id_length) refuse(malformed);
    parsed.credential_id = std::string(data.substr(pos, id_length));
    pos += id_length;
    size_t key_length = 0;
    // The key has no length field, so its end is found by scanning the CBOR item. The decoded tree
    // is dropped at once; parse_cose_key decodes the copied bytes again.
    load_cbor(data.substr(pos), false, malformed, &key_length);
    parsed.public_key = std::string(data.substr(pos, key_length));
    pos += key_length;
  } else if (expect_credential) {
    refuse("attested credential data is missing");
  }
  // Extensions are checked to be a map and stepped over. Their contents are not interpreted, but
  // their length is needed for the final check.
  if (parsed.flags & kFlagExtensions) {
    size_t extensions_length = 0;
    CborItem extensions = load_cbor(data.substr(pos), false, malformed, &extensions_length);
    if (!cbor_isa_map(extensions.get())) refuse(malformed);
    pos += extensions_length;
  }
  if (pos != data.size()) refuse(malformed);
  return parsed;
}

// Asking the browser for user verification does not prove that it happened, so the flags the
// authenticator reported are examined here.
void check_flags(const AuthenticatorData& data, const std::string& rp_id_hash) {
  if (!constant_time_equal(data.rp_id_hash, rp_id_hash))
    refuse("relying party id hash does not match");
  if (!(data.flags & kFlagUserPresent)) refuse("user presence is required");
  if (!(data.flags & kFlagUserVerified)) refuse("user verification is required");
}

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};

// The packed attestation certificate rules: version 3; subject with country,
// organisation, organisational unit "Authenticator Attestation" and common
// name; not a CA; an AAGUID extension, where present, naming the
// authenticator's AAGUID.
bool packed_certificate_acceptable(X509* cert, const std::string& aaguid) {
  // OpenSSL numbers versions from zero, so 2 stands for version 3.
  if (X509_get_version(cert) != 2) return false;
  X509_NAME* subject = X509_get_subject_name(cert);
  if (subject == nullptr) return false;
  for (int nid : {NID_countryName, NID_organizationName, NID_commonName}) {
    // The lookup returns a negative index when the name part is missing. Only the presence of
    // these three is required, not a particular value.
    if (X509_NAME_get_index_by_NID(subject, nid, -1) < 0) return false;
  }
  int unit = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
  if (unit < 0) return false;
  ASN1_STRING* unit_value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, unit));
  static constexpr std::string_view kUnit = "Authenticator Attestation";
  // The length is compared first, so memcmp never reads past the end of a shorter value.
  if (unit_value == nullptr ||
      static_cast<size_t>(ASN1_STRING_length(unit_value)) != kUnit.size() ||
      std::memcmp(ASN1_STRING_get0_data(unit_value), kUnit.data(), kUnit.size()) != 0) {
    return false;
  }
  if (X509_get_extension_flags(cert) & EXFLAG_CA) return false;
  ASN1_OBJECT* aaguid_oid = OBJ_txt2obj("1.3.6.1.4.1.45724.1.1.4", 1);
  if (aaguid_oid == nullptr) return false;
  int index = X509_get_ext_by_OBJ(cert, aaguid_oid, -1);
  ASN1_OBJECT_free(aaguid_oid);
  // A negative index means the extension is absent, which is accepted.
  if (index >= 0) {
    X509_EXTENSION* extension = X509_get_ext(cert, index);
    if (X509_EXTENSION_get_critical(extension)) return false;
    ASN1_OCTET_STRING* outer = X509_EXTENSION_get_data(extension);
    // The extension value is itself an OCTET STRING of 16 bytes (DER: 04 10 ...).
    const unsigned char* inner = ASN1_STRING_get0_data(outer);
    // The length test comes first and guards the reads of inner: two header bytes plus 16 of
    // AAGUID make 18. The aaguid has 16 bytes because registration insists on attested credential
    // data.
    if (ASN1_STRING_length(outer) != 18 || inner[0] != 0x04 || inner[1] != 0x10 ||
        std::memcmp(inner + 2, aaguid.data(), 16) != 0) {
      return false;
    }
  }
  return true;
}

// Handles two forms. Without "x5c" the credential key must have signed the data itself; with it,
// the key in the first certificate must have. Returning normally means the signature verified, and
// anything else throws.
void verify_packed(const cbor_item_t* statement, const AuthenticatorData& auth_data,
                   std::string_view signed_data, const CoseKey& credential_key) {
  const char* invalid = "attestation statement is invalid";
  if (!cbor_isa_map(statement) || !map_keys_distinct(statement)) refuse(invalid);
  const cbor_item_t* alg_item = map_get_text(statement, "alg");
  int64_t alg = 0;
  std::optional<std::string> signature = cbor_bytes(map_get_text(statement, "sig"));
  if (!read_integer(alg_item, &alg) || !signature) refuse(invalid);
  if (map_get_text(statement, "ecdaaKeyId") != nullptr) refuse("attestation format is unsupported");
  const cbor_item_t* x5c = map_get_text(statement, "x5c");
  if (x5c == nullptr) {
    // Self attestation: signed by the credential key itself.
    if (alg != credential_key.alg) refuse(invalid);
    if (!verify_signature(alg, credential_key.key.get(), signed_data, *signature)) {
      refuse("attestation signature is invalid");
    }
    return;
  }
  if (!cbor_isa_array(x5c) || cbor_array_size(x5c) == 0) refuse(invalid);
  cbor_item_t** certificates = cbor_array_handle(x5c);
  for (size_t i = 0; i < cbor_array_size(x5c); ++i) {
    if (!cbor_bytes(certificates[i])) refuse(invalid);
  }
  std::string der = *cbor_bytes(certificates[0]);
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, X509Deleter> cert(
      d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  // d2i_X509 moves the cursor past what it parsed, so a cursor short of the end reveals extra
  // bytes after the certificate.
  if (!cert || cursor != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    refuse("attestation certificate is invalid");
  }
  if (!packed_certificate_acceptable(cert.get(), auth_data.aaguid)) {
    refuse("attestation certificate is invalid");
  }
  // The key is borrowed from the certificate and must not be freed. The algorithm used is the
  // statement's, which may differ from the credential's own.
  EVP_PKEY* cert_key = X509_get0_pubkey(cert.get());
  if (cert_key == nullptr || !verify_signature(alg, cert_key, signed_data, *signature)) {
    refuse("attestation signature is invalid");
  }
}

// Ids stay in their base64url text form; only padding is removed, because browsers expect these
// members unpadded.
Json credential_descriptors(const std::vector<std::string>& ids) {
  Json list = Json::array();
  for (const std::string& id : ids) {
    list.push_back(Json{{"id", strip_padding(id)}, {"type", "public-key"}});
  }
  return list;
}

}  // namespace

WebAuthnPasskeyAdapter::WebAuthnPasskeyAdapter(std::string rp_id, std::string rp_name,
                                               std::string origin)
    : rp_id_(std::move(rp_id)), rp_name_(std::move(rp_name)), origin_(std::move(origin)) {
  while (!origin_.empty() && origin_.back() == '/') origin_.pop_back();
  if (rp_id_.empty() || rp_name_.empty() || origin_.rfind("https://", 0) != 0 ||
      origin_.size() == 8) {
    throw PasskeyError("passkey relying-party configuration is invalid");
  }
  // Computed once, since the authenticator data of every ceremony is compared with this same hash.
  rp_id_hash_ = sha256_bytes(rp_id_);
}

Json WebAuthnPasskeyAdapter::registration_options(
    const std::string& user_id, const std::string& user_name, const std::string& display_name,
    std::string_view challenge, const std::vector<std::string>& exclude_credential_ids) const {
  Json params = Json::array();
  // The list order is the order of preference the browser sees. These are the algorithms
  // parse_cose_key accepts, so an addition here needs a matching branch there and in
  // verify_signature.
  for (int64_t alg : {kEs256, kEdDsa, kRs256}) {
    params.push_back(Json{{"type", "public-key"}, {"alg", alg}});
  }
  return Json{
      {"rp", Json{{"name", rp_name_}, {"id", rp_id_}}},
      {"user",
       Json{{"id", base64url_encode(user_id)}, {"name", user_name}, {"displayName", display_name}}},
      {"challenge", base64url_encode(challenge)},
      {"pubKeyCredParams", params},
      {"timeout", kTimeoutMillis},
      {"excludeCredentials", credential_descriptors(exclude_credential_ids)},
      {"authenticatorSelection", Json{{"residentKey", "preferred"},
                                      {"requireResidentKey", false},
                                      {"userVerification", "required"}}},
      {"attestation", "none"},
  };
}

// The caller must keep the raw challenge and pass the same bytes to verify_authentication; only
// its encoded form leaves here.
Json WebAuthnPasskeyAdapter::authentication_options(
    std::string_view challenge, const std::vector<std::string>& allowed_credential_ids) const {
  return Json{
      {"challenge", base64url_encode(challenge)},
      {"timeout", kTimeoutMillis},
      {"rpId", rp_id_},
      {"allowCredentials", credential_descriptors(allowed_credential_ids)},
      {"userVerification", "required"},
  };
}

// Lets the caller look up the stored key and counter that verify_authentication needs. Nothing has
// been verified at this point, so the id is only a claim. It is returned as unpadded text, without
// decoding.
std::string WebAuthnPasskeyAdapter::response_credential_id(const Json& response) const {
  if (!response.is_object()) throw PasskeyError("passkey response has no credential identity");
  auto id = response.find("id");
  if (id == response.end() || !id->is_string()) {
    throw PasskeyError("passkey response has no credential identity");
  }
  std::string text = strip_padding(id->get_ref<const std::string&>());
  if (text.empty()) throw PasskeyError("passkey response has no credential identity");
  return text;
}

RegistrationVerification WebAuthnPasskeyAdapter::verify_registration(
    const Json& response, std::string_view challenge) const {
  std::string raw_id = response_raw_id(response);
  const Json& inner = inner_response(response);
  std::string client_data_json = binary_member(inner, "clientDataJSON");
  std::string attestation_bytes = binary_member(inner, "attestationObject");
  std::string client_data_hash =
      check_client_data(client_data_json, "webauthn.create", challenge, origin_);

  const char* malformed = "attestation object is malformed";
  CborItem attestation = load_cbor(attestation_bytes, true, malformed);
  if (!cbor_isa_map(attestation.get()) || !map_keys_distinct(attestation.get())) refuse(malformed);
  std::optional<std::string> format = cbor_text(map_get_text(attestation.get(), "fmt"));
  std::optional<std::string> auth_data_bytes =
      cbor_bytes(map_get_text(attestation.get(), "authData"));
  const cbor_item_t* statement = map_get_text(attestation.get(), "attStmt");
  if (!format || !auth_data_bytes || statement == nullptr || !cbor_isa_map(statement)) {
    refuse(malformed);
  }

  AuthenticatorData auth_data = parse_authenticator_data(*auth_data_bytes, true);
  check_flags(auth_data, rp_id_hash_);
  // The id outside the attestation is plain JSON, so it has to equal the one inside the
  // authenticator data. The value returned below comes from the latter.
  if (auth_data.credential_id != raw_id) refuse("credential identity does not match");
  CoseKey key = parse_cose_key(auth_data.public_key);

  if (*format == "none") {
    // The "none" format carries no signature, so its statement must be an empty map. The key is
    // still parsed above, which keeps unsupported or malformed keys from being registered.
    if (cbor_map_size(statement) != 0) refuse("attestation statement is invalid");
  } else if (*format == "packed") {
    // The signature covers the authenticator data exactly as received, followed by the client data
    // hash, so the original bytes are joined rather than rebuilt from the parsed fields.
    verify_packed(statement, auth_data, *auth_data_bytes + client_data_hash, key);
  } else {
    refuse("attestation format is unsupported");
  }
  return RegistrationVerification{base64url_encode(auth_data.credential_id), auth_data.public_key,
                                  auth_data.sign_count};
}

// The key and count passed in must be those stored for the credential the response names. On
// success the caller has to save the returned count, as this method stores nothing.
AuthenticationVerification WebAuthnPasskeyAdapter::verify_authentication(
    const Json& response, std::string_view challenge, std::string_view stored_public_key,
    int64_t stored_sign_count) const {
  std::string raw_id = response_raw_id(response);
  const Json& inner = inner_response(response);
  std::string client_data_json = binary_member(inner, "clientDataJSON");
  std::string auth_data_bytes = binary_member(inner, "authenticatorData");
  std::string signature = binary_member(inner, "signature");
  std::string client_data_hash =
      check_client_data(client_data_json, "webauthn.get", challenge, origin_);

  AuthenticatorData auth_data = parse_authenticator_data(auth_data_bytes, false);
  check_flags(auth_data, rp_id_hash_);
  CoseKey key = parse_cose_key(stored_public_key);
  // Verified before the counter is judged, so the comparison below uses a count covered by the
  // signature.
  if (!verify_signature(key.alg, key.key.get(), auth_data_bytes + client_data_hash, signature)) {
    refuse("assertion signature is invalid");
  }
  // A counter that does not move forward means a cloned authenticator (or a
  // replayed assertion); authenticators without counters always send zero.
  if ((stored_sign_count != 0 || auth_data.sign_count != 0) &&
      auth_data.sign_count <= stored_sign_count) {
    // With a stored count of 5, a received 6 passes while 5 or 4 is refused. A stored 7 followed
    // by 0 is refused too; zero passes only when both sides are zero.
    refuse("signature counter did not increase");
  }
  return AuthenticationVerification{base64url_encode(raw_id), auth_data.sign_count};
}

}  // namespace varnholt::identity
