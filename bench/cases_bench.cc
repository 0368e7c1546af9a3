// Case workflow benchmark: note, assign and transition with 100,000 cases
// stored, on a database file in a temporary directory (WAL, full
// synchronous writes, as the appliance runs it).
//
// Each figure is the mean over OPERATIONS calls of the service operation,
// end to end: BEGIN IMMEDIATE on the database's writer connection, the case
// read, update, activity row, audit entry with checkpoint, for assign and
// transition the case read back, and the flushed commit. The floor is one
// flushed one-row commit through the same writer; get_case (on a connection
// of its own) and connect() are shown for comparison. Cases are picked at
// random so that the reads are not served from one hot page.
//
// Usage: cases_bench [case-count] [operations] (defaults 100000 200)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "appliance/data/audit_log.h"
#include "appliance/data/database.h"
#include "appliance/data/store.h"
#include "appliance/investigation/case_service.h"

using varnholt::Timestamp;
using Clock = std::chrono::steady_clock;
namespace appliance = varnholt::appliance;
namespace identity = varnholt::identity;
namespace investigation = varnholt::investigation;

namespace {

std::string case_id(int64_t n) {
  return "case-" + std::to_string(n);
}

template <typename F>
double mean_ms(int operations, F&& body) {
  const auto start = Clock::now();
  for (int i = 0; i < operations; ++i) body(i);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / operations;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t cases = argc > 1 ? std::atoll(argv[1]) : 100000;
  const int operations = argc > 2 ? std::atoi(argv[2]) : 200;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("varnholt-cases-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    appliance::StandaloneDatabase database((dir / "appliance.db").string(), 5000);
    database.initialize();
    appliance::StandaloneStore store(database);
    const Timestamp t0 = Timestamp::parse("2024-05-01T09:00:00Z");
    store.create_tenant("t1", "t1", "Bench", t0);
    {
      auto connection = database.connect();
      varnholt::sqlite::Transaction transaction(connection);
      for (const char* user : {"ana", "ben"}) {
        connection
            .prepare(
                "INSERT INTO users (tenant_id, user_id, email, display_name, role, status,"
                " created_at) VALUES ('t1', ?1, ?1, ?1, 'analyst', 'active', ?2)")
            .bind(1, user)
            .bind(2, appliance::utc_text(t0))
            .run();
      }
      auto insert = connection.prepare(
          "INSERT INTO cases (tenant_id, case_id, title, priority, status, opened_at, updated_at,"
          " semantic_key) VALUES ('t1', ?1, 'Bench case', 'high', 'open', ?2, ?2, ?3)");
      for (int64_t n = 0; n < cases; ++n) {
        insert.bind(1, case_id(n))
            .bind(2, appliance::utc_text(t0))
            .bind(3, "key-" + std::to_string(n))
            .run();
      }
      transaction.commit();
    }
    appliance::StandaloneAuditLog audit(database, std::string(32, 'a'));
    investigation::StandaloneCaseService service(database, audit);
    identity::SessionPrincipal ana{"t1", "ana", "ana", "ana", "analyst", "s", t0, "c"};

    std::mt19937_64 random(42);
    std::vector<int64_t> picks(cases);
    for (int64_t n = 0; n < cases; ++n) picks[n] = n;
    std::shuffle(picks.begin(), picks.end(), random);
    Timestamp now = t0;
    auto tick = [&] { return now = now.plus_micros(1000); };

    const double note = mean_ms(operations, [&](int i) {
      service.add_note(ana, case_id(picks[i]), "looked at the process tree", tick());
    });
    const double assign = mean_ms(operations, [&](int i) {
      service.assign(ana, case_id(picks[operations + i]), i % 2 ? "ana" : "ben", tick());
    });
    const double transition = mean_ms(operations, [&](int i) {
      service.transition(ana, case_id(picks[2 * operations + i]), "investigating", tick());
    });
    // The floor under every figure: one flushed commit of a one-row update
    // through the same writer, without the service.
    const double floor = mean_ms(operations, [&](int i) {
      const std::string id = case_id(picks[3 * operations + i]);
      const std::string at = appliance::utc_text(tick());
      database.write([&](varnholt::sqlite::Connection& connection) {
        connection
            .prepare("UPDATE cases SET updated_at = ?1 WHERE tenant_id = 't1' AND case_id = ?2")
            .bind(1, at)
            .bind(2, id)
            .run();
      });
    });
    const double read =
        mean_ms(operations, [&](int i) { service.get_case(ana, case_id(picks[i])); });
    const double connect_ms = mean_ms(operations, [&](int) { database.connect(); });
    const bool valid = service.verify_audit(ana).valid;
    std::printf("cases stored: %lld, operations per figure: %d\n", static_cast<long long>(cases),
                operations);
    std::printf("add_note:   %.3f ms mean\n", note);
    std::printf("assign:     %.3f ms mean\n", assign);
    std::printf("transition: %.3f ms mean\n", transition);
    std::printf("get_case:   %.3f ms mean\n", read);
    std::printf("connect() alone: %.3f ms mean\n", connect_ms);
    std::printf("floor, one-row update commit through the writer: %.3f ms mean\n", floor);
    std::printf("audit chain valid: %s\n", valid ? "yes" : "NO");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
