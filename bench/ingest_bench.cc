// Ingest benchmark: signed 1,000-event batches from 1 and from 4 concurrent
// senders into a file database, the detection supervisor draining the queue
// with the packaged rules plus any extra rule folders, and the audit chain's
// append latency and verification time as it grows.
//
// Usage: ingest_bench [--single-batches N] [--concurrent-batches N]
//                     [--audit-entries N] [--detect-seconds S] [--scattered-times]
//                     [rule folder...]
//
// Detection stops at the first cycle boundary after S seconds (default 120)
// and reports the rate over the events it committed.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "appliance/data/audit_log.h"
#include "appliance/data/authenticator.h"
#include "appliance/data/database.h"
#include "appliance/data/ingestion.h"
#include "appliance/data/store.h"
#include "appliance/data/worker.h"
#include "base/crypto.h"
#include "base/digest.h"
#include "base/json.h"
#include "detection/compiled_detections.h"
#include "detection/pipeline.h"
#include "detection/sigma.h"

namespace fs = std::filesystem;
using namespace varnholt;
using namespace varnholt::appliance;
using Clock = std::chrono::steady_clock;

namespace {

// Uses the steady clock, so an adjustment of the system time during a run cannot distort a rate.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Hands back the stored ciphertext as the secret itself. This works because main registers each
// credential with its plain secret in the ciphertext position; the two other arguments are
// ignored.
class PlainSecretResolver : public CredentialSecretResolver {
 public:
  SecretBuffer resolve(const std::string&, const std::string& ciphertext,
                       const std::string&) const override {
    return SecretBuffer(ciphertext);
  }
};

// Kilobytes from /proc/self/status ("VmRSS", "VmHWM").
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The field name includes its colon. For "VmRSS:" the number is read from offset 7, past the
    // name and the tab; atol skips the padding and stops before the unit. A field that is not
    // found gives -1.
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  }
  return -1;
}

// Resets the peak-RSS mark so the next reading covers only what follows.
void reset_peak() {
  // The temporary stream is flushed and closed at the end of this statement, so the reset has been
  // written before the function returns.
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Set while main parses its arguments, before any event is built, and only read afterwards.
bool scattered_times = false;

// A mix of Santa-style process events; every tenth decodes base64 and every
// fifteenth is a denied execution, so rules fire and alerts are committed.
Json event_json(const std::string& device, int sender, int batch, int index) {
  // Sender, batch and index together make the id unique across the whole run: the single-sender
  // phase uses sender 0 and the concurrent phase senders 1 to 4, so neither phase repeats an event
  // of the other.
  const std::string id =
      "ev-" + std::to_string(sender) + "-" + std::to_string(batch) + "-" + std::to_string(index);
  Json attributes = {{"Image", "/usr/bin/ls"},
                     {"CommandLine", "ls -la /Users/analyst"},
                     {"ParentImage", "/bin/zsh"},
                     {"User", "analyst"},
                     {"sha256", std::string(64, 'a')}};
  std::string type = "process_creation";
  if (index % 10 == 0) {
    attributes["Image"] = "/usr/bin/base64";
    attributes["CommandLine"] = "base64 -d payload.txt";
  }
  // An index divisible by 30 meets both conditions and keeps the base64 command under the
  // santa_execution type. In a batch of 1000, 100 events carry base64, 67 are denied and 34 of
  // those are both.
  if (index % 15 == 0) {
    type = "santa_execution";
    attributes["decision"] = "deny";
  }
  // By default each batch holds the minute after the previous one, as a
  // collector's batches do, events 60 ms apart, the senders' minutes
  // overlapping. --scattered-times spreads every batch over the same two
  // hours instead, so each batch rewrites most pages of the three time
  // indexes (the worst case, kept for comparison).
  std::string stamp;
  if (scattered_times) {
    char text[40];
    // Batch 3, index 125, sender 2 gives 09:02:05.002003: the odd batch selects hour 9, 125
    // seconds become 2:05, and the microseconds are 2 * 1000 + 3, which keeps senders and batches
    // apart.
    std::snprintf(text, sizeof text, "2024-05-01T%02d:%02d:%02d.%06dZ", 8 + batch % 2,
                  (index / 60) % 60, index % 60, sender * 1000 + batch);
    stamp = text;
  } else {
    // Batch 2, index 10, sender 3 gives 120000 + 600 + 3 ms, or 08:02:00.603. The last event of a
    // batch sits at 59940 ms, so batches of one sender do not overlap, and the sender's few
    // milliseconds keep stamps distinct within the 60 ms spacing.
    const int64_t offset_ms = static_cast<int64_t>(batch) * 60'000 + index * 60 + sender;
    stamp = Timestamp::parse("2024-05-01T08:00:00Z").plus_micros(offset_ms * 1000).record_text();
  }
  return Json{{"event_id", id},
              {"event_type", type},
              {"timestamp", stamp},
              {"actor", "analyst"},
              {"source_ip", "10.0.0." + std::to_string(sender + 1)},
              {"target", "mac"},
              {"device_id", device},
              {"attributes", attributes}};
}

// Sixteen random bytes become 32 hex digits, drawn anew for each signed request.
std::string hex_nonce() {
  return hex_encode(random_bytes(16));
}

// The secret is the HMAC key in signed_batch and is also what main stores for the credential, so
// both sides compute the same signature.
struct Sender {
  std::string device;
  std::string credential;
  std::string secret;
};

SignedCollectorRequest signed_batch(const Sender& sender, const std::string& body,
                                    const Timestamp& now) {
  // The signature starts empty because the canonical form is computed from the request itself and
  // the result is filled in afterwards. Using the authenticator's own canonical_request keeps the
  // signed text identical to what it checks.
  SignedCollectorRequest request{
      "POST", "/v1/ingest/events", body, sender.credential, now.record_text(), hex_nonce(), ""};
  request.signature =
      hmac_sha256_hex(sender.secret, DeviceHmacAuthenticator::canonical_request(request));
  return request;
}

}  // namespace

int main(int argc, char** argv) {
  int single_batches = 20, concurrent_batches = 10, audit_entries = 100000;
  double detect_seconds = 120;
  int64_t jobs_per_pass = kDefaultJobsPerPass;
  std::vector<fs::path> rule_dirs = {fs::path(VARNHOLT_ROOT_DIR) / "data" / "rules"};
  // Options that take a value consume the next argument as well. Anything that matches no branch
  // is taken as a rule folder and added after the packaged rules.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--single-batches" && i + 1 < argc) {
      single_batches = std::atoi(argv[++i]);
    } else if (a == "--concurrent-batches" && i + 1 < argc) {
      concurrent_batches = std::atoi(argv[++i]);
    } else if (a == "--scattered-times") {
      scattered_times = true;
    } else if (a == "--detect-seconds" && i + 1 < argc) {
      detect_seconds = std::atof(argv[++i]);
    } else if (a == "--jobs-per-pass" && i + 1 < argc) {
      // Sets the supervisor's limit and also the threshold by which the detection loop decides
      // that the queue is drained.
      jobs_per_pass = std::atoi(argv[++i]);
    } else if (a == "--audit-entries" && i + 1 < argc) {
      audit_entries = std::atoi(argv[++i]);
    } else {
      rule_dirs.emplace_back(a);
    }
  }

  const fs::path dir = fs::temp_directory_path() / ("varnholt-ingest-bench-" + random_uuid4());
  fs::create_directories(dir);
  StandaloneDatabase database((dir / "data" / "appliance.db").string(), 10000);
  database.initialize();
  StandaloneStore store(database);
  const Timestamp created = Timestamp::parse("2024-01-01T00:00:00Z");
  store.create_tenant("t1", "t1", "Bench", created);
  std::vector<Sender> senders;
  // Sender 0 serves the single-sender phase and senders 1 to 4 the concurrent one, so the phases
  // share no device or credential.
  for (int i = 0; i < 5; ++i) {
    Sender s{"mac-" + std::to_string(i), "cred-" + std::to_string(i),
             base64url_encode(random_bytes(32))};
    store.register_device("t1", s.device, s.device, "macos", created);
    // The plain secret goes where a ciphertext normally would, to match PlainSecretResolver, which
    // also ignores the "iv" text. The final timestamp lies one day after the start of the run.
    store.register_device_credential(s.credential, "t1", s.device, "bench", s.secret, "iv", created,
                                     Timestamp::now_utc().plus_micros(86400LL * 1000000));
    senders.push_back(s);
  }
  PlainSecretResolver resolver;
  DeviceHmacAuthenticator authenticator(database, resolver, 300);
  CollectorIngestionService ingestion(authenticator, store);

  // Bodies are built before the clock starts: the collector's work is not
  // the appliance's.
  auto bodies_for = [&](int sender, int batches) {
    std::vector<std::string> bodies;
    for (int b = 0; b < batches; ++b) {
      Json events = Json::array();
      for (int e = 0; e < 1000; ++e)
        events.push_back(event_json(senders[sender].device, sender, b, e));
      // Bodies are kept as finished text, so the exact bytes that are signed are the bytes that
      // are ingested.
      bodies.push_back(canonical_json(Json{{"events", events}}));
    }
    return bodies;
  };

  // One sender.
  std::vector<std::string> bodies = bodies_for(0, single_batches);
  // The timed span includes signing each batch as well as ingesting it; only building the bodies
  // is left out.
  auto start = Clock::now();
  for (const auto& body : bodies) {
    // Taken per batch and used both as the signed timestamp and as the ingestion time, so the two
    // agree however long the phase runs.
    const Timestamp now = Timestamp::now_utc();
    ingestion.ingest(signed_batch(senders[0], body, now), now);
  }
  const double single_seconds = seconds_since(start);
  const double single_rate = single_batches * 1000.0 / single_seconds;

  // Four concurrent senders, each with its own device and credential.
  std::vector<std::vector<std::string>> concurrent_bodies;
  // Sender s finds its bodies at index s - 1. The list is complete before a thread starts and is
  // only read after that.
  for (int s = 1; s <= 4; ++s) concurrent_bodies.push_back(bodies_for(s, concurrent_batches));
  start = Clock::now();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int s = 1; s <= 4; ++s) {
    threads.emplace_back([&, s] {
      // An exception leaving a thread function would terminate the process, so it is reported here
      // and counted for the main thread to see.
      try {
        for (const auto& body : concurrent_bodies[s - 1]) {
          const Timestamp now = Timestamp::now_utc();
          ingestion.ingest(signed_batch(senders[s], body, now), now);
        }
      } catch (const std::exception& error) {
        std::fprintf(stderr, "sender %d: %s\n", s, error.what());
        ++failures;
      }
    });
  }
  // The joins come before the clock is read and before failures is checked, so both cover the
  // slowest sender.
  for (auto& t : threads) t.join();
  const double concurrent_seconds = seconds_since(start);
  const double concurrent_rate = 4 * concurrent_batches * 1000.0 / concurrent_seconds;
  // A sender that stopped early ingested fewer events than the rate assumes, so the run ends
  // without reporting figures.
  if (failures) return 1;

  // Detection: the packaged rules plus the extra folders, evaluated by the
  // supervisor's cycles back to back until the queue is drained.
  std::vector<detection::SigmaRule> rules;
  for (const auto& folder : rule_dirs) {
    auto loaded = detection::load_rules(folder);
    rules.insert(rules.end(), loaded.begin(), loaded.end());
  }
  WorkerConfig config;
  // The worker's configuration holds version, digest and snapshot in three maps keyed by rule id.
  // The detections that are not Sigma rules are entered first, then the loaded Sigma rules in the
  // same way.
  for (const auto& [rule_id, provenance] : detection::canonical_non_sigma_provenance()) {
    config.rule_versions[rule_id] = provenance.rule_version;
    config.rule_digests[rule_id] = provenance.digest;
    config.rule_snapshots[rule_id] = provenance.snapshot;
  }
  for (const auto& rule : rules) {
    config.rule_versions[rule.id] = std::to_string(rule.rule_version);
    config.rule_digests[rule.id] = detection::sigma_rule_digest(rule);
    config.rule_snapshots[rule.id] = detection::sigma_rule_snapshot(rule);
  }
  // Counted now because the next line moves the vector away. The maps above also had to be filled
  // before that move. The figure covers the Sigma rules only.
  const size_t rule_count = rules.size();
  detection::DetectionPipeline pipeline(std::move(rules));
  PipelineDetector detector(pipeline);
  StandaloneDetectionWorker worker(store, detector, config);
  StandaloneWorkerSupervisor supervisor(store, worker, 2.0, jobs_per_pass);
  // With the defaults this is (20 + 4 * 10) * 1000 = 60,000 events.
  const int64_t total_events = (single_batches + 4 * concurrent_batches) * 1000LL;
  start = Clock::now();
  int64_t detected = 0, alerts = 0, cycles = 0;
  while (true) {
    int64_t leased = 0;
    for (const auto& [tenant, result] : supervisor.run_cycle()) {
      leased += result.leased;
      detected += result.succeeded;
      alerts += result.alerts_inserted;
      // One retried or dead job ends the benchmark, so a reported rate comes only from cycles
      // without failures.
      if (result.retried || result.dead) {
        std::fprintf(stderr, "detection failures: %lld\n",
                     static_cast<long long>(result.retried + result.dead));
        return 1;
      }
    }
    ++cycles;
    // A cycle that leased fewer jobs than the limit found no more waiting. If the last full cycle
    // happens to empty the queue, one more cycle with nothing leased ends the loop.
    if (leased < jobs_per_pass) break;  // drained: the loop would now wait
    // Checked after a cycle, so the last one always completes and its commits are counted. The
    // total can then stay below total_events, which is why both are printed.
    if (seconds_since(start) > detect_seconds) break;
  }
  const double detection_seconds = seconds_since(start);

  // Audit chain: append latency at 1,000 and at N entries, verify at N.
  StandaloneAuditLog audit(database, random_bytes(32));
  store.create_tenant("audit", "audit", "Audit", created);
  // Number of entries appended to this chain so far. Both lambdas below advance it, so fill takes
  // a target length rather than a number to add.
  int64_t chain = 0;
  auto fill = [&](int64_t target) {
    sqlite::Connection connection = database.connect();
    while (chain < target) {
      sqlite::Transaction transaction(connection);
      // Commits every 5000 entries. After the first sampling the chain holds 1500, so filling to
      // 100,000 adds 98,500 entries in 20 transactions, the last one partial. A target already
      // reached adds nothing.
      for (int i = 0; i < 5000 && chain < target; ++i, ++chain) {
        audit.append(connection, "audit", "case.note_added", "user", "u1", "case",
                     "case-" + std::to_string(chain),
                     Json{{"activity_id", random_uuid4()}, {"note_sha256", std::string(64, 'b')}},
                     Timestamp::now_utc());
      }
      transaction.commit();
    }
  };
  // Mean time of one append inside its own transaction, commit excluded.
  auto append_latency_us = [&]() {
    sqlite::Connection connection = database.connect();
    double total = 0;
    const int samples = 500;
    // The samples are real entries and lengthen the chain by 500. Each has its own transaction,
    // begun before t0 and committed after the time is added.
    for (int i = 0; i < samples; ++i, ++chain) {
      sqlite::Transaction transaction(connection);
      const auto t0 = Clock::now();
      audit.append(connection, "audit", "case.note_added", "user", "u1", "case", "c",
                   Json{{"activity_id", random_uuid4()}, {"note_sha256", std::string(64, 'b')}},
                   Timestamp::now_utc());
      total += seconds_since(t0);
      transaction.commit();
    }
    return total / samples * 1e6;
  };
  fill(1000);
  const double latency_small = append_latency_us();
  fill(audit_entries);
  const double latency_big = append_latency_us();
  // Read before the peak is reset, so the growth reported later is the highest memory use during
  // verification above this starting level.
  const long rss_before = status_kb("VmRSS:");
  reset_peak();
  start = Clock::now();
  AuditVerification verification = audit.verify("audit");
  const double verify_seconds = seconds_since(start);
  const long verify_peak_growth = status_kb("VmHWM:") - rss_before;

  std::printf("ingest, 1 sender:   %d batches of 1000 events in %.2f s: %.0f events/s\n",
              single_batches, single_seconds, single_rate);
  std::printf("ingest, 4 senders:  %d batches of 1000 events in %.2f s: %.0f events/s\n",
              4 * concurrent_batches, concurrent_seconds, concurrent_rate);
  std::printf(
      "detection:          %lld of %lld events with %zu rules, %lld jobs per pass, in %.2f s (%lld "
      "cycles,"
      " %lld alerts): %.0f events/s\n",
      static_cast<long long>(detected), static_cast<long long>(total_events), rule_count,
      static_cast<long long>(jobs_per_pass), detection_seconds, static_cast<long long>(cycles),
      static_cast<long long>(alerts), detected / detection_seconds);
  // Subtracts the 500 entries that the second sampling added, giving the length at which that
  // sampling began: 100,000 with the default.
  std::printf("audit append:       %.1f us at 1000 entries, %.1f us at %lld entries\n",
              latency_small, latency_big, static_cast<long long>(chain - 500));
  std::printf("audit verify:       %lld entries in %.2f s, valid %s, peak memory growth %ld KiB\n",
              static_cast<long long>(verification.entries_checked), verify_seconds,
              verification.valid ? "true" : "false", verify_peak_growth);
  // Each factor is the margin over its target, so 1.0 just meets it: 30,000 events/s shows as x1.5
  // for ingest, and a verification of 0.5 s as x4.0. Missing a target does not change the exit
  // status.
  std::printf(
      "targets:            ingest >= 20000/s (x%.1f single, x%.1f concurrent),"
      " detection >= 2000/s (x%.2f), verify < 2 s (x%.2f)\n",
      single_rate / 20000, concurrent_rate / 20000, detected / detection_seconds / 2000,
      2.0 / verify_seconds);
  // The database is still open here; on Linux its files can be unlinked anyway, and their space is
  // freed once the last handle closes.
  fs::remove_all(dir);
  // The exit status reflects only whether the audit chain verified, not how fast anything ran.
  return verification.valid ? 0 : 1;
}
