/*
 * Checks how lines of Santa's JSON log become security events and how a reader walks a growing log
 * in bounded steps. The first tests feed single lines to the parser, which yields an event, a
 * rejection with its problem, or an unrecognised record. The definition tests pin defaults and
 * ranges. The reader tests write a scratch log, read it with small limits and pass the returned
 * cursor to the next reader, since progress between runs lives in that cursor alone. The last test
 * reads a recorded log whole and counts its events by type.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/unicode.h"
#include "collector/santa.h"
#include "collector_test_support.h"

namespace varnholt::collector {
namespace {

using testing::ScratchDirectory;
using ::testing::HasSubstr;

// Santa's lines do not name the device, so the parser gets it as an argument; it also serves in
// the actor when a record has no user.
constexpr char kDevice[] = "mac-01.example";
constexpr char kEventId[] = "0123456789abcdef0123456789abcdef";

// One Santa line: the envelope plus `kind` holding `payload`.
std::string santa_line(const Json& payload, const std::string& kind = "execution",
                       const std::string& event_id = kEventId,
                       const std::string& event_time = "2025-01-02T03:04:05.5Z") {
  // The payload is stored under whatever kind the caller names and is not checked here, so tests
  // can pass unknown kinds or a payload that is not an object.
  Json record{{"event_id", event_id},
              {"event_time", event_time},
              {"boot_session_uuid", "B00T-5E55-10N"},
              {kind, payload}};
  return compact_json(record) + "\n";
}

// The smallest useful execution record. Tests vary the identifier to tell lines apart and use the
// text's size to work out expected offsets.
std::string execution_line(const std::string& event_id = kEventId) {
  return santa_line(Json{{"target", {{"executable", {{"path", "/usr/bin/true"}}}}}}, "execution",
                    event_id);
}

SantaLineResult parse(const std::string& line) { return parse_santa_line(line, kDevice); }

// --- Parsing one line ------------------------------------------------------

TEST(SantaLine, RejectsCountsOrSkipsEachMalformedShape) {
  // The problem is matched as a part of the message. For unrecognised records it is empty, which
  // matches any text, so those rows check just the kind and the missing event.
  struct Case {
    const char* name;
    std::string line;
    SantaLineResult::Kind kind;
    const char* problem;
  };
  // A payload that is fine by itself, so that a row using it fails for its identifier, time or
  // kind and not for its content.
  const Json exec = Json{{"target", Json::object()}};
  // The rows with a broken line, identifier or time are rejected, while the last two have a sound
  // envelope but no known kind holding an object and count as unrecognised. The reader relies on
  // this difference when it counts rejected lines. February 30 is tried in 2024, a leap year, so a
  // day check that merely allows for leap years is still put to the test.
  const std::vector<Case> cases = {
      {"empty line", "\n", SantaLineResult::Kind::kRejected, "not valid JSON"},
      {"JSON array", "[]\n", SantaLineResult::Kind::kRejected, "must be an object"},
      {"JSON string", "\"x\"\n", SantaLineResult::Kind::kRejected, "must be an object"},
      {"truncated JSON", "{\"event_id\":\n", SantaLineResult::Kind::kRejected, "not valid JSON"},
      {"NaN literal", "{\"x\": NaN}\n", SantaLineResult::Kind::kRejected, "not valid JSON"},
      {"invalid UTF-8", "{\"event_id\":\"\xff\xfe\"}\n", SantaLineResult::Kind::kRejected,
       "not valid UTF-8"},
      {"lone surrogate escape", "{\"event_id\":\"\\ud800\"}\n", SantaLineResult::Kind::kRejected,
       "not valid JSON"},
      {"31-digit event_id", santa_line(exec, "execution", std::string(kEventId).substr(1)),
       SantaLineResult::Kind::kRejected, "32-character hexadecimal"},
      {"non-hex event_id", santa_line(exec, "execution", std::string(31, 'a') + "g"),
       SantaLineResult::Kind::kRejected, "32-character hexadecimal"},
      {"hyphenated UUID event_id",
       santa_line(exec, "execution", "01234567-89ab-cdef-0123-456789abcdef"),
       SantaLineResult::Kind::kRejected, "32-character hexadecimal"},
      {"numeric event_id", "{\"event_id\":12345678901234567890123456789012}\n",
       SantaLineResult::Kind::kRejected, "32-character hexadecimal"},
      {"missing event_time",
       "{\"event_id\":\"" + std::string(kEventId) + "\",\"execution\":{}}\n",
       SantaLineResult::Kind::kRejected, "RFC 3339"},
      {"time without offset", santa_line(exec, "execution", kEventId, "2025-01-02T03:04:05"),
       SantaLineResult::Kind::kRejected, "RFC 3339"},
      {"month 13", santa_line(exec, "execution", kEventId, "2025-13-02T03:04:05Z"),
       SantaLineResult::Kind::kRejected, "RFC 3339"},
      {"February 30", santa_line(exec, "execution", kEventId, "2024-02-30T03:04:05Z"),
       SantaLineResult::Kind::kRejected, "RFC 3339"},
      {"ten fraction digits", santa_line(exec, "execution", kEventId, "2025-01-02T03:04:05.1234567890Z"),
       SantaLineResult::Kind::kRejected, "RFC 3339"},
      {"lower-case t", santa_line(exec, "execution", kEventId, "2025-01-02t03:04:05Z"),
       SantaLineResult::Kind::kRejected, "RFC 3339"},
      {"offset without colon", santa_line(exec, "execution", kEventId, "2025-01-02T03:04:05+0200"),
       SantaLineResult::Kind::kRejected, "RFC 3339"},
      {"offset hour 24", santa_line(exec, "execution", kEventId, "2025-01-02T03:04:05+24:00"),
       SantaLineResult::Kind::kRejected, "RFC 3339"},
      {"kind holds a string", santa_line("not an object", "execution"),
       SantaLineResult::Kind::kUnrecognised, ""},
      {"no known kind", santa_line(exec, "disk"), SantaLineResult::Kind::kUnrecognised, ""},
  };
  for (const auto& c : cases) {
    SantaLineResult result = parse(c.line);
    EXPECT_EQ(result.kind, c.kind) << c.name;
    EXPECT_THAT(result.problem, HasSubstr(c.problem)) << c.name;
    EXPECT_FALSE(result.event.has_value()) << c.name;
  }
}

TEST(SantaLine, IdentifierIsFoldedAndCutAndTimeKeepsItsOffset) {
  // Upper-case digits are folded so that one identifier in two spellings gives the same event_id.
  // The attribute carries the folded form too, without the prefix.
  SantaLineResult upper = parse(santa_line(Json::object(), "execution",
                                           "0123456789ABCDEF0123456789ABCDEF",
                                           "2025-01-02T03:04:05.123456789Z"));
  ASSERT_TRUE(upper.event);
  EXPECT_EQ(upper.event->event_id, "santa:0123456789abcdef0123456789abcdef");
  EXPECT_EQ(upper.event->attributes["santa_event_id"], "0123456789abcdef0123456789abcdef");
  // Nanoseconds are truncated, never rounded.
  EXPECT_EQ(upper.event->timestamp.record_text(), "2025-01-02T03:04:05.123456Z");

  // The identifier has 36 digits and is cut to the first 32. Longer ones are thus accepted,
  // whereas the 31-digit one in the table above is rejected.
  SantaLineResult longer =
      parse(santa_line(Json::object(), "execution", std::string(kEventId) + "ffff", "2025-01-02T03:04:05+02:00"));
  ASSERT_TRUE(longer.event);
  EXPECT_EQ(longer.event->event_id, std::string("santa:") + kEventId);
  // The record text keeps the sender's offset and adds no fraction where none was given. The UTC
  // text subtracts the two hours, 03:04:05 to 01:04:05, and writes six digits.
  EXPECT_EQ(longer.event->timestamp.record_text(), "2025-01-02T03:04:05+02:00");
  EXPECT_EQ(longer.event->timestamp.utc_text(), "2025-01-02T01:04:05.000000Z");

  SantaLineResult short_fraction =
      parse(santa_line(Json::object(), "execution", kEventId, "2025-01-02T03:04:05.5-05:30"));
  ASSERT_TRUE(short_fraction.event);
  // A single fraction digit is padded to microseconds, so .5 reads as .500000 and not as 5
  // microseconds.
  EXPECT_EQ(short_fraction.event->timestamp.record_text(), "2025-01-02T03:04:05.500000-05:30");
}

TEST(SantaLine, FirstObjectKindInTableOrderWins) {
  // xprotect comes first in the record and is a valid object, yet file_access is chosen, so the
  // parser's own table decides and not the order in the line. The execution entry is passed over
  // because it holds text.
  Json record{{"event_id", kEventId},
              {"event_time", "2025-01-02T03:04:05Z"},
              {"xprotect", {{"detected", Json::object()}}},
              {"execution", "a string is not a kind"},
              {"file_access", {{"target", {{"path", "/secret"}}}}}};
  SantaLineResult result = parse(compact_json(record));
  ASSERT_TRUE(result.event);
  EXPECT_EQ(result.event->event_type, "santa_file_access");
}

TEST(SantaLine, ExecutionBecomesAFlatEventWithEveryAttributeInOrder) {
  // The flags are given as 0 and "yes" on purpose: they are judged by whether the value is empty
  // or zero, giving false and true in the result.
  Json payload = Json::parse(R"({
    "instigator": {"executable": {"path": "/sbin/launchd"}},
    "target": {
      "executable": {"path": "/Applications/Foo.app/Contents/MacOS/Foo", "hash": {"hash": "ab12"}},
      "code_signature": {"signing_id": "com.foo", "team_id": "TEAM1"},
      "effective_user": {"name": "alice"},
      "is_platform_binary": 0
    },
    "decision": "DECISION_ALLOW", "reason": "REASON_BINARY", "mode": "MODE_LOCKDOWN",
    "static_rule": "yes"
  })");
  SantaLineResult result = parse(santa_line(payload));
  ASSERT_TRUE(result.event) << result.problem;
  const model::SecurityEvent& e = *result.event;
  EXPECT_EQ(e.event_type, "santa_execution");
  // For an execution the process is the target, so the user comes from target.effective_user; the
  // instigator supplies only the parent path.
  EXPECT_EQ(e.actor, "user:alice");
  EXPECT_EQ(e.target, "/Applications/Foo.app/Contents/MacOS/Foo");
  EXPECT_EQ(e.device_id, kDevice);
  EXPECT_FALSE(e.source_ip);
  // Comparing the serialized text pins the order and the full set of attributes, so an added,
  // dropped or moved one fails here.
  EXPECT_EQ(compact_json(e.attributes),
            R"({"source":"north-pole-security-santa",)"
            R"("process_path":"/Applications/Foo.app/Contents/MacOS/Foo","process_name":"Foo",)"
            R"("parent_process_path":"/sbin/launchd","file_sha256":"ab12","signing_id":"com.foo",)"
            R"("team_id":"TEAM1","is_platform_binary":false,"decision":"DECISION_ALLOW",)"
            R"("reason":"REASON_BINARY","mode":"MODE_LOCKDOWN","static_rule":true,)"
            R"("santa_event_id":"0123456789abcdef0123456789abcdef",)"
            R"("santa_boot_session_uuid":"B00T-5E55-10N"})");
}

TEST(SantaLine, NonObjectStepsAndWrongTypesBecomeEmptyTextAndFalseFlags) {
  // Each field is present but has a wrong type or is empty. None of this may reject the line,
  // since the envelope is sound; the fields fall back one by one.
  Json payload{{"target", {{"executable", "not an object"},
                           {"code_signature", {{"signing_id", 42}, {"team_id", nullptr}}},
                           {"effective_user", {{"name", ""}}},
                           {"is_platform_binary", Json::array({1})}}},
               {"instigator", Json::array()},
               {"decision", Json::object({{"nested", true}})},
               {"static_rule", 0.0}};
  SantaLineResult result = parse(santa_line(payload));
  ASSERT_TRUE(result.event) << result.problem;
  const model::SecurityEvent& e = *result.event;
  // An empty user name counts as no user, so the actor falls back to the device instead of
  // becoming a bare "user:".
  EXPECT_EQ(e.actor, std::string("device:") + kDevice);
  EXPECT_FALSE(e.target.has_value());  // empty process path: no target
  EXPECT_EQ(e.attributes["process_path"], "");
  EXPECT_EQ(e.attributes["process_name"], "");
  EXPECT_EQ(e.attributes["parent_process_path"], "");
  // The number 42 is not turned into the text "42"; a value that is not a string gives empty text.
  EXPECT_EQ(e.attributes["signing_id"], "");
  EXPECT_EQ(e.attributes["team_id"], "");
  EXPECT_EQ(e.attributes["decision"], "");
  EXPECT_EQ(e.attributes["is_platform_binary"], true);  // non-empty list
  // The value 0.0 is zero and so false, just as an integer 0 would be.
  EXPECT_EQ(e.attributes["static_rule"], false);
}

TEST(SantaLine, EveryTextIsCutToItsLengthInCharacters) {
  // At 3001 characters the path exceeds two limits at once: it is cut to 2048 as process_path and
  // to 512 as the target.
  const std::string long_path = "/" + std::string(3000, 'p');
  // The name has 400 characters in 800 bytes, so a limit counted in bytes would give a visibly
  // different length and might split a character.
  std::string accented;
  for (int i = 0; i < 400; ++i) accented += "\xc3\xa9";  // é, two bytes each
  Json payload{{"target", {{"executable", {{"path", long_path}, {"hash", {{"hash", std::string(100, 'f')}}}}},
                           {"code_signature", {{"signing_id", std::string(300, 's')}, {"team_id", std::string(40, 't')}}},
                           {"effective_user", {{"name", accented}}}}},
               {"decision", std::string(100, 'd')}};
  Json record{{"event_id", kEventId}, {"event_time", "2025-01-02T03:04:05Z"},
              {"boot_session_uuid", std::string(100, 'b')}, {"execution", payload}};
  SantaLineResult result = parse(compact_json(record));
  ASSERT_TRUE(result.event) << result.problem;
  const model::SecurityEvent& e = *result.event;
  // The appliance's limits: the whole actor (prefix included) 320, target 512.
  EXPECT_EQ(code_point_length(e.actor), kMaxActorCharacters);
  // Seven bytes are the five of the prefix plus one whole two-byte letter, which shows that the
  // name starts intact after the prefix.
  EXPECT_EQ(e.actor.substr(0, 7), "user:\xc3\xa9");
  ASSERT_TRUE(e.target);
  EXPECT_EQ(e.target->size(), kMaxTargetCharacters);
  EXPECT_EQ(e.attributes["process_path"].get<std::string>().size(), 2048u);
  EXPECT_EQ(e.attributes["file_sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(e.attributes["signing_id"].get<std::string>().size(), 256u);
  EXPECT_EQ(e.attributes["team_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(e.attributes["decision"].get<std::string>().size(), 64u);
  EXPECT_EQ(e.attributes["santa_boot_session_uuid"].get<std::string>().size(), 64u);
}

TEST(SantaLine, KindsChooseTheirProcessAndTarget) {
  // A target of nullopt means that the event must have none, which differs from empty text. The
  // extra attributes are a subset to look for, not the full set.
  struct Case {
    const char* kind;
    Json payload;
    const char* event_type;
    std::optional<std::string> target;
    const char* process_path;
    Json extra;  // attributes that must be present with these values
  };
  // Shared by the rows so that the process path, the process name and the actor "user:bob" come
  // out the same for each kind, wherever in the payload the instigator sits.
  const Json instigator{{"executable", {{"path", "/bin/inst"}}}, {"effective_user", {{"name", "bob"}}}};
  // A launch item takes item_path as its target and falls back to executable_path when the former
  // is missing, hence its two rows. The TCC identity of 600 characters is cut to 512 both as
  // target and as attribute. In the second xprotect row the target stays empty although
  // remediated_path is set, because the path follows the named variant.
  const std::vector<Case> cases = {
      {"file_access", {{"instigator", instigator}, {"target", {{"path", "/etc/secret"}}},
                       {"policy_name", "P"}, {"access_type", "ACCESS_TYPE_OPEN"}},
       "santa_file_access", "/etc/secret", "/bin/inst",
       {{"target_path", "/etc/secret"}, {"policy_name", "P"}, {"policy_version", ""},
        {"access_type", "ACCESS_TYPE_OPEN"}, {"policy_decision", ""}}},
      {"gatekeeper_override", {{"instigator", instigator}, {"target", {{"path", "/Downloads/x.app"}}},
                               {"code_signature", {{"signing_id", "com.x"}, {"team_id", "TX"}}}},
       "santa_gatekeeper_override", "/Downloads/x.app", "/bin/inst",
       {{"target_path", "/Downloads/x.app"}, {"target_signing_id", "com.x"}, {"target_team_id", "TX"},
        {"signing_id", ""}}},
      {"launch_item", {{"instigator", instigator}, {"executable_path", "/Library/x"}, {"managed", true}},
       "santa_launch_item", "/Library/x", "/bin/inst",
       {{"item_path", ""}, {"executable_path", "/Library/x"}, {"app_path", ""}, {"managed", true}}},
      {"launch_item", {{"instigator", instigator}, {"item_path", "/L/p.plist"}, {"executable_path", "/L/x"}},
       "santa_launch_item", "/L/p.plist", "/bin/inst", {{"item_path", "/L/p.plist"}}},
      {"tcc_modification", {{"instigator", instigator}, {"identity", std::string(600, 'i')},
                            {"service", "Camera"}},
       "santa_tcc_modification", std::string(512, 'i'), "/bin/inst",
       {{"identity", std::string(512, 'i')}, {"service", "Camera"}}},
      {"xprotect", {{"detected", {{"instigator", instigator}, {"detected_path", "/tmp/mal"},
                                  {"malware_identifier", "M1"}}}},
       "santa_xprotect", "/tmp/mal", "/bin/inst",
       {{"xprotect_event", "detected"}, {"target_path", "/tmp/mal"}, {"malware_identifier", "M1"},
        {"remediation_success", false}, {"parent_process_path", ""}}},
      // An empty `detected` object still names the variant, but the process
      // comes from `remediated`.
      {"xprotect", {{"detected", Json::object()},
                    {"remediated", {{"instigator", instigator}, {"remediated_path", "/r"}, {"success", true}}}},
       "santa_xprotect", std::nullopt, "/bin/inst", {{"xprotect_event", "detected"}, {"target_path", ""}}},
      {"xprotect", {{"remediated", {{"instigator", instigator}, {"remediated_path", "/r"}, {"success", 1}}}},
       "santa_xprotect", "/r", "/bin/inst",
       {{"xprotect_event", "remediated"}, {"remediation_success", true}}},
  };
  for (const auto& c : cases) {
    SantaLineResult result = parse(santa_line(c.payload, c.kind));
    ASSERT_TRUE(result.event) << c.kind << ": " << result.problem;
    const model::SecurityEvent& e = *result.event;
    EXPECT_EQ(e.event_type, c.event_type) << c.kind;
    EXPECT_EQ(e.target, c.target) << c.kind;
    EXPECT_EQ(e.actor, "user:bob") << c.kind;
    EXPECT_EQ(e.attributes["process_path"], c.process_path) << c.kind;
    EXPECT_EQ(e.attributes["process_name"], "inst") << c.kind;
    // Looks up just the listed keys, so a new attribute on a kind does not break its row.
    for (const auto& [key, value] : c.extra.items()) {
      EXPECT_EQ(e.attributes[key], value) << c.kind << "." << key;
    }
  }
}

TEST(SantaLine, DeepNestingIsParsedOrRefusedButNeverCrashes) {
  // The outermost value is an array, so the line is rejected whether the parser copes with 200,000
  // levels or gives up on them. What matters is that the process survives.
  std::string deep_array = std::string(200000, '[') + std::string(200000, ']') + "\n";
  EXPECT_EQ(parse(deep_array).kind, SantaLineResult::Kind::kRejected);
  std::string nested = std::string(50000, '[') + std::string(50000, ']');
  std::string line = "{\"event_id\":\"" + std::string(kEventId) +
                     "\",\"event_time\":\"2025-01-02T03:04:05Z\",\"execution\":{\"args\":" + nested + "}}\n";
  // Here the depth sits inside an otherwise sound execution record, and 50,000 levels are no
  // reason to lose the event. Code that recursed once per level could run out of stack on such a
  // line.
  EXPECT_EQ(parse(line).kind, SantaLineResult::Kind::kEvent);
}

// --- Definition ------------------------------------------------------------

TEST(SantaDefinition, DefaultsRangesAndTheAbsolutePathRule) {
  // An empty object is a valid definition: missing keys take their defaults, and reading stays
  // switched off until it is enabled explicitly.
  SantaLogDefinition defaults = SantaLogDefinition::from_json(Json::object());
  EXPECT_FALSE(defaults.enabled);
  EXPECT_EQ(defaults.log_path, "/var/db/santa/santa.log");
  EXPECT_EQ(defaults.max_events_per_run, 500);
  EXPECT_EQ(defaults.max_line_bytes, 131072);
  EXPECT_EQ(defaults.max_read_bytes, 2000000);
  // Unknown keys are ignored, and a relative path is accepted as long as the definition is not
  // enabled. The first row below has the same fault with enabled set and is refused.
  EXPECT_NO_THROW(SantaLogDefinition::from_json(Json{{"unknown", 1}, {"log_path", "relative.log"}}));

  struct Case {
    Json value;
    const char* message;
  };
  // The range rows step just outside a limit, such as 0 and 1001 for 1 to 1000. A null is not
  // treated as a missing key, and the text "2000" is not converted to a number.
  const std::vector<Case> cases = {
      {{{"enabled", true}, {"log_path", "santa.log"}}, "enabled Santa log_path must be absolute"},
      {{{"max_events_per_run", 0}}, "max_events_per_run: must be between 1 and 1000"},
      {{{"max_events_per_run", 1001}}, "max_events_per_run: must be between 1 and 1000"},
      {{{"max_line_bytes", 1023}}, "max_line_bytes: must be between 1024 and 1048576"},
      {{{"max_line_bytes", 1048577}}, "max_line_bytes: must be between 1024 and 1048576"},
      {{{"max_read_bytes", 8000001}}, "max_read_bytes: must be between 1024 and 8000000"},
      {{{"max_read_bytes", nullptr}}, "max_read_bytes: must be an integer"},
      {{{"max_read_bytes", "2000"}}, "max_read_bytes: must be an integer"},
      {{{"enabled", "yes"}}, "enabled: must be a boolean"},
  };
  for (const auto& c : cases) {
    try {
      SantaLogDefinition::from_json(c.value);
      // Reached only when the definition was accepted, which is a failure for these rows.
      ADD_FAILURE() << c.value.dump();
    } catch (const ValueError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.message)) << c.value.dump();
    }
  }
  // The limits themselves are allowed. The read bound may also be far below the line limit, here
  // 1024 against 1048576, so the reader has to cope with a line longer than its read.
  EXPECT_NO_THROW(SantaLogDefinition::from_json(
      Json{{"enabled", true}, {"log_path", "/x"}, {"max_events_per_run", 1}, {"max_line_bytes", 1048576},
           {"max_read_bytes", 1024}}));
}

// --- Reading the file ----------------------------------------------------------

class SantaReaderTest : public ::testing::Test {
 protected:
  // Builds a new reader on each call, so nothing carries over from one read to the next except the
  // cursor that the test passes in.
  SantaJsonLogReader reader(int64_t max_events = 500, int64_t max_line = 131072,
                            int64_t max_read = 2000000) const {
    SantaLogDefinition d;
    d.enabled = true;
    d.log_path = dir_.file("santa.log");
    d.max_events_per_run = max_events;
    d.max_line_bytes = max_line;
    d.max_read_bytes = max_read;
    return SantaJsonLogReader(d, kDevice);
  }
  std::string log_path() const { return dir_.file("santa.log"); }
  void write_log(const std::string& content, mode_t mode = 0644) const {
    dir_.write("santa.log", content, mode);
  }
  // Takes device and inode from the file as it is now, so the log must have been written before.
  // The offset is left at 0 for the caller to replace.
  SourceCursor identity() const {
    struct stat st;
    ::stat(log_path().c_str(), &st);
    return SourceCursor{static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino), 0};
  }
  // Catches SantaLogError alone; a different exception, such as FileSystemError, escapes and fails
  // the test that called it.
  std::string error_of(const std::optional<SourceCursor>& cursor = std::nullopt) const {
    try {
      reader().read(cursor);
    } catch (const SantaLogError& error) {
      return error.what();
    }
    return "(no error)";
  }

  ScratchDirectory dir_;
};

TEST_F(SantaReaderTest, RefusesFilesItCannotTrustWithItsMessages) {
  EXPECT_EQ(error_of(), "Santa JSON telemetry file is unavailable");

  dir_.write("real.log", execution_line());
  // The link leads to a readable log with a valid line, so it is refused for being a link and not
  // for what it points to.
  ASSERT_EQ(::symlink(dir_.file("real.log").c_str(), log_path().c_str()), 0);
  EXPECT_EQ(error_of(), "Santa JSON telemetry path must be a regular file");
  ::unlink(log_path().c_str());

  // Opening a FIFO for reading normally blocks until a writer appears. A reader that opened it
  // that way before checking the type would hang this test.
  ASSERT_EQ(::mkfifo(log_path().c_str(), 0644), 0);
  EXPECT_EQ(error_of(), "Santa JSON telemetry path must be a regular file");
  ::unlink(log_path().c_str());

  ASSERT_EQ(::mkdir(log_path().c_str(), 0755), 0);
  EXPECT_EQ(error_of(), "Santa JSON telemetry path must be a regular file");
  ::rmdir(log_path().c_str());

  // The three modes add write permission for the group, for others and for both. The same content
  // with 0644 is accepted right after.
  for (mode_t mode : {0664, 0646, 0666}) {
    write_log(execution_line(), mode);
    EXPECT_EQ(error_of(), "Santa JSON telemetry file must not be group or world writable") << mode;
  }
  write_log(execution_line(), 0644);
  EXPECT_EQ(error_of(), "(no error)");
  // A directory on the way is an operating-system error, not a missing file.
  SantaLogDefinition d;
  // The path treats a regular file as a directory, so the lookup fails in another way than a
  // missing file does and is reported with another exception type.
  d.log_path = dir_.file("santa.log/inner");
  EXPECT_THROW(SantaJsonLogReader(d, kDevice).read(std::nullopt), FileSystemError);
}

TEST_F(SantaReaderTest, CursorResumesOnlyOnTheSameFileWithinItsSize) {
  const std::string first = execution_line("11111111111111111111111111111111");
  const std::string second = execution_line("22222222222222222222222222222222");
  write_log(first + second);
  const SourceCursor here = identity();
  const int64_t size = static_cast<int64_t>(first.size() + second.size());

  SantaReadBatch all = reader().read(std::nullopt);
  ASSERT_EQ(all.events.size(), 2u);
  // The cursor holds the file's identity and the offset just past the last line consumed, which
  // here is the file's size.
  EXPECT_EQ(all.cursor, (SourceCursor{here.device, here.inode, size}));

  struct Case {
    const char* name;
    SourceCursor cursor;
    size_t events;
  };
  // Only a cursor with the same device and inode and an offset from 0 to the size is resumed.
  // Otherwise reading starts at 0 and returns both lines. An offset equal to the size is valid and
  // means nothing new, while one byte more is taken as a truncated file.
  const std::vector<Case> cases = {
      {"same file, after first line", {here.device, here.inode, static_cast<int64_t>(first.size())}, 1},
      {"same file, at the end", {here.device, here.inode, size}, 0},
      {"rotated: other inode", {here.device, here.inode + 1, static_cast<int64_t>(first.size())}, 2},
      {"other device", {here.device + 1, here.inode, static_cast<int64_t>(first.size())}, 2},
      {"truncated: beyond the size", {here.device, here.inode, size + 1}, 2},
      {"negative offset", {here.device, here.inode, -1}, 2},
  };
  for (const auto& c : cases) {
    SantaReadBatch batch = reader().read(c.cursor);
    EXPECT_EQ(batch.events.size(), c.events) << c.name;
    // Resumed or restarted, the run ends at the end of the file, so an unusable cursor is replaced
    // by a good one after one read.
    EXPECT_EQ(batch.cursor.byte_offset, size) << c.name;
  }
}

TEST_F(SantaReaderTest, PartialFinalLineWaitsForItsLineFeed) {
  const std::string first = execution_line("11111111111111111111111111111111");
  std::string second = execution_line("22222222222222222222222222222222");
  // Removing the line feed leaves complete JSON, so the line is held back for the missing
  // terminator and not because it fails to parse.
  second.pop_back();
  write_log(first + second);
  SantaReadBatch batch = reader().read(std::nullopt);
  EXPECT_EQ(batch.events.size(), 1u);
  // The cursor stays at the start of the unfinished line. Moving past it would lose the event,
  // since the next run would begin in its middle.
  EXPECT_EQ(batch.cursor.byte_offset, static_cast<int64_t>(first.size()));

  dir_.append("santa.log", "\n");
  SantaReadBatch next = reader().read(batch.cursor);
  ASSERT_EQ(next.events.size(), 1u);
  EXPECT_EQ(next.events[0].event_id, "santa:22222222222222222222222222222222");
  EXPECT_EQ(next.rejected_lines, 0);
}

TEST_F(SantaReaderTest, CountsRejectedLinesButNotUnrecognisedRecords) {
  // Three lines are rejected: the empty one, the array and the one with a 31-digit identifier. The
  // disk_appeared record is skipped without being counted, and the last line gives the event.
  write_log("\n" "[]\n" + santa_line(Json::object(), "execution", std::string(31, 'a')) +
            santa_line(Json::object(), "disk_appeared") + execution_line());
  SantaReadBatch batch = reader().read(std::nullopt);
  EXPECT_EQ(batch.events.size(), 1u);
  EXPECT_EQ(batch.rejected_lines, 3);
}

TEST_F(SantaReaderTest, EventLimitStopsAtTheStartOfTheNextLine) {
  const std::string first = execution_line("11111111111111111111111111111111");
  write_log("[]\n" + first + execution_line("22222222222222222222222222222222"));
  // The rejected line does not use up the event limit, so the run still reaches the first event
  // and stops there.
  SantaReadBatch batch = reader(/*max_events=*/1).read(std::nullopt);
  ASSERT_EQ(batch.events.size(), 1u);
  EXPECT_EQ(batch.rejected_lines, 1);
  // The offset is 3 bytes for "[]" and its line feed plus the first event line, so the next run
  // starts exactly at the second event.
  EXPECT_EQ(batch.cursor.byte_offset, static_cast<int64_t>(3 + first.size()));
}

// Pads a valid execution line to exactly `size` bytes, line feed included.
std::string line_of_size(size_t size, const std::string& event_id = kEventId) {
  std::string base = execution_line(event_id);
  Json payload{{"target", {{"executable", {{"path", "/usr/bin/true"}}}}}, {"explain", ""}};
  // Measuring the line with an empty filler gives the fixed part. Each 'x' then adds one byte, as
  // it needs no escaping in JSON.
  std::string empty = santa_line(payload, "execution", event_id);
  // The requested size must not be below that of the line with an empty filler, because the
  // unsigned subtraction would wrap to a huge count.
  payload["explain"] = std::string(size - empty.size(), 'x');
  std::string line = santa_line(payload, "execution", event_id);
  EXPECT_EQ(line.size(), size);
  return line;
}

TEST_F(SantaReaderTest, LineOfExactlyTheLimitIsReadAndLongerOnesAreSkippedOnceComplete) {
  // Both sizes include the line feed, so the limit of 1024 counts it too: 1024 bytes in total pass
  // and 1025 do not.
  const std::string exact = line_of_size(1024, "11111111111111111111111111111111");
  const std::string over = line_of_size(1025, "22222222222222222222222222222222");
  const std::string after = execution_line("33333333333333333333333333333333");
  write_log(exact + over + after);
  SantaReadBatch batch = reader(500, /*max_line=*/1024).read(std::nullopt);
  ASSERT_EQ(batch.events.size(), 2u);
  EXPECT_EQ(batch.events[0].event_id, "santa:11111111111111111111111111111111");
  EXPECT_EQ(batch.events[1].event_id, "santa:33333333333333333333333333333333");
  EXPECT_EQ(batch.rejected_lines, 1);
  // The rejected line is stepped over as well, so it is counted in this run and not met again in
  // the next.
  EXPECT_EQ(batch.cursor.byte_offset, static_cast<int64_t>(exact.size() + over.size() + after.size()));
}

TEST_F(SantaReaderTest, OversizedLineStillBeingWrittenWaitsAtItsStartWithoutError) {
  const std::string good = execution_line("11111111111111111111111111111111");
  const std::string huge(3 * 1024 * 1024, 'z');  // far beyond the line limit, no line feed yet
  write_log(good + huge);
  // The run has already consumed a good line, so it stops in front of the unfinished one instead
  // of moving into it. Nothing is counted yet, because the line's end has not been seen.
  SantaReadBatch batch = reader(500, 1024).read(std::nullopt);
  EXPECT_EQ(batch.events.size(), 1u);
  EXPECT_EQ(batch.rejected_lines, 0);
  EXPECT_EQ(batch.cursor.byte_offset, static_cast<int64_t>(good.size()));

  // Once its line feed lands it is stepped over. It is longer than a whole
  // read (2,000,000 bytes), so the first run moves one read's worth into it,
  // the next consumes its tail, counts it once and carries on.
  const std::string later = execution_line("22222222222222222222222222222222");
  dir_.append("santa.log", "\n" + later);
  SantaReadBatch into = reader(500, 1024).read(batch.cursor);
  // The long line is now first in the run and fills the whole read without a line feed. Moving
  // into it is the only way to make progress.
  EXPECT_EQ(into.events.size(), 0u);
  EXPECT_EQ(into.rejected_lines, 0);
  EXPECT_EQ(into.cursor.byte_offset, static_cast<int64_t>(good.size() + 2000000));
  SantaReadBatch past = reader(500, 1024).read(into.cursor);
  // The line has 3,145,728 bytes and a line feed. After the first 2,000,000, the remaining
  // 1,145,729 fit into this read, so its end is found and the line is counted now.
  EXPECT_EQ(past.rejected_lines, 1);
  ASSERT_EQ(past.events.size(), 1u);
  EXPECT_EQ(past.events[0].event_id, "santa:22222222222222222222222222222222");
  EXPECT_EQ(past.cursor.byte_offset, static_cast<int64_t>(good.size() + huge.size() + 1 + later.size()));
}

// Once a read has stepped into an oversized line, the rest of that line is
// never read as a line of its own, even when it would parse as an event, and
// the line counts once. The cursor remembers it across runs (and the spool).
TEST_F(SantaReaderTest, TailOfASteppedIntoLineIsSkippedNotParsed) {
  const std::string tail = execution_line("99999999999999999999999999999999");
  const std::string later = execution_line("22222222222222222222222222222222");
  // The length equals the read bound used below, so the first run takes in the whole file and ends
  // inside a line whose end is still to come.
  write_log(std::string(1000000, 'z'));  // still being written: no line feed yet
  SantaReadBatch into = reader(500, 1024, 1000000).read(std::nullopt);
  EXPECT_EQ(into.cursor.byte_offset, 1000000);
  // The offset alone cannot tell a line's start from its middle; this flag carries that knowledge
  // to the next run.
  EXPECT_TRUE(into.cursor.inside_oversized_line);
  // The appended tail joins the unfinished line although it would be a valid event by itself. Of
  // the two identifiers only the later one may appear.
  dir_.append("santa.log", tail + later);
  SantaReadBatch past = reader(500, 1024, 1000000).read(into.cursor);
  EXPECT_EQ(past.rejected_lines, 1);
  ASSERT_EQ(past.events.size(), 1u);
  EXPECT_EQ(past.events[0].event_id, "santa:22222222222222222222222222222222");
  EXPECT_FALSE(past.cursor.inside_oversized_line);

  // A replaced file starts from its beginning, out of any line.
  write_log(tail);
  // The old offset of 1,000,000 lies beyond the new, short file, so reading restarts at 0. The
  // flag has to be dropped with the offset, or this first line would be skipped as the rest of an
  // old one.
  SantaReadBatch fresh = reader(500, 1024, 1000000).read(into.cursor);
  ASSERT_EQ(fresh.events.size(), 1u);
  EXPECT_FALSE(fresh.cursor.inside_oversized_line);
}

TEST_F(SantaReaderTest, OversizedLineWithinOneReadIsSkippedInOneRun) {
  // The line has 500,001 bytes, far above the line limit of 1024 but within the read bound of
  // 2,000,000. Its end is therefore found at once and the next line is still read in the same run.
  const std::string big = std::string(500000, 'q') + "\n";
  const std::string later = execution_line("22222222222222222222222222222222");
  write_log(big + later);
  SantaReadBatch batch = reader(500, 1024).read(std::nullopt);
  EXPECT_EQ(batch.rejected_lines, 1);
  ASSERT_EQ(batch.events.size(), 1u);
  EXPECT_EQ(batch.cursor.byte_offset, static_cast<int64_t>(big.size() + later.size()));
}

TEST_F(SantaReaderTest, NoRunReadsBeyondItsBoundEvenWithoutAnyLineFeed) {
  // A file of 20 MB without a single line feed (a corrupt or foreign file at
  // the log path): every run advances by at most one read, none scans it all.
  write_log(std::string(20 * 1000 * 1000, '\0'));
  std::optional<SourceCursor> cursor;
  for (int run = 1; run <= 3; ++run) {
    SantaReadBatch batch = reader(500, 1024, 1000000).read(cursor);
    // The offsets are 1,000,000, 2,000,000 and 3,000,000, one read bound per run. No line is
    // counted as rejected, because none has ended.
    EXPECT_EQ(batch.cursor.byte_offset, run * 1000000);
    EXPECT_EQ(batch.rejected_lines, 0);
    cursor = batch.cursor;
  }
}

TEST_F(SantaReaderTest, ReadBoundStopsBeforeALineButNeverBeforeTheFirst) {
  // Two lines of 700 bytes make 1400, more than the 1024 allowed, although either one fits alone.
  const std::string a = line_of_size(700, "11111111111111111111111111111111");
  const std::string b = line_of_size(700, "22222222222222222222222222222222");
  write_log(a + b);
  // 1024 bytes of budget: the second line would cross it.
  SantaReadBatch batch = reader(500, 131072, /*max_read=*/1024).read(std::nullopt);
  EXPECT_EQ(batch.events.size(), 1u);
  // The second line is left whole for the next run; the cursor does not stop inside it at byte
  // 1024.
  EXPECT_EQ(batch.cursor.byte_offset, static_cast<int64_t>(a.size()));

  // A first line longer than the read bound (but within the line limit) is
  // still taken, so the reader never stalls on it.
  const std::string big = line_of_size(5000, "33333333333333333333333333333333");
  write_log(big + a);
  // The first line has 5000 bytes against a read bound of 1024 but a line limit of 8192. It is
  // taken whole, and since it has used up the bound, the line after it waits.
  SantaReadBatch first = reader(500, 8192, 1024).read(std::nullopt);
  ASSERT_EQ(first.events.size(), 1u);
  EXPECT_EQ(first.events[0].event_id, "santa:33333333333333333333333333333333");
  EXPECT_EQ(first.cursor.byte_offset, static_cast<int64_t>(big.size()));
  SantaReadBatch second = reader(500, 8192, 1024).read(first.cursor);
  EXPECT_EQ(second.events.size(), 1u);
  EXPECT_EQ(second.cursor.byte_offset, static_cast<int64_t>(big.size() + a.size()));

  // An oversized line that would cross the bound waits for the next run,
  // where it comes first and is skipped.
  const std::string over = line_of_size(3500, "44444444444444444444444444444444");
  // The lines have 700, 3500 and 700 bytes and the bound is 4000. The first two need 4200, and so
  // do the last two, so three runs are needed for three lines.
  write_log(a + over + b);
  SantaReadBatch bounded = reader(500, 1024, 4000).read(std::nullopt);
  EXPECT_EQ(bounded.events.size(), 1u);
  // The oversized line has not been consumed yet, so counting it here would count it twice, once
  // now and once in the run that skips it.
  EXPECT_EQ(bounded.rejected_lines, 0);
  EXPECT_EQ(bounded.cursor.byte_offset, static_cast<int64_t>(a.size()));
  SantaReadBatch skipped = reader(500, 1024, 4000).read(bounded.cursor);
  EXPECT_EQ(skipped.rejected_lines, 1);
  EXPECT_EQ(skipped.events.size(), 0u);  // the skipped bytes count against the bound
  EXPECT_EQ(skipped.cursor.byte_offset, static_cast<int64_t>(a.size() + over.size()));
  SantaReadBatch rest = reader(500, 1024, 4000).read(skipped.cursor);
  EXPECT_EQ(rest.events.size(), 1u);
  EXPECT_EQ(rest.cursor.byte_offset, static_cast<int64_t>(a.size() + over.size() + b.size()));
}

TEST_F(SantaReaderTest, ReadingAgainFromTheStartYieldsTheSameEventIds) {
  write_log(execution_line("11111111111111111111111111111111") + execution_line("22222222222222222222222222222222"));
  SantaReadBatch once = reader().read(std::nullopt);
  // No cursor is passed, so the file is read from the start again, as happens when a saved
  // position is lost.
  SantaReadBatch twice = reader().read(std::nullopt);
  ASSERT_EQ(once.events.size(), twice.events.size());
  for (size_t i = 0; i < once.events.size(); ++i) {
    // Comparing the whole event and not just its identifier shows that nothing in it depends on
    // when it was read.
    EXPECT_EQ(once.events[i].to_json(), twice.events[i].to_json());
  }
  // The path is part of the source's name, so two logs at different paths have different names.
  EXPECT_EQ(reader().source_id(), "santa-json:" + log_path());
}

}  // namespace
}  // namespace varnholt::collector

namespace varnholt::collector {
namespace {

// The repository's own telemetry (tools/fleet/santa.mjs, seed 1), which the
// fleet and the end-to-end tests replay: every line Santa's shape, each
// record of a known kind an event, the one of an unknown kind skipped.
TEST(SantaFixture, TheRepositorysOwnTelemetryReadsWhole) {
  SantaLogDefinition d;
  d.enabled = true;
  d.log_path = VARNHOLT_SOURCE_DIR "/tests/fixtures/santa/telemetry.jsonl";
  // The limit is the highest one allowed and well above the 23 events expected, so one run reads
  // the file to its end.
  d.max_events_per_run = 1000;
  SantaReadBatch batch = SantaJsonLogReader(d, kDevice).read(std::nullopt);
  // The record of an unknown kind does not show up here, since unrecognised records are not
  // counted as rejected.
  EXPECT_EQ(batch.rejected_lines, 0);
  EXPECT_EQ(batch.events.size(), 23u);
  std::map<std::string, int> seen;
  for (const auto& event : batch.events) {
    // Executions are split by their decision, so that allowed and denied ones are counted apart.
    // Kinds without that attribute keep their plain event type.
    std::string kind = event.event_type;
    if (event.attributes.contains("decision"))
      kind += ":" + event.attributes["decision"].get<std::string>();
    ++seen[kind];
    // The device fallback must not appear in this log: its records name a user, so an actor with
    // another prefix means that the user was looked up in the wrong place.
    EXPECT_TRUE(event.actor.starts_with("user:")) << event.event_id;
  }
  // The counts add up to 2 + 6 + 4 + 3 + 4 + 2 + 2 = 23, the number of events above. A change to
  // the recorded log has to be matched in both places.
  EXPECT_EQ(seen, (std::map<std::string, int>{{"santa_execution:DECISION_ALLOW", 2},
                                              {"santa_execution:DECISION_DENY", 6},
                                              {"santa_file_access", 4},
                                              {"santa_gatekeeper_override", 3},
                                              {"santa_launch_item", 4},
                                              {"santa_tcc_modification", 2},
                                              {"santa_xprotect", 2}}));
}

}  // namespace
}  // namespace varnholt::collector
