/*
 * Answers the read-only questions behind the analyst and operations pages: daily counts, appliance
 * state, device health, the case queue, the evidence of a case and the response queue. Each read
 * opens its own connection, binds the tenant as ?1, and copies rows into Json or a plain struct.
 * Limits, clocks and filters are checked before the database is opened and fail with ValueError,
 * while stored data that cannot be interpreted fails with PresentationError. Reads that combine
 * several figures run in one deferred transaction so that they describe the same moment. The
 * repositories keep only a reference to the database, so it must outlive them.
 */
#include "appliance/investigation/projections.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "appliance/data/case_words.h"
#include "appliance/data/store.h"
#include "appliance/investigation/guidance.h"
#include "base/sqlite.h"
#include "base/unicode.h"

namespace varnholt::investigation {

using appliance::kCasePriorities;
using appliance::kCaseStatuses;

namespace {

constexpr int64_t kMicrosPerSecond = 1'000'000;
// 86,400,000,000, which does not fit 32 bits; the product is 64-bit because kMicrosPerSecond is.
constexpr int64_t kDayMicros = 24 * 3600 * kMicrosPerSecond;
// Cap on the alerts that case_evidence returns. The full number of links is counted separately, so
// a reader can tell that the list was cut.
constexpr int64_t kEvidenceRows = 200;
// Counted in code points, not bytes.
constexpr size_t kDeviceIdMax = 128;

// A clock without an offset names no definite instant, so the windows and ages computed from it
// would be meaningless. It is refused instead of being taken as UTC.
void require_aware(const Timestamp& now) {
  if (!now.has_offset()) throw ValueError("presentation clock must be timezone-aware");
}

// Refuses an out-of-range limit instead of clamping it. The lower bound matters as much as the
// upper one, because SQLite reads a negative LIMIT as no limit at all.
void check_limit(int64_t limit, const char* message) {
  if (limit < 1 || limit > kProjectionLimitMax) throw ValueError(message);
}

// An absent identifier is valid and means no device filter. A present but empty one has length 0
// and is refused, so it cannot be mistaken for an absent filter.
void check_device_id(const std::optional<std::string>& device_id) {
  if (!device_id) return;
  const size_t length = lenient_code_point_length(*device_id);
  if (length < 1 || length > kDeviceIdMax) throw ValueError("invalid device identifier");
}

// Division rounding towards minus infinity, where C++ rounds towards zero. For -1,500,000 and
// 1,000,000 the quotient is -1 with a remainder, and the signs differ, so 1 is taken off and the
// result is -2. b must not be zero.
int64_t floor_div(int64_t a, int64_t b) {
  return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// Keeps SQL NULL apart from empty text, so that null in the answer means the column holds nothing.
Json column_or_null(const sqlite::Statement& row, int column) {
  return row.is_null(column) ? Json(nullptr) : Json(row.text(column));
}

// Stored times are canonical UTC text; anything without a zone is refused
// rather than guessed at.
Timestamp stored_time(const std::string& text) {
  // Text that does not parse and text that parses without an offset end in the same
  // PresentationError. Catching ValueError here keeps a bad stored value from looking like a bad
  // argument of the caller.
  try {
    Timestamp parsed = Timestamp::parse(text);
    if (parsed.has_offset()) return parsed;
  } catch (const ValueError&) {
  }
  throw PresentationError("stored presentation timestamp is invalid");
}

// One message for all malformed stored JSON; it does not quote the stored text. Being noreturn, it
// also lets stored_json end its catch block without a return value.
[[noreturn]] void invalid_data() {
  throw PresentationError("stored presentation data is invalid");
}

// Accepts any valid JSON value. Callers that need a certain shape use the two checks below or,
// like response_queue, test the value themselves.
Json stored_json(const std::string& text) {
  try {
    return parse_json(text);
  } catch (const ValueError&) {
    invalid_data();
  }
}

Json stored_object(const std::string& text) {
  Json value = stored_json(text);
  if (!value.is_object()) invalid_data();
  return value;
}

// Strict: a single item that is not text rejects the whole list. Compare texts_of, which drops
// such items and keeps the rest.
Json stored_text_list(const std::string& text) {
  Json value = stored_json(text);
  if (!value.is_array()) invalid_data();
  for (const Json& item : value) {
    if (!item.is_string()) invalid_data();
  }
  return value;
}

// Lenient filter for lists nested inside stored objects: [\"a\", 3, \"b\"] becomes [\"a\", \"b\"],
// in the same order. The caller has already checked that the value is an array.
Json texts_of(const Json& list) {
  Json out = Json::array();
  for (const Json& item : list) {
    if (item.is_string()) out.push_back(item);
  }
  return out;
}

// A missing member and one that is not text both give null, so odd content in an optional field
// does not make the whole row fail.
Json text_member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? *it : Json(nullptr);
}

// The tenant's events come in two kinds: with a device id, which the
// foreign key ties to one of the tenant's devices, and without one. So a
// tenant-wide question about received_at is answered as one index search
// per device plus one for the events without a device, each on the
// (tenant_id, device_id, received_at) index that device health needs too.
// ?1 is the tenant, ?2 the lower bound.
constexpr const char* kEventsSince =
    "((SELECT COUNT(*) FROM events WHERE tenant_id = ?1 AND device_id IS NULL"
    " AND received_at >= ?2)"
    " + (SELECT COALESCE(SUM((SELECT COUNT(*) FROM events e WHERE e.tenant_id = ?1"
    " AND e.device_id = d.device_id AND e.received_at >= ?2)), 0)"
    " FROM devices d WHERE d.tenant_id = ?1))";
// The latest received_at over the same two kinds of events. A device without events contributes
// NULL, which MAX ignores, so the result is NULL only when the tenant has no events at all.
constexpr const char* kLastReceived =
    "(SELECT MAX(latest) FROM ("
    "SELECT MAX(received_at) AS latest FROM events WHERE tenant_id = ?1 AND device_id IS NULL"
    " UNION ALL SELECT (SELECT MAX(e.received_at) FROM events e WHERE e.tenant_id = ?1"
    " AND e.device_id = d.device_id) FROM devices d WHERE d.tenant_id = ?1))";

// Turns back the ranks that case_queue gives severities in SQL, so the two lists must change
// together. Rank 1 is covered by the default. The caller handles a NULL rank first, since it means
// that no severity was found.
std::string severity_name(int64_t rank) {
  switch (rank) {
    case 5:
      return "critical";
    case 4:
      return "high";
    case 3:
      return "medium";
    case 2:
      return "low";
    default:
      return "informational";
  }
}

// The search as a LIKE pattern with "\" as its escape character: the
// user's text matches only itself.
std::string like_pattern(std::string_view query) {
  // The outer % signs make this a substring search. For the input 50%_a the result is %50\%\_a%,
  // which finds that literal text and not any text with a 50 in it.
  std::string out = "%";
  // Going byte by byte is correct for UTF-8, because the three escaped characters are ASCII and
  // never occur inside a multi-byte sequence.
  for (char c : query) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

// Reports whether the database file is a regular file, owned by the effective user, with mode
// exactly 0600. Sets *size in every case, to 0 when the path cannot be examined or is not a
// regular file.
bool database_file_private(const std::string& path, int64_t* size) {
  struct stat info;
  // lstat does not follow a symbolic link, so a link is judged as a link: the answer is false with
  // size 0, even if its target would pass.
  if (::lstat(path.c_str(), &info) != 0) {
    *size = 0;
    return false;
  }
  *size = S_ISREG(info.st_mode) ? static_cast<int64_t>(info.st_size) : 0;
  // The mask 07777 includes the setuid, setgid and sticky bits. The comparison is for equality, so
  // 0640 fails for being wider and 0400 fails too.
  return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 07777) == 0600;
}

}  // namespace

Json OperationsSummary::to_json() const {
  return Json{{"events_24h", events_24h},
              {"alerts_24h", alerts_24h},
              {"critical_open", critical_open},
              {"open_cases", open_cases},
              {"active_devices", active_devices},
              {"pending_jobs", pending_jobs},
              {"dead_jobs", dead_jobs}};
}

// Absent values are written as null and not left out, so the set of keys is the same for every
// tenant, even one without events or backups.
Json AppliancePosture::to_json() const {
  return Json{{"database_private", database_private},
              {"database_size_bytes", database_size_bytes},
              {"journal_mode", journal_mode},
              {"foreign_keys_enabled", foreign_keys_enabled},
              {"schema_versions", schema_versions},
              {"last_event_received_at", text_or_null(last_event_received_at)},
              {"ingestion_lag_seconds",
               ingestion_lag_seconds ? Json(*ingestion_lag_seconds) : Json(nullptr)},
              {"events_24h", events_24h},
              {"jobs_pending", jobs_pending},
              {"jobs_leased", jobs_leased},
              {"jobs_retry", jobs_retry},
              {"jobs_dead", jobs_dead},
              {"oldest_ready_at", text_or_null(oldest_ready_at)},
              {"devices_active", devices_active},
              {"devices_stale", devices_stale},
              {"devices_never_seen", devices_never_seen},
              {"audit_entries", audit_entries},
              {"audit_checkpoints", audit_checkpoints},
              {"latest_audit_at", text_or_null(latest_audit_at)},
              {"latest_backup_status", text_or_null(latest_backup_status)},
              {"latest_backup_at", text_or_null(latest_backup_at)},
              {"last_successful_backup_at", text_or_null(last_successful_backup_at)},
              {"backup_failures", backup_failures}};
}

// The enumerations list the words in the order of case_words.h.
std::string_view to_text(CaseFilterStatus status) {
  // The enumerator is used directly as an index and is not range-checked, so it must be one of the
  // declared values. Reordering either the enumeration or the word table changes the meaning of
  // every filter.
  return kCaseStatuses[static_cast<size_t>(status)];
}

std::string_view to_text(CaseFilterPriority priority) {
  return kCasePriorities[static_cast<size_t>(priority)];
}

// Compares with the output of to_text, so the words are spelled in one place only. The match is
// exact and case-sensitive. A new enumerator must also be added to this loop, or its word would be
// reported as unknown.
std::optional<CaseFilterStatus> parse_case_filter_status(std::string_view text) {
  for (auto status : {CaseFilterStatus::kOpen, CaseFilterStatus::kInvestigating,
                      CaseFilterStatus::kContained, CaseFilterStatus::kClosed}) {
    if (to_text(status) == text) return status;
  }
  return std::nullopt;
}

std::optional<CaseFilterPriority> parse_case_filter_priority(std::string_view text) {
  for (auto priority : {CaseFilterPriority::kLow, CaseFilterPriority::kMedium,
                        CaseFilterPriority::kHigh, CaseFilterPriority::kCritical}) {
    if (to_text(priority) == text) return priority;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------

StandaloneOperationsRepository::StandaloneOperationsRepository(
    const appliance::StandaloneDatabase& database)
    : database_(database) {}

// The window is the 24 hours up to now, to the microsecond. Times are compared as text in SQL, so
// the bound has to be written by utc_text, in the same form as the stored values.
OperationsSummary StandaloneOperationsRepository::summary(const std::string& tenant_id,
                                                          const Timestamp& now) const {
  require_aware(now);
  const std::string since = appliance::utc_text(now.plus_micros(-kDayMicros));
  sqlite::Connection connection = database_.connect();
  sqlite::Transaction snapshot(connection, /*immediate=*/false);
  // All the figures are scalar subqueries of one SELECT, so there is exactly one row, and a tenant
  // without data gets zeros. pending_jobs covers pending, leased and retry together, which is
  // wider than jobs_pending in posture. critical_open and open_cases count every case that is not
  // closed, not only those with status open.
  sqlite::Statement query = connection.prepare(
      std::string("SELECT ") + kEventsSince +
      ", (SELECT COUNT(*) FROM alerts WHERE tenant_id = ?1 AND created_at >= ?2),"
      " (SELECT COUNT(*) FROM cases WHERE tenant_id = ?1 AND priority = 'critical'"
      " AND status <> 'closed'),"
      " (SELECT COUNT(*) FROM cases WHERE tenant_id = ?1 AND status <> 'closed'),"
      " (SELECT COUNT(*) FROM devices WHERE tenant_id = ?1 AND status = 'active'),"
      " (SELECT COUNT(*) FROM detection_jobs WHERE tenant_id = ?1"
      " AND status IN ('pending', 'leased', 'retry')),"
      " (SELECT COUNT(*) FROM detection_jobs WHERE tenant_id = ?1 AND status = 'dead')");
  query.bind(1, tenant_id).bind(2, since);
  if (!query.step()) throw Error("operations summary query returned no row");
  OperationsSummary out;
  // The column numbers follow the order of the subqueries above; kEventsSince is one column
  // although it adds two counts.
  out.events_24h = query.integer(0);
  out.alerts_24h = query.integer(1);
  out.critical_open = query.integer(2);
  out.open_cases = query.integer(3);
  out.active_devices = query.integer(4);
  out.pending_jobs = query.integer(5);
  out.dead_jobs = query.integer(6);
  return out;
}

// The reasons, tags and evidence columns are handed over as the stored JSON text, unparsed;
// case_evidence is the read that parses and checks them.
Json StandaloneOperationsRepository::recent_alerts(const std::string& tenant_id,
                                                   int64_t limit) const {
  check_limit(limit, "query limit must be between 1 and 200");
  sqlite::Connection connection = database_.connect();
  // alert_id breaks ties between alerts created at the same instant, so the order, and the choice
  // of rows at the limit, is the same on each call.
  sqlite::Statement query = connection.prepare(
      "SELECT alert_id, event_id, rule_id, rule_version, rule_digest, fingerprint_version,"
      " detector_version, title, severity, actor, reasons_json, tags_json, evidence_json,"
      " created_at FROM alerts WHERE tenant_id = ?1"
      " ORDER BY created_at DESC, alert_id DESC LIMIT ?2");
  query.bind(1, tenant_id).bind(2, limit);
  // Must list the names in the order of the SELECT, and the loop bound of 14 must equal the number
  // of both. A column added in the middle of only one of them would put values under the wrong
  // names.
  static const char* const kNames[] = {"alert_id",         "event_id",
                                       "rule_id",          "rule_version",
                                       "rule_digest",      "fingerprint_version",
                                       "detector_version", "title",
                                       "severity",         "actor",
                                       "reasons_json",     "tags_json",
                                       "evidence_json",    "created_at"};
  Json rows = Json::array();
  while (query.step()) {
    Json row = Json::object();
    for (int i = 0; i < 14; ++i) row[kNames[i]] = query.text(i);
    rows.push_back(std::move(row));
  }
  return rows;
}

Json StandaloneOperationsRepository::recent_cases(const std::string& tenant_id,
                                                  int64_t limit) const {
  check_limit(limit, "query limit must be between 1 and 200");
  sqlite::Connection connection = database_.connect();
  sqlite::Transaction snapshot(connection, /*immediate=*/false);
  // The inner query picks the newest cases and applies the limit first, so links are counted only
  // for rows that are returned. The ordering is repeated outside because SQL does not promise that
  // the order of a subquery survives.
  sqlite::Statement query = connection.prepare(
      "SELECT c.case_id, c.title, c.priority, c.status, c.assignee_user_id, c.opened_at,"
      " c.updated_at, c.closed_at,"
      " (SELECT COUNT(*) FROM case_alerts ca WHERE ca.tenant_id = c.tenant_id"
      " AND ca.case_id = c.case_id)"
      " FROM (SELECT * FROM cases WHERE tenant_id = ?1"
      " ORDER BY updated_at DESC, case_id DESC LIMIT ?2) AS c"
      " ORDER BY c.updated_at DESC, c.case_id DESC");
  query.bind(1, tenant_id).bind(2, limit);
  Json rows = Json::array();
  while (query.step()) {
    rows.push_back(Json{{"case_id", query.text(0)},
                        {"title", query.text(1)},
                        {"priority", query.text(2)},
                        {"status", query.text(3)},
                        {"assignee_user_id", column_or_null(query, 4)},
                        {"opened_at", query.text(5)},
                        {"updated_at", query.text(6)},
                        {"closed_at", column_or_null(query, 7)},
                        {"alert_count", query.integer(8)}});
  }
  return rows;
}

// ---------------------------------------------------------------------------

StandalonePresentationRepository::StandalonePresentationRepository(
    const appliance::StandaloneDatabase& database)
    : database_(database) {}

// Gathers the state of the appliance from three sources: the database file itself, the tenant's
// rows, and settings and migrations that belong to the database as a whole and not to a tenant.
AppliancePosture StandalonePresentationRepository::posture(const std::string& tenant_id,
                                                           const Timestamp& now) const {
  require_aware(now);
  const int64_t now_micros = now.utc_micros();
  // The daily window starts on a whole second: at 10:00:00.75 it reaches back to 10:00:00 the day
  // before. summary does not round, so the two event counts can differ by what arrived within that
  // fraction of a second.
  const int64_t whole_second = floor_div(now_micros, kMicrosPerSecond) * kMicrosPerSecond;
  const std::string since =
      appliance::utc_text(Timestamp::from_utc_micros(whole_second - kDayMicros));
  // Keeps the microseconds. The query counts a device as stale when last_seen_at is strictly
  // before this, so one seen exactly kStaleAfterSeconds ago is not stale, which agrees with
  // device_health.
  const std::string stale_before = appliance::utc_text(
      Timestamp::from_utc_micros(now_micros - kStaleAfterSeconds * kMicrosPerSecond));

  AppliancePosture out;
  // Looks at the file by path, before the connection is opened and outside the snapshot. The size
  // is that of the main database file alone, without any journal beside it.
  out.database_private = database_file_private(database_.database_path(), &out.database_size_bytes);

  sqlite::Connection connection = database_.connect();
  sqlite::Transaction snapshot(connection, /*immediate=*/false);
  {
    // FROM (SELECT 1) LEFT JOIN keeps one row even when the tenant has no backup; the columns of
    // the latest backup are then NULL. A backup that has not completed is dated by its start. The
    // last successful one also counts restored entries. A device never seen is not counted as
    // stale, because comparing NULL with ?3 is not true.
    sqlite::Statement query = connection.prepare(
        std::string("SELECT ") + kLastReceived + ", " + kEventsSince +
        ", (SELECT COUNT(*) FROM detection_jobs WHERE tenant_id = ?1 AND status = 'pending'),"
        " (SELECT COUNT(*) FROM detection_jobs WHERE tenant_id = ?1 AND status = 'leased'),"
        " (SELECT COUNT(*) FROM detection_jobs WHERE tenant_id = ?1 AND status = 'retry'),"
        " (SELECT COUNT(*) FROM detection_jobs WHERE tenant_id = ?1 AND status = 'dead'),"
        // One index search per status, each answered by the first entry.
        " (SELECT MIN(ready) FROM ("
        "SELECT MIN(available_at) AS ready FROM detection_jobs WHERE tenant_id = ?1"
        " AND status = 'pending' UNION ALL SELECT MIN(available_at) FROM detection_jobs"
        " WHERE tenant_id = ?1 AND status = 'retry')),"
        " (SELECT COUNT(*) FROM devices WHERE tenant_id = ?1 AND status = 'active'),"
        " (SELECT COUNT(*) FROM devices WHERE tenant_id = ?1 AND status = 'active'"
        " AND last_seen_at < ?3),"
        " (SELECT COUNT(*) FROM devices WHERE tenant_id = ?1 AND status = 'active'"
        " AND last_seen_at IS NULL),"
        " (SELECT COUNT(*) FROM audit_log WHERE tenant_id = ?1),"
        " (SELECT COUNT(*) FROM audit_checkpoints WHERE tenant_id = ?1),"
        " (SELECT MAX(created_at) FROM audit_log WHERE tenant_id = ?1),"
        " latest.status, COALESCE(latest.completed_at, latest.started_at),"
        " (SELECT MAX(completed_at) FROM backup_history WHERE tenant_id = ?1"
        " AND status IN ('succeeded', 'restored')),"
        " (SELECT COUNT(*) FROM backup_history WHERE tenant_id = ?1 AND status = 'failed')"
        " FROM (SELECT 1) LEFT JOIN (SELECT status, completed_at, started_at FROM backup_history"
        " WHERE tenant_id = ?1 ORDER BY started_at DESC, backup_id DESC LIMIT 1) AS latest");
    query.bind(1, tenant_id).bind(2, since).bind(3, stale_before);
    if (!query.step()) throw PresentationError("appliance posture is unavailable");
    out.last_event_received_at = query.optional_text(0);
    out.events_24h = query.integer(1);
    out.jobs_pending = query.integer(2);
    out.jobs_leased = query.integer(3);
    out.jobs_retry = query.integer(4);
    out.jobs_dead = query.integer(5);
    // The earliest available_at among pending and retry jobs. Leased jobs are left out because a
    // worker already holds them. NULL when nothing is waiting.
    out.oldest_ready_at = query.optional_text(6);
    out.devices_active = query.integer(7);
    out.devices_stale = query.integer(8);
    out.devices_never_seen = query.integer(9);
    out.audit_entries = query.integer(10);
    out.audit_checkpoints = query.integer(11);
    out.latest_audit_at = query.optional_text(12);
    out.latest_backup_status = query.optional_text(13);
    out.latest_backup_at = query.optional_text(14);
    out.last_successful_backup_at = query.optional_text(15);
    out.backup_failures = query.integer(16);
  }
  // Without any event there is no lag to state, and the field stays absent instead of reading as
  // zero.
  if (out.last_event_received_at) {
    const int64_t lag = now_micros - stored_time(*out.last_event_received_at).utc_micros();
    // Whole seconds, rounded down: 2.9 seconds give 2. An event stamped after now gives a negative
    // difference, for example -0.4 seconds, which floors to -1 and is then raised to 0.
    out.ingestion_lag_seconds = std::max<int64_t>(0, floor_div(lag, kMicrosPerSecond));
  }
  {
    sqlite::Statement mode = connection.prepare("PRAGMA journal_mode");
    if (!mode.step()) throw PresentationError("appliance posture is unavailable");
    out.journal_mode = mode.text(0);
    for (char& c : out.journal_mode)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  {
    // In SQLite this setting belongs to a connection, so the answer describes connections as
    // database_ opens them. No row, as from a library built without foreign keys, counts as not
    // enabled.
    sqlite::Statement keys = connection.prepare("PRAGMA foreign_keys");
    out.foreign_keys_enabled = keys.step() && keys.integer(0) == 1;
  }
  {
    sqlite::Statement ledger =
        connection.prepare("SELECT version FROM schema_migrations ORDER BY version");
    while (ledger.step()) out.schema_versions.push_back(ledger.integer(0));
  }
  return out;
}

// One row per device, in the order active, enrolling, then the rest. With device_id given there is
// at most one row, and an unknown identifier gives an empty list, not an error.
Json StandalonePresentationRepository::device_health(
    const std::string& tenant_id, const Timestamp& now, int64_t limit,
    const std::optional<std::string>& device_id) const {
  require_aware(now);
  check_limit(limit, "dashboard limit must be between 1 and 200");
  check_device_id(device_id);
  const std::string now_text = appliance::utc_text(now);
  const int64_t now_micros = now.utc_micros();

  sqlite::Connection connection = database_.connect();
  sqlite::Transaction snapshot(connection, /*immediate=*/false);
  // last_seen_at IS NULL is 0 for devices that have been seen, so those never seen come last
  // within their status. The count of credentials and the next expiry use the same condition, so
  // the expiry is null exactly when the count is 0. A credential that expires at this very instant
  // is no longer counted.
  sqlite::Statement query = connection.prepare(
      "SELECT d.device_id, d.display_name, d.platform, d.status, d.enrolled_at, d.last_seen_at,"
      " (SELECT MAX(e.received_at) FROM events e WHERE e.tenant_id = ?1"
      " AND e.device_id = d.device_id),"
      " (SELECT COUNT(*) FROM device_credentials c WHERE c.tenant_id = ?1"
      " AND c.device_id = d.device_id AND c.revoked_at IS NULL AND c.expires_at > ?2),"
      " (SELECT MIN(c.expires_at) FROM device_credentials c WHERE c.tenant_id = ?1"
      " AND c.device_id = d.device_id AND c.revoked_at IS NULL AND c.expires_at > ?2)"
      " FROM (SELECT * FROM devices WHERE tenant_id = ?1 AND (?3 IS NULL OR device_id = ?3)"
      " ORDER BY CASE status WHEN 'active' THEN 0 WHEN 'enrolling' THEN 1 ELSE 2 END,"
      " last_seen_at IS NULL, last_seen_at DESC, display_name, device_id LIMIT ?4) AS d"
      " ORDER BY CASE d.status WHEN 'active' THEN 0 WHEN 'enrolling' THEN 1 ELSE 2 END,"
      " d.last_seen_at IS NULL, d.last_seen_at DESC, d.display_name, d.device_id");
  // One text of now serves both for the credential test and for observed_at, so a row states the
  // moment it was judged against.
  query.bind(1, tenant_id).bind(2, now_text).bind(3, device_id).bind(4, limit);
  Json rows = Json::array();
  while (query.step()) {
    const std::string status = query.text(3);
    const std::optional<std::string> last_seen = query.optional_text(5);
    const int64_t active_credentials = query.integer(7);
    std::string freshness;
    // Only an active device is judged by its last check-in. For the others the freshness word just
    // follows the status, and device_guidance decides on the status before it looks at freshness.
    if (status == "active") {
      if (!last_seen) {
        freshness = "never_seen";
      } else {
        // A check-in later than now gives a negative age and is named clock_skew; without that
        // first test it would pass as fresh. The limit itself still counts as fresh: with
        // kStaleAfterSeconds * 1,000,000 microseconds of age the row is fresh, and one microsecond
        // more makes it stale.
        const int64_t age = now_micros - stored_time(*last_seen).utc_micros();
        freshness = age < 0                                        ? "clock_skew"
                    : age <= kStaleAfterSeconds * kMicrosPerSecond ? "fresh"
                                                                   : "stale";
      }
    } else {
      freshness = status == "enrolling" ? "enrolling" : "revoked";
    }
    Json guidance = device_guidance(status, freshness, active_credentials);
    rows.push_back(Json{{"device_id", query.text(0)},
                        {"display_name", query.text(1)},
                        {"platform", query.text(2)},
                        {"status", status},
                        {"freshness", freshness},
                        {"enrolled_at", column_or_null(query, 4)},
                        {"last_seen_at", text_or_null(last_seen)},
                        {"last_telemetry_at", column_or_null(query, 6)},
                        {"active_credentials", active_credentials},
                        {"next_credential_expiry", column_or_null(query, 8)},
                        {"observed_at", now_text},
                        {"stale_after_seconds", kStaleAfterSeconds},
                        {"guidance", std::move(guidance)}});
  }
  return rows;
}

// The filters are combined, and an absent one restricts nothing. Cases come by priority, then by
// status with investigating first, then by latest update, so the limit cuts off the least urgent.
Json StandalonePresentationRepository::case_queue(
    const std::string& tenant_id, std::optional<CaseFilterStatus> status,
    std::optional<CaseFilterPriority> priority, std::string_view query_text, int64_t limit,
    const std::optional<std::string>& device_id) const {
  check_limit(limit, "dashboard limit must be between 1 and 200");
  // The order of these steps matters: blanks are trimmed first, UTF-8 is checked before folding,
  // which works on characters, and the length is measured on the folded text because that is what
  // the search uses.
  const std::string_view trimmed = trim(query_text);
  if (!is_valid_utf8(trimmed)) throw ValueError("case search is invalid");
  const std::string folded = case_fold(trimmed);
  if (code_point_length(folded) > kCaseSearchMax) throw ValueError("case search is too long");
  check_device_id(device_id);

  std::optional<std::string> pattern;
  // A search that is empty after trimming leaves the pattern absent. It is bound as NULL, which
  // switches the text condition off instead of matching against a bare wildcard.
  if (!folded.empty()) pattern = like_pattern(folded);
  std::optional<std::string> status_text;
  if (status) status_text = std::string(to_text(*status));
  std::optional<std::string> priority_text;
  if (priority) priority_text = std::string(to_text(*priority));

  // Opened only after all inputs have been accepted, so a rejected search costs no connection.
  sqlite::Connection connection = database_.connect();
  sqlite::Transaction snapshot(connection, /*immediate=*/false);
  // Cases are chosen and ordered first; the per-case figures are computed
  // only for the rows returned.
  sqlite::Statement query = connection.prepare(R"sql(
WITH chosen AS (
  SELECT c.case_id, c.title, c.priority, c.status, c.assignee_user_id, c.opened_at,
    c.updated_at, c.closed_at,
    CASE c.priority WHEN 'critical' THEN 0 WHEN 'high' THEN 1 WHEN 'medium' THEN 2 ELSE 3 END
      AS priority_rank,
    CASE c.status WHEN 'investigating' THEN 0 WHEN 'open' THEN 1 WHEN 'contained' THEN 2
      ELSE 3 END AS status_rank
  FROM cases c
  WHERE c.tenant_id = ?1
    AND (?2 IS NULL OR c.status = ?2)
    AND (?3 IS NULL OR c.priority = ?3)
    AND (?4 IS NULL OR c.case_id IN (
      -- CROSS JOIN fixes the order: from the device's events outwards, which
      -- the planner cannot tell is the narrow end without statistics.
      SELECT ca.case_id FROM events e
      CROSS JOIN alerts a CROSS JOIN case_alerts ca
      WHERE e.tenant_id = ?1 AND e.device_id = ?4
        AND a.tenant_id = e.tenant_id AND a.event_id = e.event_id
        AND ca.tenant_id = a.tenant_id AND ca.alert_id = a.alert_id))
    AND (?5 IS NULL
      OR lower(c.title) LIKE ?5 ESCAPE '\'
      OR lower(c.case_id) LIKE ?5 ESCAPE '\'
      OR (?7 AND c.case_id IN (
        SELECT t.case_id FROM case_search_terms t
        WHERE t.tenant_id = ?1 AND t.terms LIKE ?5 ESCAPE '\'))
      OR (NOT ?7 AND c.case_id IN (
        SELECT ca.case_id FROM case_alerts ca
        JOIN alerts a ON a.tenant_id = ca.tenant_id AND a.alert_id = ca.alert_id
        WHERE ca.tenant_id = ?1
          AND (lower(a.title) LIKE ?5 ESCAPE '\'
            OR lower(a.rule_id) LIKE ?5 ESCAPE '\'
            OR lower(a.actor) LIKE ?5 ESCAPE '\'))))
  ORDER BY priority_rank, status_rank, c.updated_at DESC, c.case_id DESC
  LIMIT ?6
),
live AS (
  SELECT case_id, COUNT(DISTINCT action_id) AS n FROM response_actions
  WHERE tenant_id = ?1 AND status IN ('proposed', 'approved', 'dispatched')
  GROUP BY case_id
)
SELECT chosen.case_id, chosen.title, chosen.priority, chosen.status, chosen.assignee_user_id,
  chosen.opened_at, chosen.updated_at, chosen.closed_at,
  links.alert_count, links.latest_alert_at, links.severity_rank, COALESCE(live.n, 0)
FROM chosen
JOIN (
  SELECT chosen.case_id AS case_id, COUNT(a.alert_id) AS alert_count,
    MAX(a.created_at) AS latest_alert_at,
    MAX(CASE a.severity WHEN 'critical' THEN 5 WHEN 'high' THEN 4 WHEN 'medium' THEN 3
      WHEN 'low' THEN 2 WHEN 'informational' THEN 1 END) AS severity_rank
  FROM chosen
  LEFT JOIN case_alerts ca ON ca.tenant_id = ?1 AND ca.case_id = chosen.case_id
  LEFT JOIN alerts a ON a.tenant_id = ca.tenant_id AND a.alert_id = ca.alert_id
  GROUP BY chosen.case_id
) AS links ON links.case_id = chosen.case_id
LEFT JOIN live ON live.case_id = chosen.case_id
ORDER BY chosen.priority_rank, chosen.status_rank, chosen.updated_at DESC, chosen.case_id DESC
)sql");
  // The query joins alerts with LEFT JOIN, so a case without alerts stays in the queue;
  // COUNT(a.alert_id) skips the NULL and gives 0. The number of live responses counts actions that
  // are proposed, approved or dispatched. Selection happens in chosen, and the final ORDER BY
  // repeats its order because the joins after it may disturb it.
  query.bind(1, tenant_id)
      .bind(2, status_text)
      .bind(3, priority_text)
      .bind(4, device_id)
      .bind(5, pattern)
      .bind(6, limit)
      // The kept terms sit between line feeds, so a search holding one
      // could match across two of them: such a search reads the alerts.
      .bind(7, static_cast<int64_t>(folded.find('\n') == std::string::npos));
  Json rows = Json::array();
  while (query.step()) {
    // recurrence_count is the number of alerts after the first: 3 alerts give 2, and the max keeps
    // a case with none at 0 instead of -1. For severities high and low the ranks are 4 and 2, the
    // query returns 4, and severity_name gives high. The severity is null when no alert is linked.
    const int64_t alert_count = query.integer(8);
    rows.push_back(
        Json{{"case_id", query.text(0)},
             {"title", query.text(1)},
             {"priority", query.text(2)},
             {"status", query.text(3)},
             {"assignee_user_id", column_or_null(query, 4)},
             {"opened_at", query.text(5)},
             {"updated_at", query.text(6)},
             {"closed_at", column_or_null(query, 7)},
             {"alert_count", alert_count},
             {"recurrence_count", std::max<int64_t>(0, alert_count - 1)},
             {"latest_alert_at", column_or_null(query, 9)},
             {"highest_severity",
              query.is_null(10) ? Json(nullptr) : Json(severity_name(query.integer(10)))},
             {"live_response_count", query.integer(11)}});
  }
  return rows;
}

// The active users of the tenant whose role is analyst, responder or admin, sorted by name without
// regard to ASCII case, with user_id to settle equal names. The list has no limit.
Json StandalonePresentationRepository::case_assignees(const std::string& tenant_id) const {
  sqlite::Connection connection = database_.connect();
  sqlite::Statement query = connection.prepare(
      "SELECT user_id, display_name, role FROM users WHERE tenant_id = ?1 AND status = 'active'"
      " AND role IN ('analyst', 'responder', 'admin')"
      " ORDER BY lower(display_name), user_id");
  query.bind(1, tenant_id);
  Json rows = Json::array();
  while (query.step()) {
    rows.push_back(
        Json{{"user_id", query.text(0)}, {"display_name", query.text(1)}, {"role", query.text(2)}});
  }
  return rows;
}

// A case that is missing, or belongs to another tenant, gives a total of 0 and no evidence; it is
// not reported as an error here.
CaseEvidence StandalonePresentationRepository::case_evidence(const std::string& tenant_id,
                                                             const std::string& case_id) const {
  sqlite::Connection connection = database_.connect();
  // The total and the rows come from two statements. Reading both in one snapshot keeps a link
  // added in between from making truncated wrong.
  sqlite::Transaction snapshot(connection, /*immediate=*/false);
  CaseEvidence out;
  {
    sqlite::Statement total = connection.prepare(
        "SELECT COUNT(*) FROM case_alerts WHERE tenant_id = ?1 AND case_id = ?2");
    total.bind(1, tenant_id).bind(2, case_id);
    out.total = total.step() ? total.integer(0) : 0;
  }
  // Event, device and replay are joined with LEFT JOIN, so an alert is shown even when one of them
  // is absent. The subquery names a single replay, the newest, with replay_id settling ties;
  // joining all replays would repeat the alert once for each and use up the limit.
  sqlite::Statement query = connection.prepare(R"sql(
SELECT a.alert_id, a.title, a.severity, a.actor, a.created_at, a.reasons_json, a.tags_json,
  a.evidence_json, a.rule_id, a.rule_version, a.rule_digest, a.fingerprint_version,
  a.detector_version, a.rule_snapshot_json,
  e.event_id, e.event_type, e.occurred_at, e.received_at, e.device_id, e.payload_sha256,
  d.device_id, d.display_name, d.status,
  r.replay_mode, r.outcome, r.created_at
FROM case_alerts ca
JOIN alerts a ON a.tenant_id = ca.tenant_id AND a.alert_id = ca.alert_id
LEFT JOIN events e ON e.tenant_id = a.tenant_id AND e.event_id = a.event_id
LEFT JOIN devices d ON d.tenant_id = e.tenant_id AND d.device_id = e.device_id
LEFT JOIN detection_replays r ON r.tenant_id = a.tenant_id AND r.replay_id = (
  SELECT r2.replay_id FROM detection_replays r2
  WHERE r2.tenant_id = a.tenant_id AND r2.alert_id = a.alert_id
  ORDER BY r2.created_at DESC, r2.replay_id DESC LIMIT 1)
WHERE ca.tenant_id = ?1 AND ca.case_id = ?2
ORDER BY a.created_at DESC, a.alert_id DESC
LIMIT ?3
)sql");
  query.bind(1, tenant_id).bind(2, case_id).bind(3, kEvidenceRows);
  while (query.step()) {
    // These four columns must have the expected shape. One malformed value ends the whole call
    // with PresentationError, so a case is not shown with a row silently left out.
    Json reasons = stored_text_list(query.text(5));
    Json tags = stored_text_list(query.text(6));
    const Json evidence = stored_object(query.text(7));
    const Json snapshot_json = stored_object(query.text(13));

    // The reasons stand in when the evidence has no matched_evidence list. A list that is present
    // replaces them even if it turns out empty. The copy has to be made here, before reasons is
    // moved into the row below.
    Json matched = reasons;
    if (auto it = evidence.find("matched_evidence"); it != evidence.end() && it->is_array()) {
      matched = texts_of(*it);
    }

    // Stays null unless the rule snapshot has a detection object with a text condition; a
    // condition of another type is not converted.
    Json condition = nullptr;
    if (auto detection = snapshot_json.find("detection");
        detection != snapshot_json.end() && detection->is_object()) {
      condition = text_member(*detection, "condition");
    }
    // Copies only the text entries, so the result is always an object with text values, and an
    // empty one when the snapshot has no usable logsource.
    Json logsource = Json::object();
    if (auto source = snapshot_json.find("logsource");
        source != snapshot_json.end() && source->is_object()) {
      for (auto item = source->begin(); item != source->end(); ++item) {
        if (item.value().is_string()) logsource[item.key()] = item.value();
      }
    }

    // Column 14 is the event's own key, which is NULL only when the join found no event. Testing
    // it once decides whether the other event columns may be read.
    const bool has_event = !query.is_null(14);
    // Follows the identifier recorded on the event, whereas the device member below depends on the
    // joined device row. The guidance therefore speaks about what the event names.
    const bool device_bound = has_event && !query.is_null(18);
    Json event = nullptr;
    if (has_event) {
      event = Json{{"event_id", query.text(14)},
                   {"event_type", query.text(15)},
                   {"occurred_at", query.text(16)},
                   {"received_at", query.text(17)},
                   {"device_id", column_or_null(query, 18)},
                   {"payload_sha256", query.text(19)}};
    }
    Json device = nullptr;
    if (!query.is_null(20)) {
      device = Json{{"device_id", query.text(20)},
                    {"display_name", query.text(21)},
                    {"status", query.text(22)}};
    }
    // Null when the alert has not been replayed. The mode column decides for all three values,
    // which come from the same joined row.
    Json replay = nullptr;
    if (!query.is_null(23)) {
      replay = Json{
          {"mode", query.text(23)}, {"outcome", query.text(24)}, {"created_at", query.text(25)}};
    }
    out.evidence.push_back(
        Json{{"alert_id", query.text(0)},
             {"title", query.text(1)},
             {"severity", query.text(2)},
             {"actor", query.text(3)},
             {"created_at", query.text(4)},
             {"reasons", std::move(reasons)},
             {"tags", std::move(tags)},
             {"guidance", finding_guidance(has_event ? query.text(15) : "", device_bound)},
             {"device", std::move(device)},
             {"matched_evidence", std::move(matched)},
             {"event", std::move(event)},
             {"rule", Json{{"rule_id", query.text(8)},
                           {"rule_version", query.text(9)},
                           {"rule_digest", query.text(10)},
                           {"fingerprint_version", query.text(11)},
                           {"detector_version", query.text(12)},
                           {"description", text_member(snapshot_json, "description")},
                           {"status", text_member(snapshot_json, "status")},
                           {"condition", std::move(condition)},
                           {"logsource", std::move(logsource)}}},
             {"latest_replay", std::move(replay)}});
  }
  // With 250 links the query returns 200 rows, and 250 > 200 makes this true. At exactly 200 links
  // nothing was cut and it is false.
  out.truncated = out.total > static_cast<int64_t>(out.evidence.size());
  return out;
}

// Lists finished actions as well as live ones. Proposed, approved and dispatched come first, in
// that order, and the rest share the last rank, so when the limit cuts the list the finished ones
// go first.
Json StandalonePresentationRepository::response_queue(const std::string& tenant_id,
                                                      int64_t limit) const {
  check_limit(limit, "dashboard limit must be between 1 and 200");
  sqlite::Connection connection = database_.connect();
  sqlite::Transaction snapshot(connection, /*immediate=*/false);
  // The users table is joined three times because proposer, approver and rejecter may be different
  // people. All joins are LEFT JOINs, so an action whose case, device or user row is not found is
  // still listed. The device is looked up only for a target of type device, so for others the name
  // stays null.
  sqlite::Statement query = connection.prepare(R"sql(
SELECT r.action_id, r.case_id, c.title, r.action_type, r.target_id, dv.display_name,
  r.rationale, r.status, r.proposed_by, pu.display_name, r.proposed_at,
  r.approved_by, au.display_name, r.rejected_by, ru.display_name, r.rejection_reason,
  r.expires_at, r.completed_at, r.result_json
FROM response_actions r
LEFT JOIN cases c ON c.tenant_id = r.tenant_id AND c.case_id = r.case_id
LEFT JOIN devices dv ON r.target_type = 'device' AND dv.tenant_id = r.tenant_id
  AND dv.device_id = r.target_id
LEFT JOIN users pu ON pu.tenant_id = r.tenant_id AND pu.user_id = r.proposed_by
LEFT JOIN users au ON au.tenant_id = r.tenant_id AND au.user_id = r.approved_by
LEFT JOIN users ru ON ru.tenant_id = r.tenant_id AND ru.user_id = r.rejected_by
WHERE r.tenant_id = ?1
ORDER BY CASE r.status WHEN 'proposed' THEN 0 WHEN 'approved' THEN 1 WHEN 'dispatched' THEN 2
  ELSE 3 END, r.proposed_at DESC, r.action_id DESC
LIMIT ?2
)sql");
  query.bind(1, tenant_id).bind(2, limit);
  Json rows = Json::array();
  while (query.step()) {
    // Defaults for an action without a stored result: a null summary and an empty list, so the
    // evidence member is a list in every row.
    Json summary = nullptr;
    Json evidence = Json::array();
    if (!query.is_null(18)) {
      // Text that is not JSON fails the whole call, but valid JSON that is not an object is
      // tolerated and leaves the defaults in place.
      const Json result = stored_json(query.text(18));
      if (result.is_object()) {
        summary = text_member(result, "summary");
        if (auto it = result.find("evidence"); it != result.end() && it->is_array()) {
          evidence = texts_of(*it);
        }
      }
    }
    // Every action has a proposer, so a name that cannot be found gets a placeholder. The approver
    // and rejecter names stay null, because an action may have neither yet. device_id carries the
    // target identifier as stored.
    rows.push_back(
        Json{{"action_id", query.text(0)},
             {"case_id", query.text(1)},
             {"case_title", column_or_null(query, 2)},
             {"action_type", query.text(3)},
             {"device_id", query.text(4)},
             {"device_name", column_or_null(query, 5)},
             {"rationale", query.text(6)},
             {"status", query.text(7)},
             {"proposed_by", query.text(8)},
             {"proposer_name", query.is_null(9) ? std::string("Unknown user") : query.text(9)},
             {"proposed_at", query.text(10)},
             {"approved_by", column_or_null(query, 11)},
             {"approver_name", column_or_null(query, 12)},
             {"rejected_by", column_or_null(query, 13)},
             {"rejector_name", column_or_null(query, 14)},
             {"rejection_reason", column_or_null(query, 15)},
             {"expires_at", query.text(16)},
             {"completed_at", column_or_null(query, 17)},
             {"result_summary", std::move(summary)},
             {"result_evidence", std::move(evidence)}});
  }
  return rows;
}

}  // namespace varnholt::investigation
