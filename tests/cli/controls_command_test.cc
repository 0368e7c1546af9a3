// The controls command end to end, over the real process list of this machine.
#include <gtest/gtest.h>

#include <sys/time.h>

#include "base/json.h"
#include "support/run_binary.h"

namespace varnholt {
namespace {

using testing::run_binary;
using testing::TempDir;
using testing::write_file;

// Runs the built runtime's controls command on agent definitions written into a temporary
// directory, and checks its exit status and the JSON it prints. The first test feeds it a list
// that grows from a healthy agent to a failed one, and the second gives it configurations it
// cannot use. Each run has the temporary directory as its working directory, so relative
// configuration names resolve there.
const std::string kRuntime = VARNHOLT_RUNTIME_BINARY;

// The test runner itself is a process that is certainly running.
std::string self_name() { return std::filesystem::read_symlink("/proc/self/exe").filename().string(); }

TEST(ControlsCommand, ExitStatusFollowsTheWorstFinding) {
  TempDir dir;
  write_file(dir / "heartbeat", "beat");
  // A heartbeat last written two hours ago is stale for a 900-second limit.
  struct timeval old[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
  ASSERT_EQ(utimes((dir / "heartbeat").c_str(), old), 0);

  const std::string running = "    process_names: [" + self_name() + "]\n";
  const std::string healthy = "  - agent_id: runner\n    display_name: Runner\n" + running;
  // The process check passes for this agent, so the old heartbeat alone has to bring it down to
  // degraded.
  const std::string degraded = "  - agent_id: stale\n    display_name: Stale\n" + running + "    heartbeat_path: " +
                               (dir / "heartbeat").string() + "\n";
  // Exit status 2 depends on the test machine having neither a santad process nor this install
  // path.
  const std::string failed = "  - agent_id: santa\n    display_name: Santa\n    process_names: [santad]\n"
                             "    install_paths: [/Applications/Santa.app]\n";
  // The second case pins that a degraded finding leaves the exit status at 0; adding the failed
  // agent raises it to 2.
  const std::pair<std::string, int> cases[] = {
      {healthy, 0},
      {healthy + degraded, 0},
      {healthy + degraded + failed, 2},
  };
  for (const auto& [agents, expected] : cases) {
    write_file(dir / "agents.yml", "agents:\n" + agents);
    auto run = run_binary(kRuntime, {"controls", "--config", "agents.yml"}, dir.path());
    EXPECT_EQ(run.status, expected) << run.err << run.out;
    Json report = Json::parse(run.out);
    EXPECT_EQ(report["findings"][0]["status"], "healthy");
    // The first case reports a single finding, so index 1 is read only when it exists.
    if (report["findings"].size() > 1) {
      EXPECT_EQ(report["findings"][1]["status"], "degraded");
    }
  }
}

TEST(ControlsCommand, ConfigurationErrorsAreHandled) {
  TempDir dir;
  auto missing = run_binary(kRuntime, {"controls"}, dir.path());  // default config/agents.yml
  EXPECT_EQ(missing.status, 3);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "{\"error\": \"[Errno 2] No such file or directory: 'config/agents.yml'\"}\n");
  // A YAML list where a mapping is expected. The wording is left open; standard error must parse
  // as JSON with one member.
  write_file(dir / "bad.yml", "- not a mapping\n");
  auto bad = run_binary(kRuntime, {"controls", "--config", "bad.yml"}, dir.path());
  EXPECT_EQ(bad.status, 3);
  EXPECT_EQ(Json::parse(bad.err).size(), 1u);
}

}  // namespace
}  // namespace varnholt
