/*
 * Turns passwords into salted, peppered scrypt strings and checks them again later. Hashing,
 * verifying and the dummy check all go through one derivation routine, which takes a process-wide
 * slot, mixes the password with the derived pepper and runs scrypt. The hasher's only state is
 * that pepper, set at construction; the slot and derivation counts are atomics shared by all
 * instances.
 */
#include "appliance/identity/password_hasher.h"

#include <array>
#include <set>

#include "base/digest.h"
#include "base/unicode.h"

namespace varnholt::identity {

namespace {

// Never change once hashes exist: every stored key depends on it.
constexpr std::string_view kPepperLabel = "varnholt endpoint password pepper v1";

// The stored text records only the scheme name, not these costs. Changing any of them makes
// existing hashes fail to verify unless the new values come with a new scheme name and the old
// ones stay available.
constexpr uint64_t kScryptN = 32768;
constexpr uint32_t kScryptR = 8;
constexpr uint32_t kScryptP = 3;
constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;

// Passwords that pass the length and variety rules yet sit near the top of
// every guessing list. Compared after case folding.
constexpr std::array<std::string_view, 4> kPredictable = {
    "letmeinletmeinletmein",  // a phrase three times
    "password123456789",      // a common word and a digit run
    "123456789012345",        // a digit run
    "qwertyuiop123456",       // a keyboard row and digits
};

std::atomic<int> g_slots_in_use{0};
std::atomic<uint64_t> g_derivations{0};

bool is_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Expects an even number of digits already passed by is_hex: "4f" gives (4 << 4) | 15 = 79.
std::string hex_decode(std::string_view text) {
  auto value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<char>((value(text[i]) << 4) | value(text[i + 1])));
  }
  return out;
}

}  // namespace

PasswordDerivationSlot::PasswordDerivationSlot() {
  int taken = g_slots_in_use.load();
  do {
    // A failed exchange reloads `taken`, so the limit is checked again. If two threads both read
    // 1, one moves it to 2 and the other then sees 2 and throws. The throw leaves the count
    // untouched, as no destructor runs.
    if (taken >= kSlots) throw PasswordBusyError("Please try again in a moment.");
  } while (!g_slots_in_use.compare_exchange_weak(taken, taken + 1));
}

PasswordDerivationSlot::~PasswordDerivationSlot() {
  g_derivations.fetch_add(1);
  g_slots_in_use.fetch_sub(1);
}

int PasswordDerivationSlot::in_use() {
  return g_slots_in_use.load();
}

uint64_t PasswordDerivationSlot::derivations() {
  return g_derivations.load();
}

PasswordHasher::PasswordHasher(std::string_view pepper) {
  if (pepper.size() < 32) throw PasswordError("password pepper requires at least 32 bytes");
  std::string derived = hmac_sha256(pepper, kPepperLabel);
  derived_pepper_ = SecretBuffer::adopt(derived);
}

void PasswordHasher::validate(std::string_view password) {
  size_t length = lenient_code_point_length(password);
  if (length < kMinLength || length > kMaxLength) {
    throw PasswordError("Use a password or passphrase of 15-128 characters.");
  }
  std::set<char32_t> distinct;
  for (size_t offset = 0; offset < password.size();) {
    size_t width = 0;
    char32_t code_point = decode_utf8(password, offset, &width);
    if (width == 0) {
      // Values above 0x10FFFF cannot collide with a real character: byte 0xFF counts as 0x1100FF.
      // A width of 1 keeps the loop advancing.
      code_point = 0x110000 + static_cast<unsigned char>(password[offset]);  // a stray byte
      width = 1;
    }
    distinct.insert(code_point);
    offset += width;
  }
  // "aaaabbbbccccdddd" is long enough but has 4 distinct characters, so it is refused here.
  bool predictable = distinct.size() < 5;
  if (!predictable && is_valid_utf8(password)) {
    std::string folded = case_fold(password);
    for (std::string_view entry : kPredictable) predictable = predictable || folded == entry;
  }
  if (predictable) throw PasswordError("Choose a less predictable password or passphrase.");
}

std::string PasswordHasher::derive_hex(std::string_view password, std::string_view salt) const {
  // Taken first, so a busy pool throws before any hashing, and held until the key is encoded.
  PasswordDerivationSlot slot;
  std::string prehash = hmac_sha256(derived_pepper_.view(), password);
  SecretBuffer wiped_prehash = SecretBuffer::adopt(prehash);
  SecretBuffer key =
      scrypt_derive(wiped_prehash.view(), salt, kScryptN, kScryptR, kScryptP, kKeyBytes);
  return hex_encode(key.view());
}

std::string PasswordHasher::hash(std::string_view password) const {
  // Runs before a slot is taken, so a refused password costs no derivation.
  validate(password);
  std::string salt = random_bytes(kSaltBytes);
  std::string key = derive_hex(password, salt);
  return std::string(kScheme) + "$" + hex_encode(salt) + "$" + key;
}

bool PasswordHasher::verify(std::string_view password, std::string_view stored) const {
  if (lenient_code_point_length(password) > kMaxLength) return false;
  size_t first = stored.find('$');
  if (first == std::string_view::npos) return false;
  size_t second = stored.find('$', first + 1);
  if (second == std::string_view::npos || stored.find('$', second + 1) != std::string_view::npos) {
    return false;
  }
  std::string_view scheme = stored.substr(0, first);
  std::string_view salt_hex = stored.substr(first + 1, second - first - 1);
  std::string_view key_hex = stored.substr(second + 1);
  // These checks also guarantee what hex_decode needs: 32 valid digits for a 16-byte salt.
  if (scheme != kScheme || salt_hex.size() != 2 * kSaltBytes || key_hex.size() != 2 * kKeyBytes ||
      !is_hex(salt_hex) || !is_hex(key_hex)) {
    return false;
  }
  std::string derived = derive_hex(password, hex_decode(salt_hex));
  return constant_time_equal(derived, key_hex);
}

void PasswordHasher::dummy_verify(std::string_view password) const {
  // The salt has the real length and the result is discarded; the cut bounds the input.
  derive_hex(first_code_points(password, kMaxLength), std::string(kSaltBytes, '\0'));
}

}  // namespace varnholt::identity
