// The collector end to end: the built `varnholt-runtime agent` against the
// composed appliance served over TLS on loopback, trusted through a test CA
// in SSL_CERT_FILE, with PF behind the pfctl stand-in of tests/fakes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appliance/http/http_test_support.h"
#include "appliance/investigation/response_service.h"
#include "collector/santa.h"
#include "collector/spool.h"
#include "support/free_port.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using appliance::testing::PlainSecretResolver;

// Has the form of a UUID because the collector refuses any other credential ID. The same value is
// registered with the appliance and given to the agent.
const std::string kCredential = "0123abcd-0123-4567-89ab-0123456789ab";
const std::string kSecret = appliance::testing::kSecret;

using varnholt::testing::free_port;

// Santa lines of the repository's own telemetry (written by
// tools/fleet/santa.mjs), each given an event id of its own and a time, so
// that every call is new telemetry.
std::vector<std::string> santa_lines(int count, int first_id) {
  // The fixture is read once per process and kept; later calls reuse the lines.
  static const std::vector<std::string> kFixture = [] {
    std::vector<std::string> lines;
    std::istringstream in(varnholt::testing::read_all(fs::path(VARNHOLT_SOURCE_DIR) /
                                                      "tests/fixtures/santa/telemetry.jsonl"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }();
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) {
    // When more lines are asked for than the fixture has, it starts again from the first, and the
    // new id below keeps the copies apart.
    Json record = parse_json(kFixture[static_cast<size_t>(i) % kFixture.size()]);
    char id[33];
    // Writes 32 hex digits with leading zeros, and the 33rd byte of the buffer holds the
    // terminator. Callers must choose ranges of first_id that do not overlap, or two lines share
    // an id.
    std::snprintf(id, sizeof id, "%032x", first_id + i);
    record["event_id"] = id;
    // The seconds run from 10 to 49, so they always have two digits and stay valid however large
    // count is.
    record["event_time"] = "2026-01-01T00:00:" + std::to_string(10 + i % 40) + "Z";
    lines.push_back(record.dump() + "\n");
  }
  return lines;
}

// Runs the appliance inside the test process and the collector as a separate program, one process
// per call of agent(). What the collector remembers between runs lies in files under dir(): the
// spool, the status snapshot and the PF state. The appliance keeps its data in a database there
// too, so stop() followed by start() behaves like a restart and not like a new installation.
class CollectorEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Chosen once and kept for the whole test: collector.yml names this port, and a restarted
    // server has to come back on it.
    port_ = free_port();
    root_ = dir() / "root";
    fs::create_directories(root_ / "sbin");
    fs::copy_file(fs::path(VARNHOLT_SOURCE_DIR) / "tests/fakes/pfctl", root_ / "sbin/pfctl");
    fs::create_directories(root_ / "bin");
    fs::copy_file(fs::path(VARNHOLT_SOURCE_DIR) / "tests/fakes/ps", root_ / "bin/ps");
    // The one process listed is sh, which fits the process name of the shell control in
    // agents.yml.
    varnholt::testing::write_file(root_ / "bin/ps.processes", "/bin/sh\n");
    // Will hold pf-state.json, the response_state_path of the configuration, and is open to its
    // owner alone.
    fs::create_directories(dir() / "response");
    ::chmod((dir() / "response").c_str(), 0700);
    // Two controls, one found and one that cannot be: neither its process nor its install path
    // exists. The missing one supplies the failed control that opens a case in later tests.
    write("agents.yml",
          "agents:\n"
          "  - {agent_id: shell, display_name: Shell, process_names: [sh]}\n"
          "  - {agent_id: edr, display_name: EDR Sensor, process_names: [no-such-edr-daemon],"
          " install_paths: [/nonexistent/edr]}\n");
    write("santa.log", "");
    // A back-off fixed at one second without jitter makes retry times predictable; the tests that
    // wait 1100 ms rely on it. The access proxy is switched off because the agent talks to the
    // server directly.
    write("collector.yml",
          "api_host: localhost\napi_port: " + std::to_string(port_) +
              "\ndevice_id: mac-1\ncontrols_path: " + (dir() / "agents.yml").string() +
              "\nspool_path: " + (dir() / "spool.db").string() +
              "\nstatus_snapshot_path: " + (dir() / "status/agent-status.json").string() +
              "\nsanta: {enabled: true, log_path: " + (dir() / "santa.log").string() +
              "}\naccess_proxy_required: false\nresponse_adapter_enabled: true\n"
              "response_state_path: " +
              (dir() / "response/pf-state.json").string() +
              "\nretry_backoff_initial_seconds: 1\nretry_backoff_max_seconds: 1\n"
              "retry_backoff_jitter_ratio: 0.0\n");
    ::setenv("SSL_CERT_FILE", net::testing::TestPki::get().ca_file.c_str(), 1);
    ::setenv("VARNHOLT_CREDENTIAL_ID", kCredential.c_str(), 1);
    ::setenv("VARNHOLT_CREDENTIAL_SECRET", kSecret.c_str(), 1);
    ::setenv("VARNHOLT_TEST_ROOT", root_.c_str(), 1);
    ::setenv("VARNHOLT_TEST_SYSTEM_NAME", "Darwin", 1);
    ::setenv("VARNHOLT_TEST_EUID", "0", 1);
    ::setenv("VARNHOLT_TEST_PF_STATE_OWNER", "1", 1);
    // runtime_ exists only from here on, so the tenant, device and credential can be registered
    // only after it. Those rows go into the database file, which is why tests that restart the
    // appliance need not register mac-1 again.
    start();
    runtime_->store().create_tenant("t1", "t1", "Tenant t1", Timestamp::now_utc());
    runtime_->store().register_device("t1", "mac-1", "Mac mac-1", "macos", Timestamp::now_utc());
    Timestamp now = Timestamp::now_utc();
    // The expiry is 30 days on, in microseconds: 86400 * 1'000'000 * 30 is about 2.6 * 10^12, too
    // large for 32 bits, hence the int64_t.
    runtime_->store().register_device_credential(kCredential, "t1", "mac-1", "initial enrollment",
                                                 kSecret, "iv", now,
                                                 now.plus_micros(int64_t{86400} * 1'000'000 * 30));
  }
  // The environment belongs to the whole process, so a variable left behind would reach the next
  // test. The crash point is cleared here too, although a single test sets it.
  void TearDown() override {
    stop();
    for (const char* name :
         {"SSL_CERT_FILE", "VARNHOLT_CREDENTIAL_ID", "VARNHOLT_CREDENTIAL_SECRET",
          "VARNHOLT_TEST_ROOT", "VARNHOLT_TEST_SYSTEM_NAME", "VARNHOLT_TEST_EUID",
          "VARNHOLT_TEST_PF_STATE_OWNER", "VARNHOLT_TEST_CRASH_AT"}) {
      ::unsetenv(name);
    }
  }

  fs::path dir() const { return dir_.path(); }
  void write(const std::string& name, const std::string& text) {
    varnholt::testing::write_file(dir() / name, text);
  }
  // Appends as the log's writer would, and the stream is closed on return, so the next agent run
  // sees complete lines.
  void append_santa(const std::vector<std::string>& lines) {
    std::ofstream out(dir() / "santa.log", std::ios::app | std::ios::binary);
    for (const auto& line : lines) out << line;
  }

  // Also called by tests to bring the appliance back after stop(). Each path comes from dir(), so
  // the new runtime finds the earlier database and secrets.
  void start() {
    appliance::StandaloneRuntimeConfig config;
    config.settings.database_path = (dir() / "appliance.db").string();
    config.rules_directory = fs::path(VARNHOLT_SOURCE_DIR) / "data" / "rules";
    config.secret_directory = dir() / "secrets";
    config.admin_origin = "https://localhost:" + std::to_string(port_);
    config.rp_id = "localhost";
    // A short interval, so that the worker turns stored events into alerts and cases well within
    // the limit of wait_until.
    config.worker_interval_seconds = 0.2;
    // SetUp registers the credential with kSecret itself and a placeholder "iv", so the resolver
    // has to be the plain one. The secret bundle passed in is ignored.
    config.credential_resolver = [](const appliance::StandaloneSecretBundle&) {
      return std::make_unique<PlainSecretResolver>();
    };
    runtime_ = appliance::build_standalone_runtime(config);
    net::HttpsServer::Options options;
    options.certificate_file = net::testing::TestPki::get().cert_file;
    options.private_key_file = net::testing::TestPki::get().key_file;
    options.host = "127.0.0.1";
    options.port = port_;
    server_ = std::make_unique<net::HttpsServer>(options);
    // The routes must be in place before the server starts to accept requests.
    runtime_->app().install(*server_);
    server_->start();
  }
  // The server goes first, so that no request arrives while the runtime is closing. The null
  // checks allow a second call, which happens when a test has stopped the appliance itself and
  // TearDown follows.
  void stop() {
    if (server_) server_->stop();
    server_.reset();
    if (runtime_) runtime_->close();
    runtime_.reset();
  }

  // Waits for the run to end and returns its exit status, standard output and standard error.
  // Settings changed with setenv or in collector.yml take effect on the next call.
  varnholt::testing::ProcessResult agent() {
    return varnholt::testing::run_binary(
        VARNHOLT_RUNTIME_BINARY, {"agent", "--config", (dir() / "collector.yml").string()}, dir());
  }
  // Reads the snapshot of the latest run. The file does not exist before the first one.
  Json status() {
    return parse_json(varnholt::testing::read_all(dir() / "status/agent-status.json"));
  }

  std::string scalar(const std::string& sql) {
    sqlite::Connection connection = runtime_->database().connect();
    sqlite::Statement query = connection.prepare(sql);
    if (!query.step()) return "<none>";
    return query.is_null(0) ? "NULL" : query.text(0);
  }
  // A multiset keeps repeated ids, so comparing it with expected_ids shows an event stored twice
  // as well as one that is lost.
  std::multiset<std::string> stored_santa_ids() {
    sqlite::Connection connection = runtime_->database().connect();
    sqlite::Statement query =
        connection.prepare("SELECT event_id FROM events WHERE event_type LIKE 'santa_%'");
    std::multiset<std::string> ids;
    while (query.step()) ids.insert(query.text(0));
    return ids;
  }
  // Uses the collector's own parser to predict the ids. Lines that give no event are left out, so
  // the count may be smaller than the number of lines.
  static std::multiset<std::string> expected_ids(const std::vector<std::string>& lines) {
    std::multiset<std::string> ids;
    for (const auto& line : lines) {
      auto parsed = collector::parse_santa_line(line, "mac-1");
      if (parsed.event) ids.insert(parsed.event->event_id);
    }
    return ids;
  }
  // Opens the spool file directly, which works while the appliance is down.
  int64_t pending_batches() {
    return collector::AgentSpool((dir() / "spool.db").string()).pending_summary(100).count;
  }
  template <typename Predicate>
  bool wait_until(Predicate predicate, int seconds = 30) {
    // Ten tries per second: the default of 30 means up to 300 tries, plus the time the predicate
    // takes itself.
    for (int i = 0; i < seconds * 10; ++i) {
      if (predicate()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Two responders agree on isolating mac-1 for the case; the action id.
  std::string approve_isolation(const std::string& case_id) {
    // "res" proposes and "rod" approves, so two active responders are needed. The rows are written
    // straight into the tables, without going through a login.
    for (const char* user : {"res", "rod"}) {
      sqlite::Connection connection = runtime_->database().connect();
      connection.execute(std::string("INSERT INTO users (tenant_id, user_id, email, display_name, "
                                     "role, status, created_at)"
                                     " VALUES ('t1', '") +
                         user + "', '" + user + "@t1.test', '" + user +
                         "', 'responder', 'active', '2024-05-01T00:00:00.000000Z')");
      connection.execute(
          std::string("INSERT INTO sessions (tenant_id, session_id, user_id, secret_hash,"
                      " csrf_hash, created_at, expires_at, last_seen_at) VALUES ('t1',"
                      " 'session-") +
          user + "', '" + user +
          "', 'x', 'x', '2024-05-01T00:00:00.000000Z', '2999-01-01T00:00:00.000000Z',"
          " '2024-05-01T00:00:00.000000Z')");
    }
    // The session id must equal the one inserted above, "session-" followed by the user's name.
    auto principal = [](const std::string& user) {
      return identity::SessionPrincipal{"t1",
                                        user,
                                        user + "@t1.test",
                                        user,
                                        "responder",
                                        "session-" + user,
                                        Timestamp::now_utc(),
                                        "csrf"};
    };
    auto& responses = *runtime_->responses();
    auto proposed = responses.propose(principal("res"), case_id, "isolate_endpoint", "mac-1",
                                      "contain the Mac", Timestamp::now_utc(), 600);
    responses.approve(principal("rod"), proposed.action_id, Timestamp::now_utc());
    return proposed.action_id;
  }

  // Declared first and therefore destroyed last, after the runtime and the server that use files
  // in it.
  varnholt::testing::TempDir dir_;
  fs::path root_;
  uint16_t port_ = 0;
  std::unique_ptr<appliance::StandaloneRuntime> runtime_;
  // Declared after runtime_, so it is destroyed before the app whose routes it serves.
  std::unique_ptr<net::HttpsServer> server_;
};

TEST_F(CollectorEndToEnd, EvidenceBecomesAlertsAndACaseAndContainmentRoundTrips) {
  std::vector<std::string> lines = santa_lines(12, 1);
  append_santa(lines);
  auto run = agent();
  ASSERT_EQ(run.status, 0) << run.err;
  Json result = parse_json(run.out);
  EXPECT_EQ(result["santa_events_collected"], 12);
  EXPECT_EQ(result["batches_pending"], 0);
  EXPECT_EQ(stored_santa_ids(), expected_ids(lines));
  // One status event for each of the two controls in agents.yml.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE event_type = 'endpoint_control_status'"),
            "2");
  EXPECT_EQ(status()["delivery"]["status"], "succeeded");
  // Nothing has asked for isolation yet, so the first snapshot has to say "released".
  EXPECT_EQ(status()["containment"]["state"], "released");

  // The failed control raises an alert that opens a case.
  ASSERT_TRUE(wait_until([&] { return scalar("SELECT COUNT(*) FROM cases") != "0"; }));
  EXPECT_NE(scalar("SELECT COUNT(*) FROM alerts"), "0");
  std::string case_id = scalar("SELECT case_id FROM cases LIMIT 1");

  // Two people agree on containment; the next run applies it through pfctl.
  std::string action_id = approve_isolation(case_id);

  run = agent();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(parse_json(run.out)["actions_processed"], 1);
  std::string calls = varnholt::testing::read_all(root_ / "sbin/pfctl.calls");
  // The order is the point: -E enables PF, and only then are the rules loaded into the anchor from
  // standard input. The match is exact, so one extra call would fail it.
  EXPECT_EQ(calls, "-E\n-a com.apple/varnholt -f -\n");
  std::string rules = varnholt::testing::read_all(root_ / "sbin/pfctl.anchor");
  EXPECT_THAT(rules, ::testing::HasSubstr("pass out quick inet proto tcp to 127.0.0.1 port " +
                                          std::to_string(port_) + " keep state\n"));
  EXPECT_EQ(status()["containment"]["state"], "isolated");
  // The appliance's own record must agree, which shows that the result was sent back in the same
  // run.
  EXPECT_EQ(scalar("SELECT status FROM response_actions WHERE action_id = '" + action_id + "'"),
            "succeeded");
  EXPECT_THAT(
      scalar("SELECT result_json FROM response_actions WHERE action_id = '" + action_id + "'"),
      ::testing::HasSubstr("Endpoint network containment applied."));
}

// A run killed after it wrote the PF state and before PF had the rules:
// the Mac is never isolated without a record of the token, and the next run
// finishes the containment the appliance still asks for.
TEST_F(CollectorEndToEnd, KilledBetweenPfStateAndRulesTheNextRunFinishesContainment) {
  // No Santa lines are needed here: the failed control alone leads to the case.
  ASSERT_EQ(agent().status, 0);
  ASSERT_TRUE(wait_until([&] { return scalar("SELECT COUNT(*) FROM cases") != "0"; }));
  std::string action_id = approve_isolation(scalar("SELECT case_id FROM cases LIMIT 1"));

  ::setenv("VARNHOLT_TEST_CRASH_AT", "pf-state-written", 1);
  auto killed = agent();
  ::unsetenv("VARNHOLT_TEST_CRASH_AT");
  // Death by a signal is reported as 128 plus its number, so 128 + 9 = 137 for SIGKILL.
  ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
  EXPECT_EQ(varnholt::testing::read_all(root_ / "sbin/pfctl.calls"), "-E\n");
  EXPECT_EQ(varnholt::testing::read_all(root_ / "sbin/pfctl.tokens"), "1001\n");
  // The token from -E is already on disk together with the in_progress mark. Without them the next
  // run could not know which enable reference to give back.
  EXPECT_THAT(varnholt::testing::read_all(dir() / "response/pf-state.json"),
              ::testing::AllOf(::testing::HasSubstr("\"pf_token\":\"1001\""),
                               ::testing::HasSubstr("\"in_progress\":true")));

  auto run = agent();
  ASSERT_EQ(run.status, 0) << run.err;
  // After the first -E of the killed run, the next run clears up before it starts again: it
  // flushes the anchor, gives back token 1001 with -X, enables PF anew and loads the rules.
  EXPECT_EQ(varnholt::testing::read_all(root_ / "sbin/pfctl.calls"),
            "-E\n-a com.apple/varnholt -F all\n-X 1001\n-E\n-a com.apple/varnholt -f -\n");
  // Only the new token remains. If 1001 were still listed, PF would keep a reference that nobody
  // releases.
  EXPECT_EQ(varnholt::testing::read_all(root_ / "sbin/pfctl.tokens"), "1002\n");
  EXPECT_NE(varnholt::testing::read_all(root_ / "sbin/pfctl.anchor"), "");
  EXPECT_EQ(status()["containment"]["state"], "isolated");
  EXPECT_EQ(scalar("SELECT status FROM response_actions WHERE action_id = '" + action_id + "'"),
            "succeeded");
}

// A batch the appliance will always refuse (here: events of another device)
// no longer holds the queue: what is behind it is delivered in the same
// run, and the fifth refusal moves it to the dead-letter table.
TEST_F(CollectorEndToEnd, ABatchRefusedForGoodNoLongerHoldsTheQueue) {
  {
    model::SecurityEvent foreign;
    foreign.event_id = "0123abcd-0000-4000-8000-000000000001";
    foreign.event_type = "santa_execution";
    foreign.timestamp = Timestamp::now_utc();
    foreign.actor = "device:mac-other";
    foreign.device_id = "mac-other";
    foreign.attributes = Json::object();
    // Queued before the Santa lines are collected, so the batch that will be refused stands at the
    // head of the queue.
    collector::AgentSpool((dir() / "spool.db").string()).enqueue({foreign});
  }
  std::vector<std::string> lines = santa_lines(3, 1);
  append_santa(lines);
  for (int run = 1; run <= 5; ++run) {
    auto result = agent();
    ASSERT_EQ(result.status, 0) << result.err;
    // The lines arrive in the first run. Later rounds compare the same set again, so a second
    // delivery that was stored would show.
    EXPECT_EQ(stored_santa_ids(), expected_ids(lines)) << run;
    Json delivery = status()["delivery"];
    EXPECT_EQ(delivery["status"], "failed") << run;
    // Runs 1 to 4 leave the batch pending with none in the dead-letter table; run 5 turns that
    // into 0 pending and 1 dead-lettered.
    EXPECT_EQ(delivery["batches_pending"], run < 5 ? 1 : 0) << run;
    EXPECT_EQ(delivery["batches_dead_lettered"], run < 5 ? 0 : 1) << run;
  }
  // With the refused batch out of the way a sixth run completes, yet the dead-letter count stays
  // visible in the snapshot.
  ASSERT_EQ(agent().status, 0);
  EXPECT_EQ(status()["run_status"], "completed");
  EXPECT_EQ(status()["delivery"]["batches_dead_lettered"], 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE device_id = 'mac-other'"), "0");
}

// Re-enrolled under a new identity, the Mac never sends what it queued for
// the old one (the appliance would refuse it, or take it for the wrong
// device): that queue is set aside, counted, and the new one delivers.
TEST_F(CollectorEndToEnd, ANewEnrollmentSetsTheOldQueueAsideAndDelivers) {
  // With the appliance down, the agent's first run can only queue its events, which leaves batches
  // for mac-1 in the spool.
  stop();
  ASSERT_EQ(agent().status, 0);
  ASSERT_GT(pending_batches(), 0);

  start();
  const std::string replacement = "0123abcd-0123-4567-89ab-0123456789ac";
  Timestamp now = Timestamp::now_utc();
  runtime_->store().register_device("t1", "mac-2", "Mac mac-2", "macos", now);
  runtime_->store().register_device_credential(replacement, "t1", "mac-2", "re-enrollment", kSecret,
                                               "iv", now,
                                               now.plus_micros(int64_t{86400} * 1'000'000 * 30));
  std::string definition = varnholt::testing::read_all(dir() / "collector.yml");
  // The 16 is the length of "device_id: mac-1". The new text is equally long, and the rest of the
  // file stays as it was.
  definition.replace(definition.find("device_id: mac-1"), 16, "device_id: mac-2");
  write("collector.yml", definition);
  ::setenv("VARNHOLT_CREDENTIAL_ID", replacement.c_str(), 1);

  auto run = agent();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(status()["delivery"]["status"], "succeeded");
  // The old batches must be counted as set aside. They no longer count as pending, which the next
  // check shows.
  EXPECT_GE(status()["delivery"]["batches_set_aside"].get<int64_t>(), 1);
  EXPECT_EQ(pending_batches(), 0);
  EXPECT_NE(scalar("SELECT COUNT(*) FROM events WHERE device_id = 'mac-2'"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE device_id = 'mac-1'"), "0");
}

TEST_F(CollectorEndToEnd, NothingIsLostThroughAnOutage) {
  std::vector<std::string> all;
  auto first = santa_lines(5, 1);
  append_santa(first);
  all.insert(all.end(), first.begin(), first.end());
  ASSERT_EQ(agent().status, 0);

  stop();
  for (int i = 0; i < 10; ++i) {
    // Ids run from 100 to 106, then 110 to 116 and so on up to 196, clear of the first five and of
    // each other.
    auto more = santa_lines(7, 100 + i * 10);
    append_santa(more);
    all.insert(all.end(), more.begin(), more.end());
    auto run = agent();
    // An unreachable appliance is no failure of the process: it exits with 0, and the outage
    // appears only in the snapshot.
    ASSERT_EQ(run.status, 0) << run.err;
    Json snapshot = status();
    EXPECT_EQ(snapshot["delivery"]["status"] == "backlogged" ||
                  snapshot["delivery"]["status"] == "failed",
              true)
        << snapshot.dump();
    EXPECT_EQ(snapshot["run_status"], "failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(i == 0 ? 0 : 50));
  }
  // Whether the loop's last run fell inside the one-second back-off or just
  // past it depends on how long the runs took; a run right after a failed
  // attempt is inside the back-off that attempt began.
  if (status()["delivery"]["status"] == "failed") {
    ASSERT_EQ(agent().status, 0);
  }
  EXPECT_EQ(status()["delivery"]["status"], "backlogged");
  EXPECT_GT(pending_batches(), 0);

  start();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the one-second back-off
  auto run = agent();
  ASSERT_EQ(run.status, 0) << run.err;
  // All 75 lines, 5 from before the outage and 70 from during it, count here, each event exactly
  // once.
  EXPECT_EQ(stored_santa_ids(), expected_ids(all));
  EXPECT_EQ(pending_batches(), 0);
  EXPECT_EQ(status()["delivery"]["status"], "succeeded");
}

TEST_F(CollectorEndToEnd, KillNineAtAnyPointLosesAndDuplicatesNothing) {
  std::vector<std::string> all;
  for (int delay_ms : {0, 5, 15, 30, 60, 100, 150, 250}) {
    // The factor of 100 keeps the ids apart: a delay of 0 gives 1000 to 1039, a delay of 5 gives
    // 1500 to 1539.
    auto more = santa_lines(40, 1000 + delay_ms * 100);
    append_santa(more);
    all.insert(all.end(), more.begin(), more.end());
    std::string config = (dir() / "collector.yml").string();
    // The list must end with a null pointer, and config has to outlive the spawn because only its
    // address is stored here.
    const char* argv[] = {VARNHOLT_RUNTIME_BINARY, "agent", "--config", config.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // Spawned directly and not through agent(), which would wait for the end and leave no chance
    // to kill the run midway. Passing environ hands over the credential and the test settings.
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The longer delays may let the run finish first. The kill then does no harm, because a child
    // that has not been waited for keeps its process id.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(pid, SIGKILL);
    // Waiting for the child before the next round makes sure that two agents never work on the
    // same spool at once.
    int wait_status = 0;
    ::waitpid(pid, &wait_status, 0);
  }
  // Runs to completion until everything queued has gone out.
  for (int i = 0; i < 5 && (i == 0 || pending_batches() > 0); ++i) {
    // The first pass runs even with an empty spool, since a killed run may have left lines in the
    // log that were never queued. The pause takes each run past the one-second back-off.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto run = agent();
    ASSERT_EQ(run.status, 0) << run.err;
  }
  EXPECT_EQ(pending_batches(), 0);
  EXPECT_EQ(stored_santa_ids(), expected_ids(all));
}

}  // namespace
}  // namespace varnholt

namespace varnholt {
namespace {

TEST_F(CollectorEndToEnd, CredentialIntakeAndItsRefusals) {
  const std::string config = (dir() / "collector.yml").string();
  // Puts the extra arguments after the usual ones and feeds input to the agent's standard input.
  auto agent_with = [&](std::vector<std::string> extra, const std::string& input) {
    std::vector<std::string> args = {"agent", "--config", config};
    args.insert(args.end(), extra.begin(), extra.end());
    return varnholt::testing::run_binary(VARNHOLT_RUNTIME_BINARY, args, dir(), input);
  };
  // The launcher's document on standard input wins over the environment.
  ::setenv("VARNHOLT_CREDENTIAL_ID", "not-a-uuid", 1);
  // Built by joining strings, which works because neither value needs escaping in JSON. The access
  // client has an ID but a null secret, so it is incomplete, and the proxy check further down
  // depends on that.
  std::string document = R"({"credential-id":")" + kCredential + R"(","credential-secret":")" +
                         kSecret + R"(","access-client-id":"x","access-client-secret":null})";
  auto run = agent_with({"--credential-json-stdin"}, document);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(parse_json(run.out)["batches_pending"], 0);

  // Each row is a refusal. 4097 spaces are one byte over 4 KB, so size is judged before content.
  // The row without extra arguments fails because the environment still holds "not-a-uuid" from
  // above.
  struct Case {
    std::vector<std::string> extra;
    std::string input;
    std::string error;
  } cases[] = {
      {{"--credential-json-stdin"},
       std::string(4097, ' '),
       "collector credential payload exceeds 4 KB"},
      {{"--credential-json-stdin"}, "{", "collector credential payload is invalid"},
      {{"--credential-json-stdin"},
       R"({"credential-id":"a"})",
       "collector credential payload has invalid fields"},
      {{}, "", "collector credential ID must be a UUID"},
      {{"--credential-id-env", "VARNHOLT_UNSET_FOR_TEST"},
       "",
       "collector credential environment variables are required"},
  };
  for (const auto& c : cases) {
    auto refused = agent_with(c.extra, c.input);
    // Each refusal exits with 3, writes one JSON line to standard error and nothing to standard
    // output.
    EXPECT_EQ(refused.status, 3) << c.error;
    EXPECT_EQ(refused.err, "{\"error\": \"" + c.error + "\"}\n");
    EXPECT_EQ(refused.out, "");
  }

  // This configuration leaves out access_proxy_required, and the proxy is then required, so the
  // incomplete access client of the document is refused.
  write("collector.yml", "api_host: localhost\ndevice_id: mac-1\n");
  auto proxy = agent_with({"--credential-json-stdin"}, document);
  EXPECT_EQ(proxy.err,
            "{\"error\": \"collector configuration requires Cloudflare Access credentials\"}\n");
  write("collector.yml", "- not a mapping\n");
  // The credential ID in the environment is still malformed, yet the message is about the file:
  // the configuration is checked before the credential.
  EXPECT_EQ(agent_with({}, "").err,
            "{\"error\": \"collector configuration must be a YAML mapping\"}\n");
}

}  // namespace
}  // namespace varnholt
