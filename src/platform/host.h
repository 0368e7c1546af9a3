// The one seam between the system and the machine it runs on.
//
// Everything that names a fixed place on the host (a tool such as
// /sbin/pfctl, a file such as /etc/pf.conf), asks what the host is, or
// reads the clock goes through a Host. Production code uses `host()`, whose
// root is "/" and whose facts are the kernel's. Tests build a Host over a
// temporary root holding stand-in tools and inject the facts they need; the
// built binaries take the same from environment variables only in builds
// made with test seams.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace varnholt::platform {

struct SystemFacts {
  std::string system_name;  // as uname reports it: "Darwin", "Linux"
  std::string machine;      // "arm64", "x86_64"
  std::string os_version;   // the product version on macOS, the kernel release elsewhere
  std::string host_name;
  uid_t effective_uid = 0;

  bool is_macos() const { return system_name == "Darwin"; }
};

class Host {
 public:
  virtual ~Host() = default;

  // Where the fixed absolute path `path` lives on this host: `path` itself
  // under the root "/", or the same path below a test root.
  virtual std::string path(std::string_view absolute) const = 0;
  virtual const SystemFacts& facts() const = 0;
  virtual std::chrono::system_clock::time_point now() const = 0;
  // `count` bytes from the secure random source.
  virtual std::string random_bytes(size_t count) const;
};

// A host whose fixed paths live below `root` ("/" for the real machine).
class RootedHost : public Host {
 public:
  RootedHost(std::string root, SystemFacts facts);

  std::string path(std::string_view absolute) const override;
  const SystemFacts& facts() const override { return facts_; }
  std::chrono::system_clock::time_point now() const override;

 private:
  std::string root_;
  SystemFacts facts_;
};

// The kernel's view of this machine. Throws FileSystemError when uname fails.
SystemFacts read_system_facts();

// The process's host: the real machine, or, in builds with test seams, the
// root and facts named by VARNHOLT_TEST_ROOT, VARNHOLT_TEST_SYSTEM_NAME,
// VARNHOLT_TEST_MACHINE, VARNHOLT_TEST_OS_VERSION, VARNHOLT_TEST_HOST_NAME
// and VARNHOLT_TEST_EUID where set.
const Host& host();

}  // namespace varnholt::platform
