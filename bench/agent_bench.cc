// Collector run benchmark for `scripts/bench agent`: the built runtime's
// `agent` command against the composed appliance served over HTTPS on
// loopback.
//
//   1. One run with 10,000 new Santa lines waiting and 10 configured
//      controls: wall time and peak resident memory of the process. A run
//      reads at most max_events_per_run (1,000, the largest allowed) lines;
//      the rest wait for the following runs.
//   2. The flush after an outage: 100 batches of 100 events queued in the
//      spool, then one run with delivery_flush_batch_limit 100 sends them
//      all: events per second over the whole run.
//
// Usage: agent_bench CERT KEY RUNTIME
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "appliance/http/runtime.h"
#include "base/crypto.h"
#include "base/sqlite.h"
#include "collector/client.h"
#include "collector/spool.h"
#include "net/server.h"
#include "support/free_port.h"

// Serves an appliance over HTTPS from this process and drives the collector against it in three
// stages: a run over a long Santa log, a run that drains a queued backlog, and plain client
// requests without the agent. main registers the device and its credential, writes the collector's
// files into a temporary directory and hands the credential to the child through the environment.
// run_agent spawns the built runtime and returns its exit status, wall time, peak memory and the
// JSON it printed. The stages share one directory and one appliance, so what the first run leaves
// behind is there for the second.
extern char** environ;

namespace fs = std::filesystem;
using varnholt::Json;
using varnholt::Timestamp;
namespace appliance = varnholt::appliance;

namespace {

// This pair is registered with the appliance, set in the child's environment and given to the
// in-process client. All three must agree for signed requests to be accepted.
const std::string kCredential = "0123abcd-0123-4567-89ab-0123456789ab";
const std::string kSecret = "c2SfkgI7GY0pASWwlqsxNO6ojeEyDm6rRRIkb0OgCd5";

// Returns the stored ciphertext unchanged as the secret and ignores the other two arguments. That
// is what lets main register kSecret as it is, with a filler in place of a real IV.
class PlainSecretResolver : public appliance::CredentialSecretResolver {
 public:
  varnholt::SecretBuffer resolve(const std::string&, const std::string& ciphertext,
                                 const std::string&) const override {
    return varnholt::SecretBuffer(ciphertext);
  }
};

using varnholt::testing::free_port;

// Builds one log line whose event id is the number as 32 hex digits, padded with zeros: 10,000
// ends in 2710. Distinct numbers give distinct event ids. The buffer holds the 32 digits and the
// terminating null, and the newline at the end separates the records.
std::string santa_line(int id) {
  char hex[33];
  std::snprintf(hex, sizeof hex, "%032x", id);
  Json execution = {{"instigator", {{"executable", {{"path", "/sbin/launchd"}}}}},
                    {"target",
                     {{"executable",
                       {{"path", "/Applications/Foo.app/Contents/MacOS/Foo"},
                        {"hash", {{"hash", std::string(64, 'a')}}}}},
                      {"team_id", "ABCDE12345"},
                      {"signing_id", "com.example.foo"}}},
                    {"decision", "DECISION_ALLOW"},
                    {"reason", "REASON_BINARY"},
                    {"mode", "MODE_LOCKDOWN"}};
  return Json{{"event_time", "2026-01-01T00:00:00Z"}, {"event_id", hex}, {"execution", execution}}
             .dump() +
         "\n";
}

// status stays -1 when the child did not exit normally, for example when a signal ended it. out
// holds standard output only; errors go to the benchmark's own stderr.
struct ChildFigures {
  int status = -1;
  double seconds = 0;
  double peak_mib = 0;
  std::string out;
};

ChildFigures run_agent(const std::string& runtime, const fs::path& dir) {
  fs::path out = dir / "agent.out";
  std::string config = (dir / "collector.yml").string();
  // posix_spawn does not search PATH, so runtime has to be a usable path, not a bare command name.
  const char* argv[] = {runtime.c_str(), "agent", "--config", config.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sends the child's output to a file, not a pipe: nobody reads while the parent waits, and a
  // full pipe would block the child for good. Truncating clears the previous run's output, as both
  // runs use the same name.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The clock starts before the spawn, so process start and exit count towards the run.
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  ChildFigures figures;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", runtime.c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int wait_status = 0;
  // wait4 fills this with the usage of this child alone. RUSAGE_CHILDREN would give the largest
  // peak of all children so far, and a smaller second run would not show.
  rusage usage{};
  ::wait4(pid, &wait_status, 0, &usage);
  figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  figures.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  // Linux reports ru_maxrss in KiB, so 40,960 becomes 40.0 MiB.
  figures.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  std::ifstream in(out);
  figures.out.assign(std::istreambuf_iterator<char>(in), {});
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: agent_bench CERT KEY RUNTIME\n");
    return 2;
  }
  std::string cert = argv[1], key = argv[2], runtime = argv[3];
  char pattern[] = "/tmp/varnholt-agent-bench-XXXXXX";
  fs::path dir = ::mkdtemp(pattern);
  // The port is chosen before anything else is set up, because the admin origin, the server and
  // the collector's definition all need it.
  uint16_t port = free_port();

  appliance::StandaloneRuntimeConfig config;
  config.settings.database_path = (dir / "appliance.db").string();
  config.rules_directory = fs::path(VARNHOLT_ROOT_DIR) / "data" / "rules";
  config.secret_directory = dir / "secrets";
  config.admin_origin = "https://localhost:" + std::to_string(port);
  config.rp_id = "localhost";
  config.credential_resolver = [](const appliance::StandaloneSecretBundle&) {
    return std::make_unique<PlainSecretResolver>();
  };
  auto composed = appliance::build_standalone_runtime(config);
  varnholt::net::HttpsServer::Options options;
  options.certificate_file = cert;
  options.private_key_file = key;
  options.host = "127.0.0.1";
  options.port = port;
  varnholt::net::HttpsServer server(options);
  composed->app().install(server);
  server.start();
  Timestamp now = Timestamp::now_utc();
  // The order matters: the device names the tenant, and the credential names both.
  composed->store().create_tenant("t1", "t1", "Tenant t1", now);
  composed->store().register_device("t1", "mac-1", "Mac mac-1", "macos", now);
  // The expiry is 30 days ahead, 2,592,000,000,000 microseconds. That does not fit in 32 bits,
  // hence the int64_t on the first factor.
  composed->store().register_device_credential(kCredential, "t1", "mac-1", "initial enrollment",
                                               kSecret, "iv", now,
                                               now.plus_micros(int64_t{86400} * 1'000'000 * 30));

  {
    // The streams live in this block so that both files are flushed and closed before the agent
    // reads them.
    std::ofstream agents(dir / "agents.yml");
    agents << "agents:\n";
    for (int i = 0; i < 10; ++i) {
      agents << "  - {agent_id: agent-" << i << ", display_name: Agent " << i
             << ", process_names: [daemon-" << i << "], install_paths: [/Applications/Agent" << i
             << ".app], heartbeat_path: /var/db/agent-" << i << "/heartbeat}\n";
    }
    std::ofstream santa(dir / "santa.log");
    for (int i = 0; i < 10000; ++i) santa << santa_line(i + 1);
  }
  // Rewrites the whole definition; only the flush limit differs between runs. The stream is a
  // temporary that closes at the end of the statement, so the file is complete when the lambda
  // returns.
  auto write_definition = [&](int flush_limit) {
    std::ofstream(dir / "collector.yml")
        << "api_host: localhost\napi_port: " << port
        << "\ndevice_id: mac-1\ncontrols_path: " << (dir / "agents.yml").string()
        << "\nspool_path: " << (dir / "spool.db").string()
        << "\nstatus_snapshot_path: " << (dir / "status.json").string()
        << "\nsanta: {enabled: true, log_path: " << (dir / "santa.log").string()
        << ", max_events_per_run: 1000}\naccess_proxy_required: false\naction_polling_enabled: "
           "true\n"
        << "delivery_flush_batch_limit: " << flush_limit << "\n";
  };
  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  ::setenv("VARNHOLT_CREDENTIAL_ID", kCredential.c_str(), 1);
  ::setenv("VARNHOLT_CREDENTIAL_SECRET", kSecret.c_str(), 1);

  write_definition(10);
  ChildFigures run = run_agent(runtime, dir);
  if (run.status != 0) {
    std::fprintf(stderr, "agent run failed (%d)\n", run.status);
    return 1;
  }
  // Parses the child's whole output, so the agent must print one JSON document and nothing else on
  // standard output.
  Json result = varnholt::parse_json(run.out);
  std::printf(
      "agent run, 10,000 new Santa lines, 10 controls: %.3f s, peak %.1f MiB "
      "(targets < 1 s, < 50 MiB); %lld events collected, %lld batches delivered\n",
      run.seconds, run.peak_mib, static_cast<long long>(result["events_collected"].get<int64_t>()),
      static_cast<long long>(result["batches_delivered"].get<int64_t>()));

  // The outage's backlog: 100 batches of 100 events in the spool.
  {
    // Opens the agent's own spool file after the first run has exited, and the block closes it
    // before the next run starts.
    varnholt::collector::AgentSpool spool((dir / "spool.db").string());
    varnholt::model::SecurityEvent e;
    e.event_type = "santa_execution";
    e.timestamp = Timestamp::parse("2026-01-01T00:00:00Z");
    e.actor = "user:alice";
    e.target = "/Applications/Foo.app/Contents/MacOS/Foo";
    e.device_id = "mac-1";
    e.attributes = Json{{"process_path", "/Applications/Foo.app/Contents/MacOS/Foo"},
                        {"file_sha256", std::string(64, 'a')},
                        {"decision", "DECISION_ALLOW"}};
    // Each enqueue call queues one batch. Only the event id changes between events, from
    // backlog-0-0 to backlog-99-99, which makes 10,000 distinct ones.
    for (int b = 0; b < 100; ++b) {
      std::vector<varnholt::model::SecurityEvent> batch;
      for (int i = 0; i < 100; ++i) {
        e.event_id = "backlog-" + std::to_string(b) + "-" + std::to_string(i);
        batch.push_back(e);
      }
      spool.enqueue(batch);
    }
  }
  // Santa lines left over from step 1 are read too; the figure counts only
  // what was delivered, over the whole run.
  write_definition(100);
  ChildFigures flush = run_agent(runtime, dir);
  if (flush.status != 0) {
    std::fprintf(stderr, "flush run failed (%d)\n", flush.status);
    return 1;
  }
  Json flushed = varnholt::parse_json(flush.out);
  int64_t delivered = flushed["batches_delivered"].get<int64_t>();
  std::string stored;
  {
    // Asks the appliance's database, not the agent's report, how much of the backlog arrived. The
    // id prefix leaves out the Santa events; 10,000 means that nothing was lost.
    varnholt::sqlite::Connection connection = composed->database().connect();
    auto count = connection.prepare("SELECT COUNT(*) FROM events WHERE event_id LIKE 'backlog-%'");
    count.step();
    stored = count.text(0);
  }
  // Adds the events collected in this run to the 10,000 queued ones: with 1,000 collected and a
  // run of 2.0 s the rate is 5,500 events/s. The backlog is counted as queued, so read the rate
  // together with the stored count.
  double events = 10000.0 + static_cast<double>(flushed["events_collected"].get<int64_t>());
  std::printf(
      "flush after an outage, 100 queued batches of 100 events: %lld batches in %.3f s, "
      "%.0f events/s over the whole run (target >= 5,000), peak %.1f MiB; %s backlog events "
      "stored\n",
      static_cast<long long>(delivered), flush.seconds, events / flush.seconds, flush.peak_mib,
      stored.c_str());
  // The floor under the flush: the same 100 requests straight from a client
  // in this process, no spool and no run around them.
  {
    varnholt::collector::CollectorDefinition definition;
    definition.api_host = "localhost";
    definition.api_port = port;
    definition.device_id = "mac-1";
    varnholt::collector::SignedVarnholtClient client(definition, kCredential, kSecret);
    // The batches are built before the clock starts, so that only the requests are timed.
    std::vector<std::vector<varnholt::model::SecurityEvent>> batches(100);
    varnholt::model::SecurityEvent e;
    e.event_type = "santa_execution";
    e.timestamp = Timestamp::parse("2026-01-01T00:00:00Z");
    e.actor = "user:alice";
    e.device_id = "mac-1";
    e.attributes = Json{{"file_sha256", std::string(64, 'a')}, {"decision", "DECISION_ALLOW"}};
    for (int b = 0; b < 100; ++b) {
      for (int i = 0; i < 100; ++i) {
        // A prefix of its own keeps these ids apart from the backlog already stored.
        e.event_id = "floor-" + std::to_string(b) + "-" + std::to_string(i);
        batches[static_cast<size_t>(b)].push_back(e);
      }
    }
    {
      // Times signed round trips alone; what the ingest figure below adds to this is the cost of
      // sending and storing events.
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < 100; ++i) client.pending_actions();
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::printf("100 signed action polls (no write): %.3f s\n", s);
    }
    // The requests go out one after another. A total of 1.25 s means 12.5 ms per request and 8,000
    // events/s.
    auto start = std::chrono::steady_clock::now();
    for (const auto& batch : batches) client.ingest(batch);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "the same 100 requests from a client in process: %.3f s, %.0f events/s "
        "(a new TLS connection and one appliance commit each)\n",
        seconds, 10000.0 / seconds);
  }
  // The server stops before the appliance behind it is closed, and the directory goes last.
  server.stop();
  composed->close();
  fs::remove_all(dir);
  return 0;
}
