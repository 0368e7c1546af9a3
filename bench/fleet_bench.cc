// Load driver for `scripts/bench fleet`: the whole product under the load of
// a day's ordinary use, in one process. The composed appliance is served
// over HTTPS on loopback, and around it:
//
//   - --macs N (1,000) simulated Macs spread over --networks N (5) networks,
//     each running its collector cycle every --interval S seconds for
//     --cycles N cycles: one signed batch of --events N events a cycle (one
//     control status and the rest Santa process executions), each event
//     with a fresh id. The first of every 20 Macs of each network reports
//     its control failed in every other cycle, so alerts are raised and
//     cases opened throughout. A batch that is not acknowledged stays in
//     the Mac's spool and goes again, first, at its next cycle, as the
//     collector's spool does.
//   - --analysts N (20) signed-in responders, spread evenly over the
//     networks, each reloading the dashboard's workspace (its eight reads)
//     every --analyst-period S seconds.
//   - One network administrator per network reloading the network console
//     (the network listing, the dashboard summary and devices, the
//     network's accounts, password resets and team) every --admin-period S
//     seconds with the network selected.
//   - Half-way through the load (by default): one retention apply per
//     network, by its administrator over HTTPS, and one backup created by
//     the backup service on its own database handle, as `standalone backup
//     create` does beside a running appliance.
//   - /health probed every 50 ms from the first cycle until the last case
//     is seen.
//
// The networks are made as an appliance is set up: the first administrator
// is bootstrapped (and so becomes the platform owner), creates the other
// networks with `POST /v1/networks` and invites each network's
// administrator and responders with `POST /v1/team/invites`, selecting the
// network with x-network-id; each invitee accepts with a passkey of their
// own. The Macs' devices and credentials are seeded into the store
// directly: enrollment has its own benchmark.
//
// Prints `name: value unit` lines, then one `target ...: PASS|FAIL` line per
// target; exits 1 when a target failed.
//
// Usage: fleet_bench CERT KEY [--macs N] [--networks N] [--interval S]
//                    [--cycles N] [--events N] [--analysts N]
//                    [--analyst-period S] [--admin-period S] [--rules DIR]
//                    [--retention-at SHARE] [--backup-at SHARE]
//   --retention-at, --backup-at: when the retention applies and the backup
//   start, as a share of the load (0.5: half-way); negative leaves it out.
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "../tests/appliance/identity/software_authenticator.h"
#include "appliance/data/database.h"
#include "appliance/data/secrets.h"
#include "appliance/data/settings.h"
#include "appliance/data/store.h"
#include "appliance/http/runtime.h"
#include "appliance/identity/human_identity_service.h"
#include "appliance/operations/backup_service.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "bench_support.h"
#include "load_support.h"
#include "net/server.h"

namespace fs = std::filesystem;
using namespace varnholt;
using namespace varnholt::appliance;
using namespace varnholt::bench;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr double kMacToCaseTargetMs = 5000;
constexpr double kHealthTargetMs = 50;
constexpr int kFailingMacStride = 20;

struct Options {
  int macs = 1000;
  int networks = 5;
  double interval = 15;
  int cycles = 10;
  int events = 25;
  int analysts = 20;
  double analyst_period = 5;
  double admin_period = 5;
  // When, as a share of the load, the retention applies and the backup
  // start; a negative share leaves that operation out.
  double retention_at = 0.5;
  double backup_at = 0.5;
  fs::path rules = fs::path(VARNHOLT_ROOT_DIR) / "data" / "rules";
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--macs") o.macs = std::atoi(value);
    if (flag == "--networks") o.networks = std::atoi(value);
    if (flag == "--interval") o.interval = std::atof(value);
    if (flag == "--cycles") o.cycles = std::atoi(value);
    if (flag == "--events") o.events = std::atoi(value);
    if (flag == "--analysts") o.analysts = std::atoi(value);
    if (flag == "--analyst-period") o.analyst_period = std::atof(value);
    if (flag == "--admin-period") o.admin_period = std::atof(value);
    if (flag == "--rules") o.rules = value;
    if (flag == "--retention-at") o.retention_at = std::atof(value);
    if (flag == "--backup-at") o.backup_at = std::atof(value);
  }
  o.networks = std::max(o.networks, 1);
  o.events = std::max(o.events, 1);
  return o;
}

SteadyClock::duration seconds(double s) {
  return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(s));
}

// Latencies and statuses of one kind of request, shared by its threads.
class Tally {
 public:
  void add(int status, double ms) {
    std::lock_guard lock(mutex_);
    ms_.push_back(ms);
    ++statuses_[status];
  }
  std::vector<double> samples() const {
    std::lock_guard lock(mutex_);
    return ms_;
  }
  std::map<int, int64_t> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<double> ms_;
  std::map<int, int64_t> statuses_;
};

struct Network {
  std::string tenant_id;
  std::string slug;
  BrowserSession admin;
};

struct Analyst {
  size_t network;
  BrowserSession session;
};

// One Mac: its identity, and what it sent, kept by its own thread only.
struct Mac {
  Collector collector;
  size_t network = 0;
  std::vector<std::string> sent_ids;
  int64_t accepted = 0;
  int64_t duplicates = 0;
  int64_t unacknowledged = 0;  // events still spooled after the last cycle
};

// Macs are dealt to the networks in turn, so every network has the same
// share of failing Macs (the first of each 20 of its own), and each fails in
// every other cycle.
bool fails_in_cycle(int mac, int networks, int cycle) {
  int in_network = mac / networks;
  return in_network % kFailingMacStride == 0 && (cycle + in_network / kFailingMacStride) % 2 == 0;
}

std::string event_id_for(const Collector& c, int cycle, int index) {
  return c.device_id + "-c" + std::to_string(cycle) + "-e" + std::to_string(index);
}

// One cycle's batch: the Santa control's status first, then Santa's
// process executions since the last cycle.
std::string cycle_batch(const Collector& c, int cycle, int events, bool control_failed,
                        std::vector<std::string>* ids) {
  const std::string stamp = Timestamp::now_utc().record_text();
  auto event = [&](int index, const char* type, const char* actor, const std::string& attributes) {
    std::string id = event_id_for(c, cycle, index);
    ids->push_back(id);
    return std::string(R"({"actor":")") + actor + R"(","attributes":)" + attributes +
           R"(,"device_id":")" + c.device_id + R"(","event_id":")" + id + R"(","event_type":")" +
           type + R"(","timestamp":")" + stamp + R"("})";
  };
  std::string body = R"({"events":[)";
  body += event(0, "endpoint_control_status", "root",
                control_failed
                    ? R"({"control":"santa","installed":true,"running":false,"status":"failed"})"
                    : R"({"control":"santa","installed":true,"running":true,"status":"healthy"})");
  for (int i = 1; i < events; ++i) {
    body += ',';
    body += event(i, "process_start", "alice",
                  R"({"command_line":"/usr/bin/git status","image":"/usr/bin/git",)"
                  R"("parent_image":"/bin/zsh"})");
  }
  return body + "]}";
}

// Adds the calling thread's CPU to the driver's total when the thread ends,
// so the appliance's share can be told apart from the driver's in one
// process.
class DriverCpu {
 public:
  void add_this_thread() {
    std::lock_guard lock(mutex_);
    seconds_ += this_thread_cpu_seconds();
  }
  double seconds() const {
    std::lock_guard lock(mutex_);
    return seconds_;
  }

 private:
  mutable std::mutex mutex_;
  double seconds_ = 0;
};

// The setup requests of the first administrator; any failure ends the run.
Json owner_call(Connection& connection, const std::string& method, const std::string& path,
                const BrowserSession& owner, const std::string& network, const Json& body,
                int expected) {
  std::string answer;
  int status = connection.exchange(
      browser_request(method, path, owner, network, kAdminOrigin, body.dump()), &answer);
  if (status != expected) {
    std::fprintf(stderr, "setup: %s %s answered %d: %s\n", method.c_str(), path.c_str(), status,
                 answer.c_str());
    std::exit(2);
  }
  return parse_json(answer);
}

BrowserSession accept_invite(identity::HumanIdentityService& people, const std::string& token) {
  identity::testing::SoftwareAuthenticator key("localhost", kAdminOrigin);
  Timestamp now = Timestamp::now_utc();
  auto ceremony = people.begin_human_invite(token, now);
  auto session =
      people.complete_human_invite(token, ceremony.challenge_id, key.create(ceremony.options), now);
  return {std::string(kSessionCookie) + "=" + session.token, session.csrf_token};
}

// The one-minute load average of the machine.
double load_average() {
  std::ifstream file("/proc/loadavg");
  double load = 0;
  file >> load;
  return load;
}

void print_figure(const char* name, double value, const char* unit, int decimals = 0) {
  std::printf("%s: %.*f %s\n", name, decimals, value, unit);
}

void print_latency(const std::string& name, const Tally& tally) {
  std::vector<double> ms = tally.samples();
  std::printf("%s_p50: %.1f ms\n%s_p99: %.1f ms\n%s_requests: %zu requests\n", name.c_str(),
              percentile(ms, 0.5), name.c_str(), percentile(ms, 0.99), name.c_str(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s CERT KEY [--macs N] [--networks N] [--interval S] [--cycles N] "
                 "[--events N] [--analysts N] [--analyst-period S] [--admin-period S] "
                 "[--rules DIR] [--retention-at SHARE] [--backup-at SHARE]\n",
                 argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const Options opt = parse_options(argc, argv);

  char pattern[] = "/tmp/varnholt-fleet-bench-XXXXXX";
  fs::path dir = mkdtemp(pattern);
  StandaloneRuntimeConfig config = bench_runtime_config(dir, opt.rules);
  // Network creation names each network's sign-in domain under it.
  config.settings.network_base_domain = "fleet.test";
  auto runtime = build_standalone_runtime(config);

  net::HttpsServer server(served_options(argv[1], argv[2]));
  runtime->app().install(server);
  server.start();
  const uint16_t port = server.port();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

  // ---- Setup, the way an appliance is set up ----
  auto setup_start = SteadyClock::now();
  identity::HumanIdentityService& people = *runtime->identity();
  std::vector<Network> networks;
  std::vector<Analyst> analysts;
  {
    Timestamp now = Timestamp::now_utc();
    identity::testing::SoftwareAuthenticator owner_key("localhost", kAdminOrigin);
    std::string token = people.issue_bootstrap_token(now);
    auto ceremony = people.begin_bootstrap(token, "fleet-1", "Fleet network 1", "owner@fleet.test",
                                           "Fleet owner", now);
    auto issue = people.complete_bootstrap(token, ceremony.challenge_id,
                                           owner_key.create(ceremony.options), now);
    const BrowserSession owner{std::string(kSessionCookie) + "=" + issue.token, issue.csrf_token};
    networks.push_back({issue.principal.tenant_id, "fleet-1", {}});

    Connection connection(ctx, port);
    for (int n = 2; n <= opt.networks; ++n) {
      Json body = {{"slug", "fleet-" + std::to_string(n)},
                   {"display_name", "Fleet network " + std::to_string(n)}};
      Json created = owner_call(connection, "POST", "/v1/networks", owner, "", body, 201);
      networks.push_back(
          {created["tenant_id"].get<std::string>(), created["slug"].get<std::string>(), {}});
    }
    auto invite = [&](const Network& network, const std::string& email, const std::string& role) {
      Json body = {{"email", email},
                   {"display_name", email.substr(0, email.find('@'))},
                   {"role", role},
                   {"expires_in_minutes", 60}};
      Json issued =
          owner_call(connection, "POST", "/v1/team/invites", owner, network.tenant_id, body, 201);
      return accept_invite(people, issued["token"].get<std::string>());
    };
    for (Network& network : networks) {
      network.admin = invite(network, "admin@" + network.slug + ".fleet.test", "admin");
    }
    for (int a = 0; a < opt.analysts; ++a) {
      size_t n = static_cast<size_t>(a % opt.networks);
      analysts.push_back(
          {n, invite(networks[n], "analyst" + std::to_string(a) + "@fleet.test", "responder")});
    }
  }
  std::vector<Mac> macs(static_cast<size_t>(opt.macs));
  {
    Timestamp now = Timestamp::now_utc();
    for (int i = 0; i < opt.macs; ++i) {
      Mac& mac = macs[static_cast<size_t>(i)];
      mac.network = static_cast<size_t>(i % opt.networks);
      mac.collector = {"mac-" + std::to_string(i), "cred-" + std::to_string(i),
                       base64url_encode(random_bytes(32))};
      const std::string& tenant = networks[mac.network].tenant_id;
      runtime->store().register_device(tenant, mac.collector.device_id, mac.collector.device_id,
                                       "macos", now);
      runtime->store().register_device_credential(
          mac.collector.credential_id, tenant, mac.collector.device_id, "initial enrollment",
          mac.collector.secret, "iv", now, now.plus_micros(int64_t{86400} * 1'000'000 * 30));
    }
  }
  const double setup_seconds = seconds_since(setup_start);

  // ---- The load ----
  Tally ingest, health, dashboard, dashboard_reload, console, retention;
  std::mutex mutex;                                               // guards the three below
  std::map<std::string, SteadyClock::time_point> failed_sent_at;  // tenant/event id -> first send
  std::vector<double> case_ms;
  // The same latencies by the interval of the run in which the batch was
  // sent, and the detection backlog once a second: where the time goes
  // when the p99 slips.
  std::vector<std::vector<double>> case_ms_by_interval(static_cast<size_t>(opt.cycles) + 1);
  std::vector<std::pair<double, int64_t>> backlog;  // seconds into the run, jobs waiting
  std::atomic<int64_t> failed_batches{0};
  std::atomic<bool> load_done{false}, drained{false};
  DriverCpu driver_cpu;

  const double load_seconds_planned = opt.interval * opt.cycles;
  const auto load_start = SteadyClock::now();
  const auto retention_start = load_start + seconds(load_seconds_planned * opt.retention_at);
  const auto backup_start = load_start + seconds(load_seconds_planned * opt.backup_at);
  const double cpu_before = process_cpu_seconds();
  const double writer_before = thread_cpu_seconds("vh-db-writer");
  std::vector<std::thread> driver;

  // /health every 50 ms until the last case has been seen; the machine's
  // load average beside it once a second (the machine is shared).
  std::vector<double> machine_load;
  driver.emplace_back([&] {
    Connection connection(ctx, port);
    const std::string request = "GET /health HTTP/1.1\r\nHost: localhost:8443\r\n\r\n";
    for (int probe = 0; !drained; ++probe) {
      auto start = SteadyClock::now();
      int status = connection.exchange(request);
      health.add(status, ms_since(start));
      if (probe % 20 == 0) machine_load.push_back(load_average());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    driver_cpu.add_this_thread();
  });

  // Notes when the case link of each alert commits: alerts, cases and
  // links are committed together with the detection job's outcome.
  driver.emplace_back([&] {
    auto connection = runtime->database().connect();
    auto query = connection.prepare(
        "SELECT l.rowid, a.tenant_id, a.event_id FROM case_alerts l JOIN alerts a "
        "ON a.tenant_id = l.tenant_id AND a.alert_id = l.alert_id WHERE l.rowid > ? "
        "ORDER BY l.rowid");
    auto waiting = connection.prepare(
        "SELECT COUNT(*) FROM detection_jobs WHERE tenant_id = ? AND status IN "
        "('pending', 'retry', 'leased')");
    int64_t last = 0;
    for (int poll = 0; !drained; ++poll) {
      if (poll % 50 == 0) {
        int64_t jobs = 0;
        for (const Network& network : networks) {
          waiting.reset();
          waiting.bind(1, network.tenant_id);
          if (waiting.step()) jobs += waiting.integer(0);
        }
        backlog.emplace_back(seconds_since(load_start), jobs);
      }
      query.reset();
      query.bind(1, last);
      auto now = SteadyClock::now();
      std::vector<std::string> seen;
      while (query.step()) {
        last = query.integer(0);
        seen.push_back(query.text(1) + "/" + query.text(2));
      }
      if (!seen.empty()) {
        std::lock_guard lock(mutex);
        for (const auto& key : seen) {
          auto found = failed_sent_at.find(key);
          if (found == failed_sent_at.end()) continue;
          double ms = std::chrono::duration<double, std::milli>(now - found->second).count();
          case_ms.push_back(ms);
          size_t interval = static_cast<size_t>(
              std::chrono::duration<double>(found->second - load_start).count() / opt.interval);
          case_ms_by_interval[std::min(interval, case_ms_by_interval.size() - 1)].push_back(ms);
          failed_sent_at.erase(found);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    driver_cpu.add_this_thread();
  });

  // The analysts: the dashboard workspace's reads, as one reload.
  static const char* kDashboardPaths[] = {"/v1/dashboard/summary",
                                          "/v1/dashboard/posture",
                                          "/v1/dashboard/devices?limit=200",
                                          "/v1/dashboard/cases?limit=200",
                                          "/v1/dashboard/responses?limit=200",
                                          "/v1/dashboard/case-assignees",
                                          "/v1/retention",
                                          "/v1/audit/verify"};
  for (size_t a = 0; a < analysts.size(); ++a) {
    driver.emplace_back([&, a] {
      const Analyst& analyst = analysts[a];
      const std::string& network = networks[analyst.network].tenant_id;
      Connection connection(ctx, port);
      auto next = load_start + seconds(opt.analyst_period * static_cast<double>(a) /
                                       static_cast<double>(analysts.size()));
      while (!load_done) {
        std::this_thread::sleep_until(next);
        next += seconds(opt.analyst_period);
        auto reload_start = SteadyClock::now();
        int worst = 200;
        for (const char* path : kDashboardPaths) {
          auto start = SteadyClock::now();
          int status = connection.exchange(browser_request("GET", path, analyst.session, network));
          dashboard.add(status, ms_since(start));
          if (status != 200) worst = status;
        }
        dashboard_reload.add(worst, ms_since(reload_start));
      }
      driver_cpu.add_this_thread();
    });
  }

  // The network administrators: the console's reload, and one retention
  // apply each half-way through, a second apart.
  static const char* kConsolePaths[] = {
      "/v1/networks",         "/v1/dashboard/summary",       "/v1/dashboard/devices",
      "/v1/network/accounts", "/v1/network/password-resets", "/v1/network/team"};
  std::vector<Json> retention_runs(networks.size());
  for (size_t n = 0; n < networks.size(); ++n) {
    driver.emplace_back([&, n] {
      const Network& network = networks[n];
      Connection connection(ctx, port);
      auto next = load_start + seconds(opt.admin_period * static_cast<double>(n) /
                                       static_cast<double>(networks.size()));
      const auto apply_at = retention_start + seconds(static_cast<double>(n));
      bool applied = opt.retention_at < 0;
      while (!load_done) {
        if (!applied && next >= apply_at) {
          std::this_thread::sleep_until(apply_at);
          std::string answer;
          auto start = SteadyClock::now();
          int status =
              connection.exchange(browser_request("POST", "/v1/retention/apply", network.admin,
                                                  network.tenant_id, kAdminOrigin, "{}"),
                                  &answer);
          retention.add(status, ms_since(start));
          if (status == 200) retention_runs[n] = parse_json(answer);
          applied = true;
        }
        std::this_thread::sleep_until(next);
        next += seconds(opt.admin_period);
        for (const char* path : kConsolePaths) {
          auto start = SteadyClock::now();
          int status =
              connection.exchange(browser_request("GET", path, network.admin, network.tenant_id));
          console.add(status, ms_since(start));
        }
      }
      driver_cpu.add_this_thread();
    });
  }

  // The backup, on its own database handle and secrets as the command
  // opens them. Its CPU is the appliance's.
  std::optional<BackupInventoryEntry> backup;
  std::string backup_error;
  double backup_seconds = 0, backup_cpu = 0;
  std::thread backup_thread([&] {
    if (opt.backup_at < 0) return;
    std::this_thread::sleep_until(backup_start);
    auto start = SteadyClock::now();
    try {
      StandaloneDatabase database(config.settings.database_path,
                                  StandaloneSettings().busy_timeout_ms);
      const auto secrets = StandaloneSecretBundle::load_existing(config.secret_directory.string());
      StandaloneBackupService service(database, secrets, (dir / "backups").string(), 10);
      backup = service.create_backup();
    } catch (const std::exception& error) {
      backup_error = error.what();
    }
    backup_seconds = seconds_since(start);
    backup_cpu = this_thread_cpu_seconds();
  });

  // The Macs.
  std::vector<std::thread> senders;
  for (int i = 0; i < opt.macs; ++i) {
    senders.emplace_back([&, i] {
      Mac& mac = macs[static_cast<size_t>(i)];
      const std::string& tenant = networks[mac.network].tenant_id;
      Connection connection(ctx, port);
      struct Spooled {
        std::string body;
        std::string failed_key;  // empty unless the batch carries a failed control
        int64_t events;
      };
      std::vector<Spooled> spool;
      const auto first = load_start + seconds(opt.interval * i / opt.macs);
      for (int cycle = 0; cycle < opt.cycles; ++cycle) {
        std::this_thread::sleep_until(first + seconds(opt.interval * cycle));
        bool failed = fails_in_cycle(i, opt.networks, cycle);
        spool.push_back({cycle_batch(mac.collector, cycle, opt.events, failed, &mac.sent_ids),
                         failed ? tenant + "/" + event_id_for(mac.collector, cycle, 0) : "",
                         opt.events});
        if (failed) ++failed_batches;
        while (!spool.empty()) {
          const Spooled& batch = spool.front();
          std::string request = signed_post(mac.collector, batch.body);
          auto start = SteadyClock::now();
          if (!batch.failed_key.empty()) {
            std::lock_guard lock(mutex);
            failed_sent_at.emplace(batch.failed_key, start);
          }
          std::string answer;
          int status = connection.exchange(request, &answer);
          ingest.add(status, ms_since(start));
          if (status != 202) break;  // stays spooled for the next cycle
          Json outcome = parse_json(answer);
          mac.accepted += outcome["accepted"].get<int64_t>();
          mac.duplicates += outcome["duplicates"].get<int64_t>();
          spool.erase(spool.begin());
        }
      }
      for (const Spooled& batch : spool) mac.unacknowledged += batch.events;
      driver_cpu.add_this_thread();
    });
  }
  for (auto& t : senders) t.join();
  const double load_seconds = seconds_since(load_start);
  load_done = true;
  backup_thread.join();

  // Detection catches up (bounded), then the probes stop.
  auto drain_start = SteadyClock::now();
  while (seconds_since(drain_start) < 120) {
    {
      std::lock_guard lock(mutex);
      if (failed_sent_at.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double drain_seconds = seconds_since(drain_start);
  drained = true;
  for (auto& t : driver) t.join();
  const double window_seconds = seconds_since(load_start);
  const double appliance_cpu = process_cpu_seconds() - cpu_before - driver_cpu.seconds();
  const double writer_cpu = thread_cpu_seconds("vh-db-writer") - writer_before;
  std::optional<std::string> supervisor_error = runtime->supervisor().status().last_error;

  // ---- Every event sent, counted against what is stored, per network ----
  struct Count {
    int64_t sent = 0, accepted = 0, duplicates = 0, unacknowledged = 0, stored = 0, lost = 0,
            unexpected = 0, repeated = 0;
  };
  std::vector<Count> counts(networks.size());
  {
    std::vector<std::unordered_set<std::string>> sent(networks.size());
    for (const Mac& mac : macs) {
      Count& c = counts[mac.network];
      c.sent += static_cast<int64_t>(mac.sent_ids.size());
      c.accepted += mac.accepted;
      c.duplicates += mac.duplicates;
      c.unacknowledged += mac.unacknowledged;
      for (const auto& id : mac.sent_ids) sent[mac.network].insert(id);
    }
    auto connection = runtime->database().connect();
    auto query = connection.prepare("SELECT event_id FROM events WHERE tenant_id = ?");
    for (size_t n = 0; n < networks.size(); ++n) {
      Count& c = counts[n];
      query.reset();
      query.bind(1, networks[n].tenant_id);
      std::unordered_map<std::string, int> stored;
      while (query.step()) ++stored[query.text(0)];
      for (const auto& [id, times] : stored) {
        c.stored += times;
        if (times > 1) c.repeated += times - 1;
        if (!sent[n].count(id)) ++c.unexpected;
      }
      for (const auto& id : sent[n]) {
        if (!stored.count(id)) ++c.lost;
      }
    }
  }
  server.stop();
  runtime->close();
  SSL_CTX_free(ctx);

  // ---- Figures ----
  std::printf(
      "fleet: %d Macs in %d networks, %d cycles every %.0f s (%d minutes of fleet time "
      "in %.0f s), %d events a batch\n",
      opt.macs, opt.networks, opt.cycles, opt.interval, opt.cycles, load_seconds_planned,
      opt.events);
  print_figure("macs", opt.macs, "macs");
  print_figure("networks", opt.networks, "networks");
  print_figure("cycle_interval", opt.interval, "s", 1);
  print_figure("cycles", opt.cycles, "cycles");
  print_figure("events_per_batch", opt.events, "events");
  print_figure("time_compression", 60 / opt.interval, "x", 1);
  print_figure("setup_seconds", setup_seconds, "s", 1);
  print_figure("load_seconds", load_seconds, "s", 1);
  print_figure("drain_seconds", drain_seconds, "s", 1);
  Count total;
  for (size_t n = 0; n < networks.size(); ++n) {
    const Count& c = counts[n];
    const std::string name = "network_" + std::to_string(n + 1);
    std::printf("%s_events_sent: %lld events\n", name.c_str(), static_cast<long long>(c.sent));
    std::printf("%s_events_accepted: %lld events\n", name.c_str(),
                static_cast<long long>(c.accepted));
    std::printf("%s_events_stored: %lld events\n", name.c_str(), static_cast<long long>(c.stored));
    total.sent += c.sent;
    total.accepted += c.accepted;
    total.duplicates += c.duplicates;
    total.unacknowledged += c.unacknowledged;
    total.stored += c.stored;
    total.lost += c.lost;
    total.unexpected += c.unexpected;
    total.repeated += c.repeated;
  }
  print_figure("events_sent", static_cast<double>(total.sent), "events");
  print_figure("events_accepted", static_cast<double>(total.accepted), "events");
  print_figure("events_stored", static_cast<double>(total.stored), "events");
  print_figure("events_lost", static_cast<double>(total.lost), "events");
  print_figure("events_duplicated", static_cast<double>(total.repeated + total.unexpected),
               "events");
  print_figure("events_redelivered", static_cast<double>(total.duplicates), "events");
  print_figure("events_unacknowledged", static_cast<double>(total.unacknowledged), "events");
  print_figure("events_per_second", static_cast<double>(total.accepted) / load_seconds, "events/s");
  std::vector<double> cases;
  size_t cases_not_seen = 0;
  {
    std::lock_guard lock(mutex);
    cases = case_ms;
    cases_not_seen = failed_sent_at.size();
  }
  print_figure("failed_control_batches", static_cast<double>(failed_batches.load()), "batches");
  print_figure("cases_seen", static_cast<double>(cases.size()), "alerts");
  print_figure("cases_not_seen", static_cast<double>(cases_not_seen), "alerts");
  print_figure("mac_to_case_p50", percentile(cases, 0.5), "ms");
  print_figure("mac_to_case_p99", percentile(cases, 0.99), "ms");
  print_figure("mac_to_case_max", percentile(cases, 1.0), "ms");
  std::string by_interval;
  for (const auto& interval : case_ms_by_interval) {
    if (!interval.empty())
      by_interval += " " + std::to_string(static_cast<int>(percentile(interval, 1.0)));
  }
  std::printf("mac_to_case_max_by_interval:%s ms\n", by_interval.c_str());
  std::pair<double, int64_t> deepest{0, 0};
  for (const auto& sample : backlog) {
    if (sample.second > deepest.second) deepest = sample;
  }
  print_figure("detection_backlog_max", static_cast<double>(deepest.second), "jobs");
  print_figure("detection_backlog_max_at", deepest.first, "s", 1);
  // At most about forty samples on the line, whatever the run's length.
  const size_t stride = std::max<size_t>(5, backlog.size() / 40);
  std::string backlog_text;
  for (size_t i = 0; i < backlog.size(); i += stride) {
    backlog_text += " " + std::to_string(backlog[i].second);
  }
  std::printf("detection_backlog_every_%zus:%s jobs\n", stride, backlog_text.c_str());
  print_latency("health", health);
  print_latency("ingest", ingest);
  print_latency("dashboard_request", dashboard);
  print_latency("dashboard_reload", dashboard_reload);
  print_latency("console_request", console);
  print_latency("retention_apply", retention);
  int64_t retention_deleted = 0;
  for (const Json& run : retention_runs) {
    if (run.is_object()) {
      retention_deleted += run["terminal_jobs_deleted"].get<int64_t>() +
                           run["unreferenced_events_deleted"].get<int64_t>();
    }
  }
  print_figure("retention_rows_deleted", static_cast<double>(retention_deleted), "rows");
  print_figure("backup_seconds", backup_seconds, "s", 2);
  print_figure("backup_cpu", backup_cpu, "s", 2);
  print_figure("backup_bytes", backup ? static_cast<double>(backup->artifact_size_bytes) : 0.0,
               "bytes");
  if (!backup_error.empty()) std::printf("backup_error: %s\n", backup_error.c_str());
  if (supervisor_error) std::printf("supervisor_error: %s\n", supervisor_error->c_str());

  int64_t server_errors = 0, transport_failures = 0, other_refusals = 0;
  std::string status_text;
  const std::pair<const char*, const Tally*> kinds[] = {{"ingest", &ingest},
                                                        {"health", &health},
                                                        {"dashboard", &dashboard},
                                                        {"console", &console},
                                                        {"retention", &retention}};
  for (const auto& [kind, tally] : kinds) {
    for (auto [status, n] : tally->statuses()) {
      if (status >= 500) server_errors += n;
      if (status == 0) transport_failures += n;
      if (status >= 300 && status < 500) other_refusals += n;
      status_text +=
          std::string(" ") + kind + ":" + std::to_string(status) + "x" + std::to_string(n);
    }
  }
  std::printf("statuses:%s\n", status_text.c_str());
  print_figure("responses_5xx", static_cast<double>(server_errors), "responses");
  print_figure("transport_failures", static_cast<double>(transport_failures), "requests");
  print_figure("responses_refused_4xx", static_cast<double>(other_refusals), "responses");
  print_figure("appliance_cpu", appliance_cpu, "s", 1);
  print_figure("appliance_cpu_share", appliance_cpu / window_seconds, "cores", 2);
  print_figure("writer_thread_cpu", writer_cpu, "s", 1);
  print_figure("driver_cpu", driver_cpu.seconds(), "s", 1);
  double load_sum = 0;
  for (double load : machine_load) load_sum += load;
  print_figure("machine_load_mean",
               machine_load.empty() ? 0 : load_sum / static_cast<double>(machine_load.size()),
               "load", 2);
  print_figure("machine_load_max", percentile(machine_load, 1.0), "load", 2);
  print_figure("peak_rss_with_driver", static_cast<double>(peak_rss_kib()) / 1024, "MiB", 1);

  const double case_p99 = percentile(cases, 0.99);
  const double health_p99 = percentile(health.samples(), 0.99);
  const bool no_5xx = server_errors == 0 && transport_failures == 0 && backup_error.empty();
  const bool no_loss = total.lost == 0 && total.repeated == 0 && total.unexpected == 0 &&
                       total.unacknowledged == 0 && total.stored == total.sent;
  const bool case_ok = case_p99 < kMacToCaseTargetMs && cases_not_seen == 0 && !cases.empty();
  const bool health_ok = health_p99 < kHealthTargetMs;
  auto verdict = [](bool ok) { return ok ? "PASS" : "FAIL"; };
  std::printf("target no_5xx: %s (%lld 5xx, %lld transport failures)\n", verdict(no_5xx),
              static_cast<long long>(server_errors), static_cast<long long>(transport_failures));
  std::printf("target no_lost_or_duplicated_events: %s (%lld lost, %lld duplicated of %lld sent)\n",
              verdict(no_loss), static_cast<long long>(total.lost),
              static_cast<long long>(total.repeated + total.unexpected),
              static_cast<long long>(total.sent));
  std::printf("target mac_to_case_p99_under_5s: %s (%.0f ms)\n", verdict(case_ok), case_p99);
  std::printf("target health_p99_under_50ms: %s (%.1f ms)\n", verdict(health_ok), health_p99);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return no_5xx && no_loss && case_ok && health_ok ? 0 : 1;
}
