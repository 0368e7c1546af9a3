// Peppered, salted, versioned scrypt hashes for the endpoint accounts, the
// only password identities of the appliance.
//
// Stored form: "vh-scrypt-v1$<salt: 32 hex>$<key: 64 hex>". The key is
// scrypt(N=32768, r=8, p=3, 32 bytes) over HMAC-SHA256(derived pepper,
// password), where the derived pepper is HMAC-SHA256(given pepper, a fixed
// purpose label), so the database alone cannot be attacked offline.
//
// Every derivation needs about 32 MiB, so the whole process shares two
// derivation slots. Taking a slot never waits: a third concurrent derivation
// fails at once with PasswordBusyError, which callers answer with "try
// later" rather than letting requests queue behind password work.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"

namespace varnholt::identity {

// A password the policy refuses, or an unusable pepper. The message is
// written for the person choosing the password.
class PasswordError : public ValueError {
 public:
  using ValueError::ValueError;
};

// Both derivation slots are taken. Message: "Please try again in a moment."
class PasswordBusyError : public Error {
 public:
  using Error::Error;
};

// The process-wide pool of derivation slots. A slot is held by a guard for
// the length of one derivation; exposed so that tests and benchmarks can hold
// slots deterministically.
class PasswordDerivationSlot {
 public:
  static constexpr int kSlots = 2;

  // Takes a free slot or throws PasswordBusyError without waiting.
  PasswordDerivationSlot();
  ~PasswordDerivationSlot();
  PasswordDerivationSlot(const PasswordDerivationSlot&) = delete;
  PasswordDerivationSlot& operator=(const PasswordDerivationSlot&) = delete;

  // Slots currently taken.
  static int in_use();
  // Slots released since the process started: one per derivation run. Lets
  // tests show that two paths spend the same password work.
  static uint64_t derivations();
};

class PasswordHasher {
 public:
  static constexpr std::string_view kScheme = "vh-scrypt-v1";
  static constexpr size_t kMinLength = 15;
  static constexpr size_t kMaxLength = 128;

  // Throws PasswordError("password pepper requires at least 32 bytes").
  explicit PasswordHasher(std::string_view pepper);

  // The policy, in order: 15 to 128 characters ("Use a password or
  // passphrase of 15-128 characters."); at least 5 distinct characters and
  // not a well-known predictable password after case folding ("Choose a less
  // predictable password or passphrase."). Throws PasswordError.
  static void validate(std::string_view password);

  // Validates, then derives with a fresh salt. Throws PasswordError or
  // PasswordBusyError.
  std::string hash(std::string_view password) const;

  // True when `password` matches `stored`. A password over 128 characters
  // and any stored text not of the exact form above are false without a
  // derivation. Throws only PasswordBusyError.
  bool verify(std::string_view password, std::string_view stored) const;

  // The cost of one verification, spent for a user name without an account.
  // Throws only PasswordBusyError.
  void dummy_verify(std::string_view password) const;

 private:
  std::string derive_hex(std::string_view password, std::string_view salt) const;

  SecretBuffer derived_pepper_;
};

}  // namespace varnholt::identity
