#include "collector/santa.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "base/files.h"
#include "base/timestamp.h"
#include "base/unicode.h"
#include "base/validation.h"

namespace varnholt::collector {
namespace {

constexpr size_t kDefaultTextCharacters = 2048;

// --- Tolerant access to untrusted JSON -------------------------------------

// Santa records are only read, never written back, so they are parsed into
// the plain (unordered) document type, which is cheaper to build than the
// ordered one for records with dozens of members we ignore.
using Record = nlohmann::json;

const Record& empty_object() {
  static const Record kEmpty = Record::object();
  return kEmpty;
}

// The member `key` of `value`, or null when `value` is not an object or has
// no such member.
const Record* member(const Record& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The value itself when it is an object, else an empty object.
const Record& object_of(const Record* value) {
  return value && value->is_object() ? *value : empty_object();
}

const Record& object_member(const Record& value, const char* key) {
  return object_of(member(value, key));
}

// The first `n` characters (code points) of UTF-8 text.
std::string_view cut_characters(std::string_view text, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == n) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

// Text of a value cut to n: only JSON strings have text. The parser has
// already checked that strings are valid UTF-8.
std::string text_of(const Record* value, size_t n = kDefaultTextCharacters) {
  if (!value || !value->is_string()) return {};
  return std::string(cut_characters(value->get_ref<const std::string&>(), n));
}

std::string text_member(const Record& value, const char* key, size_t n = kDefaultTextCharacters) {
  return text_of(member(value, key), n);
}

// Walks objects along `keys`; any step that is not an object counts as an
// empty object.
std::string nested_text(const Record& root, std::initializer_list<const char*> keys,
                        size_t n = kDefaultTextCharacters) {
  const Record* current = &root;
  size_t index = 0;
  for (const char* key : keys) {
    const Record* next = member(*current, key);
    if (++index == keys.size()) return text_of(next, n);
    current = &object_of(next);
  }
  return {};
}

bool flag_of(const Record* value) {
  if (!value) return false;
  switch (value->type()) {
    case Record::value_t::boolean:
      return value->get<bool>();
    case Record::value_t::number_integer:
      return value->get<int64_t>() != 0;
    case Record::value_t::number_unsigned:
      return value->get<uint64_t>() != 0;
    case Record::value_t::number_float:
      return value->get<double>() != 0.0;
    case Record::value_t::string:
    case Record::value_t::array:
    case Record::value_t::object:
      return !value->empty();
    default:
      return false;
  }
}

bool flag_member(const Record& value, const char* key) {
  return flag_of(member(value, key));
}

// "/usr/bin/" names "bin", as a path would; "" and "/" name nothing.
std::string final_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// --- Identifier and time ---------------------------------------------------

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// event_time must match in full
//   \d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})
// and then name a real date and time.
std::optional<Timestamp> parse_event_time(const std::string& text) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (text.size() < kShape.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !is_ascii_digit(text[i]) : text[i] != kShape[i]) return std::nullopt;
  }
  size_t pos = kShape.size();
  if (pos < text.size() && text[pos] == '.') {
    size_t start = ++pos;
    while (pos < text.size() && is_ascii_digit(text[pos])) ++pos;
    if (pos == start || pos - start > 9) return std::nullopt;
  }
  std::string_view zone = std::string_view(text).substr(pos);
  const bool zone_ok =
      zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') &&
                      is_ascii_digit(zone[1]) && is_ascii_digit(zone[2]) && zone[3] == ':' &&
                      is_ascii_digit(zone[4]) && is_ascii_digit(zone[5]));
  if (!zone_ok) return std::nullopt;
  // The shape is a strict subset of what Timestamp::parse reads; it adds the
  // calendar and clock checks, truncates the fraction to microseconds and
  // keeps the written offset.
  try {
    return Timestamp::parse(text);
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

struct Kind {
  const char* key;
  const char* event_type;
};

constexpr Kind kKinds[] = {
    {"execution", "santa_execution"},
    {"file_access", "santa_file_access"},
    {"gatekeeper_override", "santa_gatekeeper_override"},
    {"launch_item", "santa_launch_item"},
    {"tcc_modification", "santa_tcc_modification"},
    {"xprotect", "santa_xprotect"},
};

SantaLineResult rejected(std::string problem) {
  SantaLineResult result;
  result.kind = SantaLineResult::Kind::kRejected;
  result.problem = std::move(problem);
  return result;
}

// Fills attributes, actor and target from the kind's payload.
void normalise(std::string_view kind, const Record& payload, const std::string& device_id,
               Json& attributes, std::string& actor, std::string& target) {
  const Record* process = &object_member(payload, "instigator");
  std::string xprotect_variant;
  if (kind == "execution") {
    process = &object_member(payload, "target");
  } else if (kind == "xprotect") {
    const Record* chosen = &object_member(payload, "detected");
    if (chosen->empty()) chosen = &object_member(payload, "remediated");
    process = &object_member(*chosen, "instigator");
    xprotect_variant = member(payload, "detected") && member(payload, "detected")->is_object()
                           ? "detected"
                           : "remediated";
  }

  const Record& executable = object_member(*process, "executable");
  const Record& code_signature = object_member(*process, "code_signature");
  const Record& effective_user = object_member(*process, "effective_user");
  const std::string process_path = text_member(executable, "path");

  const std::string user = text_member(effective_user, "name", kMaxActorCharacters);
  actor = user.empty() ? "device:" + device_id : "user:" + user;
  // The appliance refuses actors beyond its limit; cut the whole text, prefix
  // included, rather than let one record block the device's telemetry.
  actor = std::string(cut_characters(actor, kMaxActorCharacters));

  attributes["source"] = "north-pole-security-santa";
  attributes["process_path"] = process_path;
  attributes["process_name"] = final_component(process_path);
  attributes["parent_process_path"] = nested_text(payload, {"instigator", "executable", "path"});
  attributes["file_sha256"] = nested_text(executable, {"hash", "hash"}, 64);
  attributes["signing_id"] = text_member(code_signature, "signing_id", 256);
  attributes["team_id"] = text_member(code_signature, "team_id", 32);
  attributes["is_platform_binary"] = flag_member(*process, "is_platform_binary");

  target = process_path;
  if (kind == "execution") {
    attributes["decision"] = text_member(payload, "decision", 64);
    attributes["reason"] = text_member(payload, "reason", 64);
    attributes["mode"] = text_member(payload, "mode", 64);
    attributes["static_rule"] = flag_member(payload, "static_rule");
  } else if (kind == "file_access") {
    target = nested_text(payload, {"target", "path"});
    attributes["target_path"] = target;
    attributes["policy_name"] = text_member(payload, "policy_name", 256);
    attributes["policy_version"] = text_member(payload, "policy_version", 128);
    attributes["access_type"] = text_member(payload, "access_type", 64);
    attributes["policy_decision"] = text_member(payload, "policy_decision", 64);
  } else if (kind == "gatekeeper_override") {
    target = nested_text(payload, {"target", "path"});
    const Record& signature = object_member(payload, "code_signature");
    attributes["target_path"] = target;
    attributes["target_signing_id"] = text_member(signature, "signing_id", 256);
    attributes["target_team_id"] = text_member(signature, "team_id", 32);
  } else if (kind == "launch_item") {
    target = text_member(payload, "item_path");
    if (target.empty()) target = text_member(payload, "executable_path");
    attributes["action"] = text_member(payload, "action", 64);
    attributes["item_type"] = text_member(payload, "item_type", 64);
    attributes["item_path"] = text_member(payload, "item_path");
    attributes["app_path"] = text_member(payload, "app_path");
    attributes["executable_path"] = text_member(payload, "executable_path");
    attributes["managed"] = flag_member(payload, "managed");
  } else if (kind == "tcc_modification") {
    target = text_member(payload, "identity", 512);
    attributes["service"] = text_member(payload, "service", 256);
    attributes["identity"] = target;
    attributes["identity_type"] = text_member(payload, "identity_type", 64);
    attributes["event_type"] = text_member(payload, "event_type", 64);
    attributes["authorization_right"] = text_member(payload, "authorization_right", 64);
    attributes["authorization_reason"] = text_member(payload, "authorization_reason", 64);
  } else if (kind == "xprotect") {
    const Record& variant = object_member(payload, xprotect_variant.c_str());
    target =
        text_member(variant, xprotect_variant == "detected" ? "detected_path" : "remediated_path");
    attributes["xprotect_event"] = xprotect_variant;
    attributes["signature_version"] = text_member(variant, "signature_version", 128);
    attributes["malware_identifier"] = text_member(variant, "malware_identifier", 256);
    attributes["incident_identifier"] = text_member(variant, "incident_identifier", 256);
    attributes["action_type"] = text_member(variant, "action_type", 128);
    attributes["remediation_success"] = flag_member(variant, "success");
    attributes["target_path"] = target;
  }
}

}  // namespace

SantaLineResult parse_santa_line(std::string_view line, const std::string& device_id) {
  if (!is_valid_utf8(line)) return rejected("Santa JSON record is not valid UTF-8");
  // Without exceptions: a malformed line is an ordinary outcome here.
  Record record = Record::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (record.is_discarded()) return rejected("Santa JSON record is not valid JSON");
  if (!record.is_object()) return rejected("Santa JSON record must be an object");

  std::string event_id = text_member(record, "event_id", 32);
  std::transform(event_id.begin(), event_id.end(), event_id.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (event_id.size() != 32 || !std::all_of(event_id.begin(), event_id.end(), [](char c) {
        return is_ascii_digit(c) || (c >= 'a' && c <= 'f');
      })) {
    return rejected("Santa event_id must be a 32-character hexadecimal identifier");
  }

  std::optional<Timestamp> timestamp = parse_event_time(text_member(record, "event_time", 40));
  if (!timestamp) return rejected("Santa event_time must be an RFC 3339 timestamp");

  const Kind* kind = nullptr;
  for (const Kind& candidate : kKinds) {
    const Record* value = member(record, candidate.key);
    if (value && value->is_object()) {
      kind = &candidate;
      break;
    }
  }
  if (!kind) {
    SantaLineResult result;
    result.kind = SantaLineResult::Kind::kUnrecognised;
    return result;
  }

  model::SecurityEvent event;
  std::string target;
  normalise(kind->key, *member(record, kind->key), device_id, event.attributes, event.actor,
            target);
  event.attributes["santa_event_id"] = event_id;
  event.attributes["santa_boot_session_uuid"] = text_member(record, "boot_session_uuid", 64);
  event.event_id = "santa:" + event_id;
  event.event_type = kind->event_type;
  event.timestamp = *timestamp;
  target = std::string(cut_characters(target, kMaxTargetCharacters));
  if (!target.empty()) event.target = std::move(target);
  event.device_id = device_id;
  try {
    event.validate();
  } catch (const ValueError& error) {
    return rejected(error.what());
  }
  SantaLineResult result;
  result.kind = SantaLineResult::Kind::kEvent;
  result.event = std::move(event);
  return result;
}

// --- Definition ------------------------------------------------------------

namespace {

void check_range(FieldProblems& problems, const char* field, int64_t value, int64_t low,
                 int64_t high) {
  if (value < low || value > high) {
    problems.add(field, "must be between " + std::to_string(low) + " and " + std::to_string(high));
  }
}

void check_definition(const SantaLogDefinition& d, FieldProblems& problems) {
  check_range(problems, "max_events_per_run", d.max_events_per_run, 1, 1000);
  check_range(problems, "max_line_bytes", d.max_line_bytes, 1024, 1048576);
  check_range(problems, "max_read_bytes", d.max_read_bytes, 1024, 8000000);
}

void check_absolute(const SantaLogDefinition& d) {
  if (d.enabled && (d.log_path.empty() || d.log_path.front() != '/')) {
    throw ValueError("enabled Santa log_path must be absolute");
  }
}

}  // namespace

void SantaLogDefinition::validate() const {
  FieldProblems problems("SantaLogDefinition");
  check_definition(*this, problems);
  problems.throw_if_any();
  check_absolute(*this);
}

SantaLogDefinition SantaLogDefinition::from_json(const Json& value) {
  FieldProblems problems("SantaLogDefinition");
  JsonFieldReader reader(value, problems);
  SantaLogDefinition d;
  if (reader.member("enabled", false)) d.enabled = reader.boolean("enabled");
  if (reader.member("log_path", false)) d.log_path = reader.text("log_path");
  d.max_events_per_run = reader.integer("max_events_per_run", false).value_or(d.max_events_per_run);
  d.max_line_bytes = reader.integer("max_line_bytes", false).value_or(d.max_line_bytes);
  d.max_read_bytes = reader.integer("max_read_bytes", false).value_or(d.max_read_bytes);
  // An explicit null is not an integer; JsonFieldReader lets optional nulls pass.
  for (const char* key : {"max_events_per_run", "max_line_bytes", "max_read_bytes"}) {
    const Json* v = reader.member(key, false);
    if (v && v->is_null()) problems.add(key, "must be an integer");
  }
  check_definition(d, problems);
  problems.throw_if_any();
  check_absolute(d);
  return d;
}

Json SantaLogDefinition::to_json() const {
  return Json{{"enabled", enabled},
              {"log_path", log_path},
              {"max_events_per_run", max_events_per_run},
              {"max_line_bytes", max_line_bytes},
              {"max_read_bytes", max_read_bytes}};
}

// --- Reading ---------------------------------------------------------------

namespace {

// Finds lines in a file from a starting offset, holding at most one line
// limit plus one read chunk in memory however large the file is.
class LineSource {
 public:
  enum class Status { kLine, kEndOfFile, kPartial, kOversized };
  enum class Skip { kSkipped, kPartial, kOverBudget };

  LineSource(int fd, const std::string& path, int64_t start)
      : fd_(fd), path_(path), buffer_offset_(start), position_(start) {}

  int64_t position() const { return position_; }

  // Looks at the line starting at position(). kLine sets `line` (valid until
  // the next call) to at most `limit` bytes ending in a line feed; kOversized
  // means no line feed within the first `limit` bytes.
  Status next_line(size_t limit, std::string_view* line) {
    compact();
    size_t searched = 0;
    for (;;) {
      size_t window = std::min(buffer_.size(), limit);
      const void* found = window > searched
                              ? std::memchr(buffer_.data() + searched, '\n', window - searched)
                              : nullptr;
      if (found) {
        size_t length = static_cast<size_t>(static_cast<const char*>(found) - buffer_.data()) + 1;
        *line = std::string_view(buffer_.data(), length);
        return Status::kLine;
      }
      searched = window;
      if (buffer_.size() > limit) return Status::kOversized;
      if (fill() == 0) return buffer_.empty() ? Status::kEndOfFile : Status::kPartial;
    }
  }

  // Scans past an oversized line without keeping it. kSkipped: the line
  // ends within `limit` bytes and `length` is its length. kOverBudget: it
  // runs on beyond `limit` bytes, none of which is a line feed; `length` is
  // `limit`. kPartial: the file ends before the line does.
  Skip skip_line(size_t limit, size_t* length) {
    for (;;) {
      const auto held = static_cast<size_t>(buffer_offset_ - position_);  // already scanned
      const void* found = std::memchr(buffer_.data(), '\n', buffer_.size());
      if (found) {
        size_t end =
            held + static_cast<size_t>(static_cast<const char*>(found) - buffer_.data()) + 1;
        *length = end <= limit ? end : limit;
        return end <= limit ? Skip::kSkipped : Skip::kOverBudget;
      }
      if (held + buffer_.size() >= limit) {
        *length = limit;
        return Skip::kOverBudget;
      }
      buffer_offset_ += static_cast<int64_t>(buffer_.size());
      buffer_.clear();
      if (fill() == 0) return Skip::kPartial;
    }
  }

  void consume(size_t length) { position_ += static_cast<int64_t>(length); }

 private:
  static constexpr size_t kChunk = 64 * 1024;

  // Drops consumed bytes; after a skip the buffer may begin past position_.
  void compact() {
    if (position_ > buffer_offset_) {
      size_t drop = static_cast<size_t>(position_ - buffer_offset_);
      if (drop >= buffer_.size()) {
        buffer_.clear();
      } else {
        buffer_.erase(0, drop);
      }
      buffer_offset_ = position_;
    }
  }

  size_t fill() {
    size_t old_size = buffer_.size();
    buffer_.resize(old_size + kChunk);
    ssize_t n;
    do {
      n = ::pread(fd_, buffer_.data() + old_size, kChunk,
                  static_cast<off_t>(buffer_offset_ + static_cast<int64_t>(old_size)));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      int saved = errno;
      buffer_.resize(old_size);
      throw FileSystemError(saved, path_);
    }
    buffer_.resize(old_size + static_cast<size_t>(n));
    return static_cast<size_t>(n);
  }

  int fd_;
  const std::string& path_;
  std::string buffer_;
  int64_t buffer_offset_;  // file offset of buffer_[0]
  int64_t position_;       // file offset of the next unconsumed line
};

// Opens the log for reading. The checks the path allows are made first so
// that the usual refusals carry their usual texts; the decisive ones are then
// repeated on the open descriptor, because a root process must not be led
// through a link, or onto a FIFO, swapped in after the path was examined.
FileDescriptor open_log(const std::string& path, struct stat* opened) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) throw SantaLogError("Santa JSON telemetry file is unavailable");
    throw FileSystemError(errno, path);
  }
  if (!S_ISREG(st.st_mode)) throw SantaLogError("Santa JSON telemetry path must be a regular file");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw SantaLogError("Santa JSON telemetry file must not be group or world writable");
  }
  FileDescriptor fd;
  try {
    fd = open_no_follow(path, O_RDONLY);
  } catch (const FileSystemError& error) {
    if (error.error_number() == ELOOP || error.error_number() == ENOENT) {
      throw SantaLogError("Santa JSON telemetry changed during open");
    }
    throw;
  }
  *opened = stat_descriptor(fd, path);
  if (!S_ISREG(opened->st_mode)) throw SantaLogError("Santa JSON telemetry changed during open");
  if ((opened->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw SantaLogError("Santa JSON telemetry file must not be group or world writable");
  }
  return fd;
}

}  // namespace

SantaJsonLogReader::SantaJsonLogReader(SantaLogDefinition definition, std::string device_id)
    : definition_(std::move(definition)), device_id_(std::move(device_id)) {
  definition_.validate();
}

std::string SantaJsonLogReader::source_id() const {
  return "santa-json:" + definition_.log_path;
}

SantaReadBatch SantaJsonLogReader::read(const std::optional<SourceCursor>& cursor) const {
  const std::string& path = definition_.log_path;
  struct stat st;
  FileDescriptor fd = open_log(path, &st);

  const auto device = static_cast<int64_t>(st.st_dev);
  const auto inode = static_cast<int64_t>(st.st_ino);
  int64_t start = 0;
  bool inside_oversized_line = false;
  if (cursor && cursor->device == device && cursor->inode == inode && cursor->byte_offset >= 0 &&
      cursor->byte_offset <= static_cast<int64_t>(st.st_size)) {
    start = cursor->byte_offset;
    inside_oversized_line = cursor->inside_oversized_line;
  }

  SantaReadBatch batch;
  LineSource source(fd.get(), path, start);
  const auto max_events = static_cast<size_t>(definition_.max_events_per_run);
  const auto max_line = static_cast<size_t>(definition_.max_line_bytes);
  const auto max_read = static_cast<size_t>(definition_.max_read_bytes);
  size_t consumed = 0;

  if (inside_oversized_line) {
    // The rest of a line whose start an earlier read stepped over: one
    // read's worth of it per run, counted once, when its end is reached.
    size_t length = 0;
    LineSource::Skip skip = source.skip_line(std::max(max_read, max_line + 1), &length);
    if (skip == LineSource::Skip::kOverBudget) source.consume(length);
    if (skip != LineSource::Skip::kSkipped) {
      batch.cursor = SourceCursor{device, inode, source.position(), true};
      return batch;
    }
    consumed += length;
    source.consume(length);
    ++batch.rejected_lines;
    inside_oversized_line = false;
  }

  while (batch.events.size() < max_events) {
    std::string_view line;
    LineSource::Status status = source.next_line(max_line, &line);
    if (status == LineSource::Status::kEndOfFile || status == LineSource::Status::kPartial) break;

    // The first line of a read is always taken, whatever the read bound, so
    // that a bound below one line can never stall the reader.
    std::optional<size_t> budget;
    if (consumed > 0) budget = max_read > consumed ? max_read - consumed : 0;

    if (status == LineSource::Status::kOversized) {
      // Skipping a finished oversized record keeps one huge line (a process
      // started with an enormous argument list) from blinding the collector
      // until the log rotates; an unfinished one waits like any partial line.
      // A first line longer than a whole read is stepped into by one read's
      // worth of bytes per run, so no run scans more than its bound however
      // long the line; its tail is consumed, and counted, in a later run.
      const size_t limit = budget ? *budget : std::max(max_read, max_line + 1);
      size_t length = 0;
      LineSource::Skip skip = source.skip_line(limit, &length);
      if (skip == LineSource::Skip::kSkipped) {
        consumed += length;
        source.consume(length);
        ++batch.rejected_lines;
        continue;
      }
      if (skip == LineSource::Skip::kOverBudget && !budget) {
        source.consume(length);
        inside_oversized_line = true;
      }
      break;
    }

    if (budget && line.size() > *budget) break;
    consumed += line.size();
    SantaLineResult result = parse_santa_line(line, device_id_);
    source.consume(line.size());
    if (result.kind == SantaLineResult::Kind::kEvent) {
      batch.events.push_back(std::move(*result.event));
    } else if (result.kind == SantaLineResult::Kind::kRejected) {
      ++batch.rejected_lines;
    }
  }

  batch.cursor = SourceCursor{device, inode, source.position(), inside_oversized_line};
  return batch;
}

}  // namespace varnholt::collector
