#include "collector/controls.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "collector_test_support.h"

namespace varnholt::collector {
namespace {

using testing::ScratchDirectory;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

Timestamp at(const char* text) { return Timestamp::parse(text); }

// The operating-system name as the probe reports it ("linux" here, "darwin" on a Mac).
std::string this_platform() {
  utsname names;
  ::uname(&names);
  std::string out = names.sysname;
  // The cast matters because tolower is undefined for negative char values other than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Builds an agent directly, without the YAML loader. The 300-second limit is this helper's own
// default; a control file that omits the limit gets 900.
model::AgentDefinition agent(const std::string& id, std::vector<std::string> processes,
                             std::vector<std::string> paths = {},
                             std::optional<std::string> heartbeat = std::nullopt, int64_t max_age = 300) {
  model::AgentDefinition a;
  a.agent_id = id;
  a.display_name = "Agent " + id;
  a.process_names = std::move(processes);
  a.install_paths = std::move(paths);
  a.heartbeat_path = std::move(heartbeat);
  a.heartbeat_max_age_seconds = max_age;
  return a;
}

// The shared observation behind the rule tables. Changing a process, path or age here changes the
// expected findings below.
model::EndpointSnapshot observation() {
  model::EndpointSnapshot s;
  s.hostname = "mac-7";
  s.platform = "darwin";
  s.observed_at = at("2025-01-02T03:00:00Z");
  s.running_processes = {"fooagent", "santad"};
  s.existing_paths = {"/Applications/Foo.app", "/var/foo/heartbeat", "/var/bar/heartbeat",
                      "/var/fresh", "/var/future"};
  // Microseconds to seconds, the unit of the modification times.
  const double observed = static_cast<double>(s.observed_at.utc_micros()) / 1e6;
  // Ages are relative to observed_at, not to the present: 300 s sits on the default limit, 42.9 s
  // and 301.5 s show that fractions are cut off, and the last file lies 500 s in the future.
  s.file_modified_epoch = {{"/Applications/Foo.app", observed - 10000},
                           {"/var/foo/heartbeat", observed - 300},
                           {"/var/bar/heartbeat", observed - 42.9},
                           {"/var/fresh", observed - 301.5},
                           {"/var/future", observed + 500}};
  return s;
}

// Records what it was asked for and answers with a fixed observation.
class RecordingProbe : public SystemProbe {
 public:
  model::EndpointSnapshot snapshot(const std::vector<std::string>& paths) override {
    // Keeps one entry per call, so a test can tell both how often the probe ran and with which
    // paths. The answer does not depend on the paths.
    calls.push_back(paths);
    return observation();
  }
  std::vector<std::vector<std::string>> calls;
};

TEST(ControlPaths, NormaliseHomeVariablesAndSeparators) {
  ::setenv("HOME", "/Users/alice/", 1);
  ::setenv("VARNHOLT_TEST_DIR", "/opt/agent", 1);
  ::unsetenv("VARNHOLT_TEST_UNSET");
  // Root's home directory differs between systems, so the expected "~root" value is looked up
  // rather than written out.
  const passwd* root = ::getpwuid(0);
  ASSERT_NE(root, nullptr);
  // Names that cannot be resolved, whether a user or a variable, stay as written instead of
  // becoming empty. Braces end a variable name, so "${VARNHOLT_TEST_DIR}bin" gives /opt/agentbin.
  // Repeated slashes and "." segments collapse, but ".." stays, because removing it could name a
  // different file when a symlink is involved.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"~/Library/x", "/Users/alice/Library/x"},
      {"$HOME/Library/x", "/Users/alice/Library/x"},
      {"${HOME}/Library//x/", "/Users/alice/Library/x"},
      {"~", "/Users/alice"},
      {"~root/x", std::string(root->pw_dir) + "/x"},
      {"~no-such-user-here/x", "~no-such-user-here/x"},
      {"$VARNHOLT_TEST_DIR/bin", "/opt/agent/bin"},
      {"${VARNHOLT_TEST_DIR}bin", "/opt/agentbin"},
      {"$VARNHOLT_TEST_UNSET/bin", "$VARNHOLT_TEST_UNSET/bin"},
      {"${VARNHOLT_TEST_UNSET}/bin", "${VARNHOLT_TEST_UNSET}/bin"},
      {"/a/$/b", "/a/$/b"},
      {"//a///b/./c/.", "/a/b/c"},
      {"/a/../b", "/a/../b"},
      {"./relative/./path", "relative/path"},
      {".", "."},
      {"/", "/"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_control_path(input), expected) << input;
}

// Calls the static evaluate, so no probe takes part. An agent that is not running is FAILED, and
// whether it is installed only changes the advice. A running agent is DEGRADED when its heartbeat
// is too old and HEALTHY otherwise.
TEST(AssuranceEngine, StatusAndActionFollowTheFirstRuleThatApplies) {
  struct Case {
    const char* name;
    model::AgentDefinition agent;
    model::ControlStatus status;
    bool installed;
    bool running;
    std::optional<int64_t> age;
    std::vector<std::string> evidence;
    const char* action;
  };
  // An existing heartbeat file counts as proof of installation, even without an install path. Its
  // age is cut to whole seconds before the comparison: 42.9 becomes 42, 300 against a limit of 300
  // is still fresh, and 301.5 becomes 301, which is stale. A time in the future counts as age 0.
  // Evidence lists come out sorted whatever the order in the definition, and paths appear
  // normalised, without the trailing slash.
  const std::vector<Case> cases = {
      {"running, final component, any case", agent("foo", {"FooAgent"}),
       model::ControlStatus::HEALTHY, true, true, std::nullopt, {"running process: fooagent"},
       "No action required."},
      {"nothing found", agent("edr", {"edrsensor"}, {"/Library/EDR"}, "/var/edr/hb"),
       model::ControlStatus::FAILED, false, false, std::nullopt, {},
       "Install and enroll Agent edr; verify policy assignment."},
      {"heartbeat only: installed, not running", agent("bar", {"baragent"}, {}, "/var/bar/heartbeat"),
       model::ControlStatus::FAILED, true, false, 42, {"heartbeat age: 42s"},
       "Restart Agent bar and investigate service termination."},
      {"install path only", agent("foo", {"gone"}, {"/Applications/Foo.app/"}),
       model::ControlStatus::FAILED, true, false, std::nullopt, {"installed path: /Applications/Foo.app"},
       "Restart Agent foo and investigate service termination."},
      {"age equal to the maximum is fresh", agent("foo", {"fooagent"}, {}, "/var/foo/heartbeat", 300),
       model::ControlStatus::HEALTHY, true, true, 300, {"running process: fooagent", "heartbeat age: 300s"},
       "No action required."},
      {"one second over is stale", agent("foo", {"fooagent"}, {}, "/var/fresh", 300),
       model::ControlStatus::DEGRADED, true, true, 301, {"running process: fooagent", "heartbeat age: 301s"},
       "Restore Agent foo telemetry connectivity."},
      {"future heartbeat is age 0", agent("foo", {"fooagent"}, {}, "/var/future", 30),
       model::ControlStatus::HEALTHY, true, true, 0, {"running process: fooagent", "heartbeat age: 0s"},
       "No action required."},
      {"missing heartbeat does not matter while running", agent("s", {"santad"}, {}, "/var/none"),
       model::ControlStatus::HEALTHY, true, true, std::nullopt, {"running process: santad"},
       "No action required."},
      {"evidence sorted and joined", agent("m", {"santad", "FOOAGENT", "absent"}, {"/var/future", "/Applications/Foo.app"}),
       model::ControlStatus::HEALTHY, true, true, std::nullopt,
       {"running process: fooagent, santad", "installed path: /Applications/Foo.app, /var/future"},
       "No action required."},
  };
  const model::EndpointSnapshot seen = observation();
  for (const auto& c : cases) {
    model::ControlFinding f = EndpointAssuranceEngine::evaluate(c.agent, seen);
    EXPECT_EQ(f.status, c.status) << c.name;
    EXPECT_EQ(f.installed, c.installed) << c.name;
    EXPECT_EQ(f.running, c.running) << c.name;
    EXPECT_EQ(f.heartbeat_age_seconds, c.age) << c.name;
    EXPECT_EQ(f.evidence, c.evidence) << c.name;
    EXPECT_EQ(f.recommended_action, c.action) << c.name;
    // The check time is that of the observation, not of the evaluation.
    EXPECT_EQ(f.checked_at, seen.observed_at) << c.name;
    EXPECT_EQ(f.agent_id, c.agent.agent_id) << c.name;
  }
}

TEST(AssuranceEngine, ObservesOnceWithSortedDistinctPathsAndKeepsAgentOrder) {
  ::setenv("HOME", "/Users/alice", 1);
  RecordingProbe probe;
  // Both agents spell the same two install paths differently, and empty strings stand for an unset
  // install path and an unset heartbeat.
  EndpointAssuranceEngine engine(
      {agent("zeta", {"santad"}, {"~/Library/x", "/Applications/Foo.app", ""}, "/var/foo/heartbeat"),
       agent("alpha", {"none"}, {"$HOME/Library/x", "/Applications//Foo.app/"}, "")},
      probe);
  model::ControlReport report = engine.run();
  // One observation serves both agents, so their findings describe the same moment.
  ASSERT_EQ(probe.calls.size(), 1u);
  // Five non-empty spellings reduce to three distinct paths, in sorted order; the empty ones are
  // dropped.
  EXPECT_THAT(probe.calls[0],
              ElementsAre("/Applications/Foo.app", "/Users/alice/Library/x", "/var/foo/heartbeat"));
  EXPECT_EQ(report.hostname, "mac-7");
  EXPECT_EQ(report.platform, "darwin");
  ASSERT_EQ(report.findings.size(), 2u);
  // Findings follow the configured order, not the alphabet, unlike the paths above.
  EXPECT_EQ(report.findings[0].agent_id, "zeta");
  EXPECT_EQ(report.findings[1].agent_id, "alpha");
  // Only alpha fails, because its process is not running. Zeta's heartbeat is exactly 300 seconds
  // old, which is within its limit.
  EXPECT_EQ(report.failed_count(), 1u);

  // An empty agent list is refused in the constructor, before the probe is used.
  EXPECT_THAT([&] { EndpointAssuranceEngine({}, probe); },
              ::testing::ThrowsMessage<ValueError>("at least one endpoint agent must be configured"));
}

TEST(AssuranceEngine, ExitStatusIsTwoOnlyForAFailedControl) {
  FixtureSystemProbe probe(observation());
  // Runs a new engine for each agent list over the same fixture probe and returns the status its
  // report maps to.
  auto status_for = [&](std::vector<model::AgentDefinition> agents) {
    return controls_exit_status(EndpointAssuranceEngine(std::move(agents), probe).run());
  };
  EXPECT_EQ(status_for({agent("foo", {"fooagent"})}), 0);
  EXPECT_EQ(status_for({agent("foo", {"fooagent"}, {}, "/var/fresh", 300)}), 0);  // degraded alone
  // A single failed control gives 2 even beside a healthy one.
  EXPECT_EQ(status_for({agent("foo", {"fooagent"}), agent("edr", {"missing"})}), 2);
}

TEST(FixtureProbe, ReturnsEqualButIndependentObservations) {
  FixtureSystemProbe probe(observation());
  // The requested path is not part of the fixture, and the changes made to this copy must not show
  // up in the next one.
  model::EndpointSnapshot first = probe.snapshot({"/ignored"});
  first.running_processes.clear();
  first.file_modified_epoch["/x"] = 1;
  model::EndpointSnapshot second = probe.snapshot({});
  // Comparing the JSON form against a newly built observation covers the serialised fields
  // together.
  EXPECT_EQ(second.to_json(), observation().to_json());
}

// --- Control list file -----------------------------------------------------------

class ControlConfigTest : public ::testing::Test {
 protected:
  // Returns the loader's message, or "(loaded)" if the file was accepted, so an unexpected success
  // shows up as a mismatch. Errors other than ValueError escape and fail the test.
  std::string error_of(const std::string& yaml) {
    try {
      load_control_config(dir_.write("agents.yml", yaml));
    } catch (const ValueError& error) {
      return error.what();
    }
    return "(loaded)";
  }
  ScratchDirectory dir_;
};

TEST_F(ControlConfigTest, ReadsAgentsAndRefusesEveryOtherShape) {
  ControlConfig config = load_control_config(dir_.write("agents.yml", R"(
version: 3
agents:
  - agent_id: santa
    display_name: Santa
    process_names: [santad]
    install_paths: [/Applications/Santa.app]
    heartbeat_path: /var/db/santa/heartbeat
    heartbeat_max_age_seconds: 600
  - agent_id: edr
    display_name: EDR Sensor
    process_names: [sensor]
)"));
  ASSERT_EQ(config.agents.size(), 2u);
  EXPECT_EQ(config.agents[0].heartbeat_max_age_seconds, 600);
  // The second agent leaves out both heartbeat settings: the limit falls back to 900 and the path
  // stays unset.
  EXPECT_EQ(config.agents[1].heartbeat_max_age_seconds, 900);
  EXPECT_FALSE(config.agents[1].heartbeat_path);

  // A list, an empty file and a bare scalar share one message, since none of them has a mapping at
  // the top level.
  EXPECT_EQ(error_of("- a\n- b\n"), "control configuration must be a YAML mapping");
  EXPECT_EQ(error_of(""), "control configuration must be a YAML mapping");
  EXPECT_EQ(error_of("just text\n"), "control configuration must be a YAML mapping");
  // Below the top level, messages name the offending field, and these checks look for that part of
  // the text.
  EXPECT_THAT(error_of("other: 1\n"), HasSubstr("agents: field required"));
  EXPECT_THAT(error_of("agents: []\n"), HasSubstr("agents: must have at least 1 entry"));
  EXPECT_THAT(error_of("agents: nope\n"), HasSubstr("agents: must be a list"));
  EXPECT_THAT(error_of("agents:\n  - agent_id: BAD ID\n    display_name: x\n    process_names: [x]\n"),
              HasSubstr("agent_id"));
  EXPECT_THAT(error_of("agents:\n  - agent_id: a\n    display_name: x\n    process_names: []\n"),
              HasSubstr("process_names"));
  // An absent file is an operating-system error, kept apart from a file that has bad content.
  EXPECT_THROW(load_control_config(dir_.file("absent.yml")), OsError);
}

// --- The local machine -------------------------------------------------------------

class LocalProbeTest : public ::testing::Test {
 protected:
  // A stand-in `ps` that records its arguments and answers with `body`.
  std::string fake_ps(const std::string& body) {
    // The arguments are saved before the body runs, so they are recorded even if the body then
    // fails or hangs. Mode 0755 is needed for the script to be executed.
    return dir_.write("ps", "#!/bin/sh\necho \"$@\" > '" + dir_.file("ps.args") + "'\n" + body, 0755);
  }
  // The time limit defaults to ten seconds; the timeout cases shorten it to keep the test quick.
  LocalSystemProbe probe(const std::string& ps, int limit_ms = 10000) {
    LocalSystemProbe::Options options;
    options.ps_path = ps;
    options.ps_time_limit = std::chrono::milliseconds(limit_ms);
    return LocalSystemProbe(options);
  }
  // Returns the probe's error text, or "(observed)" when the snapshot succeeds.
  std::string error_of(LocalSystemProbe p) {
    try {
      p.snapshot({});
    } catch (const SystemProbeError& error) {
      return error.what();
    }
    return "(observed)";
  }
  ScratchDirectory dir_;
};

TEST_F(LocalProbeTest, ListsProcessesByFinalComponentCaseFolded) {
  // Covers a full path, a blank line, padding around a path, a bare name and a non-ASCII letter.
  const std::string ps = fake_ps(
      "printf '/Applications/Foo.app/Contents/MacOS/FooAgent\\n  \\n   /usr/sbin/SANTAD  \\n"
      "launchd\\nStraße\\n'\n");
  model::EndpointSnapshot s = probe(ps).snapshot({});
  // The "=" after comm gives the column an empty heading, so ps prints no header line that could
  // pass for a process.
  EXPECT_EQ(testing::read_file(dir_.file("ps.args")), "-axo comm=\n");
  // The blank line yields no entry. "Straße" becomes "strasse", which takes Unicode case folding;
  // plain lower-casing would keep the ß.
  EXPECT_EQ(s.running_processes, (std::set<std::string>{"fooagent", "santad", "launchd", "strasse"}));
  EXPECT_EQ(s.platform, this_platform());
  EXPECT_FALSE(s.hostname.empty());
}

TEST_F(LocalProbeTest, FailuresOfPsStopTheObservation) {
  // A missing file and one without execute permission are reported alike, as ps being unavailable.
  EXPECT_EQ(error_of(probe(dir_.file("no-ps-here"))), "ps executable is unavailable");
  EXPECT_EQ(error_of(probe(dir_.write("not-executable", "#!/bin/sh\n", 0644))), "ps executable is unavailable");
  // Output that came before a non-zero exit is discarded, because a partial list could make a
  // running agent look stopped.
  EXPECT_EQ(error_of(probe(fake_ps("echo launchd\nexit 1\n"))), "ps process listing failed");
  // One line that is not UTF-8 fails the listing rather than vanishing from it.
  EXPECT_EQ(error_of(probe(fake_ps("printf 'santad\\n\\377bad\\n'\n"))), "ps process listing failed");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(probe(fake_ps("sleep 30\n"), 300)), "ps process listing timed out");
  // Closing its output does not free a hung child from the time limit.
  EXPECT_EQ(error_of(probe(fake_ps("echo launchd\nexec >&-\nsleep 30\n"), 300)),
            "ps process listing timed out");
  // Both scripts sleep 30 seconds under a 300 ms limit, so finishing within five shows that the
  // probe did not wait for the children to end by themselves.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(LocalProbeTest, RealPsSeesThisProcessAndPathsAreStatted) {
  const std::string heartbeat = dir_.write("heartbeat", "beat");
  // The first entry is the access time and the second the modification time. Only the second has a
  // fraction, so reading 1700000000.25 back proves which one was used.
  timeval times[2] = {{1700000000, 0}, {1700000000, 250000}};
  ASSERT_EQ(::utimes(heartbeat.c_str(), times), 0);
  // The link itself is created now, so finding the old time under its name shows that the link is
  // followed.
  ASSERT_EQ(::symlink(heartbeat.c_str(), dir_.file("link").c_str()), 0);

  // A missing file and a path beneath a regular file are both left out of the result rather than
  // raising an error.
  model::EndpointSnapshot s =
      LocalSystemProbe().snapshot({dir_.file("heartbeat"), dir_.file("link"), dir_.file("missing"),
                                   dir_.file("heartbeat/below-a-file")});
  // On Linux `ps` cuts command names to 15 characters; ours fits exactly.
  EXPECT_TRUE(s.running_processes.count("collector_tests")) << "ps did not list this test";
  EXPECT_EQ(s.existing_paths, (std::set<std::string>{dir_.file("heartbeat"), dir_.file("link")}));
  EXPECT_DOUBLE_EQ(s.file_modified_epoch.at(dir_.file("heartbeat")), 1700000000.25);
  EXPECT_DOUBLE_EQ(s.file_modified_epoch.at(dir_.file("link")), 1700000000.25);
}

// Takes the whole route from YAML file through real ps to report, with this test binary as the
// agent that is running.
TEST_F(LocalProbeTest, RunControlsJudgesThisMachine) {
  const std::string heartbeat = dir_.write("hb", "beat");
  // The process name is in upper case on purpose, since matching ignores case. The second agent
  // names a process that should not exist, which gives the one failure.
  const std::string config = dir_.write("agents.yml",
                                        "agents:\n"
                                        "  - agent_id: self\n"
                                        "    display_name: This Test\n"
                                        "    process_names: [COLLECTOR_TESTS]\n"
                                        "    heartbeat_path: " + heartbeat + "\n"
                                        "    heartbeat_max_age_seconds: 60\n"
                                        "  - agent_id: edr\n"
                                        "    display_name: EDR\n"
                                        "    process_names: [no-such-sensor]\n");
  model::ControlReport report = run_controls(config);
  ASSERT_EQ(report.findings.size(), 2u);
  EXPECT_EQ(report.findings[0].status, model::ControlStatus::HEALTHY);
  EXPECT_EQ(report.findings[0].heartbeat_age_seconds.value_or(-1) <= 1, true);
  EXPECT_EQ(report.findings[1].status, model::ControlStatus::FAILED);
  EXPECT_EQ(report.failed_count(), 1u);
  // The report carries the real system name, so this ran against the local machine and not a
  // fixture.
  EXPECT_EQ(report.platform, this_platform());
  // The loader's error for an absent file reaches the caller of run_controls unchanged.
  EXPECT_THROW(run_controls(dir_.file("absent.yml")), OsError);
}

}  // namespace
}  // namespace varnholt::collector
