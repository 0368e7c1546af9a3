// Real telemetry records from the public Santa project, wrapped as Santa
// writes them: one JSON object per line, the event under its key beside the
// envelope fields. Their shape differs from ours in places (enum names as
// text, base64 arguments, members left out or null); the reader must take
// what it names and ignore the rest.
#include <dirent.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "collector/santa.h"
#include "collector_test_support.h"

namespace varnholt::collector {
namespace {

using testing::ScratchDirectory;

// Real Santa records from the shared corpus beside the repository. Only the
// test of their exact contents needs them; the others fall back to the
// repository's own telemetry (tests/fixtures/santa) when they are absent.
const std::string kSamples = VARNHOLT_SHARED_DATA "/santa-samples";
const std::string kOwnTelemetry =
    std::string(VARNHOLT_SOURCE_DIR) + "/tests/fixtures/santa/telemetry.jsonl";

// The execution record of the shared exec.json, or the first execution of
// the repository's own telemetry.
Json execution_record() {
  if (::access((kSamples + "/exec.json").c_str(), R_OK) == 0) {
    return parse_json(testing::read_file(kSamples + "/exec.json"));
  }
  std::istringstream lines(testing::read_file(kOwnTelemetry));
  for (std::string line; std::getline(lines, line);) {
    Json record = parse_json(line);
    if (record.contains("execution")) return record["execution"];
  }
  throw std::runtime_error("no execution record in " + kOwnTelemetry);
}

// Which event key a sample file's inner object belongs under.
std::string kind_of(const std::string& file) {
  static const std::vector<std::pair<std::string, std::string>> kPrefixes = {
      {"exec", "execution"},
      {"file_access", "file_access"},
      {"gatekeeper", "gatekeeper_override"},
      {"launch_item", "launch_item"},
      {"tcc", "tcc_modification"},
      {"xp_", "xprotect"}};
  for (const auto& [prefix, kind] : kPrefixes) {
    if (file.rfind(prefix, 0) == 0) return kind;
  }
  return "";
}

std::vector<std::string> sample_files() {
  std::vector<std::string> names;
  DIR* dir = ::opendir(kSamples.c_str());
  if (!dir) return names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name.size() > 5 && name.substr(name.size() - 5) == ".json") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::string hex_id(size_t n) {
  char buffer[33];
  std::snprintf(buffer, sizeof buffer, "%032zx", n);
  return buffer;
}

Json envelope(const std::string& event_id, const std::string& kind, const Json& payload) {
  return Json{{"event_time", "2025-08-21T10:11:12.123456789Z"},
              {"event_id", event_id},
              {"boot_session_uuid", "6E1F8C74-3B59-4C6A-9A3E-1F4D2B7C8E90"},
              {kind, payload}};
}

class SantaSamplesTest : public ::testing::Test {
 protected:
  void SetUp() override { files_ = sample_files(); }

  SantaReadBatch read_all(const std::string& content) {
    dir_.write("santa.log", content, 0644);
    SantaLogDefinition d;
    d.enabled = true;
    d.log_path = dir_.file("santa.log");
    d.max_events_per_run = 1000;
    return SantaJsonLogReader(d, "mac-7").read(std::nullopt);
  }

  ScratchDirectory dir_;
  std::vector<std::string> files_;
};

TEST_F(SantaSamplesTest, EveryRealRecordUnderAValidEnvelopeBecomesAnEvent) {
  if (files_.empty()) GTEST_SKIP() << "skipped: the shared Santa samples are not at " << kSamples;
  ASSERT_EQ(files_.size(), 22u);
  std::string log;
  std::map<std::string, std::string> id_of_file;
  for (size_t i = 0; i < files_.size(); ++i) {
    const std::string kind = kind_of(files_[i]);
    ASSERT_FALSE(kind.empty()) << files_[i];
    Json payload = parse_json(testing::read_file(kSamples + "/" + files_[i]));
    id_of_file[files_[i]] = hex_id(i + 1);
    log += compact_json(envelope(hex_id(i + 1), kind, payload)) + "\n";
  }
  SantaReadBatch batch = read_all(log);
  EXPECT_EQ(batch.rejected_lines, 0);
  ASSERT_EQ(batch.events.size(), files_.size());

  std::map<std::string, const model::SecurityEvent*> by_file;
  for (const auto& [file, id] : id_of_file) {
    for (const auto& event : batch.events) {
      if (event.event_id == "santa:" + id) by_file[file] = &event;
    }
  }
  ASSERT_EQ(by_file.size(), files_.size());
  for (const auto& [file, event] : by_file) {
    EXPECT_EQ(event->actor, "user:nobody") << file;  // every sample's process runs as nobody
    EXPECT_EQ(event->timestamp.record_text(), "2025-08-21T10:11:12.123456Z") << file;
    EXPECT_NO_THROW(event->validate()) << file;
  }

  // What the members we read hold in the real shapes.
  const model::SecurityEvent& exec = *by_file["exec.json"];
  EXPECT_EQ(exec.event_type, "santa_execution");
  EXPECT_EQ(exec.target, "fooexec");
  EXPECT_EQ(exec.attributes["parent_process_path"], "foo");
  EXPECT_EQ(exec.attributes["file_sha256"], "1234_file_hash");
  EXPECT_EQ(exec.attributes["signing_id"], "my_signing_id");
  EXPECT_EQ(exec.attributes["team_id"], "my_team_id");
  EXPECT_EQ(exec.attributes["is_platform_binary"], true);
  EXPECT_EQ(exec.attributes["decision"], "DECISION_ALLOW");  // enum names pass as text
  EXPECT_EQ(exec.attributes["mode"], "MODE_LOCKDOWN");
  EXPECT_EQ(exec.attributes["static_rule"], false);
  EXPECT_FALSE(exec.attributes.contains("args"));  // base64 arguments are not read

  EXPECT_EQ(by_file["file_access.json"]->target, "open_file");
  EXPECT_EQ(by_file["file_access.json"]->attributes["policy_decision"], "POLICY_DECISION_DENIED");
  // No target member at all: the event has no target.
  EXPECT_FALSE(by_file["file_access_bad_path_target.json"]->target.has_value());
  EXPECT_EQ(by_file["gatekeeper.json"]->attributes["target_signing_id"], "com.my.sid");
  EXPECT_EQ(by_file["gatekeeper_path_only.json"]->attributes["target_team_id"], "");
  EXPECT_EQ(by_file["launch_item_add.json"]->target, "/absolute/path/item");
  EXPECT_EQ(by_file["launch_item_add_null_app.json"]->attributes["app_path"], "");
  EXPECT_EQ(by_file["launch_item_add_null_app.json"]->attributes["managed"], false);
  EXPECT_EQ(by_file["tcc_modify_null_everything.json"]->target, "security.northpole.santa");
  EXPECT_EQ(by_file["tcc_modify.json"]->attributes["authorization_reason"],
            "AUTHORIZATION_REASON_SERVICE_POLICY");
  EXPECT_EQ(by_file["xp_detected.json"]->target, "/detected/path");
  EXPECT_EQ(by_file["xp_detected.json"]->attributes["xprotect_event"], "detected");
  EXPECT_EQ(by_file["xp_remediated.json"]->target, "/rem/path");
  EXPECT_EQ(by_file["xp_remediated.json"]->attributes["remediation_success"], true);
  EXPECT_EQ(by_file["xp_remediated_null_token.json"]->attributes["action_type"], "act_type");
}

TEST_F(SantaSamplesTest, EnvelopeVariantsAreRejectedForTheirOwnReasons) {
  const Json exec = execution_record();
  struct Case {
    const char* name;
    Json record;
    SantaLineResult::Kind kind;
    const char* problem;
  };
  Json uuid_id = envelope("6e1f8c74-3b59-4c6a-9a3e-1f4d2b7c8e90", "execution", exec);
  Json no_id = envelope(hex_id(1), "execution", exec);
  no_id.erase("event_id");
  Json seconds_time = envelope(hex_id(2), "execution", exec);
  seconds_time["event_time"] = 1755771072;
  Json null_time = envelope(hex_id(3), "execution", exec);
  null_time["event_time"] = nullptr;
  Json proto_time = envelope(hex_id(4), "execution", exec);
  proto_time["event_time"] = Json{{"seconds", 1755771072}, {"nanos", 5}};
  Json wrapped_twice = envelope(hex_id(5), "event", Json{{"execution", exec}});
  Json null_kind = envelope(hex_id(6), "execution", nullptr);
  const std::vector<Case> cases = {
      {"UUID text as event_id", uuid_id, SantaLineResult::Kind::kRejected, "event_id"},
      {"missing event_id", no_id, SantaLineResult::Kind::kRejected, "event_id"},
      {"epoch seconds as event_time", seconds_time, SantaLineResult::Kind::kRejected, "event_time"},
      {"null event_time", null_time, SantaLineResult::Kind::kRejected, "event_time"},
      {"protobuf Timestamp object", proto_time, SantaLineResult::Kind::kRejected, "event_time"},
      {"event nested one level deeper", wrapped_twice, SantaLineResult::Kind::kUnrecognised, ""},
      {"null event", null_kind, SantaLineResult::Kind::kUnrecognised, ""},
  };
  std::string log;
  for (const auto& c : cases) {
    SantaLineResult result = parse_santa_line(compact_json(c.record), "mac-7");
    EXPECT_EQ(result.kind, c.kind) << c.name;
    EXPECT_THAT(result.problem, ::testing::HasSubstr(c.problem)) << c.name;
    log += compact_json(c.record) + "\n";
  }
  // The same lines in a file: the reader counts the rejections and goes on
  // to the good record after them.
  log += compact_json(envelope(hex_id(9), "execution", exec)) + "\n";
  SantaReadBatch batch = read_all(log);
  EXPECT_EQ(batch.rejected_lines, 5);
  ASSERT_EQ(batch.events.size(), 1u);
  EXPECT_EQ(batch.events[0].event_id, "santa:" + hex_id(9));
}

TEST_F(SantaSamplesTest, PrettyPrintedSamplesAsWrittenAreRejectedLineByLine) {
  // A sample file written as it is stored (indented over many lines) is not
  // one record per line: every line is rejected and nothing stops the read.
  std::string log = files_.empty() ? envelope(hex_id(1), "execution", execution_record()).dump(2)
                                   : testing::read_file(kSamples + "/gatekeeper_path_only.json");
  if (log.back() != '\n') log += '\n';
  const auto lines = static_cast<int64_t>(std::count(log.begin(), log.end(), '\n'));
  SantaReadBatch batch = read_all(log);
  EXPECT_TRUE(batch.events.empty());
  EXPECT_EQ(batch.rejected_lines, lines);
  EXPECT_EQ(batch.cursor.byte_offset, static_cast<int64_t>(log.size()));
}

}  // namespace
}  // namespace varnholt::collector
