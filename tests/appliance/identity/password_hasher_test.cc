/*
 * Checks the password policy, the exact stored hash format and the cap on concurrent derivations.
 * Policy cases go through policy_refusal, which turns a thrown PasswordError into a string so that
 * whole messages can be compared. The other tests make a real hash first, then vary the password,
 * the pepper, the stored string or the number of slots held. Held slots are visible to every
 * hasher through the static in_use() count, so a test must compute its hashes while a slot is
 * still free.
 */
#include "appliance/identity/password_hasher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace varnholt::identity {
namespace {

const std::string kPepper(32, 'p');

// An empty result means the password was accepted. Exceptions other than PasswordError escape and
// fail the calling test.
std::string policy_refusal(const std::string& password) {
  try {
    PasswordHasher::validate(password);
  } catch (const PasswordError& error) {
    return error.what();
  }
  return "";
}

TEST(PasswordHasherTest, PolicyInOrder) {
  const std::string length = "Use a password or passphrase of 15-128 characters.";
  const std::string predictable = "Choose a less predictable password or passphrase.";
  EXPECT_EQ(policy_refusal("abcdefghijklmn"), length);              // 14
  EXPECT_EQ(policy_refusal(std::string(129, 'x')), length);         // 129
  EXPECT_EQ(policy_refusal("aaaa"), length);                        // length comes first
  EXPECT_EQ(policy_refusal("abcdabcdabcdabc"), predictable);        // 15, four distinct
  // Folded or not, this has six distinct letters, as many as the accepted 128-character password
  // below, so a low distinct count is not what refuses it.
  EXPECT_EQ(policy_refusal("LetMeInLetMeInLetMeIn"), predictable);  // list, case folded
  EXPECT_EQ(policy_refusal("123456789012345"), predictable);
  EXPECT_EQ(policy_refusal("correct horse battery"), "");
  EXPECT_EQ(policy_refusal(std::string(128, 'a').replace(0, 5, "bcdef")), "");
  // Characters, not bytes: 15 two-byte letters are long enough.
  EXPECT_EQ(policy_refusal("äöüßéäöüßéäöüßé"), "");
  // Fourteen letters take 28 bytes, so counting bytes would let this one pass.
  EXPECT_EQ(policy_refusal("äöüßéäöüßéäöüß"), length);
  EXPECT_THROW(PasswordHasher("short pepper"), PasswordError);
}

TEST(PasswordHasherTest, HashesVerifyAndStoredFormIsExact) {
  PasswordHasher hasher(kPepper);
  const std::string password = "correct horse battery staple";
  std::string first = hasher.hash(password);
  std::string second = hasher.hash(password);
  ASSERT_NE(first, second);  // fresh salts
  EXPECT_EQ(first.size(), 12u + 1 + 32 + 1 + 64);
  EXPECT_EQ(first.rfind("vh-scrypt-v1$", 0), 0u);
  EXPECT_TRUE(hasher.verify(password, first));
  EXPECT_TRUE(hasher.verify(password, second));
  EXPECT_FALSE(hasher.verify(password + "!", first));
  // Another pepper, another key.
  EXPECT_FALSE(PasswordHasher(std::string(32, 'q')).verify(password, first));

  // The 12-character tag and its "$" put the salt at 13, and 13 + 32 + 1 puts the key at 46.
  const std::string salt = first.substr(13, 32);
  const std::string key = first.substr(46);
  // Malformed records must yield false, since an exception would fail the test. The "zz" entry
  // keeps the salt at 32 characters, so its length does not give it away.
  for (const std::string& stored :
       {"vh-scrypt-v2$" + salt + "$" + key, "vh-scrypt-v1$" + salt.substr(2) + "$" + key,
        "vh-scrypt-v1$" + salt + "$" + key.substr(2), first + "$extra", "vh-scrypt-v1$" + salt,
        "vh-scrypt-v1$zz" + salt.substr(2) + "$" + key, std::string(), std::string("$$")}) {
    EXPECT_FALSE(hasher.verify(password, stored)) << stored;
  }
}

TEST(PasswordHasherTest, OverlongPasswordNeverVerifies) {
  PasswordHasher hasher(kPepper);
  std::string password = "correct horse battery staple " + std::string(99, 'x');  // 128
  ASSERT_EQ(password.size(), 128u);
  std::string stored = hasher.hash(password);
  EXPECT_TRUE(hasher.verify(password, stored));
  // 129 characters whose first 128 are right: false, and without a slot.
  PasswordDerivationSlot a, b;
  // With both slots held, a derivation would throw PasswordBusyError instead of returning false.
  EXPECT_FALSE(hasher.verify(password + "y", stored));
}

TEST(PasswordHasherTest, ThirdConcurrentDerivationIsRefusedAtOnce) {
  PasswordHasher hasher(kPepper);
  std::string stored;
  {
    PasswordDerivationSlot first;
    stored = hasher.hash("correct horse battery staple");  // one slot free: still works
    PasswordDerivationSlot second;
    EXPECT_EQ(PasswordDerivationSlot::in_use(), 2);
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
      try {
        if (i == 0) hasher.hash("correct horse battery staple");
        if (i == 1) hasher.verify("correct horse battery staple", stored);
        if (i == 2) hasher.dummy_verify("anything at all here");
        ADD_FAILURE() << "call " << i << " was not refused";
      } catch (const PasswordBusyError& error) {
        EXPECT_STREQ(error.what(), "Please try again in a moment.");
      }
    }
    // The bound covers all three calls together, so neither waiting for a slot nor deriving first
    // would fit.
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::chrono::milliseconds(250));  // a derivation takes seconds here
    // A refused call must neither keep a slot nor release one it never obtained.
    EXPECT_EQ(PasswordDerivationSlot::in_use(), 2);
  }
  EXPECT_EQ(PasswordDerivationSlot::in_use(), 0);
  // A policy failure takes no slot and a derivation returns its slot.
  EXPECT_THROW(hasher.hash("short"), PasswordError);
  hasher.dummy_verify(std::string(300, 'z'));
  EXPECT_EQ(PasswordDerivationSlot::in_use(), 0);
}

}  // namespace
}  // namespace varnholt::identity
