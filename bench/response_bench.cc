// Response governance benchmark: a device's action poll with 10,000 actions
// stored across 1,000 devices, on a database file in a temporary directory
// (WAL, full synchronous writes, as the appliance runs it).
//
// Each device has one live action (the schema allows no more), approved or
// already dispatched, and nine finished ones, so a poll that scanned the
// tenant's actions instead of the device's index range would visit ten
// thousand rows. Polls are signed like a collector's and go through
// poll_device end to end: the signature check with its nonce write (one
// flushed commit), then the sweeps, the read, the dispatch updates with
// their audit entries (a second flushed commit). The authentication alone is
// measured as well, so the poll's own read and dispatch is the difference.
//
// Usage: response_bench [devices] [polls] (defaults 1000 400)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "appliance/data/audit_log.h"
#include "appliance/data/authenticator.h"
#include "appliance/data/database.h"
#include "appliance/data/store.h"
#include "appliance/enrollment/credential_cipher.h"
#include "appliance/investigation/response_service.h"

using varnholt::Timestamp;
using Clock = std::chrono::steady_clock;
namespace appliance = varnholt::appliance;
namespace identity = varnholt::identity;
namespace investigation = varnholt::investigation;
namespace enrollment = varnholt::enrollment;

namespace {

class NoAuthority : public investigation::CurrentAuthority {
 public:
  void require_current_capability(varnholt::sqlite::Connection&, const identity::SessionPrincipal&,
                                  identity::Capability, const Timestamp&) const override {}
};

std::string device_id(int n) {
  return "mac-" + std::to_string(n);
}
std::string secret_of(int n) {
  std::string s = "bench-secret-of-device-" + std::to_string(n);
  s.resize(43, 'x');
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int devices = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int polls = argc > 2 ? std::atoi(argv[2]) : 400;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("varnholt-response-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    appliance::StandaloneDatabase database((dir / "appliance.db").string(), 5000);
    database.initialize();
    appliance::StandaloneStore store(database);
    const Timestamp t0 = Timestamp::parse("2024-05-01T09:00:00Z");
    const std::string t0_text = appliance::utc_text(t0);
    const std::string live_until = appliance::utc_text(t0.plus_micros(900'000'000));
    enrollment::AesGcmDeviceCredentialCipher cipher(std::string(32, 'k'));
    store.create_tenant("t1", "t1", "Bench", t0);
    {
      auto connection = database.connect();
      varnholt::sqlite::Transaction transaction(connection);
      connection.execute(
          "INSERT INTO cases (tenant_id, case_id, title, priority, status, opened_at, updated_at)"
          " VALUES ('t1', 'c1', 'Bench', 'high', 'open', '2024-05-01T08:00:00.000000Z',"
          " '2024-05-01T08:00:00.000000Z')");
      auto device = connection.prepare(
          "INSERT INTO devices (tenant_id, device_id, display_name, platform, status,"
          " enrolled_at) VALUES ('t1', ?1, ?1, 'macos', 'active', ?2)");
      auto credential = connection.prepare(
          "INSERT INTO device_credentials (credential_id, tenant_id, device_id, name,"
          " secret_ciphertext, secret_iv, created_at, expires_at, activated_at)"
          " VALUES (?1, 't1', ?2, 'initial enrollment', ?3, ?4, ?5, '2025-01-01T00:00:00.000000Z',"
          " ?5)");
      // Rows go in as the service leaves them; the triggers allow inserting
      // any state, which is how a long-running appliance's table looks.
      auto action = connection.prepare(
          "INSERT INTO response_actions (tenant_id, action_id, case_id, action_type, target_type,"
          " target_id, rationale, risk_level, status, proposed_by, proposed_at, approved_by,"
          " approved_at, expires_at, dispatch_count, dispatched_at, completed_at)"
          " VALUES ('t1', ?1, 'c1', 'isolate_endpoint', 'device', ?2, 'bench', 'active', ?3,"
          " 'res', ?4, 'rod', ?4, ?5, ?6, ?7, ?8)");
      for (int n = 0; n < devices; ++n) {
        device.bind(1, device_id(n)).bind(2, t0_text).run();
        const std::string id = "cred-" + std::to_string(n);
        const auto sealed = cipher.encrypt(id, secret_of(n));
        credential.bind(1, id)
            .bind(2, device_id(n))
            .bind(3, sealed.ciphertext)
            .bind(4, sealed.iv)
            .bind(5, t0_text)
            .run();
        for (int k = 0; k < 10; ++k) {
          const bool live = k == 9;
          const bool dispatched = live && n % 2 == 1;
          action.bind(1, "action-" + std::to_string(n) + "-" + std::to_string(k))
              .bind(2, device_id(n))
              .bind(3, live ? (dispatched ? "dispatched" : "approved") : "succeeded")
              .bind(4, t0_text)
              .bind(5, live ? live_until : t0_text)
              .bind(6, live ? (dispatched ? 1 : 0) : 1)
              .bind(7, dispatched || !live ? std::optional<std::string>(t0_text) : std::nullopt)
              .bind(8, live ? std::nullopt : std::optional<std::string>(t0_text))
              .run();
        }
      }
      transaction.commit();
    }
    appliance::StandaloneAuditLog audit(database, std::string(32, 'a'));
    appliance::DeviceHmacAuthenticator authenticator(database, cipher, 900);
    NoAuthority authority;
    investigation::StandaloneResponseService service(database, authority, audit, authenticator, 5);

    int nonce = 0;
    auto request_for = [&](int n, const Timestamp& now) {
      appliance::SignedCollectorRequest request{
          "GET",
          "/v1/agent/actions",
          "",
          "cred-" + std::to_string(n),
          now.utc_text(),
          "bench-nonce-" + std::to_string(++nonce) + "-0123456789",
          ""};
      request.signature = varnholt::hmac_sha256_hex(
          secret_of(n), appliance::DeviceHmacAuthenticator::canonical_request(request));
      return request;
    };
    Timestamp now = t0.plus_micros(1'000'000);
    int64_t delivered = 0;
    // Each device is polled at most four times, so no action runs out of
    // deliveries during the run.
    auto start = Clock::now();
    for (int i = 0; i < polls; ++i) {
      now = now.plus_micros(1000);
      const int n = (i * 7919) % devices;
      delivered +=
          static_cast<int64_t>(service.poll_device(request_for(n, now), device_id(n), now).size());
    }
    const double poll_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count() / polls;
    start = Clock::now();
    for (int i = 0; i < polls; ++i) {
      now = now.plus_micros(1000);
      const int n = (i * 7919) % devices;
      authenticator.authenticate(request_for(n, now), now);
    }
    const double auth_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count() / polls;
    // The common case: nothing to deliver. Polled through a service allowed
    // one delivery, devices whose action is already dispatched get none.
    investigation::StandaloneResponseService once(database, authority, audit, authenticator, 1);
    start = Clock::now();
    for (int i = 0; i < polls; ++i) {
      now = now.plus_micros(1000);
      const int n = 2 * ((i * 7919) % (devices / 2)) + 1;
      delivered +=
          static_cast<int64_t>(once.poll_device(request_for(n, now), device_id(n), now).size());
    }
    const double idle_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count() / polls;
    std::printf("devices: %d, actions stored: %d, polls: %d, actions delivered: %lld\n", devices,
                devices * 10, polls, static_cast<long long>(delivered));
    std::printf("poll_device, end to end:       %.3f ms mean\n", poll_ms);
    std::printf("authentication alone:          %.3f ms mean\n", auth_ms);
    std::printf("poll read and dispatch (diff): %.3f ms mean\n", poll_ms - auth_ms);
    std::printf("poll with nothing to deliver:  %.3f ms mean (diff %.3f ms)\n", idle_ms,
                idle_ms - auth_ms);
    std::printf("audit chain valid: %s\n", audit.verify("t1").valid ? "yes" : "NO");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
