// The scan command end to end: the built binary, a real SQLite file.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sqlite.h"
#include "support/run_binary.h"

namespace varnholt {
namespace {

using testing::run_binary;
using testing::TempDir;
using testing::write_file;

const std::string kRuntime = VARNHOLT_RUNTIME_BINARY;
const std::string kRules = std::string(VARNHOLT_SOURCE_DIR) + "/data/rules";

// Returns one JSON object with no line end; callers add the newline themselves. Timestamp and
// actor are fixed, so events differ only in id, image and command line.
std::string event_line(const std::string& id, const std::string& image, const std::string& command_line) {
  return compact_json(Json{{"event_id", id},
                           {"event_type", "process_start"},
                           {"timestamp", "2024-05-01T09:00:00Z"},
                           {"actor", "alice"},
                           {"attributes", {{"Image", image}, {"CommandLine", command_line}}}});
}

// The table name is joined into the text because SQLite cannot bind an identifier as a parameter.
// count(*) yields one row even for an empty table, so a single step is enough and the result is
// then 0.
int64_t count_rows(const std::filesystem::path& database, const char* table) {
  sqlite::Connection connection(database.string());
  auto statement = connection.prepare(std::string("SELECT count(*) FROM ") + table);
  statement.step();
  return statement.integer(0);
}

TEST(ScanCommand, StoresEventsAndAlertsAndReportsAlertsAgainOnRescan) {
  TempDir dir;
  // Of the two events only e1 should match a rule, which gives two processed events but a single
  // alert.
  write_file(dir / "events.jsonl", event_line("e1", "/usr/bin/security", "security dump-keychain") + "\n" +
                                       event_line("e2", "/bin/ls", "ls -la") + "\n");
  auto first = run_binary(kRuntime, {"scan", "--events", "events.jsonl", "--rules", kRules}, dir.path());
  EXPECT_EQ(first.status, 1) << first.err;
  Json result = Json::parse(first.out);
  EXPECT_EQ(result["events_processed"], 2);
  ASSERT_EQ(result["alerts"].size(), 1u);
  EXPECT_EQ(result["alerts"][0]["rule_id"], "VH-CRED-001");
  EXPECT_EQ(first.err, "");

  // The second run uses the same directory and so the same database. It reports the alert again
  // and exits with 1, yet the counts stay at 2 and 1: known events and alerts add no rows.
  auto second = run_binary(kRuntime, {"scan", "--events", "events.jsonl", "--rules", kRules}, dir.path());
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(Json::parse(second.out)["alerts"], result["alerts"]);
  EXPECT_EQ(count_rows(dir / "varnholt.db", "events"), 2);
  EXPECT_EQ(count_rows(dir / "varnholt.db", "alerts"), 1);
}

TEST(ScanCommand, NoAlertsExitsZero) {
  TempDir dir;
  write_file(dir / "events.jsonl", event_line("e1", "/bin/ls", "ls") + "\n");
  auto run = run_binary(kRuntime, {"scan", "--events", "events.jsonl", "--rules", kRules}, dir.path());
  // Status 0 stands for a finished scan without alerts, where the test above gets 1.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Json::parse(run.out)["alerts"].size(), 0u);
}

TEST(ScanCommand, BadLineIsReportedWithItsNumberAndNothingIsStored) {
  TempDir dir;
  write_file(dir / "events.jsonl", event_line("e1", "/usr/bin/security", "dump-keychain") + "\n   \n{\"event_id\": 1}\n");
  auto run = run_binary(kRuntime, {"scan", "--events", "./events.jsonl", "--rules", kRules, "--database", "audit.db"},
                        dir.path());
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "{\"error\": \"events.jsonl:3: invalid event\"}\n");
  // The failed scan still leaves a database with its tables, which count_rows needs in order to
  // query them.
  ASSERT_TRUE(std::filesystem::exists(dir / "audit.db"));
  EXPECT_EQ(count_rows(dir / "audit.db", "events"), 0);
  EXPECT_EQ(count_rows(dir / "audit.db", "alerts"), 0);
}

TEST(ScanCommand, DeeplyNestedAttributesAreAnInvalidEventNotACrash) {
  TempDir dir;
  // The brackets are balanced, 100000 opened and 100000 closed, so the text is well-formed JSON
  // and depth alone makes it invalid. Code that recursed once per level could run out of stack
  // here.
  const int depth = 100000;
  write_file(dir / "events.jsonl",
             R"({"event_id":"e","event_type":"t","timestamp":"2024-05-01T00:00:00Z","actor":"a","attributes":{"x":)" +
                 std::string(depth, '[') + std::string(depth, ']') + "}}\n");
  auto run = run_binary(kRuntime, {"scan", "--events", "events.jsonl", "--rules", kRules}, dir.path());
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, "{\"error\": \"events.jsonl:1: invalid event\"}\n");
}

TEST(ScanCommand, LargeFilesReportTheFirstBadLineInFileOrder) {
  TempDir dir;
  std::string text;
  for (int i = 1; i <= 20001; ++i) {
    text += (i == 15000 || i == 17000) ? "not json\n" : event_line("e" + std::to_string(i), "/bin/ls", "ls") + "\n";
  }
  write_file(dir / "events.jsonl", text);
  auto run = run_binary(kRuntime, {"scan", "--events", "events.jsonl", "--rules", kRules}, dir.path());
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, "{\"error\": \"events.jsonl:15000: invalid event\"}\n");
  EXPECT_EQ(count_rows(dir / "varnholt.db", "events"), 0);
}

TEST(ScanCommand, RuleErrorMidFileKeepsWhatWasStoredBeforeIt) {
  TempDir dir;
  std::filesystem::create_directory(dir / "rules");
  // The rule loads without complaint; the unsupported modifier in `bad` raises its error only
  // during evaluation. Event e1 still alerts through `first`, e2 matches the plain CommandLine of
  // `bad` and fails, and e3 is not reached.
  write_file(dir / "rules" / "broken.yml",
             "id: BROKEN-1\nrule_version: 1\ntitle: Broken for step two\ndetection:\n"
             "  first:\n    CommandLine: first\n  bad:\n    CommandLine: second\n    CommandLine|contains|all: [x]\n"
             "  condition: first or bad\n");
  write_file(dir / "events.jsonl", event_line("e1", "/bin/a", "first") + "\n" + event_line("e2", "/bin/b", "second") +
                                       "\n" + event_line("e3", "/bin/c", "third") + "\n");
  auto run = run_binary(kRuntime, {"scan", "--events", "events.jsonl", "--rules", "rules"}, dir.path());
  // Unlike an invalid event, which stops the scan with nothing stored, a rule error comes while
  // events are being stored. Standard output stays empty even though an alert is already in the
  // database.
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, "{\"error\": \"unsupported Sigma modifier: contains|all\"}\n");
  EXPECT_EQ(run.out, "");
  // The first event and its alert were stored; the second event was stored before evaluation failed.
  EXPECT_EQ(count_rows(dir / "varnholt.db", "events"), 2);
  EXPECT_EQ(count_rows(dir / "varnholt.db", "alerts"), 1);
}

// Not YAML at all is not one of the handled input errors: a diagnostic and
// status 1, not the one-line JSON error of status 3.
TEST(ScanCommand, RuleFileThatIsNotYamlIsAnUnexpectedError) {
  TempDir dir;
  std::filesystem::create_directory(dir / "rules");
  write_file(dir / "rules" / "broken.yml", "id: [unclosed\n");
  write_file(dir / "events.jsonl", event_line("e1", "/bin/a", "x") + "\n");
  auto run = run_binary(kRuntime, {"scan", "--events", "events.jsonl", "--rules", "rules"}, dir.path());
  // A scan with alerts ends with 1 as well; the empty standard output is what sets this failure
  // apart from it.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("rules/broken.yml"), std::string::npos) << run.err;
}

TEST(ScanCommand, InvalidRegexIsAnUnexpectedError) {
  TempDir dir;
  std::filesystem::create_directory(dir / "rules");
  // The pattern '(x' opens a group without closing it, so it cannot be compiled as a regular
  // expression.
  write_file(dir / "rules" / "regex.yml",
             "id: RX-1\nrule_version: 1\ntitle: Bad pattern\ndetection:\n  s:\n    CommandLine|re: '(x'\n  condition: s\n");
  write_file(dir / "events.jsonl", event_line("e1", "/bin/a", "x") + "\n");
  auto run = run_binary(kRuntime, {"scan", "--events", "events.jsonl", "--rules", "rules"}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
}

TEST(ScanCommand, HandledErrorsAreOneLineOfJsonWithNonAsciiEscaped) {
  TempDir dir;
  // The events file is empty but present, so the cases that use it can fail only on their rules
  // argument.
  write_file(dir / "events.jsonl", "");
  // A directory that carries a rule file's name makes the loader try to read it as a file.
  std::filesystem::create_directories(dir / "dir-rules" / "x.yml");
  std::filesystem::create_directories(dir / "events-dir");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      // Operating-system errors, a directory where a file is read included.
      {{"scan", "--events", "events-dir", "--rules", kRules},
       "{\"error\": \"[Errno 21] Is a directory: 'events-dir'\"}\n"},
      {{"scan", "--events", "events.jsonl", "--rules", "dir-rules"},
       "{\"error\": \"[Errno 21] Is a directory: 'dir-rules/x.yml'\"}\n"},
      {{"scan", "--events", "missing.jsonl", "--rules", kRules},
       "{\"error\": \"[Errno 2] No such file or directory: 'missing.jsonl'\"}\n"},
      {{"scan", "--events", "events.jsonl", "--rules", "no-such-dir/"},
       "{\"error\": \"no detection rules found in no-such-dir\"}\n"},
      {{"scan", "--events", "events.jsonl", "--rules", "r\xC3\xA9gles"},
       "{\"error\": \"no detection rules found in r\\u00e9gles\"}\n"},
  };
  for (const auto& [arguments, expected] : cases) {
    auto run = run_binary(kRuntime, arguments, dir.path());
    EXPECT_EQ(run.status, 3) << expected;
    // Comparing the whole text, final newline included, also rules out any further line of
    // diagnostics.
    EXPECT_EQ(run.err, expected);
    EXPECT_EQ(run.out, "");
  }
}

TEST(RuntimeEntry, UsageHelpAndUnbuiltCommands) {
  auto none = run_binary(kRuntime, {});
  // A missing command is a usage error: status 2 with the usage text on standard error. Help that
  // was asked for goes to standard output with status 0.
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("usage: varnholt"), std::string::npos);
  EXPECT_EQ(none.out, "");

  auto help = run_binary(kRuntime, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("evaluate JSONL events against rules"), std::string::npos);
  EXPECT_NE(help.out.find("Endpoint security-control assurance and detection automation"), std::string::npos);

  // An unknown mode and, below, a wrong confirmation text are refused with status 2 like other
  // usage errors, not with the 3 of a handled failure.
  auto bogus = run_binary(kRuntime, {"standalone", "serve", "--ingress-mode", "bogus", "--tls-certificate", "c",
                                     "--tls-private-key", "k"});
  EXPECT_EQ(bogus.status, 2);
  auto confirm = run_binary(kRuntime, {"standalone", "owner", "designate", "--database", "d", "--secrets-directory",
                                       "s", "--tenant-id", "t", "--user-id", "u", "--confirm", "anything-else"});
  EXPECT_EQ(confirm.status, 2);

  // A command whose operation is not built fails clearly, never with a fake success.
  auto serve = run_binary(kRuntime, {"serve"});
  EXPECT_EQ(serve.status, 3);
  // parse throws on anything but JSON, which fails the test, so this checks the format of the
  // error as well as its first key.
  EXPECT_EQ(Json::parse(serve.err).begin().key(), "error");

  // The appliance launcher, not this dispatcher, answers after standalone-appliance.
  auto launcher = run_binary(kRuntime, {"standalone-appliance", "--help"});
  EXPECT_EQ(launcher.status, 0);
  // The space after varnholt matters: without it the search would also match the launcher's own
  // "usage: varnholt-runtime", which must stand at the very start.
  EXPECT_EQ(launcher.out.find("usage: varnholt "), std::string::npos);
  EXPECT_EQ(launcher.out.find("usage: varnholt-runtime standalone-appliance "), 0u);
}

}  // namespace
}  // namespace varnholt
