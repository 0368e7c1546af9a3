// Load driver for `scripts/bench serve`: the composed appliance served over
// HTTPS on loopback, and N simulated collectors, each with its own enrolled
// credential and its own kept-alive TLS connection, posting signed
// 100-event batches while the detection supervisor runs. One event of every
// batch is a failed control, so every batch raises one alert; a watcher
// notes when each alert is committed.
//
// Beside them, --analysts N (default 20) signed-in people (a bootstrapped
// administrator's invited responders, each with their own passkey and
// session) each ask for the dashboard projections and the case list once a
// second on their own connection, for as long as the collectors post.
//
// Usage: serve_bench CERT KEY [--collectors N] [--batches N] [--interval S]
//                    [--rules DIR] [--analysts N]
//   --batches N   batches per collector (default 10)
//   --drain 1     after the collectors stop, wait until every detection job
//                 has finished and report how long the backlog took
//   --interval S  0 (default): each collector posts back to back;
//                 S > 0: each posts one batch every S seconds, the
//                 collectors' first posts spread evenly over the first S
//                 seconds (a fleet on its one-minute schedule).
//
// Prints accepted events per second, request p50/p99, /health p50/p99
// (probed every 50 ms throughout), statuses, and mac-to-alert latency (from
// the moment a batch is sent to the moment its alert is seen committed)
// p50/p99.
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "../tests/appliance/identity/software_authenticator.h"
#include "appliance/data/database.h"
#include "appliance/data/store.h"
#include "appliance/http/runtime.h"
#include "appliance/identity/human_identity_service.h"
#include "base/crypto.h"
#include "base/digest.h"
#include "base/sqlite.h"
#include "load_support.h"
#include "net/server.h"

namespace fs = std::filesystem;
using namespace varnholt;
using namespace varnholt::appliance;
using namespace varnholt::bench;
using Clock = std::chrono::steady_clock;

namespace {

std::string batch_body(const Collector& c, int batch, const std::string& stamp) {
  std::string body = R"({"events":[)";
  for (int i = 0; i < 100; ++i) {
    if (i) body += ',';
    std::string id = c.device_id + "-b" + std::to_string(batch) + "-e" + std::to_string(i);
    if (i == 0) {
      body +=
          R"({"actor":"root","attributes":{"control":"santa","installed":true,"running":false,"status":"failed"},"device_id":")" +
          c.device_id + R"(","event_id":")" + id +
          R"(","event_type":"endpoint_control_status","timestamp":")" + stamp + R"("})";
    } else {
      body +=
          R"({"actor":"alice","attributes":{"command_line":"/bin/ls -la /tmp","image":"/bin/ls","parent_image":"/bin/zsh"},"device_id":")" +
          c.device_id + R"(","event_id":")" + id +
          R"(","event_type":"process_start","timestamp":")" + stamp + R"("})";
    }
  }
  return body + "]}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s CERT KEY [--collectors N] [--batches N] [--interval S] [--rules DIR]\n",
                 argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  int collectors = 200, batches = 10;
  double interval = 0;
  int bulk_threads = 64;  // as `standalone serve`
  int analysts = 20;
  bool drain = false;  // wait for the whole job queue, not only the alerts, and time it
  int64_t jobs_per_pass = StandaloneRuntimeConfig{}.worker_jobs_per_pass;
  fs::path rules = fs::path(VARNHOLT_ROOT_DIR) / "data" / "rules";
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--collectors") collectors = std::atoi(argv[i + 1]);
    if (flag == "--batches") batches = std::atoi(argv[i + 1]);
    if (flag == "--interval") interval = std::atof(argv[i + 1]);
    if (flag == "--rules") rules = argv[i + 1];
    if (flag == "--bulk-threads") bulk_threads = std::atoi(argv[i + 1]);
    if (flag == "--jobs-per-pass") jobs_per_pass = std::atoi(argv[i + 1]);
    if (flag == "--analysts") analysts = std::atoi(argv[i + 1]);
    if (flag == "--drain") drain = std::atoi(argv[i + 1]) != 0;
  }

  char pattern[] = "/tmp/varnholt-serve-bench-XXXXXX";
  fs::path dir = mkdtemp(pattern);
  StandaloneRuntimeConfig config;
  config.settings.database_path = (dir / "appliance.db").string();
  config.rules_directory = rules;
  config.secret_directory = dir / "secrets";
  config.admin_origin = "https://localhost:8443";
  config.rp_id = "localhost";
  config.worker_jobs_per_pass = jobs_per_pass;
  config.credential_resolver = [](const StandaloneSecretBundle&) {
    return std::make_unique<PlainSecretResolver>();
  };
  auto runtime = build_standalone_runtime(config);

  std::vector<Collector> fleet;
  {
    Timestamp now = Timestamp::now_utc();
    runtime->store().create_tenant("bench", "bench", "Bench", now);
    for (int i = 0; i < collectors; ++i) {
      Collector c{"mac-" + std::to_string(i), "cred-" + std::to_string(i),
                  base64url_encode(random_bytes(32))};
      runtime->store().register_device("bench", c.device_id, c.device_id, "macos", now);
      runtime->store().register_device_credential(c.credential_id, "bench", c.device_id,
                                                  "initial enrollment", c.secret, "iv", now,
                                                  now.plus_micros(int64_t{86400} * 1'000'000 * 30));
      fleet.push_back(std::move(c));
    }
  }

  // The analysts: the first administrator, bootstrapped with a software
  // passkey, invites each; each accepts with a passkey of their own.
  std::vector<std::string> analyst_cookies;
  if (analysts > 0) {
    const std::string origin = config.admin_origin;
    identity::HumanIdentityService& people = *runtime->identity();
    Timestamp now = Timestamp::now_utc();
    identity::testing::SoftwareAuthenticator admin_key("localhost", origin);
    std::string token = people.issue_bootstrap_token(now);
    auto ceremony = people.begin_bootstrap(token, "bench-people", "Bench people",
                                           "admin@bench.test", "Admin", now);
    auto admin = people.complete_bootstrap(token, ceremony.challenge_id,
                                           admin_key.create(ceremony.options), now);
    for (int i = 0; i < analysts; ++i) {
      auto invite =
          people.issue_human_invite(admin.principal, "analyst" + std::to_string(i) + "@bench.test",
                                    "Analyst " + std::to_string(i), "responder", now);
      identity::testing::SoftwareAuthenticator key("localhost", origin);
      auto accept = people.begin_human_invite(invite.token, now);
      auto session = people.complete_human_invite(invite.token, accept.challenge_id,
                                                  key.create(accept.options), now);
      analyst_cookies.push_back(std::string(kSessionCookie) + "=" + session.token);
    }
  }

  net::HttpsServer::Options options;
  options.certificate_file = argv[1];
  options.private_key_file = argv[2];
  options.port = 0;
  options.io_threads = 1;
  options.worker_threads = 4;
  options.bulk_threads = static_cast<size_t>(bulk_threads);
  net::HttpsServer server(options);
  runtime->app().install(server);
  server.start();
  const uint16_t port = server.port();

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

  std::mutex mutex;
  std::unordered_map<std::string, Clock::time_point> sent_at;  // alerting event id -> send time
  std::vector<double> request_ms, health_ms, alert_ms, analyst_ms;
  std::map<int, int64_t> analyst_statuses;
  std::map<int, int64_t> statuses;
  std::atomic<int64_t> accepted{0};
  std::atomic<bool> load_done{false}, watching{true};

  // /health every 50 ms, throughout.
  std::thread prober([&] {
    Connection connection(ctx, port);
    const std::string request = "GET /health HTTP/1.1\r\nHost: localhost:8443\r\n\r\n";
    while (!load_done) {
      auto start = Clock::now();
      int status = connection.exchange(request);
      double ms = ms_since(start);
      {
        std::lock_guard lock(mutex);
        health_ms.push_back(ms);
        ++statuses[status == 200 ? 1200 : 1000 + status];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  // Notes each alert when its commit becomes visible.
  std::thread watcher([&] {
    auto connection = runtime->database().connect();
    auto query =
        connection.prepare("SELECT rowid, event_id FROM alerts WHERE rowid > ? ORDER BY rowid");
    int64_t last = 0;
    while (watching) {
      query.reset();
      query.bind(1, last);
      auto now = Clock::now();
      std::vector<std::string> seen;
      while (query.step()) {
        last = query.integer(0);
        seen.push_back(query.text(1));
      }
      if (!seen.empty()) {
        std::lock_guard lock(mutex);
        for (const auto& id : seen) {
          auto found = sent_at.find(id);
          if (found != sent_at.end()) {
            alert_ms.push_back(
                std::chrono::duration<double, std::milli>(now - found->second).count());
            sent_at.erase(found);
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  // Each analyst: the dashboard's projections and the case list, once a
  // second, until the collectors are done.
  static const char* kAnalystPaths[] = {"/v1/dashboard/summary",   "/v1/dashboard/posture",
                                        "/v1/dashboard/devices",   "/v1/dashboard/cases",
                                        "/v1/dashboard/responses", "/v1/cases"};
  std::vector<std::thread> analyst_threads;
  for (int a = 0; a < analysts; ++a) {
    analyst_threads.emplace_back([&, a] {
      Connection connection(ctx, port);
      // Spread over the first second so the analysts do not ask in step.
      auto next = Clock::now() + std::chrono::milliseconds(1000 * a / std::max(analysts, 1));
      while (!load_done) {
        std::this_thread::sleep_until(next);
        next += std::chrono::seconds(1);
        for (const char* path : kAnalystPaths) {
          std::string request = std::string("GET ") + path +
                                " HTTP/1.1\r\nHost: localhost:8443\r\nCookie: " +
                                analyst_cookies[static_cast<size_t>(a)] + "\r\n\r\n";
          auto start = Clock::now();
          int status = connection.exchange(request);
          double ms = ms_since(start);
          std::lock_guard lock(mutex);
          analyst_ms.push_back(ms);
          ++analyst_statuses[status];
        }
      }
    });
  }

  auto load_start = Clock::now();
  std::vector<std::thread> senders;
  for (int i = 0; i < collectors; ++i) {
    senders.emplace_back([&, i] {
      const Collector& c = fleet[static_cast<size_t>(i)];
      Connection connection(ctx, port);
      auto first = load_start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(interval * i / collectors));
      for (int b = 0; b < batches; ++b) {
        if (interval > 0) {
          std::this_thread::sleep_until(first + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(interval * b)));
        }
        std::string body = batch_body(c, b, Timestamp::now_utc().record_text());
        std::string request = signed_post(c, body);
        auto start = Clock::now();
        {
          std::lock_guard lock(mutex);
          sent_at[c.device_id + "-b" + std::to_string(b) + "-e0"] = start;
        }
        std::string answer;
        int status = connection.exchange(request, &answer);
        double ms = ms_since(start);
        if (status == 202) accepted += 100;
        std::lock_guard lock(mutex);
        request_ms.push_back(ms);
        ++statuses[status];
      }
    });
  }
  const double writer_before = thread_cpu_seconds("vh-db-writer");
  for (auto& t : senders) t.join();
  double load_seconds = ms_since(load_start) / 1000;
  const double writer_seconds = thread_cpu_seconds("vh-db-writer") - writer_before;
  load_done = true;
  prober.join();
  for (auto& t : analyst_threads) t.join();
  // Let detection catch up (bounded), then stop watching. With --drain, the
  // whole queue: every job finished, however long the backlog takes.
  auto drain_start = Clock::now();
  int64_t backlog_at_stop = -1, unfinished = 0;
  auto unfinished_jobs = [&] {
    int64_t n = 0;
    for (const char* status : {"pending", "leased", "retry"}) {
      n += runtime->store().job_counts("bench").at(parse_job_status(status));
    }
    return n;
  };
  if (drain) backlog_at_stop = unfinished = unfinished_jobs();
  while (drain || ms_since(drain_start) < 120'000) {
    if (drain) {
      unfinished = unfinished_jobs();
      if (unfinished == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    {
      std::lock_guard lock(mutex);
      if (sent_at.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double drain_seconds = ms_since(drain_start) / 1000;
  watching = false;
  watcher.join();
  if (auto error = runtime->supervisor().status().last_error) {
    std::printf("  supervisor error: %s\n", error->c_str());
  }
  server.stop();
  runtime->close();
  SSL_CTX_free(ctx);

  int64_t server_errors = 0;
  std::string status_text;
  for (auto [status, n] : statuses) {
    int code = status >= 1000 ? status - 1000 : status;
    if (code >= 500 || code == 0) server_errors += n;
    status_text +=
        (status >= 1000 ? " health " : " ") + std::to_string(code) + "x" + std::to_string(n);
  }
  std::printf(
      "serve, %d collectors x %d batches of 100 events%s\n", collectors, batches,
      interval > 0
          ? (", one every " + std::to_string(static_cast<int>(interval)) + " s each").c_str()
          : ", back to back");
  std::printf("  accepted:        %lld events in %.2f s: %.0f events/s over HTTPS\n",
              static_cast<long long>(accepted.load()), load_seconds,
              static_cast<double>(accepted.load()) / load_seconds);
  if (interval <= 0 && accepted.load() > 0) {
    // Steadier than the rate on a machine whose speed drifts: what one
    // event costs the thread that every write waits for.
    std::printf("  writer thread:   %.1f%% busy, %.1f us of CPU per event\n",
                100 * writer_seconds / load_seconds,
                1e6 * writer_seconds / static_cast<double>(accepted.load()));
  }
  std::printf("  ingest request:  p50 %.1f ms, p99 %.1f ms (%zu requests)\n",
              percentile(request_ms, 0.5), percentile(request_ms, 0.99), request_ms.size());
  std::printf("  /health:         p50 %.1f ms, p99 %.1f ms (%zu probes)\n",
              percentile(health_ms, 0.5), percentile(health_ms, 0.99), health_ms.size());
  if (analysts > 0) {
    std::string analyst_text;
    for (auto [status, n] : analyst_statuses) {
      if (status >= 500 || status == 0) server_errors += n;
      analyst_text += " " + std::to_string(status) + "x" + std::to_string(n);
    }
    std::printf("  analysts:        %d signed in, p50 %.1f ms, p99 %.1f ms (%zu requests;%s)\n",
                analysts, percentile(analyst_ms, 0.5), percentile(analyst_ms, 0.99),
                analyst_ms.size(), analyst_text.c_str());
  }
  std::printf("  mac-to-alert:    p50 %.0f ms, p99 %.0f ms (%zu alerts, %zu not seen)\n",
              percentile(alert_ms, 0.5), percentile(alert_ms, 0.99), alert_ms.size(),
              sent_at.size());
  if (drain) {
    std::printf(
        "  drain:           %lld jobs unfinished when ingestion stopped, drained in %.1f s"
        " (%.0f events/s)\n",
        static_cast<long long>(backlog_at_stop), drain_seconds,
        static_cast<double>(backlog_at_stop) / std::max(drain_seconds, 1e-3));
  }
  std::printf("  statuses:       %s; 5xx or failed: %lld\n", status_text.c_str(),
              static_cast<long long>(server_errors));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return server_errors == 0 ? 0 : 1;
}
