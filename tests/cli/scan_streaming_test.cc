// `scan` reads its file in blocks: whatever the block size, the answer and
// the stored rows are the same, correlations spanning block boundaries
// included, and a bad line anywhere still stores nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "base/sqlite.h"
#include "cli/detection_service.h"
#include "detection/sigma.h"
#include "support/run_binary.h"

namespace varnholt::cli {
namespace {

using varnholt::testing::TempDir;
using varnholt::testing::write_file;

// Mixed telemetry from small pools of people, addresses and sessions, so
// that every stateful correlation fires many times over the file.
std::string generated_events(int count) {
  // The seed is fixed and the generator is local, so each call starts the same sequence and a
  // failure can be repeated with the same build. The standard does not fix how
  // uniform_int_distribution maps numbers, so another standard library may give other events.
  std::mt19937 random(20261218);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  const char* images[] = {"/bin/ls", "/usr/bin/security", "/usr/bin/curl", "/usr/bin/osascript"};
  const char* arguments[] = {"-la /Users/shared", "dump-keychain", "find-generic-password -s x",
                             "-e 'display dialog \"hi\"'"};
  std::string out;
  for (int i = 0; i < count; ++i) {
    char stamp[40];
    // Events are one second apart: i = 3661 gives 01:01:01.025627, the fraction being 3661 * 7.
    // The largest file here, 40000 events, spans about eleven hours, so the hour does not wrap and
    // time runs forward through the file.
    std::snprintf(stamp, sizeof stamp, "2026-03-01T%02d:%02d:%02d.%06dZ", (i / 3600) % 24,
                  (i / 60) % 60, i % 60, i * 7 % 1000000);
    Json event = {{"event_id", "e-" + std::to_string(i)},
                  {"timestamp", stamp},
                  {"actor", "user" + std::to_string(pick(12))}};
    // Seven equally likely draws over five kinds of event: edge failures and process starts take
    // two draws each and so appear about twice as often as the others.
    switch (pick(7)) {
      case 0:
        event["event_type"] = "authentication_success";
        event["source_ip"] = "198.51.100." + std::to_string(pick(200));
        // The offsets keep the coordinates valid: latitude runs from -60 to 59 and longitude from
        // -170 to 169.
        event["attributes"] = {{"latitude", pick(120) - 60}, {"longitude", pick(340) - 170}};
        break;
      case 1:
      case 2:
        event["event_type"] = "edge_auth_failure";
        event["source_ip"] = "203.0.113." + std::to_string(pick(2));
        event["attributes"] = {{"path", "/login"}};
        break;
      case 3:
        event["event_type"] = "sensitive_data_access";
        event["target"] = "finance/ledger.xlsx";
        event["attributes"] = {{"bytes", pick(90'000'000)}};
        break;
      case 4:
        event["event_type"] = "edge_session_use";
        event["source_ip"] = "192.0.2." + std::to_string(pick(6));
        event["attributes"] = {{"session_id_hash", "session-hash-" + std::to_string(pick(20))}};
        break;
      default: {
        // The image is drawn once and used twice, so that Image and CommandLine name the same
        // program.
        const int image = pick(4);
        event["event_type"] = "process_start";
        event["attributes"] = {
            {"Image", images[image]},
            {"CommandLine", std::string(images[image]) + " " + arguments[pick(4)]}};
      }
    }
    // A line of spaces follows events 0, 97, 194 and so on, so 400 events make 405 lines. Line
    // numbers in error messages therefore differ from event numbers.
    out += compact_json(event) + (i % 97 == 0 ? "\n   \n" : "\n");  // blank lines count too
  }
  return out;
}

// Plain strings let two runs be compared with ==, order included. An empty error means that the
// scan finished.
struct ScanOutcome {
  std::string answer;  // every alert, in order
  std::string stored;  // the store's rows, in order
  std::string error;
};

// Builds a new pipeline and store for the call, so no correlation state is carried over in them
// from an earlier scan. Rules and store are set up outside the try, so a failure there fails the
// test instead of passing as a scan error.
ScanOutcome scan(const std::filesystem::path& events, const std::filesystem::path& database,
                 size_t block_bytes) {
  detection::DetectionPipeline pipeline(
      detection::load_rules(std::string(VARNHOLT_SOURCE_DIR) + "/data/rules"));
  AuditStore store(database.string());
  ScanOutcome outcome;
  try {
    EventFile file(events.string(), block_bytes);
    model::ScanResult result = DetectionService(pipeline, store).process(file);
    for (const auto& alert : result.alerts) outcome.answer += compact_json(alert.to_json()) + "\n";
    // The event count ends the answer, so runs with equal alerts but different counts still
    // compare as different.
    outcome.answer += std::to_string(result.events_processed);
  } catch (const std::exception& error) {
    outcome.error = error.what();
  }
  // Rows are read over a second connection, which sees only what was committed, and they are read
  // after a failed scan too: that is how the last test knows that nothing was stored. Without
  // ORDER BY, SQLite promises no row order.
  sqlite::Connection connection(database.string());
  for (const char* sql : {"SELECT event_id || payload_json FROM events ORDER BY rowid",
                          "SELECT alert_id || payload_json FROM alerts ORDER BY rowid"}) {
    sqlite::Statement rows = connection.prepare(sql);
    while (rows.step()) outcome.stored += rows.text(0) + "\n";
  }
  return outcome;
}

TEST(ScanStreaming, TheAnswerAndTheRowsDoNotDependOnTheBlockSize) {
  TempDir dir;
  write_file(dir / "events.jsonl", generated_events(3000));
  std::vector<ScanOutcome> outcomes;
  // A block of 1 byte is far smaller than any event line, so lines are sure to cross block
  // boundaries. The block size is part of the database name to keep the runs apart; rows left by
  // an earlier size would spoil the comparison.
  for (size_t block :
       {size_t{1}, size_t{700}, size_t{4096}, size_t{65536}, EventFile::kBlockBytes}) {
    outcomes.push_back(
        scan(dir / "events.jsonl", dir / ("audit-" + std::to_string(block) + ".db"), block));
    ASSERT_EQ(outcomes.back().error, "") << block;
  }
  // The correlations did fire, on events far apart in the file.
  for (const char* rule : {"VH-INSIDER-001", "VH-IDENTITY-001", "VH-EDGE-002", "VH-EDGE-003"}) {
    // Outcomes that all lacked these alerts would still compare equal, so their presence is
    // checked first. Looking in the first outcome is enough, since the others are compared with it
    // below.
    EXPECT_NE(outcomes[0].answer.find(rule), std::string::npos) << rule;
  }
  for (size_t i = 1; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i].answer, outcomes[0].answer) << i;
    EXPECT_EQ(outcomes[i].stored, outcomes[0].stored) << i;
  }
}

// The built binary answers a large scan with the same text the result
// would print from memory, though it holds neither the alerts nor its
// output: both pass through temporary files on the way.
TEST(ScanStreaming, ALargeAnswerIsTheSameTextAsFromMemory) {
  TempDir dir;
  write_file(dir / "events.jsonl", generated_events(40000));
  const auto run = varnholt::testing::run_binary(
      VARNHOLT_RUNTIME_BINARY,
      {"scan", "--events", "events.jsonl", "--rules",
       std::string(VARNHOLT_SOURCE_DIR) + "/data/rules", "--database", "binary.db"},
      dir.path());
  ASSERT_EQ(run.status, 1) << run.err;
  // 6 << 20 is 6291456 bytes. If the generated data shrank below this, the test could pass without
  // using the temporary files.
  EXPECT_GT(run.out.size(), size_t{6} << 20);  // beyond what the output holds in memory

  detection::DetectionPipeline pipeline(
      detection::load_rules(std::string(VARNHOLT_SOURCE_DIR) + "/data/rules"));
  // A database of its own keeps this scan from meeting the events and alerts that the binary has
  // already stored in binary.db.
  AuditStore store((dir / "memory.db").string());
  EventFile file((dir / "events.jsonl").string());
  model::ScanResult result = DetectionService(pipeline, store).process(file);
  std::ostringstream expected;
  result.write_indented_json(expected);
  // The binary ends its output with a newline that write_indented_json does not write.
  expected << '\n';
  // Cuts the rest of the line from the last "generated_at" on, because the two scans ran at
  // different times. If the key were missing, the second substr would start past the end and
  // throw, failing the test instead of comparing uncut text.
  auto without_time = [](std::string text) {
    const size_t at = text.rfind("\"generated_at\"");
    return text.substr(0, at) + text.substr(text.find('\n', at));
  };
  EXPECT_EQ(without_time(run.out), without_time(expected.str()));
}

TEST(ScanStreaming, ABadLineOrByteAnywhereStoresNothing) {
  TempDir dir;
  const std::string good = generated_events(400);
  const size_t lines = static_cast<size_t>(std::count(good.begin(), good.end(), '\n'));
  write_file(dir / "bad-line.jsonl", good + "{\"event_id\": 1}\n" + good);
  // The byte FF cannot occur in UTF-8. This file has the bad line as well, and the encoding error
  // is expected although the invalid event comes much earlier, so bad encoding anywhere takes
  // precedence.
  write_file(dir / "bad-byte.jsonl", good + "{\"event_id\": 1}\n" + good + "\xff\n");
  for (size_t block : {size_t{512}, EventFile::kBlockBytes}) {
    // Both block sizes use the same two database files, which works because a failed scan must
    // leave them without rows.
    ScanOutcome bad_line = scan(dir / "bad-line.jsonl", dir / "a.db", block);
    // Only the end of the message is compared, which leaves out the path of the temporary
    // directory.
    EXPECT_TRUE(
        bad_line.error.ends_with("bad-line.jsonl:" + std::to_string(lines + 1) + ": invalid event"))
        << bad_line.error;
    EXPECT_EQ(bad_line.stored, "");
    ScanOutcome bad_byte = scan(dir / "bad-byte.jsonl", dir / "b.db", block);
    EXPECT_TRUE(bad_byte.error.ends_with("bad-byte.jsonl: events file is not valid UTF-8"))
        << bad_byte.error;
    EXPECT_EQ(bad_byte.stored, "");
  }
}

}  // namespace
}  // namespace varnholt::cli
