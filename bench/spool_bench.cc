// Agent spool benchmark: the operations of a collector run against a spool
// that already holds 10,000 or 100,000 undelivered batches (an appliance
// unreachable for days). Every operation opens its own connection and runs
// its own transaction, exactly as in a run, so the figures include opening
// the file and flushing each commit to disk.
//
// Usage: spool_bench [operations-per-figure]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/sqlite.h"
#include "collector/spool.h"

using varnholt::Json;
using varnholt::Timestamp;
using varnholt::collector::AgentSpool;
using Clock = std::chrono::steady_clock;
namespace sqlite = varnholt::sqlite;
namespace model = varnholt::model;

namespace {

// Times the calls of one spool at two queue depths and prints a mean per call in microseconds. For
// each depth, main calls run, which creates the spool file, has prefill write the backlog straight
// into its table, then times writes, reads and acknowledgements through AgentSpool. The order
// matters: the spool object must exist before prefill so that the table is there, and dropping the
// index comes last because it changes the file for good. The events are fixed apart from the
// number in their id, so both depths handle the same data.
model::SecurityEvent sample_event(int n) {
  model::SecurityEvent e;
  e.event_id = "santa:" + std::to_string(1000000 + n) + "0123456789abcdef01234567";
  e.event_type = "santa_execution";
  e.timestamp = Timestamp::parse("2025-08-21T10:11:12.123456Z");
  e.actor = "user:alice";
  e.target = "/Applications/Foo.app/Contents/MacOS/Foo";
  e.device_id = "mac-7";
  e.attributes = Json{{"source", "north-pole-security-santa"},
                      {"process_path", "/Applications/Foo.app/Contents/MacOS/Foo"},
                      {"process_name", "Foo"},
                      {"parent_process_path", "/sbin/launchd"},
                      {"file_sha256", std::string(64, 'a')},
                      {"signing_id", "com.example.foo"},
                      {"team_id", "ABCDE12345"},
                      {"is_platform_binary", false},
                      {"decision", "DECISION_ALLOW"},
                      {"reason", "REASON_BINARY"},
                      {"mode", "MODE_LOCKDOWN"},
                      {"static_rule", false}};
  return e;
}

// Returns the mean only, loop overhead included. `count` divides the elapsed time, so it must be
// at least 1; both callers' values are clamped to that. 200 calls taking 50 ms in total give
// 250.0.
template <typename Operation>
double micros_per_operation(int count, Operation operation) {
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) operation(i);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

// Queues `count` batches of two events in one transaction, oldest first.
std::vector<std::string> prefill(const std::string& path, int count) {
  const Json payload = Json::array({sample_event(1).to_json(), sample_event(2).to_json()});
  const std::string text = varnholt::compact_json(payload);
  std::vector<std::string> ids;
  sqlite::Connection connection(path);
  sqlite::Transaction transaction(connection);
  auto insert = connection.prepare(
      "INSERT INTO outbound_batches (batch_id, payload_json, created_at, attempts) VALUES (?, ?, ?, 0)");
  // Rows are 1 ms apart, so created_at differs for each one and follows the order of `ids`: row 0
  // is at 00:00:00 and row 99,999 at 00:01:39.999.
  const Timestamp base = Timestamp::parse("2025-08-01T00:00:00Z");
  for (int i = 0; i < count; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    ids.emplace_back(id);
    // A stepped statement must be reset before SQLite accepts new bindings; on the first pass this
    // does nothing.
    insert.reset();
    insert.bind(1, ids.back())
        .bind(2, text)
        .bind(3, base.plus_micros(int64_t{i} * 1000).iso_text());
    insert.step();
  }
  // The loop resets only at the start of the next pass, so the last insert is finished here,
  // before the commit.
  insert.reset();
  transaction.commit();
  return ids;
}

void run(const std::string& dir, int queued, int operations) {
  const std::string path = dir + "/spool-" + std::to_string(queued) + ".db";
  AgentSpool spool(path);
  std::vector<std::string> ids = prefill(path, queued);
  struct stat st;
  ::stat(path.c_str(), &st);
  // The size is that of the main database file alone; pages still in the -wal file are not
  // counted.
  std::printf("%d batches queued (%.1f MB file):\n", queued, static_cast<double>(st.st_size) / 1e6);

  // Built once, outside the timing, with ids that differ from those in the prefilled payload.
  const std::vector<model::SecurityEvent> events{sample_event(3), sample_event(4)};
  std::printf("  enqueue            %9.1f us\n",
              micros_per_operation(operations, [&](int) { spool.enqueue(events); }));
  // The timestamp moves on by one microsecond per call, so no two calls pass the same one. Parsing
  // it is part of the measured time.
  std::printf("  enqueue_collected  %9.1f us\n", micros_per_operation(operations, [&](int i) {
                spool.enqueue_collected(events, events, "fingerprint", 3600,
                                        Timestamp::parse("2025-08-21T10:00:00Z").plus_micros(i));
              }));
  // Sums what the reads return, so that their results are used and the check at the end can tell
  // if they all came back empty.
  size_t seen = 0;
  std::printf("  pending(10)        %9.1f us\n",
              micros_per_operation(operations, [&](int) { seen += spool.pending(10).size(); }));
  std::printf("  pending_summary    %9.1f us\n",
              micros_per_operation(operations, [&](int) { seen += static_cast<size_t>(spool.pending_summary().count); }));
  // Call i takes the i-th prefilled id, oldest first, so no batch is acknowledged twice.
  std::printf("  acknowledge        %9.1f us\n",
              micros_per_operation(operations, [&](int i) { spool.acknowledge(ids[static_cast<size_t>(i)]); }));

  // The same reads without the created_at index, to show what it saves.
  {
    // The inner scope closes this connection before the slower reads are timed.
    sqlite::Connection connection(path);
    connection.execute("DROP INDEX outbound_batches_created_at");
  }
  // A tenth of the calls is enough for the slower reads: 200 becomes 20, and anything below 10
  // becomes 1.
  const int slow = std::max(1, operations / 10);
  std::printf("  without the created_at index: pending(10) %.1f us, pending_summary %.1f us\n",
              micros_per_operation(slow, [&](int) { seen += spool.pending(10).size(); }),
              micros_per_operation(slow, [&](int) { seen += static_cast<size_t>(spool.pending_summary().count); }));
  if (seen == 0) std::printf("  unexpected: nothing pending\n");
  // SQLite may keep two companion files beside the database; all three names go, since main's
  // rmdir only removes an empty directory.
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1.
  const int operations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  // A writable array, because mkdtemp replaces the X characters in place with the name it created.
  char pattern[] = "/tmp/varnholt-spool-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  std::printf("Agent spool benchmark (%d operations per figure, mean time per operation)\n", operations);
  for (int queued : {10000, 100000}) run(pattern, queued, operations);
  ::rmdir(pattern);
  return 0;
}
