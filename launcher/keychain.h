// The one interface between the launcher and the keychain that holds the
// collector's credentials.
//
// On macOS it is the System keychain through the Security framework
// (keychain_macos.cc). Elsewhere, for development and tests only, a
// file-backed stand-in (keychain_file.cc) keeps the same items with the same
// lookup, add, change and delete outcomes; it protects its file the way the
// launcher's callers expect a keychain to be protected (owned by the user the
// launcher runs as, which is root on a real Mac, mode 0600, replaced
// atomically, serialised with flock), but it is not a keychain.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/crypto.h"

namespace varnholt::launcher {

// The outcome of one keychain call. The Security framework's item-not-found
// status (-25300) is kNotFound; every other non-zero status is kFailed.
enum class KeychainStatus { kOk, kNotFound, kFailed };

// Generic-password items of one service in one keychain.
class Keychain {
 public:
  virtual ~Keychain() = default;

  // Looks up the item for `account`. With `value`, its bytes are copied out
  // (and the keychain's own copy released at once); without, only whether
  // the item exists is learnt.
  virtual KeychainStatus find(std::string_view account, SecretBuffer* value) = 0;
  // Adds a new item; an existing item is a failure, never overwritten.
  virtual KeychainStatus add(std::string_view account, std::string_view value) = 0;
  // Replaces the value of an existing item in place.
  virtual KeychainStatus modify(std::string_view account, std::string_view value) = 0;
  // Deletes an existing item.
  virtual KeychainStatus remove(std::string_view account) = 0;
};

// Whether this build talks to the real System keychain or to the stand-in.
bool keychain_is_development_stand_in();

// Opens the System keychain for `service`; nothing when it cannot be opened.
// `keychain_path` is the keychain file (the stand-in's own file off macOS).
std::unique_ptr<Keychain> open_system_keychain(const std::string& keychain_path,
                                               const std::string& service);

}  // namespace varnholt::launcher
