/*
 * Runs real system programs through run_child to pin how it feeds input, collects output and
 * applies its time limit. The 1 MiB inputs exceed a usual pipe buffer, so writing all of it before
 * reading any output would deadlock with cat. The last test checks how RootedHost joins fixed
 * paths to a root.
 */
#include "platform/child_process.h"

#include <gtest/gtest.h>

#include "platform/host.h"

namespace varnholt::platform {
namespace {

ChildOptions with_input(std::string input, int limit_ms = 5000) {
  ChildOptions options;
  options.time_limit = std::chrono::milliseconds(limit_ms);
  options.standard_input = std::move(input);
  return options;
}

TEST(ChildProcess, FeedsStandardInputLargerThanAPipeBuffer) {
  std::string input(1 << 20, 'x');
  // A tail unlike the filler makes a cut-off end visible.
  input += "end";
  ChildResult result = run_child("/bin/cat", {}, with_input(input));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.standard_output, input);
}

TEST(ChildProcess, ChildThatNeverReadsItsInputIsStoppedByTheTimeLimit) {
  // The child sleeps 5 s against a 300 ms limit, so the limit must also end a blocked write.
  ChildResult result = run_child("/bin/sleep", {"5"}, with_input(std::string(1 << 20, 'x'), 300));
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.exit_status, -1);
}

TEST(ChildProcess, ChildThatClosesItsInputEarlyIsNoError) {
  ChildResult result = run_child("/bin/true", {}, with_input(std::string(1 << 20, 'x')));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_FALSE(result.timed_out);
}

TEST(ChildProcess, WithoutInputTheChildReadsNothing) {
  ChildResult result = run_child("/bin/cat", {}, ChildOptions{});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.standard_output, "");
}

TEST(Host, FixedPathsLiveBelowTheRoot) {
  SystemFacts facts;
  facts.system_name = "Darwin";
  RootedHost test_root("/tmp/root/", facts);
  EXPECT_EQ(test_root.path("/sbin/pfctl"), "/tmp/root/sbin/pfctl");
  EXPECT_TRUE(test_root.facts().is_macos());
  RootedHost machine("/", facts);
  EXPECT_EQ(machine.path("/sbin/pfctl"), "/sbin/pfctl");
}

}  // namespace
}  // namespace varnholt::platform
