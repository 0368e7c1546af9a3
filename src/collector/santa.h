// Incremental reader of Santa's JSON-lines telemetry.
//
// Each collector run reads the complete lines written since the last run,
// starting from a (device, inode, offset) cursor, and turns the six event
// kinds we care about into flat SecurityEvents. Nothing in a Santa record is
// trusted: every member is optional, every text is cut to a fixed length and
// a malformed line is counted and skipped, so one odd record can never stop
// the collector or produce an event the appliance would refuse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "model/records.h"

namespace varnholt::collector {

// The file cannot be read safely; the run keeps its old cursor.
class SantaLogError : public Error {
 public:
  using Error::Error;
};

// The `santa` mapping of the collector definition.
struct SantaLogDefinition {
  bool enabled = false;
  std::string log_path = "/var/db/santa/santa.log";
  int64_t max_events_per_run = 500;    // 1 to 1000
  int64_t max_line_bytes = 131072;     // 1024 to 1048576
  int64_t max_read_bytes = 2000000;    // 1024 to 8000000

  // Checks every range; an enabled source needs an absolute log path.
  // Throws ValueError naming each failing field.
  void validate() const;
  // Reads the mapping; unknown keys are ignored. Throws ValueError.
  static SantaLogDefinition from_json(const Json& value);
  Json to_json() const;
};

// Where a source was last read up to: the file's identity and the offset
// just after the last consumed line.
struct SourceCursor {
  int64_t device = 0;
  int64_t inode = 0;
  int64_t byte_offset = 0;
  // The offset lies inside a line too long to keep, whose start an earlier
  // read already stepped over: the rest of that line, up to its line feed,
  // is skipped and not read as a line of its own.
  bool inside_oversized_line = false;

  friend bool operator==(const SourceCursor&, const SourceCursor&) = default;
};

struct SantaReadBatch {
  std::vector<model::SecurityEvent> events;
  int64_t rejected_lines = 0;
  SourceCursor cursor;
};

// Limits the appliance enforces on every event field; an event beyond them
// would be refused together with its whole batch.
inline constexpr size_t kMaxActorCharacters = 320;
inline constexpr size_t kMaxTargetCharacters = 512;

// Outcome of parsing one line.
struct SantaLineResult {
  enum class Kind { kEvent, kUnrecognised, kRejected } kind = Kind::kRejected;
  std::optional<model::SecurityEvent> event;
  std::string problem;  // why a line was rejected, for tests and diagnostics
};

// Parses one line (without or with its line feed) into an event. Never
// throws for anything in the line itself.
SantaLineResult parse_santa_line(std::string_view line, const std::string& device_id);

class SantaJsonLogReader {
 public:
  SantaJsonLogReader(SantaLogDefinition definition, std::string device_id);

  // "santa-json:" + log_path; the spool keys the cursor by it.
  std::string source_id() const;

  // Reads the complete lines after `cursor` (from the start of the file when
  // the cursor is absent or belongs to another file or lies beyond its end).
  // At most max_events_per_run events and, after the first line, at most
  // max_read_bytes bytes. A complete line longer than max_line_bytes is
  // skipped without being buffered and counted as rejected; one longer than
  // a whole read is stepped into by one read's worth per run, so no run
  // reads more than max(max_read_bytes, max_line_bytes) plus one chunk. Throws
  // SantaLogError when the file cannot be trusted, FileSystemError for
  // other failures of the file system.
  SantaReadBatch read(const std::optional<SourceCursor>& cursor) const;

  const SantaLogDefinition& definition() const { return definition_; }

 private:
  SantaLogDefinition definition_;
  std::string device_id_;
};

}  // namespace varnholt::collector
