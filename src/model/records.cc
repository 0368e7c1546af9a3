/*
 * Converts the records between C++ values and JSON and applies field rules that go beyond JSON
 * types. Reading follows one pattern: a JsonFieldReader fills the record while a FieldProblems
 * object collects complaints, and throw_if_any then ends the read with a single error. Event text
 * first tries the direct reader and falls back to a parsed document. Writing yields a Json
 * document, a compact string for events and alerts, or the indented scan answer. That answer comes
 * either from a complete ScanResult or from ScanAnswerWriter, and both build it from the same
 * head, alert and tail helpers, which must agree on depth and commas.
 */
#include "model/records.h"

#include <algorithm>
#include <ostream>

#include "base/error.h"
#include "base/validation.h"
#include "model/event_reader.h"

namespace varnholt::model {

// Member keys are written with their quotes, colon and leading comma as one
// literal each: the writers below run for every stored event and alert.
using namespace std::string_view_literals;

namespace {

// An absent value becomes an explicit null, so its key still appears in the written object.
Json optional_json(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

template <typename Container>
Json list_json(const Container& values) {
  // Starts as an array because a default Json is null; an empty container has to come out as [].
  Json out = Json::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

// Compares ASCII ranges, so the result does not depend on the locale and the bytes of non-ASCII
// characters are refused. Capitals are refused too: "agent-1" passes, "Agent-1" does not.
bool is_agent_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Wider than the agent id set: capitals, '.' and ':' are accepted as well, so "AA:01" and
// "Host.lan" both pass.
bool is_device_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == ':' || c == '-';
}

// Adds to p instead of throwing, so one error can name several fields. validate and from_json both
// call it, which holds records built in code and records read from JSON to the same rules.
void check_agent_definition(const AgentDefinition& d, FieldProblems& p) {
  // all_of is true for an empty range, so the empty id needs its own test.
  if (d.agent_id.empty() || !std::all_of(d.agent_id.begin(), d.agent_id.end(), is_agent_id_char)) {
    p.add("agent_id", "must be at least 1 character of a-z, 0-9, '_' and '-'");
  }
  p.require_text("display_name", d.display_name);
  if (d.process_names.empty()) p.add("process_names", "must have at least 1 entry");
  // Both limits are inclusive: 30 and 86400 pass, 29 and 86401 do not.
  if (d.heartbeat_max_age_seconds < 30 || d.heartbeat_max_age_seconds > 86400) {
    p.add("heartbeat_max_age_seconds", "must be between 30 and 86400");
  }
}

// An absent device_id is fine, but one that is present and empty is a problem. Like the agent
// check, this collects complaints and leaves the throwing to its caller.
void check_security_event(const SecurityEvent& e, FieldProblems& p) {
  p.require_text("event_id", e.event_id);
  p.require_text("event_type", e.event_type);
  p.require_text("actor", e.actor);
  if (e.device_id) {
    const std::string& id = *e.device_id;
    // size() counts bytes, which equals characters here because the accepted set is pure ASCII.
    if (id.empty() || id.size() > 128 || !std::all_of(id.begin(), id.end(), is_device_id_char)) {
      p.add("device_id", "must be 1 to 128 characters of A-Z, a-z, 0-9, '.', '_', ':' and '-'");
    }
  }
  // attributes can hold any JSON value when a record is built in code. The JSON readers leave it
  // as the default empty object when the input has the wrong type, so this does not report the
  // same fault a second time for them.
  if (!e.attributes.is_object()) p.add("attributes", "must be an object");
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when one is added. The return after it is reached only by a value that is no enumerator, such as
// one made by a cast.
std::string_view to_text(Severity severity) {
  switch (severity) {
    case Severity::INFO:
      return "informational";
    case Severity::LOW:
      return "low";
    case Severity::MEDIUM:
      return "medium";
    case Severity::HIGH:
      return "high";
    case Severity::CRITICAL:
      return "critical";
  }
  return "medium";
}

// Looks the text up through to_text, so the two directions share one set of names. A new
// enumerator must be added to this list as well, or its text could be written but not read back.
// The match is exact: "informational" gives INFO, while "info" and "Low" throw.
Severity parse_severity(std::string_view text) {
  for (Severity s :
       {Severity::INFO, Severity::LOW, Severity::MEDIUM, Severity::HIGH, Severity::CRITICAL}) {
    if (to_text(s) == text) return s;
  }
  throw ValueError("invalid severity");
}

std::string_view to_text(ControlStatus status) {
  switch (status) {
    case ControlStatus::HEALTHY:
      return "healthy";
    case ControlStatus::DEGRADED:
      return "degraded";
    case ControlStatus::FAILED:
      return "failed";
  }
  // Only a value outside the enumerators gets here, and it reads as failed rather than healthy.
  return "failed";
}

// The inverse of to_text by search, with the same duty to extend the list when a status is added.
ControlStatus parse_control_status(std::string_view text) {
  for (ControlStatus s : {ControlStatus::HEALTHY, ControlStatus::DEGRADED, ControlStatus::FAILED}) {
    if (to_text(s) == text) return s;
  }
  throw ValueError("invalid control status");
}

// --- AgentDefinition ---

void AgentDefinition::validate() const {
  FieldProblems p("AgentDefinition");
  check_agent_definition(*this, p);
  p.throw_if_any();
}

Json AgentDefinition::to_json() const {
  return Json{{"agent_id", agent_id},
              {"display_name", display_name},
              {"process_names", list_json(process_names)},
              {"install_paths", list_json(install_paths)},
              {"heartbeat_path", optional_json(heartbeat_path)},
              {"heartbeat_max_age_seconds", heartbeat_max_age_seconds}};
}

AgentDefinition AgentDefinition::from_json(const Json& value) {
  FieldProblems p("AgentDefinition");
  JsonFieldReader r(value, p);
  AgentDefinition d;
  d.agent_id = r.text("agent_id");
  d.display_name = r.text("display_name");
  d.process_names = r.text_list("process_names", true);
  d.install_paths = r.text_list("install_paths", false);
  d.heartbeat_path = r.optional_text("heartbeat_path");
  // 900 repeats the member's default in the struct, so change the two together. It lies inside the
  // 30 to 86400 range checked next.
  d.heartbeat_max_age_seconds = r.integer("heartbeat_max_age_seconds", false).value_or(900);
  // Runs before throw_if_any so that reading faults and rule faults end up in the same error.
  check_agent_definition(d, p);
  p.throw_if_any();
  return d;
}

// --- EndpointSnapshot ---

Json EndpointSnapshot::to_json() const {
  // Created as an object so that an empty map is written as {} and not as null.
  Json modified = Json::object();
  for (const auto& [path, epoch] : file_modified_epoch) modified[path] = epoch;
  return Json{{"hostname", hostname},
              {"platform", platform},
              {"observed_at", observed_at.record_text()},
              {"running_processes", list_json(running_processes)},
              {"existing_paths", list_json(existing_paths)},
              {"file_modified_epoch", modified}};
}

EndpointSnapshot EndpointSnapshot::from_json(const Json& value) {
  FieldProblems p("EndpointSnapshot");
  JsonFieldReader r(value, p);
  EndpointSnapshot s;
  s.hostname = r.text("hostname");
  s.platform = r.text("platform");
  // Without this member the field keeps its default, the time at which the record was constructed.
  if (r.member("observed_at", false)) s.observed_at = r.timestamp("observed_at", false);
  s.running_processes = r.text_set("running_processes");
  s.existing_paths = r.text_set("existing_paths");
  // Any numeric value is accepted and stored as a double, so whole and fractional epochs both
  // work.
  for (const auto& [path, epoch] : r.object("file_modified_epoch").items()) {
    if (epoch.is_number() && !epoch.is_boolean()) {
      s.file_modified_epoch[path] = epoch.get<double>();
    } else {
      p.add("file_modified_epoch", "must map paths to numbers");
      // Stops at the first bad entry, so a map with many of them gives one complaint. The entries
      // already copied do not matter, because throw_if_any discards the record.
      break;
    }
  }
  p.throw_if_any();
  return s;
}

// --- ControlFinding ---

Json ControlFinding::to_json() const {
  return Json{{"agent_id", agent_id},
              {"display_name", display_name},
              {"status", std::string(to_text(status))},
              {"installed", installed},
              {"running", running},
              {"heartbeat_age_seconds",
               heartbeat_age_seconds ? Json(*heartbeat_age_seconds) : Json(nullptr)},
              {"evidence", list_json(evidence)},
              {"recommended_action", recommended_action},
              {"checked_at", checked_at.record_text()}};
}

ControlFinding ControlFinding::from_json(const Json& value) {
  FieldProblems p("ControlFinding");
  JsonFieldReader r(value, p);
  ControlFinding f;
  f.agent_id = r.text("agent_id");
  f.display_name = r.text("display_name");
  // The fallback is the same as the member's default, so a finding does not start out as healthy.
  f.status = r.enumeration("status", parse_control_status, ControlStatus::FAILED);
  f.installed = r.boolean("installed");
  f.running = r.boolean("running");
  f.heartbeat_age_seconds = r.optional_integer("heartbeat_age_seconds");
  f.evidence = r.text_list("evidence", false);
  f.recommended_action = r.text("recommended_action");
  if (r.member("checked_at", false)) f.checked_at = r.timestamp("checked_at", false);
  p.throw_if_any();
  return f;
}

// --- ControlReport ---

size_t ControlReport::failed_count() const {
  // Recounted on each call, so the figure follows later changes to findings.
  return static_cast<size_t>(std::count_if(findings.begin(), findings.end(), [](const auto& f) {
    return f.status == ControlStatus::FAILED;
  }));
}

size_t ControlReport::degraded_count() const {
  return static_cast<size_t>(std::count_if(findings.begin(), findings.end(), [](const auto& f) {
    return f.status == ControlStatus::DEGRADED;
  }));
}

Json ControlReport::to_json() const {
  Json list = Json::array();
  for (const auto& f : findings) list.push_back(f.to_json());
  return Json{{"hostname", hostname},
              {"platform", platform},
              {"findings", list},
              {"generated_at", generated_at.record_text()}};
}

ControlReport ControlReport::from_json(const Json& value) {
  FieldProblems p("ControlReport");
  JsonFieldReader r(value, p);
  ControlReport report;
  report.hostname = r.text("hostname");
  report.platform = r.text("platform");
  report.findings = r.records<ControlFinding>("findings");
  if (r.member("generated_at", false)) report.generated_at = r.timestamp("generated_at", false);
  p.throw_if_any();
  return report;
}

// --- SecurityEvent ---

void SecurityEvent::validate() const {
  FieldProblems p("SecurityEvent");
  check_security_event(*this, p);
  p.throw_if_any();
}

Json SecurityEvent::to_json() const {
  return Json{{"event_id", event_id},
              {"event_type", event_type},
              {"timestamp", timestamp.record_text()},
              {"actor", actor},
              {"source_ip", optional_json(source_ip)},
              {"target", optional_json(target)},
              {"device_id", optional_json(device_id)},
              {"attributes", attributes}};
}

namespace {

// Shared by both readers; `attributes` is filled by the caller so that the
// text reader can move the parsed document's attributes instead of copying.
SecurityEvent read_security_event(FieldProblems& p, JsonFieldReader& r) {
  SecurityEvent e;
  e.event_id = r.text("event_id");
  e.event_type = r.text("event_type");
  // Required, unlike observed_at or created_at: events are ordered by this time, so the current
  // time is not put in its place.
  e.timestamp = r.timestamp("timestamp", true);
  e.actor = r.text("actor");
  e.source_ip = r.optional_text("source_ip");
  e.target = r.optional_text("target");
  e.device_id = r.optional_text("device_id");
  // Only reports a wrong type here. A missing member is accepted and leaves the empty object.
  if (const Json* attributes = r.member("attributes", false);
      attributes && !attributes->is_object()) {
    p.add("attributes", "must be an object");
  }
  return e;
}

}  // namespace

SecurityEvent SecurityEvent::from_json(const Json& value) {
  FieldProblems p("SecurityEvent");
  JsonFieldReader r(value, p);
  SecurityEvent e = read_security_event(p, r);
  if (const Json* attributes = r.member("attributes", false);
      attributes && attributes->is_object()) {
    // Copied, since the caller's document is const and stays the caller's.
    e.attributes = *attributes;
  }
  check_security_event(e, p);
  p.throw_if_any();
  return e;
}

SecurityEvent SecurityEvent::from_json_text(std::string_view text) {
  // The event is moved out of the optional, which is about to be destroyed, to avoid copying its
  // strings and attributes.
  if (auto event = read_well_formed_event(text)) return std::move(*event);
  return from_json_text_via_document(text);
}

SecurityEvent SecurityEvent::from_json_text_via_document(std::string_view text) {
  Json value = parse_json_as_read(text);
  FieldProblems p("SecurityEvent");
  JsonFieldReader r(value, p);
  SecurityEvent e = read_security_event(p, r);
  if (value.is_object()) {
    auto it = value.find("attributes");
    // Moving empties this member of the local document, so it must come after read_security_event
    // has looked at it. Nothing reads the document afterwards.
    if (it != value.end() && it->is_object()) e.attributes = std::move(*it);
  }
  check_security_event(e, p);
  p.throw_if_any();
  return e;
}

namespace {

// The text counterpart of optional_json: a missing value is written as null, an empty string as
// "".
void append_optional(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    append_json_string(out, *value);
  } else {
    out += "null";
  }
}

// Puts the comma before every element but the first, so {"a", "b"} gives ["a","b"] and an empty
// list gives [].
void append_text_list(std::string& out, const std::vector<std::string>& values) {
  out += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, values[i]);
  }
  out += ']';
}

}  // namespace

// Names the same members in the same order as to_json. The two lists are kept by hand, so a new
// field has to go into both, with its leading comma inside the literal.
std::string SecurityEvent::to_compact_json() const {
  std::string out;
  // A starting size that spares short records repeated growth; longer ones still grow as needed.
  out.reserve(256);
  out += R"({"event_id":)"sv;
  append_json_string(out, event_id);
  out += R"(,"event_type":)"sv;
  append_json_string(out, event_type);
  out += R"(,"timestamp":)"sv;
  append_json_string(out, timestamp.record_text());
  out += R"(,"actor":)"sv;
  append_json_string(out, actor);
  out += R"(,"source_ip":)"sv;
  append_optional(out, source_ip);
  out += R"(,"target":)"sv;
  append_optional(out, target);
  out += R"(,"device_id":)"sv;
  append_optional(out, device_id);
  out += R"(,"attributes":)"sv;
  append_compact_json(out, attributes);
  out += '}';
  return out;
}

// --- DetectionAlert ---

// Built member by member: a scan prints tens of thousands of alerts, and an
// initializer list copies every value it holds once more.
Json DetectionAlert::to_json() const {
  // The order of the assignments follows the declaration order of the fields, as in
  // to_compact_json.
  Json out = Json::object();
  out["alert_id"] = alert_id;
  out["rule_id"] = rule_id;
  out["title"] = title;
  out["severity"] = std::string(to_text(severity));
  out["event_id"] = event_id;
  out["actor"] = actor;
  out["reasons"] = list_json(reasons);
  out["tags"] = list_json(tags);
  out["created_at"] = created_at.record_text();
  return out;
}

// Repeats the members of to_json as text, so a field added to one must be added to the other.
std::string DetectionAlert::to_compact_json() const {
  std::string out;
  out.reserve(256);
  out += R"({"alert_id":)"sv;
  append_json_string(out, alert_id);
  out += R"(,"rule_id":)"sv;
  append_json_string(out, rule_id);
  out += R"(,"title":)"sv;
  append_json_string(out, title);
  out += R"(,"severity":)"sv;
  append_json_string(out, to_text(severity));
  out += R"(,"event_id":)"sv;
  append_json_string(out, event_id);
  out += R"(,"actor":)"sv;
  append_json_string(out, actor);
  out += R"(,"reasons":)"sv;
  append_text_list(out, reasons);
  out += R"(,"tags":)"sv;
  append_text_list(out, tags);
  out += R"(,"created_at":)"sv;
  append_json_string(out, created_at.record_text());
  out += '}';
  return out;
}

DetectionAlert DetectionAlert::from_json(const Json& value) {
  FieldProblems p("DetectionAlert");
  JsonFieldReader r(value, p);
  DetectionAlert a;
  a.alert_id = r.text("alert_id");
  a.rule_id = r.text("rule_id");
  a.title = r.text("title");
  a.severity = r.enumeration("severity", parse_severity, Severity::MEDIUM);
  a.event_id = r.text("event_id");
  a.actor = r.text("actor");
  // Asked for with true where tags has false, as the agent reader does for process_names against
  // install_paths.
  a.reasons = r.text_list("reasons", true);
  a.tags = r.text_list("tags", false);
  if (r.member("created_at", false)) a.created_at = r.timestamp("created_at", false);
  p.throw_if_any();
  return a;
}

// --- ScanResult ---

Json ScanResult::to_json() const {
  Json out = Json::object();
  out["events_processed"] = events_processed;
  // list refers to the array inside out. generated_at is added only after the loop, because
  // inserting a member may move the others and leave the reference dangling.
  Json& list = out["alerts"] = Json::array();
  // Reserves through the underlying array so that pushing many alerts does not reallocate it again
  // and again.
  list.get_ref<Json::array_t&>().reserve(alerts.size());
  for (const auto& a : alerts) list.push_back(a.to_json());
  out["generated_at"] = generated_at.record_text();
  return out;
}

namespace {

// The layout of indented_json: two spaces a level, ": " after keys, empty
// lists as "[]", non-ASCII escaped.
class IndentedWriter {
 public:
  // Starts a new document at depth 0. The writer holds a reference, so the string must outlive it.
  explicit IndentedWriter(std::string& out) : out_(out) {}
  // Continues a document whose writing stopped at `depth`, before the first
  // item there or after another one.
  IndentedWriter(std::string& out, int depth, bool first)
      : out_(out), depth_(depth), first_(first) {}

  // The bracket goes on the current line; the line break comes with the first item, which is how
  // an empty list stays "[]".
  void open(char bracket) {
    out_ += bracket;
    ++depth_;
    first_ = true;
  }
  // Steps back a level before the line break, so the bracket lines up with the line that opened
  // it. first_ becomes false because the closed value is itself an item of the enclosing level,
  // and the next one there needs a comma.
  void close(char bracket) {
    --depth_;
    if (!first_) newline();
    out_ += bracket;
    first_ = false;
  }
  // Starts the next item of the enclosing object (with a key) or list.
  void item(std::string_view key = {}) {
    // The comma ends the previous item's line, so it has to be written before the line break. An
    // empty key means a list element, and no key is written.
    if (!first_) out_ += ',';
    first_ = false;
    newline();
    if (!key.empty()) {
      append_ascii_json_string(out_, key);
      out_ += ": ";
    }
  }
  void text(std::string_view value) { append_ascii_json_string(out_, value); }
  // Appends without quoting or escaping, so the caller must pass finished JSON such as a number.
  void raw(std::string_view value) { out_ += value; }
  void member(std::string_view key, std::string_view value) {
    item(key);
    text(value);
  }
  void member(std::string_view key, const std::vector<std::string>& values) {
    item(key);
    open('[');
    for (const auto& value : values) {
      item();
      text(value);
    }
    close(']');
  }

 private:
  void newline() {
    out_ += '\n';
    // Two spaces a level: at depth 3, where an alert's members sit, each line starts with 6.
    out_.append(static_cast<size_t>(2 * depth_), ' ');
  }

  std::string& out_;
  int depth_ = 0;
  bool first_ = true;
};

// One alert as an item of the answer's "alerts" list.
void write_alert(IndentedWriter& w, const DetectionAlert& a) {
  // Expects a writer at depth 2, inside the "alerts" list. The braces then sit 4 spaces in and the
  // members 6.
  w.item();
  w.open('{');
  w.member("alert_id", a.alert_id);
  w.member("rule_id", a.rule_id);
  w.member("title", a.title);
  w.member("severity", to_text(a.severity));
  w.member("event_id", a.event_id);
  w.member("actor", a.actor);
  w.member("reasons", a.reasons);
  w.member("tags", a.tags);
  w.member("created_at", a.created_at.record_text());
  w.close('}');
}

// The answer up to its first alert, and from after its last one.
std::string answer_head(int64_t events_processed) {
  // Stops right after the opening '[' with two brackets open. That is the state, depth 2 and no
  // item yet, in which the first alert's writer and answer_tail resume.
  std::string out;
  IndentedWriter w(out);
  w.open('{');
  w.item("events_processed");
  w.raw(std::to_string(events_processed));
  w.item("alerts");
  w.open('[');
  return out;
}
std::string answer_tail(bool any_alert, const Timestamp& generated_at) {
  std::string out;
  // Resumes inside the list at depth 2. With no alerts, first is true and close adds no line
  // break, giving "[]"; otherwise the ']' goes on its own line, 2 spaces in.
  IndentedWriter w(out, 2, !any_alert);
  w.close(']');
  w.member("generated_at", generated_at.record_text());
  w.close('}');
  return out;
}

}  // namespace

void ScanResult::write_indented_json(std::ostream& stream) const {
  // Written in chunks: the whole text runs to tens of megabytes, and
  // holding it once more before it reaches the stream costs as much again
  // in memory and page faults.
  constexpr size_t kChunk = 1 << 16;
  std::string out = answer_head(events_processed);
  // Leaves room above the chunk size, because an alert is appended whole before the size is
  // tested.
  out.reserve(kChunk + 4096);
  for (size_t i = 0; i < alerts.size(); ++i) {
    // A new writer for each alert gives the same text as one kept throughout, since depth and the
    // comma flag are its whole state. Only the first alert goes without a leading comma.
    IndentedWriter w(out, 2, i == 0);
    write_alert(w, alerts[i]);
    if (out.size() >= kChunk) {
      stream.write(out.data(), static_cast<std::streamsize>(out.size()));
      // clear() leaves the string ready for reuse, so the next chunk normally needs no new
      // allocation.
      out.clear();
    }
  }
  // The tail joins whatever is left of the last chunk, so a short answer goes out in a single
  // write.
  out += answer_tail(!alerts.empty(), generated_at);
  stream.write(out.data(), static_cast<std::streamsize>(out.size()));
}

// tmpfile gives a binary update stream that is removed when it is closed, so there is no name to
// clean up.
ScanAnswerWriter::ScanAnswerWriter() : spill_(std::tmpfile()) {
  if (!spill_) throw OsError("scan answer could not be buffered");
  pending_.reserve(kChunk + 4096);
}

ScanAnswerWriter::~ScanAnswerWriter() {
  if (spill_) std::fclose(spill_);
}

// alerts_ is raised after formatting, so the first alert sees 0 and gets no comma. Text gathers in
// pending_ and reaches the file about 64 KiB at a time.
void ScanAnswerWriter::add(const DetectionAlert& alert) {
  IndentedWriter w(pending_, 2, alerts_ == 0);
  write_alert(w, alert);
  ++alerts_;
  if (pending_.size() >= kChunk) spill();
}

// A short write counts as failure, because a gap in the file would break the JSON. pending_ is
// cleared only after the write succeeded.
void ScanAnswerWriter::spill() {
  if (!pending_.empty() &&
      std::fwrite(pending_.data(), 1, pending_.size(), spill_) != pending_.size()) {
    throw OsError("scan answer could not be buffered");
  }
  pending_.clear();
}

void ScanAnswerWriter::finish(std::ostream& stream, int64_t events_processed,
                              const Timestamp& generated_at) {
  // The last partial chunk has to be in the file before it is read back.
  spill();
  // Only now is events_processed known, which is why the head was not written ahead of the alerts.
  const std::string head = answer_head(events_processed);
  stream.write(head.data(), static_cast<std::streamsize>(head.size()));
  // C requires a flush or a reposition between writing and reading the same stream. The flush also
  // brings out write errors that fwrite had only buffered.
  if (std::fflush(spill_) != 0 || std::fseek(spill_, 0, SEEK_SET) != 0) {
    throw OsError("scan answer could not be read back");
  }
  std::string chunk(kChunk, '\0');
  // The last read is usually short, so n bytes are passed on and not the full chunk.
  for (size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), spill_)) > 0;) {
    stream.write(chunk.data(), static_cast<std::streamsize>(n));
  }
  // fread returns 0 both at the end and on an error; this tells the two apart before the tail
  // makes the answer look complete.
  if (std::ferror(spill_)) throw OsError("scan answer could not be read back");
  const std::string tail = answer_tail(alerts_ > 0, generated_at);
  stream.write(tail.data(), static_cast<std::streamsize>(tail.size()));
}

ScanResult ScanResult::from_json(const Json& value) {
  FieldProblems p("ScanResult");
  JsonFieldReader r(value, p);
  ScanResult s;
  // value_or gives the integer a value so that reading can go on to the other members.
  s.events_processed = r.integer("events_processed", true).value_or(0);
  s.alerts = r.records<DetectionAlert>("alerts");
  if (r.member("generated_at", false)) s.generated_at = r.timestamp("generated_at", false);
  p.throw_if_any();
  return s;
}

}  // namespace varnholt::model
