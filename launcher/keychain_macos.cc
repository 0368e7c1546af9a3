// The System keychain through the Security framework (macOS only).
//
// These are the file-based keychain calls (SecKeychainOpen and the
// SecKeychain*GenericPassword family): the launcher must address the System
// keychain file explicitly as root, which the newer SecItem interface does
// not offer for the file-based keychain. Items are created with the
// keychain's default access settings; no access list is passed.
#ifdef __APPLE__

#include <Security/Security.h>

#include "launcher/keychain.h"

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"

namespace varnholt::launcher {
namespace {

// Carries out the launcher's keychain calls on one opened keychain file, for one service name.
// open_system_keychain opens the file and hands the reference to a SystemKeychain, which releases
// it when destroyed. Reading and adding take a single framework call, while changing and deleting
// first fetch an item reference through lookup_item, act on it and release it. Only find tells a
// missing item from other errors.
constexpr OSStatus kItemNotFound = -25300;  // errSecItemNotFound

// Used by find alone, so a caller can tell an absent item (-25300) from one that exists but could
// not be read, which is kFailed.
KeychainStatus status_of(OSStatus status) {
  if (status == errSecSuccess) return KeychainStatus::kOk;
  if (status == kItemNotFound) return KeychainStatus::kNotFound;
  return KeychainStatus::kFailed;
}

class SystemKeychain : public Keychain {
 public:
  // Takes over the caller's reference without retaining it. It must not be null, since the
  // destructor passes it to CFRelease, which does not accept null.
  SystemKeychain(SecKeychainRef keychain, std::string service)
      : keychain_(keychain), service_(std::move(service)) {}
  ~SystemKeychain() override { CFRelease(keychain_); }
  // A copy would release the same reference a second time.
  SystemKeychain(const SystemKeychain&) = delete;
  SystemKeychain& operator=(const SystemKeychain&) = delete;

  KeychainStatus find(std::string_view account, SecretBuffer* value) override {
    UInt32 length = 0;
    void* data = nullptr;
    // Null length and data pointers ask only whether the item exists, so no secret is fetched.
    // Names go with explicit lengths and need no terminating zero.
    OSStatus status = SecKeychainFindGenericPassword(
        keychain_, static_cast<UInt32>(service_.size()), service_.data(),
        static_cast<UInt32>(account.size()), account.data(), value ? &length : nullptr,
        value ? &data : nullptr, nullptr);
    // On failure `value` is left as it was.
    if (status == errSecSuccess && value) {
      *value = SecretBuffer(std::string_view(static_cast<const char*>(data), length));
      // The framework allocated `data`, so it is released with the framework's own call, and only
      // after the bytes have been copied. The first argument is null because no attributes were
      // requested.
      SecKeychainItemFreeContent(nullptr, data);
    }
    return status_of(status);
  }

  KeychainStatus add(std::string_view account, std::string_view value) override {
    SecKeychainItemRef item = nullptr;
    OSStatus status = SecKeychainAddGenericPassword(
        keychain_, static_cast<UInt32>(service_.size()), service_.data(),
        static_cast<UInt32>(account.size()), account.data(), static_cast<UInt32>(value.size()),
        value.data(), &item);
    // Stays null when the add fails, for example on a duplicate, and then there is nothing to
    // release.
    if (item) CFRelease(item);
    return status == errSecSuccess ? KeychainStatus::kOk : KeychainStatus::kFailed;
  }

  KeychainStatus modify(std::string_view account, std::string_view value) override {
    SecKeychainItemRef item = nullptr;
    OSStatus status = lookup_item(account, &item);
    // A missing item is kFailed here, not kNotFound, as in the file-backed version.
    if (status != errSecSuccess) return KeychainStatus::kFailed;
    // The null attribute list leaves the item's attributes alone; only its data is replaced.
    status = SecKeychainItemModifyAttributesAndData(item, nullptr,
                                                    static_cast<UInt32>(value.size()),
                                                    value.data());
    CFRelease(item);
    return status == errSecSuccess ? KeychainStatus::kOk : KeychainStatus::kFailed;
  }

  KeychainStatus remove(std::string_view account) override {
    SecKeychainItemRef item = nullptr;
    OSStatus status = lookup_item(account, &item);
    if (status != errSecSuccess) return KeychainStatus::kFailed;
    status = SecKeychainItemDelete(item);
    // Deleting removes the item from the keychain but not the reference in memory, which is
    // released whether or not the delete worked.
    CFRelease(item);
    return status == errSecSuccess ? KeychainStatus::kOk : KeychainStatus::kFailed;
  }

 private:
  // Fetches the reference without the secret. On success the caller owns `*item` and must release
  // it.
  OSStatus lookup_item(std::string_view account, SecKeychainItemRef* item) {
    return SecKeychainFindGenericPassword(keychain_, static_cast<UInt32>(service_.size()),
                                          service_.data(), static_cast<UInt32>(account.size()),
                                          account.data(), nullptr, nullptr, item);
  }

  SecKeychainRef keychain_;
  std::string service_;
};

}  // namespace

bool keychain_is_development_stand_in() { return false; }

std::unique_ptr<Keychain> open_system_keychain(const std::string& keychain_path,
                                               const std::string& service) {
  SecKeychainRef keychain = nullptr;
  if (SecKeychainOpen(keychain_path.c_str(), &keychain) != errSecSuccess || !keychain) {
    return nullptr;
  }
  return std::make_unique<SystemKeychain>(keychain, service);
}

}  // namespace varnholt::launcher

#pragma clang diagnostic pop

#endif  // __APPLE__
