// Development stand-in for the System keychain on platforms without one.
//
// NOT A KEYCHAIN: it exists so that the launcher, the runtime's keychain
// bridge and the package lifecycle can be built and tested end to end off
// macOS. Items live in one JSON file, values base64-encoded so that any
// bytes round-trip (the launcher must be able to meet a value that is not
// UTF-8). The file must be a regular file owned by the user the launcher
// runs as (root outside tests) with mode exactly 0600; anything else is a
// keychain that cannot be opened. Every change rewrites the file atomically,
// and a whole-file lock on a companion ".lock" file, held from opening to
// the end of the object's life, keeps two launchers from interleaving their
// read-modify-write steps.
#ifndef __APPLE__

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "base/files.h"
#include "base/json.h"
#include "launcher/keychain.h"

namespace varnholt::launcher {
namespace {

class FileKeychain : public Keychain {
 public:
  FileKeychain(std::string path, std::string service, FileDescriptor lock,
               std::map<std::string, std::string, std::less<>> items, Json other_services)
      : path_(std::move(path)),
        service_(std::move(service)),
        lock_(std::move(lock)),
        items_(std::move(items)),
        other_services_(std::move(other_services)) {}

  ~FileKeychain() override {
    for (auto& [account, value] : items_) secure_wipe(value);
  }

  KeychainStatus find(std::string_view account, SecretBuffer* value) override {
    auto found = items_.find(account);
    if (found == items_.end()) return KeychainStatus::kNotFound;
    if (value) *value = SecretBuffer(std::string_view(found->second));
    return KeychainStatus::kOk;
  }

  KeychainStatus add(std::string_view account, std::string_view value) override {
    if (items_.count(account)) return KeychainStatus::kFailed;
    items_.emplace(std::string(account), std::string(value));
    if (commit()) return KeychainStatus::kOk;
    erase(account);
    return KeychainStatus::kFailed;
  }

  KeychainStatus modify(std::string_view account, std::string_view value) override {
    auto found = items_.find(account);
    if (found == items_.end()) return KeychainStatus::kFailed;
    std::string previous = std::move(found->second);
    found->second = std::string(value);
    bool committed = commit();
    if (!committed) {
      secure_wipe(found->second);
      found->second = std::move(previous);
    } else {
      secure_wipe(previous);
    }
    return committed ? KeychainStatus::kOk : KeychainStatus::kFailed;
  }

  KeychainStatus remove(std::string_view account) override {
    auto found = items_.find(account);
    if (found == items_.end()) return KeychainStatus::kFailed;
    std::string previous = std::move(found->second);
    items_.erase(found);
    if (commit()) {
      secure_wipe(previous);
      return KeychainStatus::kOk;
    }
    items_.emplace(std::string(account), std::move(previous));
    return KeychainStatus::kFailed;
  }

 private:
  void erase(std::string_view account) {
    auto found = items_.find(account);
    if (found == items_.end()) return;
    secure_wipe(found->second);
    items_.erase(found);
  }

  bool commit() {
    Json accounts = Json::object();
    for (const auto& [account, value] : items_) accounts[account] = base64_encode(value);
    Json document = Json::object();
    document["development_stand_in"] = true;
    document["services"] = other_services_;
    document["services"][service_] = std::move(accounts);
    std::string text = compact_json(document);
    bool ok = true;
    try {
      atomic_replace_file(path_, text, 0600);
    } catch (const Error&) {
      ok = false;
    }
    secure_wipe(text);
    return ok;
  }

  std::string path_;
  std::string service_;
  FileDescriptor lock_;
  std::map<std::string, std::string, std::less<>> items_;
  Json other_services_;  // items of other services, kept as they were
};

bool owned_private_file(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 07777) == 0600;
}

}  // namespace

bool keychain_is_development_stand_in() { return true; }

std::unique_ptr<Keychain> open_system_keychain(const std::string& keychain_path,
                                               const std::string& service) {
  try {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(keychain_path).parent_path(),
                                        ignored);
    std::string lock_path = keychain_path + ".lock";
    FileDescriptor lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock.valid()) return nullptr;
    struct stat lock_info {};
    if (::fstat(lock.get(), &lock_info) != 0 || !owned_private_file(lock_info)) return nullptr;
    int locked = 0;
    do {
      locked = ::flock(lock.get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) return nullptr;

    std::map<std::string, std::string, std::less<>> items;
    Json other_services = Json::object();
    FileDescriptor file(::open(keychain_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) {
      if (errno != ENOENT) return nullptr;
    } else {
      struct stat info {};
      if (::fstat(file.get(), &info) != 0 || !owned_private_file(info)) return nullptr;
      std::string text = read_descriptor(file, keychain_path, 1024 * 1024);
      Json document = parse_json(text);
      secure_wipe(text);
      Json& services = document.at("services");
      if (!services.is_object()) return nullptr;
      if (auto found = services.find(service); found != services.end()) {
        if (!found->is_object()) return nullptr;
        for (auto& [account, encoded] : found->items()) {
          items.emplace(account, base64_decode(encoded.get<std::string>()));
        }
        services.erase(found);
      }
      other_services = std::move(services);
    }
    return std::make_unique<FileKeychain>(keychain_path, service, std::move(lock),
                                          std::move(items), std::move(other_services));
  } catch (const std::exception&) {
    // A damaged stand-in file is a keychain that cannot be opened.
    return nullptr;
  }
}

}  // namespace varnholt::launcher

#endif  // !__APPLE__
