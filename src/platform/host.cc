/*
 * Gathers what the kernel reports about the machine and builds the process-wide Host from it.
 * read_system_facts collects the uname fields, OS version, host name and effective uid. host()
 * calls it on first use, lets each test seam that is present replace one fact, and stores the
 * result with a root in a static RootedHost, which then maps fixed paths below that root.
 */
#include "platform/host.h"

#ifdef __APPLE__
#include <sys/sysctl.h>
#endif
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/crypto.h"
#include "base/files.h"
#include "platform/test_seams.h"

namespace varnholt::platform {
namespace {

std::string macos_product_version([[maybe_unused]] const std::string& fallback) {
#ifdef __APPLE__
  // The kernel release (24.x) is not the version people and policies name.
  char buffer[256] = {};
  // One byte less than the zeroed buffer, so the text stays terminated however much the call
  // writes.
  size_t size = sizeof buffer - 1;
  if (::sysctlbyname("kern.osproductversion", buffer, &size, nullptr, 0) == 0) return buffer;
#endif
  return fallback;
}

}  // namespace

std::string Host::random_bytes(size_t count) const {
  // The qualifier matters: the bare name would find this member function and recurse.
  return varnholt::random_bytes(count);
}

// Trailing slashes are dropped so that path() does not double the separator: "/tmp/r//" becomes
// "/tmp/r". A lone "/" is kept.
RootedHost::RootedHost(std::string root, SystemFacts facts)
    : root_(std::move(root)), facts_(std::move(facts)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

// Plain concatenation, so `absolute` must start with a slash: "/tmp/r" and "/etc/pf.conf" give
// "/tmp/r/etc/pf.conf". An empty root behaves like "/".
std::string RootedHost::path(std::string_view absolute) const {
  if (root_ == "/" || root_.empty()) return std::string(absolute);
  return root_ + std::string(absolute);
}

std::chrono::system_clock::time_point RootedHost::now() const {
  return std::chrono::system_clock::now();
}

SystemFacts read_system_facts() {
  utsname names{};
  if (::uname(&names) != 0) throw FileSystemError(errno, "uname");
  SystemFacts facts;
  facts.system_name = names.sysname;
  facts.machine = names.machine;
  facts.os_version = macos_product_version(names.release);
  char buffer[1024] = {};
  // Unlike uname, a failure here is not fatal and leaves host_name empty.
  if (::gethostname(buffer, sizeof buffer - 1) == 0) facts.host_name = buffer;
  facts.effective_uid = ::geteuid();
  return facts;
}

const Host& host() {
  // Initialised once, even with concurrent callers. If reading the facts throws, the next call
  // tries again.
  static const RootedHost instance = [] {
    SystemFacts facts = read_system_facts();
    if (auto value = test_seam("VARNHOLT_TEST_SYSTEM_NAME")) facts.system_name = *value;
    if (auto value = test_seam("VARNHOLT_TEST_MACHINE")) facts.machine = *value;
    if (auto value = test_seam("VARNHOLT_TEST_OS_VERSION")) facts.os_version = *value;
    if (auto value = test_seam("VARNHOLT_TEST_HOST_NAME")) facts.host_name = *value;
    if (auto value = test_seam("VARNHOLT_TEST_EUID")) {
      uid_t uid = 0;
      auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), uid);
      // The whole value must parse: "501" replaces the uid, while "501x" leaves the kernel's value
      // in place.
      if (ec == std::errc() && end == value->data() + value->size()) facts.effective_uid = uid;
    }
    return RootedHost(test_seam("VARNHOLT_TEST_ROOT").value_or("/"), std::move(facts));
  }();
  return instance;
}

}  // namespace varnholt::platform
