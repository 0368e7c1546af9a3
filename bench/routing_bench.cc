// Load targets and timings for `scripts/bench routing`.
//
//   routing_bench serve CERT KEY PORT plain|routing
//     One route, GET /health, answering a small fixed JSON body. With
//     "routing" every request first passes the host routing of the
//     appliance, built over a network service with a base domain and 200
//     networks, installed as the application installs it.
//   routing_bench list [EVENTS]
//     Lists 200 networks with their counts for the owner on a database that
//     also holds EVENTS events (1,000,000 by default); prints the median and
//     worst of 20 listings in milliseconds.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "appliance/data/audit_log.h"
#include "appliance/data/database.h"
#include "appliance/http/routing.h"
#include "appliance/identity/human_identity_service.h"
#include "appliance/identity/network_service.h"
#include "base/crypto.h"
#include "bench_support.h"
#include "net/server.h"
#include "support/run_binary.h"

namespace {

using namespace varnholt;

// Both modes build the same seeded database and service stack, then exercise one part of it. The
// serve mode seeds no events, optionally hooks the host check in front of the route, and holds the
// main thread until a signal asks it to stop. The list mode seeds events first and then times
// repeated listings made as the seeded owner. The exit status reports whether the work ran as
// expected, not whether a speed target was met.
constexpr const char* kBody = R"({"status":"ok","service":"varnholt-bench"})";

// An appliance database with an owner and 200 networks, each with a few
// devices, endpoint accounts and reset requests, and `events` events.
struct NetworkAppliance {
  explicit NetworkAppliance(int64_t events) {
    database.initialize();
    sqlite::Connection connection = database.connect();
    // One transaction spans all the inserts, so SQLite does not pay for a commit per statement.
    sqlite::Transaction transaction(connection);
    // The modulo arithmetic spreads rows evenly: 2,000 devices over 200 networks give 10 each,
    // 4,000 accounts give 20 each. Because 200 is a multiple of 5, account status follows the
    // network: every account of t0, t5 and so on is disabled. In the last insert, substr from 6
    // skips the five characters of "acct-", so "acct-12" yields 12 and gets a reset request.
    connection.execute(R"sql(
      WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199)
      INSERT INTO tenants SELECT 't' || i, 'net-' || i, 'Network ' || i, 'active',
        printf('2026-01-01T00:%02d:%02d.000000Z', i / 60, i % 60) FROM n;
      INSERT INTO users VALUES ('t0', 'owner', 'owner@example.org', 'Owner', 'admin', 'active',
        '2026-01-01T00:00:00.000000Z');
      INSERT INTO platform_owners VALUES (1, 't0', 'owner', '2026-01-01T00:00:00.000000Z');
      INSERT INTO network_namespaces SELECT tenant_id, slug || '.corp.example', created_at
        FROM tenants;
      WITH RECURSIVE d(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM d WHERE i < 1999)
      INSERT INTO devices (tenant_id, device_id, display_name, platform, status)
        SELECT 't' || (i % 200), 'mac-' || i, 'Mac', 'macos',
          CASE WHEN i % 7 = 0 THEN 'revoked' ELSE 'active' END FROM d;
      WITH RECURSIVE a(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM a WHERE i < 3999)
      INSERT INTO endpoint_accounts (tenant_id, account_id, username, display_name,
        password_hash, status, created_at)
        SELECT 't' || (i % 200), 'acct-' || i, 'person' || i || '@corp.example', 'Person',
          'hash', CASE WHEN i % 5 = 0 THEN 'disabled' ELSE 'active' END,
          '2026-01-01T00:00:00.000000Z' FROM a;
      INSERT INTO password_reset_requests SELECT 'reset-' || account_id, tenant_id, account_id,
        '2026-01-02T00:00:00.000000Z', NULL, NULL FROM endpoint_accounts
        WHERE CAST(substr(account_id, 6) AS INTEGER) % 3 = 0;
    )sql");
    // Both bounds are inclusive. Since 2000 is a multiple of 200, an event's device belongs to its
    // own network: event 2201 goes to t1 and mac-201, which is also in t1.
    sqlite::Statement insert = connection.prepare(R"sql(
      WITH RECURSIVE e(i) AS (SELECT ?1 UNION ALL SELECT i + 1 FROM e WHERE i < ?2)
      INSERT INTO events (tenant_id, event_id, event_type, occurred_at, received_at, actor,
        device_id, payload_json, payload_sha256)
        SELECT 't' || (i % 200), printf('%032x', i), 'process_execution',
          '2026-01-03T00:00:00.000000Z', '2026-01-03T00:00:00.000000Z', 'device:mac',
          'mac-' || (i % 2000), '{}', printf('%064x', i) FROM e
    )sql");
    // With 250,000 events the ranges are 0-99,999, 100,000-199,999 and 200,000-249,999. Zero
    // events must skip the loop, because the recursive query yields its first row before testing
    // the upper bound.
    for (int64_t first = 0; first < events; first += 100'000) {
      insert.bind(1, first).bind(2, std::min(events, first + 100'000) - 1).run();
    }
    transaction.commit();
  }

  // The ids and role must match the user and platform owner rows seeded above.
  identity::SessionPrincipal owner() const {
    identity::SessionPrincipal principal;
    principal.tenant_id = "t0";
    principal.user_id = "owner";
    principal.role = "admin";
    return principal;
  }

  // Declaration order matters: each service is built from members above it, and destruction runs
  // in reverse, so the directory outlives the database. All of them are constructed before the
  // constructor body calls initialize().
  testing::TempDir dir;
  appliance::StandaloneDatabase database{(dir / "appliance.db").string(), 5000};
  appliance::StandaloneAuditLog audit{database, std::string(32, 'a')};
  identity::HumanIdentityService identity{
      database,
      std::make_shared<identity::WebAuthnPasskeyAdapter>("localhost", "Bench", "https://localhost"),
      std::string(32, 's'), std::string(32, 'r'), &audit};
  // The base domain must agree with the suffix seeded into network_namespaces.
  identity::NetworkService networks{database, identity, audit, "corp.example"};
};

int serve(const std::string& cert, const std::string& key, int port, bool routing) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before the server starts, so threads it creates inherit the mask and a signal stays
  // pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  NetworkAppliance appliance(0);
  appliance::NetworkRoutingService routes(&appliance.networks,
                                          "https://127.0.0.1:" + std::to_string(port));
  net::HttpsServer::Options options;
  options.certificate_file = cert;
  options.private_key_file = key;
  options.port = static_cast<uint16_t>(port);
  options.max_requests_per_connection = 1'000'000;
  net::HttpsServer server(options);
  // The appliance is built in either case, so the two modes differ only in this hook.
  if (routing) {
    server.before_body_inline(
        [&routes](const net::HttpRequest& request) { return routes.check(request); });
  }
  server.route("GET", "/health",
               [](net::HttpRequest&) { return net::HttpResponse::json(200, kBody); });
  server.start();
  std::printf("listening on %u\n", server.port());
  // Piped output is buffered, so without the flush a waiting script would not see the line.
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  server.stop();
  return 0;
}

int list(int64_t events) {
  NetworkAppliance appliance(events);
  std::vector<double> timings;
  size_t rows = 0;
  // 21 runs leave 20 timings; seeding is outside the clock.
  for (int run = 0; run < 21; ++run) {
    const auto start = std::chrono::steady_clock::now();
    rows = appliance.networks.list_networks(appliance.owner()).size();
    if (run > 0) timings.push_back(bench::seconds_since(start) * 1000);  // the first warms up
  }
  std::sort(timings.begin(), timings.end());
  std::printf("networks listed: %zu; events in the database: %lld\n", rows,
              static_cast<long long>(events));
  // Of 20 sorted timings, index 10 is the upper of the two middle values.
  std::printf("list_networks median %.2f ms, worst %.2f ms (target < 50 ms)\n",
              timings[timings.size() / 2], timings.back());
  return rows == 200 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // A wrong argument count for serve falls through to the usage text.
  if (mode == "serve" && argc == 6) {
    return serve(argv[2], argv[3], std::atoi(argv[4]), std::string(argv[5]) == "routing");
  }
  if (mode == "list") return list(argc > 2 ? std::atoll(argv[2]) : 1'000'000);
  std::fprintf(stderr, "usage: %s serve CERT KEY PORT plain|routing | list [EVENTS]\n", argv[0]);
  return 2;
}
