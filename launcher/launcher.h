// The keychain launcher `varnholt`: its command line and exit statuses.
//
// It prints no messages. Its outputs are the values and state words of the
// keychain sub-commands and its exit status; the runtime turns statuses into
// messages of its own.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "launcher/keychain.h"

namespace varnholt::launcher {

inline constexpr const char* kRuntimePath = "/Library/Varnholt/bin/varnholt-runtime";
inline constexpr const char* kKeychainPath = "/Library/Keychains/System.keychain";
inline constexpr const char* kKeychainService = "com.varnholt.collector.v2";
inline constexpr const char* kCredentialIdAccount = "credential-id";
inline constexpr const char* kCredentialSecretAccount = "credential-secret";
inline constexpr const char* kCredentialPairAccount = "credential-pair-v1";
inline constexpr const char* kAccessClientIdAccount = "access-client-id";
inline constexpr const char* kAccessClientSecretAccount = "access-client-secret";

// Exit statuses of the launcher itself; any other status is the runtime's.
enum ExitStatus : int {
  kSuccess = 0,
  kUsage = 64,
  kInputRejected = 65,
  kKeychainUnavailable = 70,
  kItemUnavailable = 71,
  kRuntimeNotStarted = 72,
  kRefused = 73,
  kKeychainWriteFailed = 74,
  kStoredPairInvalid = 75,
  kDocumentFailed = 76,
  kNotPermitted = 77,
  kAccessHalfPresent = 78,
};

// Where the launcher finds what it works with. Production takes these from
// the platform layer (fixed paths under the host root, geteuid).
struct LauncherEnvironment {
  uid_t effective_uid = 0;
  std::string runtime_path;
  std::function<std::unique_ptr<Keychain>()> open_keychain;
  int input_fd = 0;
  int output_fd = 1;
};

// Runs one launcher command line (the arguments after the program name)
// and returns the exit status.
int run_launcher(const std::vector<std::string>& arguments, const LauncherEnvironment& environment);

// The environment of the installed launcher on this host.
LauncherEnvironment default_environment();

}  // namespace varnholt::launcher
