// Administrator identity benchmark, on a database file in a temporary
// directory (WAL, full synchronous writes, as the appliance runs it).
//
// 1. The per-request check of the analyst routes: authenticate_session
//    (one indexed read and the last-seen write) followed by verify_csrf, with
//    10,000 live sessions stored; and the query plan of the session read.
// 2. Passkey verification: an ES256 assertion, and registrations with
//    attestation "none" and "packed".
// 3. Password derivations: the cost of one, and how fast a third concurrent
//    derivation is refused while two run.
//
// Usage: identity_bench [live-sessions] (default 10000)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../tests/appliance/identity/software_authenticator.h"
#include "appliance/identity/human_identity_service.h"
#include "appliance/identity/password_hasher.h"

using varnholt::Json;
using varnholt::Timestamp;
using varnholt::appliance::StandaloneAuditLog;
using varnholt::appliance::StandaloneDatabase;
using namespace varnholt::identity;
using Clock = std::chrono::steady_clock;

namespace {

// All three values are microseconds. The percentiles are real samples picked from the sorted list,
// not interpolated values.
struct Figures {
  double mean_us, p50_us, p99_us;
};

// Runs body on the calling thread and times each call by itself, passing the iteration number so a
// caller can vary its input or pick a prepared one. iterations must be at least 1, because the
// result divides by it and indexes into the samples.
template <typename F>
Figures measure(int iterations, F&& body) {
  std::vector<double> samples;
  // Reserving up front keeps reallocation of the sample list out of the loop.
  samples.reserve(static_cast<size_t>(iterations));
  for (int i = 0; i < iterations; ++i) {
    auto start = Clock::now();
    body(i);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  double sum = 0;
  for (double s : samples) sum += s;
  // Integer positions in the sorted list: 2000 samples give p50 at index 1000 and p99 at index
  // 1980. With only 5 samples, 5 * 99 / 100 is 4, so p99 is simply the slowest call.
  return {sum / iterations, samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

void print(const char* what, const Figures& f) {
  std::printf("%-58s mean %8.1f us  p50 %8.1f us  p99 %8.1f us\n", what, f.mean_us, f.p50_us,
              f.p99_us);
}

}  // namespace

int main(int argc, char** argv) {
  const int live_sessions = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::string origin = "https://localhost:8443";
  // The process id in the name keeps two runs at the same time from sharing a database.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vh-identity-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    // The database, the service and everything built on them live in this inner block, so they are
    // destroyed before remove_all deletes the directory.
    StandaloneDatabase database((dir / "data" / "appliance.db").string(), 5000);
    database.initialize();
    StandaloneAuditLog audit(database, std::string(32, 'a'));
    auto adapter_owner =
        std::make_shared<WebAuthnPasskeyAdapter>("localhost", "Varnholt Standalone", origin);
    const WebAuthnPasskeyAdapter& adapter = *adapter_owner;
    // The service shares ownership of the adapter, while the passkey measurements further down
    // call the same adapter directly and so leave the service's own work out.
    HumanIdentityService service(database, adapter_owner, varnholt::random_bytes(32),
                                 varnholt::random_bytes(32), &audit);
    // Built with the same "localhost" and origin as the adapter, since WebAuthn responses are
    // bound to both.
    testing::SoftwareAuthenticator key("localhost", origin);
    Timestamp now = Timestamp::now_utc();

    // Signs in one administrator: the token opens a ceremony, the software key answers its
    // options, and completing it with the same token and challenge id yields the session whose
    // token and CSRF token the checks below use.
    std::string token = service.issue_bootstrap_token(now);
    AuthCeremony ceremony =
        service.begin_bootstrap(token, "acme", "Acme", "ada@example.org", "Ada", now);
    SessionIssue admin =
        service.complete_bootstrap(token, ceremony.challenge_id, key.create(ceremony.options), now);

    // Other people's sessions fill the table: the check must not depend on them.
    {
      varnholt::sqlite::Connection connection = database.connect();
      // One transaction holds all the rows, so the fill pays for a single commit instead of a
      // synchronous write per session.
      varnholt::sqlite::Transaction transaction(connection);
      varnholt::sqlite::Statement insert = connection.prepare(
          "INSERT INTO sessions (tenant_id, session_id, user_id, secret_hash, csrf_hash, "
          "created_at, expires_at, "
          "last_seen_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?6)");
      // Starts at 1 because the administrator's own session is already stored: 10000 live sessions
      // means 9999 inserts. The hashes are random and belong to no usable token. Expiry is 28800
      // seconds, or eight hours, after now, and ?6 fills both created_at and last_seen_at.
      for (int i = 1; i < live_sessions; ++i) {
        insert.bind(1, admin.principal.tenant_id)
            .bind(2, varnholt::random_uuid4())
            .bind(3, admin.principal.user_id)
            .bind(4, varnholt::hex_encode(varnholt::random_bytes(32)))
            .bind(5, varnholt::hex_encode(varnholt::random_bytes(32)))
            .bind(6, now.utc_text())
            .bind(7, now.plus_micros(28800LL * 1'000'000).utc_text());
        insert.run();
      }
      transaction.commit();
    }
    {
      varnholt::sqlite::Connection connection = database.connect();
      // EXPLAIN QUERY PLAN describes the join without running it, so ?1 can stay unbound. Column 3
      // of each row holds the readable detail.
      varnholt::sqlite::Statement plan = connection.prepare(
          "EXPLAIN QUERY PLAN SELECT s.tenant_id FROM sessions s JOIN users u ON u.tenant_id = "
          "s.tenant_id "
          "AND u.user_id = s.user_id JOIN tenants t ON t.tenant_id = s.tenant_id WHERE "
          "s.session_id = ?1");
      std::printf("session read plan:\n");
      while (plan.step()) std::printf("  %s\n", plan.text(3).c_str());
    }
    std::printf("live sessions: %d\n", live_sessions);
    print("reference: StandaloneDatabase::connect() alone",
          measure(2000, [&](int) { varnholt::sqlite::Connection c = database.connect(); }));
    // The time passed in moves on by one microsecond per call, so all 3000 calls span only 3 ms of
    // session time. The principal from the first step is what the CSRF check is made against.
    print("authenticate_session + verify_csrf", measure(3000, [&](int i) {
            SessionPrincipal p = service.authenticate_session(admin.token, now.plus_micros(i));
            service.verify_csrf(p, admin.csrf_token);
          }));
    {
      // The floor: the same indexed read and last-seen write on the thread's
      // kept connection, without the digests and checks around them.
      varnholt::sqlite::Connection& held = database.thread_connection();
      const std::string id = admin.principal.session_id;
      print("reference: session read + last-seen write, held connection", measure(3000, [&](int i) {
              // Both statements are prepared inside the timed body, so the cost of preparing them
              // is part of this figure.
              varnholt::sqlite::Statement read = held.prepare(
                  "SELECT s.secret_hash, s.csrf_hash, s.expires_at, u.role, u.status, t.status "
                  "FROM sessions s "
                  "JOIN users u ON u.tenant_id = s.tenant_id AND u.user_id = s.user_id "
                  "JOIN tenants t ON t.tenant_id = s.tenant_id WHERE s.session_id = ?1");
              read.bind(1, id);
              read.step();
              // Ends the read before the update starts, so the select does not hold its read
              // snapshot open across the write.
              read.reset();
              held.prepare("UPDATE sessions SET last_seen_at = ?1 WHERE session_id = ?2")
                  .bind(1, now.plus_micros(i).utc_text())
                  .bind(2, id)
                  .run();
            }));
    }
    // The refusal arrives as an exception, so the cost of throwing and catching it is included in
    // the time.
    print("refused: unknown session id (no write)", measure(3000, [&](int) {
            try {
              service.authenticate_session("00000000-0000-4000-8000-000000000000.x", now);
            } catch (const SessionError&) {
            }
          }));

    // Passkey verification.
    std::string challenge = varnholt::random_bytes(32);
    Json get_options = adapter.authentication_options(challenge, {});
    std::string cose = key.public_key_cose();
    std::vector<Json> assertions;
    // Signing happens before the clock starts, leaving only verification to be measured. The count
    // must cover the 2000 iterations below, since iteration i takes assertion i.
    for (int i = 0; i < 2000; ++i) assertions.push_back(key.get(get_options));
    print("verify_authentication (ES256)", measure(2000, [&](int i) {
            adapter.verify_authentication(assertions[static_cast<size_t>(i)], challenge, cose, i);
          }));
    Json create_options = adapter.registration_options("u", "n", "d", challenge, {});
    // The three attestation forms answer the same options and challenge, so the figures differ by
    // the attestation work. Each object is built once and verified repeatedly.
    Json none = key.create(create_options, "none");
    Json packed = key.create(create_options, "packed");
    Json packed_x5c = key.create(create_options, "packed-x5c");
    print("verify_registration (none, ES256)",
          measure(2000, [&](int) { adapter.verify_registration(none, challenge); }));
    print("verify_registration (packed self, ES256)",
          measure(2000, [&](int) { adapter.verify_registration(packed, challenge); }));
    print("verify_registration (packed x5c, ES256)",
          measure(1000, [&](int) { adapter.verify_registration(packed_x5c, challenge); }));
  }
  std::filesystem::remove_all(dir);

  // Password derivations.
  PasswordHasher hasher(std::string(32, 'p'));
  // Each hash overwrites the last, and the final one is what the concurrent verifications below
  // check against.
  std::string stored;
  print("hash (one scrypt derivation)",
        measure(5, [&](int) { stored = hasher.hash("correct horse battery staple"); }));
  std::atomic<int> started{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> busy;
  // Two threads derive back to back until done is set, to keep both derivation slots occupied
  // while the main thread tries for a third.
  for (int i = 0; i < 2; ++i) {
    busy.emplace_back([&] {
      while (!done) {
        ++started;
        hasher.verify("correct horse battery staple", stored);
      }
    });
  }
  while (PasswordDerivationSlot::in_use() < 2) std::this_thread::yield();
  int refused = 0, attempts = 0;
  // Only PasswordBusyError counts as a refusal; the timing covers the whole attempt, including the
  // throw and the catch.
  Figures third = measure(2000, [&](int) {
    ++attempts;
    try {
      hasher.verify("correct horse battery staple", stored);
    } catch (const PasswordBusyError&) {
      ++refused;
    }
  });
  // Must be set before the joins: the threads look at it only between derivations, so each join
  // waits for at most the verification in progress.
  done = true;
  for (auto& t : busy) t.join();
  print("third concurrent derivation (refused)", third);
  std::printf("third derivation refused %d of %d attempts while two ran\n", refused, attempts);
  return 0;
}
