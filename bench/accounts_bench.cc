// Load targets and timings for `scripts/bench accounts`.
//
//   accounts_bench paths
//     20 networks of 500 endpoint accounts (10,000), each with a live
//     session and an unclaimed grant. Times the work of one sign-in beyond
//     its password derivation, `me`, and a new enrollment grant; then the
//     same without the indexes the two sweeps use (expired sessions, the
//     account's earlier grants), to show what they save.
//   accounts_bench serve CERT KEY PORT
//     The composed appliance with one endpoint account
//     "ada@north.corp.example", until SIGTERM.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "appliance/data/secrets.h"
#include "appliance/data/store.h"
#include "appliance/http/runtime.h"
#include "appliance/identity/endpoint_accounts.h"
#include "appliance/identity/password_hasher.h"
#include "base/crypto.h"
#include "bench_support.h"
#include "net/server.h"

namespace {

using namespace varnholt;
namespace fs = std::filesystem;

// Builds a throwaway appliance in a temporary directory and either times account operations in
// process or serves one account over HTTPS. Both modes build the runtime from the same
// configuration and write rows straight into its database, so the services meet stored accounts
// that never went through enrollment or setup calls. The timing mode measures twice on the same
// data, before and after two indexes are dropped, and the gap between the two printed lines is the
// result. Both modes close and destroy the runtime before deleting its directory.
constexpr const char* kPassword = "correct horse battery staple";

// mkdtemp fills in the X characters in place and creates the directory, so the pattern has to be a
// writable array. The returned path copies the text before the array goes out of scope.
fs::path temporary_directory() {
  char pattern[] = "/tmp/varnholt-accounts-bench-XXXXXX";
  return mkdtemp(pattern);
}

// The database and the secrets live under dir, so removing dir at the end takes both; the rules
// are read from the source tree.
appliance::StandaloneRuntimeConfig config_in(const fs::path& dir) {
  appliance::StandaloneRuntimeConfig config;
  config.settings.database_path = (dir / "appliance.db").string();
  config.settings.network_base_domain = "corp.example";
  config.rules_directory = fs::path(VARNHOLT_ROOT_DIR) / "data" / "rules";
  config.secret_directory = dir / "secrets";
  config.admin_origin = "https://localhost:8443";
  config.rp_id = "localhost";
  return config;
}

// Networks n0..n19 with login domains, and their people: account a-<i> in
// network n<i / 500>, setup complete, password kPassword for a-0 (the one
// that signs in) and a placeholder for the rest.
void seed(appliance::StandaloneRuntime& runtime, int networks, int per_network) {
  // Uses the runtime's own pepper, so that the hash stored for a-0 matches what the account
  // service checks at login.
  identity::PasswordHasher hasher(runtime.secrets().session_pepper().view());
  sqlite::Connection connection = runtime.database().connect();
  // One transaction for the whole seed means one commit instead of one per statement.
  sqlite::Transaction transaction(connection);
  sqlite::Statement tenants = connection.prepare(R"sql(
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 - 1)
    INSERT INTO tenants SELECT 'n' || i, 'north' || i, 'North ' || i, 'active',
      '2026-01-01T00:00:00.000000Z' FROM n)sql");
  tenants.bind(1, networks).run();
  // The slug north0 becomes north0.corp.example, the same domain the usernames below are built
  // with; the two formulas must stay in step.
  connection.execute(R"sql(
    INSERT INTO network_namespaces SELECT tenant_id, slug || '.corp.example', created_at
      FROM tenants WHERE tenant_id LIKE 'n%')sql");
  sqlite::Statement accounts = connection.prepare(R"sql(
    WITH RECURSIVE a(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM a WHERE i < ?1 - 1)
    INSERT INTO endpoint_accounts (tenant_id, account_id, username, display_name, password_hash,
      password_version, setup_completed_at, status, created_at)
      SELECT 'n' || (i / ?2), 'a-' || i, 'p' || i || '@north' || (i / ?2) || '.corp.example',
        'Person', 'placeholder', 1, '2026-01-01T00:00:00.000000Z', 'active',
        '2026-01-01T00:00:00.000000Z' FROM a)sql");
  // Both values are bound as integers, so i / ?2 divides whole: with 500 per network, account 499
  // falls in n0, 500 in n1 and 9,999 in n19.
  accounts.bind(1, networks * per_network).bind(2, per_network).run();
  sqlite::Statement real = connection.prepare(
      "UPDATE endpoint_accounts SET password_hash = ?1 WHERE account_id = 'a-0'");
  // Hashing is slow by design, so only the account that signs in gets a real hash.
  real.bind(1, hasher.hash(kPassword)).run();
  // A live session and an unclaimed grant for everybody.
  connection.execute(R"sql(
    INSERT INTO endpoint_sessions SELECT lower(hex(randomblob(32))), tenant_id, account_id, 1,
      '2099-01-01T00:00:00.000000Z' FROM endpoint_accounts;
    INSERT INTO enrollment_tokens (token_id, tenant_id, token_hash, expected_device_id,
      created_by, created_at, expires_at)
      SELECT 'g-' || account_id, tenant_id, lower(hex(randomblob(32))), 'mac-' || account_id,
        account_id, '2026-01-01T00:00:00.000000Z', '2099-01-01T00:00:00.000000Z'
      FROM endpoint_accounts;
    INSERT INTO account_enrollment_grants SELECT 'g-' || account_id, tenant_id, account_id, 1
      FROM endpoint_accounts;)sql");
  transaction.commit();
}

// Uses the median so that one stalled round does not move the figure. For an even count it takes
// the upper middle value: 50 rounds give index 25, the 26th smallest. rounds must be at least 1,
// or there is no element to return.
double median_ms(int rounds, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(bench::seconds_since(start) * 1000);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

int paths() {
  const fs::path dir = temporary_directory();
  appliance::StandaloneRuntimeConfig config = config_in(dir);
  auto runtime = appliance::build_standalone_runtime(config);
  seed(*runtime, 20, 500);
  // This refers into the runtime, so it must not be used after runtime.reset() below.
  const identity::EndpointAccountService& accounts = *runtime->app().services().accounts;
  identity::PasswordHasher hasher(runtime->secrets().session_pepper().view());
  const std::string username = "p0@north0.corp.example";

  auto measure = [&](const char* label) {
    const Timestamp now = Timestamp::now_utc();
    // Each sign-in is paired with a dummy verification just before it, so
    // the derivation's own jitter cancels out of the difference.
    std::vector<double> outside;
    // Keeps the token of the last sign-in, which the me and grant timings then use.
    std::string token;
    for (int i = 0; i < 15; ++i) {
      auto start = std::chrono::steady_clock::now();
      hasher.dummy_verify(kPassword);
      const double derivation = bench::seconds_since(start);
      start = std::chrono::steady_clock::now();
      token = accounts.login(username, kPassword, now)["token"].get<std::string>();
      // A dummy run of 62.0 ms followed by a login of 65.5 ms records 3.5 ms. A single pair can
      // come out negative when the dummy run was the slower one, which is why the median of all
      // pairs is reported.
      outside.push_back((bench::seconds_since(start) - derivation) * 1000);
    }
    std::sort(outside.begin(), outside.end());
    const double me = median_ms(50, [&] { accounts.me(token, now); });
    // Counts up before use, so one pass asks for mac-1 to mac-50 without repeating a name. The
    // seeded grants use names such as mac-a-0 and do not collide.
    int device = 0;
    const double grant = median_ms(
        50, [&] { accounts.enrollment_grant(token, "mac-" + std::to_string(++device), now); });
    std::printf(
        "%s: sign-in beyond its derivation %.2f ms (median of 15 pairs); me %.3f ms; "
        "enrollment grant %.3f ms\n",
        label, outside[outside.size() / 2], me, grant);
  };
  std::printf("10,000 accounts in 20 networks, 10,000 live sessions, 10,000 unclaimed grants\n");
  measure("as built");
  {
    // The names must match the schema, because DROP INDEX without IF EXISTS fails on an unknown
    // index. The block closes this connection before the second measurement.
    sqlite::Connection connection = runtime->database().connect();
    connection.execute(
        "DROP INDEX idx_endpoint_sessions_expiry; DROP INDEX idx_account_grants_account;");
  }
  measure("without the two sweep indexes");
  runtime->close();
  runtime.reset();
  fs::remove_all(dir);
  return 0;
}

int serve(const std::string& cert, const std::string& key, int port) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Threads inherit the signal mask, so the signals are blocked before the runtime and server can
  // start any. Otherwise SIGTERM could end the process by its default action instead of waiting
  // for sigwait.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const fs::path dir = temporary_directory();
  auto runtime = appliance::build_standalone_runtime(config_in(dir));
  {
    identity::PasswordHasher hasher(runtime->secrets().session_pepper().view());
    sqlite::Connection connection = runtime->database().connect();
    connection.execute(
        "INSERT INTO tenants VALUES ('north', 'north', 'North', 'active', "
        "'2026-01-01T00:00:00.000000Z');"
        "INSERT INTO network_namespaces VALUES ('north', 'north.corp.example', "
        "'2026-01-01T00:00:00.000000Z');");
    // Unlike seed, this leaves password_version and setup_completed_at to the schema.
    sqlite::Statement account = connection.prepare(
        "INSERT INTO endpoint_accounts (tenant_id, account_id, username, display_name, "
        "password_hash, status, created_at) VALUES ('north', 'ada', 'ada@north.corp.example', "
        "'Ada', ?1, 'active', '2026-01-01T00:00:00.000000Z')");
    account.bind(1, hasher.hash(kPassword)).run();
  }
  net::HttpsServer::Options options;
  options.certificate_file = cert;
  options.private_key_file = key;
  options.host = "127.0.0.1";
  options.port = static_cast<uint16_t>(port);
  net::HttpsServer server(options);
  // The handlers are installed before the server starts, so the first connection already finds
  // them.
  runtime->app().install(server);
  server.start();
  std::printf("listening on %u\n", server.port());
  // Output to a pipe is buffered in full, so without the flush a script waiting for this line
  // would not see it.
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  // The server stops first because its handlers use the runtime that is closed next.
  server.stop();
  runtime->close();
  runtime.reset();
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "paths" && argc == 2) return paths();
  if (mode == "serve" && argc == 5) return serve(argv[2], argv[3], std::atoi(argv[4]));
  std::fprintf(stderr, "usage: %s paths | serve CERT KEY PORT\n", argv[0]);
  return 2;
}
