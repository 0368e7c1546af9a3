// What the two root launch daemons of the appliance (the appliance itself
// and the tunnel connector) share: trusted directories, the exact property
// list on disk, the operation lock of their lifecycle commands and the
// allowlisted launchctl runner. Each daemon brings its own error kind and
// message texts; the rules are the same.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appliance/operations/operator_paths.h"
#include "base/files.h"
#include "macos/command_runner.h"

namespace varnholt::platform {
class Host;
}

namespace varnholt::appliance {

// launchctl behind the six operations; see macos::LaunchdJob.
using LaunchdCommandRunner = macos::LifecycleCommandRunner;

// Throws the daemon's own error kind with `message`; never returns.
using RaiseLaunchdError = void (*)(const std::string& message);

inline constexpr size_t kMaxDaemonPlistBytes = 32768;

// The directory's own entry: present ("{label} is unavailable"), a real
// directory (not a link) owned by `owner` and writable by neither group nor
// others ("{label} is not trusted").
void require_trusted_directory(const std::string& path, const std::string& label, uid_t owner,
                               RaiseLaunchdError raise);

// The fixed texts of one daemon's property list handling.
struct DaemonPlistTexts {
  std::string path_not_absolute;
  std::string unavailable;
  std::string not_regular;
  std::string unsafe;
  std::string oversized;
  std::string installation_failed;
  std::string sync_failed;
  std::string changed;
  std::string removal_failed;
  std::string unexpected_existing;
};

// One daemon's property list at a fixed path: mode 0644, owned by the
// effective user, at most 32768 bytes, compared byte for byte.
class DaemonPlistFile {
 public:
  DaemonPlistFile(std::string path, DaemonPlistTexts texts, uid_t owner, RaiseLaunchdError raise);

  const std::string& path() const { return path_; }

  // The path is absolute and its directory trusted (label "launch daemon
  // directory").
  void check_directory() const;
  // The installed bytes, or nothing when no file is there.
  std::optional<std::string> read() const;
  // Writes `expected` unless an identical file is already there (returns
  // false then); a different file is refused. The file appears complete or
  // not at all: a private temporary file is written, synchronised and
  // hard-linked to the final name, which fails if a file appeared
  // meanwhile. The temporary name never survives.
  bool install_exact(const std::string& expected) const;
  // Removes the file when it still holds one of `accepted`, then
  // synchronises the directory.
  void remove_exact(const std::vector<std::string>& accepted) const;

 private:
  [[noreturn]] void fail(const std::string& message) const;
  void sync_directory() const;

  std::string path_;
  std::string directory_;
  DaemonPlistTexts texts_;
  uid_t owner_;
  RaiseLaunchdError raise_;
};

// The fixed texts of one lifecycle lock.
struct LifecycleLockTexts {
  std::string unavailable;
  std::string unsafe;
  std::string busy;
};

// An exclusive, non-blocking whole-file lock on `path`, created 0600 and
// never opened through a link; held until destruction. A second holder
// fails at once instead of waiting behind a command that may take minutes.
class LifecycleLock {
 public:
  LifecycleLock(const std::string& path, const LifecycleLockTexts& texts, uid_t owner,
                RaiseLaunchdError raise);

 private:
  FileDescriptor fd_;
};

// Accepts exactly the six launchctl argument lists of one system job (print,
// enable, bootstrap of its plist, kickstart -k, bootout, disable) and
// refuses anything else with ValueError(`not_allowlisted`) before running
// it. launchctl is found at /bin/launchctl under the host's root, gets no
// input and its output is discarded; a start failure, a timeout or (unless
// allowed) a non-zero status raises `failed`.
class AllowlistedLaunchctlRunner : public LaunchdCommandRunner {
 public:
  struct Texts {
    std::string not_allowlisted;
    std::string failed;
  };
  AllowlistedLaunchctlRunner(std::string label, std::string plist_path, const platform::Host& host,
                             Texts texts, RaiseLaunchdError raise);
  int run(const std::vector<std::string>& arguments, int timeout_seconds,
          bool allow_failure = false) override;

 private:
  std::string label_;
  std::string plist_path_;
  const platform::Host& host_;
  Texts texts_;
  RaiseLaunchdError raise_;
};

}  // namespace varnholt::appliance
