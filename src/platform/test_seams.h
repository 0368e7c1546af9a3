// Test-only seams of the platform layer.
//
// End-to-end tests of the built binaries need to point them at things that
// production never may: a peer on loopback instead of a fixed internet host,
// a fake filesystem root. Those values come from environment variables, and
// only in builds configured with VARNHOLT_TEST_SEAMS, which release builds
// never are; elsewhere every seam reads as absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnholt::platform {

// The value of the seam variable `name`, or nothing.
std::optional<std::string> test_seam(std::string_view name);

// Dies at once by SIGKILL, as a power cut or the kernel would end it, when
// the seam VARNHOLT_TEST_CRASH_AT names `point`; otherwise returns. Kill
// tests use it to stop a process exactly between two durable steps.
void crash_point(std::string_view point);

}  // namespace varnholt::platform
