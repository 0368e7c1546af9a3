/*
 * Keeps a collector's unsent event batches and its run-to-run state in one SQLite database, so a
 * run can stop at any point and a later one can carry on. Batches enter through enqueue or
 * enqueue_collected, pending hands out the oldest first, and acknowledge, fail or refuse then
 * settles what becomes of each. The database methods work in transactions on a connection of their
 * own, which lets several processes share the file. bind_enrollment has to run before pending
 * whenever the enrollment may have changed, or batches queued for the old one would be handed out.
 * The free functions touch no database: they cut a collection into request-sized batches and
 * compute repeatable retry delays.
 */
#include "collector/spool.h"

#include <cmath>
#include <cstring>

#include "base/crypto.h"
#include "base/digest.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "base/unicode.h"
#include "protocol/rotation.h"

namespace varnholt::collector {
namespace {

// Tables with a singleton column hold at most one row, because the key is checked to be 1.
// source_cursor_oversized_lines is a flag: a row means true and no row means false. The schema
// runs each time a spool is constructed, and IF NOT EXISTS skips tables that are already there, so
// adding a column to a definition here does not change an existing database.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS outbound_batches (
  batch_id TEXT PRIMARY KEY,
  payload_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT
);
CREATE TABLE IF NOT EXISTS pending_credential_rotation (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  rotation_id TEXT NOT NULL,
  predecessor_credential_id TEXT NOT NULL,
  replacement_credential_id TEXT NOT NULL,
  recorded_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS source_cursors (
  source_id TEXT PRIMARY KEY,
  device INTEGER NOT NULL,
  inode INTEGER NOT NULL,
  byte_offset INTEGER NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS source_cursor_oversized_lines (
  source_id TEXT PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS operation_retry_state (
  operation TEXT PRIMARY KEY,
  consecutive_failures INTEGER NOT NULL,
  retry_after TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS control_snapshot_state (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  fingerprint TEXT NOT NULL,
  pending_batch_id TEXT,
  last_enqueued_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS spool_enrollment (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  device_id TEXT NOT NULL,
  api_host TEXT NOT NULL,
  api_port INTEGER NOT NULL,
  bound_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS set_aside_batches (
  batch_id TEXT PRIMARY KEY,
  payload_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  attempts INTEGER NOT NULL,
  last_error TEXT,
  device_id TEXT NOT NULL,
  api_host TEXT NOT NULL,
  api_port INTEGER NOT NULL,
  set_aside_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS batch_refusals (
  batch_id TEXT PRIMARY KEY,
  refusals INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS dead_letter_batches (
  batch_id TEXT PRIMARY KEY,
  payload_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  attempts INTEGER NOT NULL,
  last_error TEXT,
  dead_lettered_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS appliance_contact (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  last_authenticated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS outbound_batches_created_at ON outbound_batches (created_at);
)sql";

// Counted in code points when the message is valid UTF-8 and in bytes otherwise; see
// first_characters.
constexpr size_t kMaxErrorCharacters = 500;

// One connection per operation, waiting up to five seconds for another
// process's lock (the connection's default busy timeout).
sqlite::Connection open_spool(const std::string& path) {
  return sqlite::Connection(path);
}

// Stored time text: UTC with "+00:00", microseconds only when non-zero, so
// that text order is time order.
std::string stored_time(const Timestamp& t) {
  // The order also holds between the two forms, because '+' sorts before '.': 12:00:00+00:00 comes
  // before 12:00:00.000001+00:00. The ORDER BY created_at in pending depends on this.
  return t.to_utc().iso_text();
}

// A time without an offset names no definite instant and could not be compared with the current
// time, so it is refused with the caller's message instead of being taken as UTC.
Timestamp parse_stored_time(const std::string& text, const char* naive_message) {
  Timestamp parsed = Timestamp::parse(text);
  if (!parsed.has_offset()) throw ValueError(naive_message);
  return parsed.to_utc();
}

// The stored form is a bare JSON array of whole events, null members included, without the
// envelope of a request. parse_payload reads back exactly this shape, so the two must change
// together.
std::string batch_payload(const std::vector<model::SecurityEvent>& events) {
  Json list = Json::array();
  for (const auto& event : events) list.push_back(event.to_json());
  return compact_json(list);
}

}  // namespace

// Builds the form of an event whose size ingest_batch_ends measures. Only these three members are
// dropped when null; a null in another member stays, and a member that is absent is left alone.
Json ingest_event_json(const model::SecurityEvent& event) {
  Json item = event.to_json();
  for (const char* optional : {"source_ip", "target", "device_id"}) {
    auto it = item.find(optional);
    if (it != item.end() && it->is_null()) item.erase(it);
  }
  return item;
}

// Cuts the events greedily and in order, returning the exclusive end index of each batch. With
// seven events, ends of {3, 7} mean events 0 to 2 and 3 to 6. No events give no ends, otherwise
// the last end is events.size(), so a caller can walk the list with a running begin and miss
// nothing.
std::vector<size_t> ingest_batch_ends(const std::vector<model::SecurityEvent>& events) {
  // {"events":[ ... ]} around the events, one comma between two.
  constexpr size_t kEnvelope = sizeof("{\"events\":[]}") - 1;
  std::vector<size_t> ends;
  size_t count = 0;
  size_t bytes = kEnvelope;
  for (size_t i = 0; i < events.size(); ++i) {
    // Measured in the request form, not the stored one: the limit applies to the request body, and
    // the two differ in length when optional members are null.
    const size_t size = canonical_ascii_json(ingest_event_json(events[i])).size();
    const size_t added = size + (count ? 1 : 0);
    // The check on count keeps a batch from being closed while empty. An event that exceeds the
    // byte limit by itself therefore gets a batch of its own instead of producing an empty one
    // before it.
    if (count && (count == kMaxIngestEvents || bytes + added > kMaxIngestBodyBytes)) {
      ends.push_back(i);
      count = 0;
      bytes = kEnvelope;
    }
    // The comma is worked out again because the cut above may have reset count. An event of 200
    // bytes adds 201 to a batch already begun, but only 200 as the first of a new one.
    bytes += size + (count ? 1 : 0);
    ++count;
  }
  if (count) ends.push_back(events.size());
  return ends;
}

namespace {

std::vector<model::SecurityEvent> parse_payload(const std::string& text) {
  Json list = parse_json(text);
  if (!list.is_array()) throw ValueError("stored batch payload must be a JSON array");
  std::vector<model::SecurityEvent> events;
  events.reserve(list.size());
  for (const auto& item : list) events.push_back(model::SecurityEvent::from_json(item));
  return events;
}

// The set of operations is closed. The retry methods all check here first, so a new operation has
// to be added to this test before its state can be stored, read or cleared.
void check_operation(const std::string& operation) {
  if (operation != "delivery" && operation != "action_polling") {
    throw ValueError("invalid collector retry operation");
  }
}

void check_aware(const Timestamp& now) {
  if (!now.has_offset()) throw ValueError("collector retry time must be timezone-aware");
}

// Cuts valid UTF-8 only in front of a byte that starts a character, so no character is split. With
// n = 2, "aéb" has four bytes; the third start is found at index 3 and the first three bytes,
// "aé", are returned. Text that is not valid UTF-8 has no reliable character starts and is cut by
// bytes.
std::string first_characters(const std::string& text, size_t n) {
  if (!is_valid_utf8(text)) return text.substr(0, n);
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == n) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

// One more failed attempt of a queued batch, with what went wrong.
void count_attempt(sqlite::Connection& connection, const std::string& batch_id,
                   const std::string& message) {
  // Runs inside the caller's transaction. An identifier that is no longer queued matches no row,
  // so nothing changes and no error is raised.
  connection
      .prepare(
          "UPDATE outbound_batches SET attempts = attempts + 1, last_error = ? "
          "WHERE batch_id = ?")
      .bind(1, first_characters(message, kMaxErrorCharacters))
      .bind(2, batch_id)
      .run();
}

// Takes a batch out of the queue, with its refusal count. A control snapshot
// it carried is no longer outstanding: the next one is due when the
// interval says so.
void leave_queue(sqlite::Connection& connection, const std::string& batch_id) {
  // The three statements belong in one transaction of the caller, or a stop between them could
  // leave a refusal count without its batch. The fingerprint and last_enqueued_at stay, so an
  // unchanged snapshot still waits for the rest of its interval.
  connection
      .prepare(
          "UPDATE control_snapshot_state SET pending_batch_id = NULL "
          "WHERE singleton = 1 AND pending_batch_id = ?")
      .bind(1, batch_id)
      .run();
  connection.prepare("DELETE FROM outbound_batches WHERE batch_id = ?").bind(1, batch_id).run();
  connection.prepare("DELETE FROM batch_refusals WHERE batch_id = ?").bind(1, batch_id).run();
}

// numerator / (2^64 - 1), rounded once to the nearest double, ties to even.
// Converting both to double first would round three times (2^64 - 1 itself
// is not a double), and long double is plain double on arm64 Macs, so the
// quotient is built bit by bit with integer long division.
}  // namespace

// The two ends are answered directly: zero would never yield a significant bit and so never end
// the loop, and the full numerator would break the rule that the remainder stays below the
// denominator.
double digest_unit_fraction(uint64_t numerator) {
  constexpr uint64_t kDenominator = UINT64_MAX;
  if (numerator == 0) return 0.0;
  if (numerator == kDenominator) return 1.0;
  uint64_t remainder = numerator;  // always below the denominator
  uint64_t mantissa = 0;
  int significant = 0;
  int fraction_bits = 0;
  // Leading zero bits raise fraction_bits but not significant, so small fractions keep full
  // precision. For numerator 1 the first one bit appears at the 64th step, and the loop ends with
  // fraction_bits at 117.
  while (significant < 54) {  // 53 bits of precision and one guard bit
    const bool carry = (remainder >> 63) != 0;
    remainder <<= 1;
    ++fraction_bits;
    // The true value carry * 2^64 + remainder is below 2 * denominator, so
    // one subtraction (in wrapping arithmetic) reduces it.
    const bool bit = carry || remainder >= kDenominator;
    if (bit) remainder -= kDenominator;
    if (significant > 0 || bit) {
      mantissa = mantissa << 1 | (bit ? 1 : 0);
      ++significant;
    }
  }
  // The guard bit is the first bit beyond the precision of a double, and a remainder left over
  // means the true value lies above it. Rounding goes up when the guard is set and either
  // something remains or the kept mantissa is odd. For numerator 2^63 the guard is 0, so the
  // result is exactly 0.5 although a remainder is left.
  const bool guard = (mantissa & 1) != 0;
  const bool sticky = remainder != 0;
  mantissa >>= 1;
  if (guard && (sticky || (mantissa & 1) != 0)) ++mantissa;
  // One less than fraction_bits, because the guard bit has been shifted out. A mantissa rounded up
  // to 2^53 is still exact as a double, so the carry needs no special case.
  return std::ldexp(static_cast<double>(mantissa), -(fraction_bits - 1));
}

int64_t round_half_even(double value) {
  const double floor = std::floor(value);
  const double difference = value - floor;
  double rounded = floor;
  if (difference > 0.5) {
    rounded = floor + 1.0;
  } else if (difference == 0.5) {
    rounded = std::fmod(floor, 2.0) == 0.0 ? floor : floor + 1.0;
  }
  return static_cast<int64_t>(rounded);
}

// The jitter is derived, not random: the same key, operation and failure count give the same value
// in every run and process, while another key spreads collectors apart.
double retry_jitter_unit(const std::string& jitter_key, const std::string& operation,
                         int64_t failures) {
  const std::string digest =
      sha256_bytes(jitter_key + ":" + operation + ":" + std::to_string(failures));
  // The first eight digest bytes are read with the most significant first, independent of the
  // machine's byte order, so each platform gets the same number.
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i)
    value = value << 8 | static_cast<unsigned char>(digest[static_cast<size_t>(i)]);
  return digest_unit_fraction(value);
}

int64_t retry_delay_seconds(const std::string& operation, int64_t failures,
                            const RetryPolicy& policy) {
  // failures must be at least 1, or the shift count would be negative. Comparing against the
  // shifted-down maximum avoids shifting a large value up. With 30 initial and 3600 maximum, the
  // fourth failure has exponent 3: 30 is not above 450, so the base is 240. The eighth has
  // exponent 7: 30 is above 28, so the base is 3600.
  const int64_t exponent = std::min<int64_t>(failures - 1, 30);
  // initial * 2^exponent, capped at the maximum without overflowing.
  const int64_t base = policy.initial_seconds > (policy.maximum_seconds >> exponent)
                           ? policy.maximum_seconds
                           : std::min(policy.maximum_seconds, policy.initial_seconds << exponent);
  const double unit = retry_jitter_unit(policy.jitter_key, operation, failures);
  // One operation per statement: a compiler allowed to contract a * b + c
  // into a fused multiply-add would round differently from the reference
  // arithmetic, and the delays must agree on every platform.
  const double spread = 2.0 * policy.jitter_ratio;
  const double scaled = spread * unit;
  const double low = 1.0 - policy.jitter_ratio;
  const double factor = low + scaled;
  const double jittered = static_cast<double>(base) * factor;
  // The factor runs from 1 - ratio to 1 + ratio: base 240, ratio 0.2 and unit 0.25 give 0.9 and so
  // 216 seconds. The comparison is made before the conversion to an integer, and the result stays
  // within 1 and the maximum. A base of 1 halved to 0.5 rounds to 0 and is raised to 1.
  if (jittered >= static_cast<double>(policy.maximum_seconds)) return policy.maximum_seconds;
  return std::min(std::max<int64_t>(1, round_half_even(jittered)), policy.maximum_seconds);
}

AgentSpool::AgentSpool(std::string path, Clock clock)
    : path_(std::move(path)), clock_(std::move(clock)) {
  auto connection = std::make_shared<sqlite::Connection>(open_spool(path_));
  // Write-ahead logging lets a reader (the status dashboard, a second run)
  // proceed while a run writes.
  connection->execute("PRAGMA journal_mode=WAL");
  connection->execute(kSchema);
  // Kept open, idle and outside any transaction, for the spool's lifetime:
  // while one connection stays open, closing an operation's own connection
  // is not closing the last one, so it does not checkpoint the write-ahead
  // log into the database file each time (several disk flushes per call).
  // The log is checkpointed when it grows and when the spool goes.
  keeper_ = std::move(connection);
}

// Stores all the events as one batch whatever their size, without the splitting done by
// enqueue_collected, and leaves the snapshot state alone. An empty list is queued too.
std::string AgentSpool::enqueue(const std::vector<model::SecurityEvent>& events) {
  const std::string batch_id = random_uuid4();
  const std::string payload = batch_payload(events);
  sqlite::Connection connection = open_spool(path_);
  sqlite::Transaction transaction(connection);
  connection
      .prepare(
          "INSERT INTO outbound_batches (batch_id, payload_json, created_at, attempts) "
          "VALUES (?, ?, ?, 0)")
      .bind(1, batch_id)
      .bind(2, payload)
      .bind(3, stored_time(clock_()))
      .run();
  transaction.commit();
  return batch_id;
}

// Queues telemetry on every call but control events only when a snapshot is due. The batches and
// the snapshot state are committed together, so the state can never name a batch that was not
// stored.
CollectedBatch AgentSpool::enqueue_collected(
    const std::vector<model::SecurityEvent>& control_events,
    const std::vector<model::SecurityEvent>& telemetry_events,
    const std::string& control_fingerprint, int64_t control_snapshot_interval_seconds,
    const Timestamp& now) {
  if (!now.has_offset()) throw ValueError("collector spool time must be timezone-aware");
  if (control_snapshot_interval_seconds < 60 || control_snapshot_interval_seconds > 86400) {
    throw ValueError("control snapshot interval must be between 60 and 86400 seconds");
  }
  const Timestamp now_utc = now.to_utc();
  const std::string batch_id = random_uuid4();

  sqlite::Connection connection = open_spool(path_);
  // The write lock is taken before the state is read, so a second process
  // cannot enqueue the same snapshot between our read and our write.
  sqlite::Transaction transaction(connection, /*immediate=*/true);

  bool due = true;
  {
    auto state = connection.prepare(
        "SELECT fingerprint, pending_batch_id, last_enqueued_at FROM control_snapshot_state "
        "WHERE singleton = 1");
    // Without a state row, or with a different fingerprint, the snapshot stays due at once,
    // whatever the interval and even if an earlier snapshot is still queued.
    if (state.step() && state.text(0) == control_fingerprint) {
      bool outstanding = false;
      // The stored identifier counts only while its batch is really in the queue; one that has
      // left it does not hold back the next snapshot.
      if (std::optional<std::string> pending_id = state.optional_text(1)) {
        auto exists = connection.prepare("SELECT 1 FROM outbound_batches WHERE batch_id = ?");
        exists.bind(1, *pending_id);
        outstanding = exists.step();
      }
      const Timestamp last =
          parse_stored_time(state.text(2), "stored control snapshot time must be timezone-aware");
      // With an interval of 3600 seconds and a last snapshot at 10:00:00, an unchanged one is due
      // from 11:00:00 on, that second included. While the earlier one is still queued it is not
      // due even at 12:00:00, so identical snapshots do not pile up when the appliance is out of
      // reach.
      due = !outstanding &&
            now_utc >= last.plus_micros(control_snapshot_interval_seconds * 1'000'000);
    }
  }

  std::vector<model::SecurityEvent> events;
  if (due) events = control_events;
  const size_t control_count = events.size();
  events.insert(events.end(), telemetry_events.begin(), telemetry_events.end());
  // Nothing has been written at this point, so leaving without a commit loses nothing. The
  // snapshot state is not advanced either.
  if (events.empty()) return CollectedBatch{};

  // One run can collect more than the appliance takes in one request; a
  // batch it refuses would be refused on every retry and block the queue
  // behind it, so the collection is queued as as many batches as it needs.
  const std::vector<size_t> ends = ingest_batch_ends(events);
  // All parts share one creation time, so pending falls back on rowid, the order of insertion, to
  // hand them out in sequence.
  const std::string now_text = stored_time(now_utc);
  auto insert = connection.prepare(
      "INSERT INTO outbound_batches (batch_id, payload_json, created_at, attempts) "
      "VALUES (?, ?, ?, 0)");
  std::string first_batch_id;
  std::string control_batch_id;  // the last batch holding control events
  size_t begin = 0;
  for (size_t end : ends) {
    const std::string id = first_batch_id.empty() ? batch_id : random_uuid4();
    if (first_batch_id.empty()) first_batch_id = id;
    // Control events come first in the list, so each part that begins before control_count holds
    // some of them and the last such part wins. With 600 control events and ends of {500, 1000,
    // 1200}, the parts begin at 0, 500 and 1000, and the second is recorded. The snapshot then
    // counts as outstanding until its final piece leaves the queue.
    if (begin < control_count) control_batch_id = id;
    std::vector<model::SecurityEvent> part(events.begin() + static_cast<ptrdiff_t>(begin),
                                           events.begin() + static_cast<ptrdiff_t>(end));
    // The statement is reused for each part, and SQLite accepts new bindings only once a statement
    // that has run is reset.
    insert.reset();
    insert.bind(1, id).bind(2, batch_payload(part)).bind(3, now_text).run();
    begin = end;
  }
  // Skipped when only telemetry was queued, so frequent telemetry cannot push back the next
  // snapshot. If a due snapshot had no control events, the first batch is recorded in its place.
  if (due) {
    connection
        .prepare(
            "INSERT INTO control_snapshot_state "
            "(singleton, fingerprint, pending_batch_id, last_enqueued_at) VALUES (1, ?, ?, ?) "
            "ON CONFLICT (singleton) DO UPDATE SET fingerprint = excluded.fingerprint, "
            "pending_batch_id = excluded.pending_batch_id, "
            "last_enqueued_at = excluded.last_enqueued_at")
        .bind(1, control_fingerprint)
        .bind(2, control_batch_id.empty() ? first_batch_id : control_batch_id)
        .bind(3, now_text)
        .run();
  }
  transaction.commit();
  return CollectedBatch{first_batch_id, due, ends.size()};
}

// Returns batches without claiming or removing them, so the same ones come back until acknowledge,
// refuse or bind_enrollment takes them out. A payload that is not a JSON array makes the whole
// call throw.
std::vector<PendingBatch> AgentSpool::pending(int64_t limit) {
  if (limit < 1 || limit > 100) throw ValueError("spool limit must be between 1 and 100");
  sqlite::Connection connection = open_spool(path_);
  sqlite::Transaction transaction(connection, /*immediate=*/false);
  auto rows = connection.prepare(
      "SELECT batch_id, payload_json FROM outbound_batches ORDER BY created_at, rowid LIMIT ?");
  rows.bind(1, limit);
  std::vector<PendingBatch> batches;
  while (rows.step()) batches.push_back(PendingBatch{rows.text(0), parse_payload(rows.text(1))});
  transaction.commit();
  return batches;
}

// Looks at no more than cap + 1 rows, so the cost does not grow with a backlog. With a cap of 100,
// 250 queued batches are seen as 101 and reported as 100 and more; exactly 100 are reported as 100
// and no more.
PendingSummary AgentSpool::pending_summary(int64_t cap) {
  if (cap < 1 || cap > 100) throw ValueError("spool count cap must be between 1 and 100");
  sqlite::Connection connection = open_spool(path_);
  sqlite::Transaction transaction(connection, /*immediate=*/false);
  auto count = connection.prepare(
      "SELECT count(*) FROM (SELECT 1 FROM outbound_batches ORDER BY created_at LIMIT ?)");
  count.bind(1, cap + 1);
  count.step();
  const int64_t seen = count.integer(0);
  transaction.commit();
  return PendingSummary{std::min(seen, cap), seen > cap};
}

void AgentSpool::acknowledge(const std::string& batch_id) {
  sqlite::Connection connection = open_spool(path_);
  // Not flushed to disk at commit: an acknowledgement lost to a power
  // failure only makes a later run send the batch again, which the
  // appliance absorbs by event ID, while a flush per delivered batch was the
  // larger part of draining a backlog. A killed process loses nothing
  // committed either way (the log is written before the commit returns).
  connection.execute("PRAGMA synchronous=NORMAL");
  sqlite::Transaction transaction(connection, /*immediate=*/true);
  leave_queue(connection, batch_id);
  transaction.commit();
}

// The batch stays in the queue and its refusal count is untouched, so failures recorded here never
// lead to a dead letter, however many there are.
void AgentSpool::fail(const std::string& batch_id, const std::string& message) {
  sqlite::Connection connection = open_spool(path_);
  sqlite::Transaction transaction(connection);
  count_attempt(connection, batch_id, message);
  transaction.commit();
}

// Counts a refusal as an attempt as well, but keeps its own tally: three calls of fail and one of
// refuse leave attempts at 4 and refusals at 1. Returns true only when this refusal moved the
// batch to the dead letters.
bool AgentSpool::refuse(const std::string& batch_id, const std::string& message) {
  sqlite::Connection connection = open_spool(path_);
  sqlite::Transaction transaction(connection, /*immediate=*/true);
  auto present = connection.prepare("SELECT 1 FROM outbound_batches WHERE batch_id = ?");
  present.bind(1, batch_id);
  // Another process may have settled the batch already. Stopping here avoids a refusal row for a
  // batch that is no longer queued.
  if (!present.step()) {
    transaction.commit();
    return false;
  }
  count_attempt(connection, batch_id, message);
  connection
      .prepare(
          "INSERT INTO batch_refusals (batch_id, refusals) VALUES (?, 1) "
          "ON CONFLICT (batch_id) DO UPDATE SET refusals = refusals + 1")
      .bind(1, batch_id)
      .run();
  auto count = connection.prepare("SELECT refusals FROM batch_refusals WHERE batch_id = ?");
  count.bind(1, batch_id);
  count.step();
  const bool dead = count.integer(0) >= kRefusalsBeforeDeadLetter;
  // The copy has to come before leave_queue deletes the row it reads from. It already carries this
  // refusal's attempt and message, because count_attempt ran first.
  if (dead) {
    connection
        .prepare(
            "INSERT OR REPLACE INTO dead_letter_batches "
            "(batch_id, payload_json, created_at, attempts, last_error, dead_lettered_at) "
            "SELECT batch_id, payload_json, created_at, attempts, last_error, ? "
            "FROM outbound_batches WHERE batch_id = ?")
        .bind(1, stored_time(clock_()))
        .bind(2, batch_id)
        .run();
    leave_queue(connection, batch_id);
  }
  transaction.commit();
  return dead;
}

// Returns true only when a different enrollment was bound before. A first binding is recorded but
// returns false and leaves the queue as it is.
bool AgentSpool::bind_enrollment(const SpoolEnrollment& enrollment) {
  sqlite::Connection connection = open_spool(path_);
  sqlite::Transaction transaction(connection, /*immediate=*/true);
  auto row = connection.prepare(
      "SELECT device_id, api_host, api_port FROM spool_enrollment WHERE singleton = 1");
  std::optional<SpoolEnrollment> bound;
  if (row.step()) bound = SpoolEnrollment{row.text(0), row.text(1), row.integer(2)};
  // An empty optional never equals a value, so a spool without a recorded enrollment goes on to
  // the insert below.
  if (bound == enrollment) {
    transaction.commit();
    return false;
  }
  const std::string now = stored_time(clock_());
  // A spool from before enrollments were recorded belongs to the one that
  // runs it now; only a change of enrollment sets anything aside.
  const bool changed = bound.has_value();
  if (changed) {
    // The rows are labelled with the enrollment they were queued for, not the new one, and are
    // copied before the deletion below. Both happen in one transaction, so a stop in between
    // cannot lose the queue.
    connection
        .prepare(
            "INSERT OR REPLACE INTO set_aside_batches (batch_id, payload_json, created_at, "
            "attempts, last_error, device_id, api_host, api_port, set_aside_at) "
            "SELECT batch_id, payload_json, created_at, attempts, last_error, ?, ?, ?, ? "
            "FROM outbound_batches")
        .bind(1, bound->device_id)
        .bind(2, bound->api_host)
        .bind(3, bound->api_port)
        .bind(4, now)
        .run();
    // The old enrollment's queue, back-offs, refusals, snapshot state and
    // rotation mean nothing to the new one. Telemetry positions stay: what
    // was read before went to the old queue and is not read again.
    for (const char* table : {"outbound_batches", "batch_refusals", "control_snapshot_state",
                              "operation_retry_state", "pending_credential_rotation"}) {
      // SQL parameters cannot stand for table names, so the name is joined into the text; it comes
      // only from the fixed list above.
      connection.execute(std::string("DELETE FROM ") + table);
    }
  }
  connection
      .prepare(
          "INSERT OR REPLACE INTO spool_enrollment "
          "(singleton, device_id, api_host, api_port, bound_at) VALUES (1, ?, ?, ?, ?)")
      .bind(1, enrollment.device_id)
      .bind(2, enrollment.api_host)
      .bind(3, enrollment.api_port)
      .bind(4, now)
      .run();
  transaction.commit();
  return changed;
}

HeldBackBatches AgentSpool::held_back() {
  sqlite::Connection connection = open_spool(path_);
  // One read transaction gives both counts from the same state of the database, even if another
  // process moves batches in the meantime.
  sqlite::Transaction transaction(connection, /*immediate=*/false);
  HeldBackBatches held;
  auto dead = connection.prepare("SELECT count(*) FROM dead_letter_batches");
  dead.step();
  held.dead_lettered = dead.integer(0);
  auto aside = connection.prepare("SELECT count(*) FROM set_aside_batches");
  aside.step();
  held.set_aside = aside.integer(0);
  transaction.commit();
  return held;
}

// No value means that no failure is on record since the last clear, which retry_ready takes as
// permission to go ahead.
std::optional<OperationRetryState> AgentSpool::retry_state(const std::string& operation) {
  check_operation(operation);
  sqlite::Connection connection = open_spool(path_);
  sqlite::Transaction transaction(connection, /*immediate=*/false);
  auto row = connection.prepare(
      "SELECT consecutive_failures, retry_after FROM operation_retry_state WHERE operation = ?");
  row.bind(1, operation);
  std::optional<OperationRetryState> state;
  if (row.step()) {
    state = OperationRetryState{
        row.integer(0), parse_stored_time(row.text(1), "stored retry time must be timezone-aware")};
  }
  transaction.commit();
  return state;
}

bool AgentSpool::retry_ready(const std::string& operation, const Timestamp& now) {
  check_operation(operation);
  check_aware(now);
  std::optional<OperationRetryState> state = retry_state(operation);
  // The moment of retry_after itself already counts as ready.
  return !state || now >= state->retry_after;
}

OperationRetryState AgentSpool::record_retry_failure(const std::string& operation,
                                                     const Timestamp& now, int64_t initial_seconds,
                                                     int64_t maximum_seconds, double jitter_ratio,
                                                     const std::string& jitter_key) {
  check_operation(operation);
  check_aware(now);
  if (initial_seconds < 1 || maximum_seconds < initial_seconds) {
    throw ValueError("invalid collector retry delay bounds");
  }
  // Written as a negated range so that NaN, which fails every comparison, is refused as well.
  if (!(jitter_ratio >= 0.0 && jitter_ratio <= 0.5)) {
    throw ValueError("collector retry jitter must be between 0 and 0.5");
  }
  std::optional<OperationRetryState> previous = retry_state(operation);
  // The count stops at 31, where the exponent in retry_delay_seconds reaches its limit of 30. From
  // then on the delay and its jitter repeat unchanged for the same policy.
  const int64_t failures =
      std::min<int64_t>((previous ? previous->consecutive_failures : 0) + 1, 31);
  const int64_t delay = retry_delay_seconds(
      operation, failures, RetryPolicy{initial_seconds, maximum_seconds, jitter_ratio, jitter_key});
  const Timestamp now_utc = now.to_utc();
  OperationRetryState state{failures, now_utc.plus_micros(delay * 1'000'000)};

  sqlite::Connection connection = open_spool(path_);
  sqlite::Transaction transaction(connection);
  connection
      .prepare(
          "INSERT OR REPLACE INTO operation_retry_state "
          "(operation, consecutive_failures, retry_after, updated_at) VALUES (?, ?, ?, ?)")
      .bind(1, operation)
      .bind(2, failures)
      .bind(3, stored_time(state.retry_after))
      .bind(4, stored_time(now_utc))
      .run();
  transaction.commit();
  return state;
}

// The next failure starts again at a count of 1 and so at the initial delay. Clearing an operation
// without state does nothing.
void AgentSpool::clear_retry_state(const std::string& operation) {
  check_operation(operation);
  sqlite::Connection connection = open_spool(path_);
  sqlite::Transaction transaction(connection);
  connection.prepare("DELETE FROM operation_retry_state WHERE operation = ?")
      .bind(1, operation)
      .run();
  transaction.commit();
}

std::optional<SourceCursor> AgentSpool::source_cursor(const std::string& source_id) {
  sqlite::Connection connection = open_spool(path_);
  // The position and its flag sit in two tables; one transaction keeps a concurrent save from
  // pairing an old position with a new flag.
  sqlite::Transaction transaction(connection, /*immediate=*/false);
  auto row = connection.prepare(
      "SELECT device, inode, byte_offset FROM source_cursors WHERE source_id = ?");
  row.bind(1, source_id);
  std::optional<SourceCursor> cursor;
  if (row.step()) cursor = SourceCursor{row.integer(0), row.integer(1), row.integer(2)};
  if (cursor) {
    auto inside =
        connection.prepare("SELECT 1 FROM source_cursor_oversized_lines WHERE source_id = ?");
    inside.bind(1, source_id);
    cursor->inside_oversized_line = inside.step();
  }
  transaction.commit();
  return cursor;
}

// Saved apart from the events read up to this position. A caller that saves before queueing them
// would lose them if it stopped in between; the other order only reads those lines again. The flag
// row is written or removed along with the position, since a stale flag would make the next read
// skip a good line.
void AgentSpool::save_source_cursor(const std::string& source_id, const SourceCursor& cursor) {
  sqlite::Connection connection = open_spool(path_);
  sqlite::Transaction transaction(connection);
  connection
      .prepare(
          "INSERT OR REPLACE INTO source_cursors "
          "(source_id, device, inode, byte_offset, updated_at) VALUES (?, ?, ?, ?, ?)")
      .bind(1, source_id)
      .bind(2, cursor.device)
      .bind(3, cursor.inode)
      .bind(4, cursor.byte_offset)
      .bind(5, stored_time(clock_()))
      .run();
  // Kept beside the cursor row, whose columns other readers of the spool know.
  connection
      .prepare(cursor.inside_oversized_line
                   ? "INSERT OR IGNORE INTO source_cursor_oversized_lines (source_id) VALUES (?)"
                   : "DELETE FROM source_cursor_oversized_lines WHERE source_id = ?")
      .bind(1, source_id)
      .run();
  transaction.commit();
}

std::optional<PendingCredentialRotation> AgentSpool::pending_credential_rotation() {
  sqlite::Connection connection = open_spool(path_);
  sqlite::Transaction transaction(connection, /*immediate=*/false);
  auto row = connection.prepare(
      "SELECT rotation_id, predecessor_credential_id, replacement_credential_id "
      "FROM pending_credential_rotation WHERE singleton = 1");
  std::optional<PendingCredentialRotation> pending;
  if (row.step()) pending = PendingCredentialRotation{row.text(0), row.text(1), row.text(2)};
  transaction.commit();
  return pending;
}

// Only one rotation can be pending, so recording another replaces the earlier one.
void AgentSpool::record_credential_rotation(const protocol::CredentialRotationMaterial& material) {
  sqlite::Connection connection = open_spool(path_);
  sqlite::Transaction transaction(connection);
  connection
      .prepare(
          "INSERT OR REPLACE INTO pending_credential_rotation "
          "(singleton, rotation_id, predecessor_credential_id, replacement_credential_id, "
          "recorded_at) VALUES (1, ?, ?, ?, ?)")
      .bind(1, material.rotation_id)
      .bind(2, material.predecessor_credential_id)
      .bind(3, material.replacement_credential_id)
      .bind(4, stored_time(clock_()))
      .run();
  transaction.commit();
}

// The identifier must match, so a late clear for an earlier rotation leaves a newer pending one in
// place.
void AgentSpool::clear_credential_rotation(const std::string& rotation_id) {
  sqlite::Connection connection = open_spool(path_);
  sqlite::Transaction transaction(connection);
  connection
      .prepare("DELETE FROM pending_credential_rotation WHERE singleton = 1 AND rotation_id = ?")
      .bind(1, rotation_id)
      .run();
  transaction.commit();
}

// The latest call wins, even if its time is earlier than the one stored.
void AgentSpool::record_appliance_contact(const Timestamp& at) {
  sqlite::Connection connection = open_spool(path_);
  sqlite::Transaction transaction(connection);
  connection
      .prepare(
          "INSERT OR REPLACE INTO appliance_contact (singleton, last_authenticated_at) "
          "VALUES (1, ?)")
      .bind(1, stored_time(at))
      .run();
  transaction.commit();
}

// Gives no value until a contact has been recorded, which callers must tell apart from an old
// contact.
std::optional<Timestamp> AgentSpool::last_appliance_contact() {
  sqlite::Connection connection = open_spool(path_);
  sqlite::Transaction transaction(connection, /*immediate=*/false);
  auto row =
      connection.prepare("SELECT last_authenticated_at FROM appliance_contact WHERE singleton = 1");
  std::optional<Timestamp> at;
  if (row.step()) {
    at = parse_stored_time(row.text(0), "stored appliance contact time must be timezone-aware");
  }
  transaction.commit();
  return at;
}

}  // namespace varnholt::collector
