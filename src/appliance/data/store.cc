/*
 * Stores security events, the detection jobs they give rise to, and the resulting alerts and cases
 * in SQLite. Ingestion writes an event and its pending job in one transaction. A worker holding
 * the job's lease then loads the event and its correlation history, and hands back alerts, which
 * are stored, linked to cases and followed by the job's completion. Ids and keys are digests of
 * their inputs, so repeating a step meets the existing rows instead of adding new ones. A session
 * keeps one connection and its compiled statements; the store's own methods wrap a short-lived
 * session or connection around a single operation.
 */
#include "appliance/data/store.h"

#include <algorithm>
#include <array>

#include "appliance/data/case_words.h"
#include "base/digest.h"
#include "base/json.h"
#include "base/unicode.h"
#include "detection/compiled_detections.h"
#include "detection/correlations.h"

namespace varnholt::appliance {

namespace {

constexpr int64_t kMicrosPerMinute = 60'000'000;
constexpr int64_t kMicrosPerSecond = 1'000'000;

// Critical takes index 3, high 2 and medium 1, while low and info share index 0. The return after
// the switch covers a value outside the enumerators, which also gets the lowest entry.
std::string_view priority_for(model::Severity severity) {
  switch (severity) {
    case model::Severity::CRITICAL:
      return kCasePriorities[3];
    case model::Severity::HIGH:
      return kCasePriorities[2];
    case model::Severity::MEDIUM:
      return kCasePriorities[1];
    case model::Severity::LOW:
    case model::Severity::INFO:
      return kCasePriorities[0];
  }
  return kCasePriorities[0];
}

int priority_rank(std::string_view priority) {
  return case_priority_rank(priority);
}

// Returns a copy of the mapped text, so the result does not depend on the map's lifetime. The
// fallback is taken by value and is therefore built by the caller even when the key is found.
std::string lookup_or(const std::map<std::string, std::string>& map, const std::string& key,
                      std::string fallback) {
  auto it = map.find(key);
  return it == map.end() ? std::move(fallback) : it->second;
}

Json text_array(const std::vector<std::string>& values) {
  Json out = Json::array();
  for (const auto& value : values) out.push_back(value);
  return out;
}

// One event prepared for insertion, computed before the write lock is taken.
struct PreparedEvent {
  // Borrowed from the caller, not owned: the event must stay alive and in place until the write
  // has finished.
  const model::SecurityEvent* event;
  std::string occurred_at;
  std::string payload;
  std::string payload_sha256;
  std::string job_id;
};

PreparedEvent prepare_event(const std::string& tenant_id, const model::SecurityEvent& event) {
  PreparedEvent prepared{&event, utc_text(event.timestamp), canonical_event_json(event), {}, {}};
  // The digest covers exactly the text stored in payload_json, which lets a later delivery of the
  // same event be compared by digest alone, without reading the stored payload.
  prepared.payload_sha256 = sha256_hex(prepared.payload);
  // Depends only on the tenant and event ids, not on content or time of arrival, so a repeated
  // delivery reports the same job id as the first one.
  prepared.job_id = detection_job_id(tenant_id, event.event_id);
  return prepared;
}

// The statements of one ingest transaction, prepared once per batch.
class EventWriter {
 public:
  // The statements come from the connection's cache: the writer's connection
  // runs them for every batch.
  EventWriter(sqlite::Connection& connection, const std::string& tenant_id, std::string received_at)
      : connection_(connection),
        tenant_id_(tenant_id),
        received_at_(std::move(received_at)),
        insert_event_(connection.cached("INSERT INTO events (tenant_id, event_id, event_type, "
                                        "occurred_at, received_at, actor, source_ip, target,"
                                        " device_id, payload_json, payload_sha256) VALUES (?1, "
                                        "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"
                                        " ON CONFLICT (tenant_id, event_id) DO NOTHING")),
        insert_job_(connection.cached(
            "INSERT INTO detection_jobs (tenant_id, job_id, event_id, status, available_at, "
            "created_at, updated_at)"
            " VALUES (?1, ?2, ?3, 'pending', ?4, ?4, ?4) ON CONFLICT DO NOTHING")),
        stored_digest_(connection.cached(
            "SELECT payload_sha256 FROM events WHERE tenant_id = ?1 AND event_id = ?2")) {
    // These values are the same for the whole batch, so they are bound once here and write() and
    // write_jobs() bind only the rest. Parameter 4 of the job insert fills available_at,
    // created_at and updated_at alike, which makes a new job available from the moment of receipt.
    insert_event_.bind(1, tenant_id_).bind(5, received_at_);
    insert_job_.bind(1, tenant_id_).bind(4, received_at_);
  }

  // Stores one event or recognises a repeat. A new event returns true and is queued for
  // write_jobs(); one already stored with the same digest returns false and queues nothing; one
  // with a different digest throws. A duplicate inside a single batch takes the repeat path too,
  // because the first copy's row is already visible on this connection.
  IngestResult write(const PreparedEvent& prepared) {
    const model::SecurityEvent& event = *prepared.event;
    insert_event_.bind(2, event.event_id)
        .bind(3, event.event_type)
        .bind(4, prepared.occurred_at)
        .bind(6, event.actor)
        .bind(7, event.source_ip)
        .bind(8, event.target)
        .bind(9, event.device_id)
        .bind(10, prepared.payload)
        .bind(11, prepared.payload_sha256)
        .run();
    // ON CONFLICT DO NOTHING is not an error, so the change count is what separates a new row (1)
    // from an existing one (0). It must be read before another insert runs on the connection.
    if (connection_.changes() == 1) {
      // Keeps the address of the prepared item, so the caller's storage must not move before
      // write_jobs() has run.
      new_jobs_.push_back(&prepared);
      return {true, event.event_id, prepared.job_id};
    }
    stored_digest_.reset();
    stored_digest_.bind(1, tenant_id_).bind(2, event.event_id);
    // The digest is compared while the statement still stands on its row; the reset below ends
    // access to the column, so the outcome is kept in a bool first.
    bool same = stored_digest_.step() && stored_digest_.text(0) == prepared.payload_sha256;
    stored_digest_.reset();
    if (!same) throw EventIdentityConflict("event identity already exists with different content");
    return {false, event.event_id, prepared.job_id};
  }

  // Inserts the jobs of the new events in job-id order. Job ids are digests,
  // so in batch order each insert lands on a random page of the job index;
  // in key order a batch walks the index once, each page read and written
  // once, however large the table has grown.
  void write_jobs() {
    std::sort(new_jobs_.begin(), new_jobs_.end(),
              [](const PreparedEvent* a, const PreparedEvent* b) { return a->job_id < b->job_id; });
    for (const PreparedEvent* prepared : new_jobs_) {
      insert_job_.bind(2, prepared->job_id).bind(3, prepared->event->event_id).run();
    }
    // Emptying the list makes a second call insert nothing unless further events were written in
    // between.
    new_jobs_.clear();
  }

 private:
  sqlite::Connection& connection_;
  // A reference, so the tenant id passed to the constructor has to outlive the writer.
  const std::string& tenant_id_;
  std::string received_at_;
  sqlite::Statement& insert_event_;
  sqlite::Statement& insert_job_;
  sqlite::Statement& stored_digest_;
  std::vector<const PreparedEvent*> new_jobs_;
};

// Expects the event's JSON in column 0 and runs the query to its end, keeping the order the SQL
// asked for. The closing reset releases the read so that the cached statement does not stay open.
std::vector<model::SecurityEvent> read_events(sqlite::Statement& query) {
  std::vector<model::SecurityEvent> events;
  while (query.step()) events.push_back(model::SecurityEvent::from_json_text(query.text(0)));
  query.reset();
  return events;
}

// Finds the correlation contract for an event type and insists that it has a window. Callers can
// therefore dereference window_minutes without a test of their own; otherwise the caller's message
// is thrown.
const detection::StatefulCorrelationSpec& windowed_correlation(std::string_view event_type,
                                                               const char* incomplete) {
  const detection::StatefulCorrelationSpec* spec =
      detection::stateful_correlation_for_event(event_type);
  if (!spec || !spec->window_minutes) throw Error(incomplete);
  return *spec;
}

std::string window_start(int64_t event_micros, int64_t window_minutes) {
  // Works in whole microseconds: a 10-minute window moves the start back by 600,000,000. The
  // result has the same text form as occurred_at, so SQL can compare the two as strings.
  return Timestamp::from_utc_micros(event_micros - window_minutes * kMicrosPerMinute).utc_text();
}

}  // namespace

std::string utc_text(const Timestamp& timestamp) {
  // Without an offset the instant is ambiguous, so the value is refused rather than assumed to be
  // UTC. With one, 12:00 at +02:00 is stored as 10:00 UTC, and text from different zones sorts by
  // actual time.
  if (!timestamp.has_offset()) throw ValueError("timestamps must be timezone-aware");
  return timestamp.utc_text();
}

// The reading counterpart of utc_text(): it applies the same offset rule and returns the instant
// converted to UTC.
Timestamp parse_utc(std::string_view text) {
  Timestamp parsed = Timestamp::parse(text);
  if (!parsed.has_offset()) throw ValueError("timestamps must be timezone-aware");
  return parsed.to_utc();
}

// Written field by field in key order rather than through a copy of the
// event as a document: ingestion computes this for every event it receives.
std::string canonical_event_json(const model::SecurityEvent& event) {
  std::string out;
  out.reserve(256);
  // Each key literal carries its own punctuation, from the opening brace or comma to the colon, so
  // only the value needs escaping. A new field has to be placed by hand at its alphabetical
  // position to keep the key order.
  auto field = [&out](const char* key, std::string_view text) {
    out += key;
    append_ascii_json_string(out, text);
  };
  field("{\"actor\":", event.actor);
  out += ",\"attributes\":";
  append_canonical_ascii_json(out, event.attributes);
  // An absent optional leaves its key out altogether instead of writing null. Changing that would
  // alter the digest of such events, and a repeat of one already stored would then be taken for a
  // conflict.
  if (event.device_id) field(",\"device_id\":", *event.device_id);
  field(",\"event_id\":", event.event_id);
  field(",\"event_type\":", event.event_type);
  if (event.source_ip) field(",\"source_ip\":", *event.source_ip);
  if (event.target) field(",\"target\":", *event.target);
  // The payload holds the timestamp as record_text() gives it, while the occurred_at column holds
  // the UTC text. The digest therefore covers the record's form of the time, not the column's.
  field(",\"timestamp\":", event.timestamp.record_text());
  out += '}';
  return out;
}

std::string detection_job_id(std::string_view tenant_id, std::string_view event_id) {
  std::string material;
  // The fixed parts, ":detect:" and ":v1", take 11 bytes, so this reservation holds the whole
  // string without growing.
  material.reserve(tenant_id.size() + event_id.size() + 12);
  // For tenant "t1" and event "e1" the hashed text is "t1:detect:e1:v1". Altering any part of it
  // gives existing events new job ids.
  material.append(tenant_id).append(":detect:").append(event_id).append(":v1");
  return sha256_hex(material);
}

std::string case_semantic_key(std::string_view tenant_id, std::string_view rule_id,
                              const std::optional<std::string>& device_id, std::string_view actor) {
  // A device, when known, decides the case alone: alerts of one rule on one device share a key
  // even if their actors differ. Without a device the folded actor is used, so "Alice" and "alice"
  // meet in one case. The leading tag keeps a device and an actor with the same text apart.
  Json entity =
      device_id ? Json::array({"device", *device_id}) : Json::array({"actor", case_fold(actor)});
  // Hashing a JSON array rather than joined text keeps the boundaries between the parts: tenant
  // "ab" with rule "c" cannot produce the same material as "a" with "bc".
  Json material =
      Json::array({"varnholt-case", 1, std::string(tenant_id), std::string(rule_id), entity});
  return sha256_hex(compact_json(material));
}

// The new tenant starts with the status that active_tenant_ids() selects, so it is listed there as
// soon as the transaction commits.
void StandaloneStore::create_tenant(const std::string& tenant_id, const std::string& slug,
                                    const std::string& display_name, const Timestamp& now) const {
  sqlite::Connection connection = database_.connect();
  sqlite::Transaction transaction(connection);
  connection
      .prepare(
          "INSERT INTO tenants (tenant_id, slug, display_name, status, created_at) VALUES (?1, ?2, "
          "?3, 'active', ?4)")
      .bind(1, tenant_id)
      .bind(2, slug)
      .bind(3, display_name)
      .bind(4, utc_text(now))
      .run();
  transaction.commit();
}

std::vector<std::string> StandaloneStore::active_tenant_ids() const {
  return StandaloneStoreSession(*this).active_tenant_ids();
}

void StandaloneStore::register_device(const std::string& tenant_id, const std::string& device_id,
                                      const std::string& display_name, const std::string& platform,
                                      const Timestamp& now) const {
  // Converted before the connection is opened, so a timestamp without an offset is refused before
  // a transaction begins. The one value serves as both enrolment time and last-seen time.
  std::string at = utc_text(now);
  sqlite::Connection connection = database_.connect();
  sqlite::Transaction transaction(connection);
  connection
      .prepare(
          "INSERT INTO devices (tenant_id, device_id, display_name, platform, status, enrolled_at, "
          "last_seen_at)"
          " VALUES (?1, ?2, ?3, ?4, 'active', ?5, ?5)")
      .bind(1, tenant_id)
      .bind(2, device_id)
      .bind(3, display_name)
      .bind(4, platform)
      .bind(5, at)
      .run();
  transaction.commit();
}

void StandaloneStore::register_device_credential(
    const std::string& credential_id, const std::string& tenant_id, const std::string& device_id,
    const std::string& name, const std::string& secret_ciphertext, const std::string& secret_iv,
    const Timestamp& created_at, const Timestamp& expires_at) const {
  // The creation time is also bound as activated_at, so a credential counts as activated from
  // creation. Ciphertext and IV are stored as passed in; nothing is encrypted here.
  std::string created = utc_text(created_at);
  std::string expires = utc_text(expires_at);
  sqlite::Connection connection = database_.connect();
  sqlite::Transaction transaction(connection);
  connection
      .prepare(
          "INSERT INTO device_credentials (credential_id, tenant_id, device_id, name, "
          "secret_ciphertext, secret_iv,"
          " created_at, expires_at, activated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?7)")
      .bind(1, credential_id)
      .bind(2, tenant_id)
      .bind(3, device_id)
      .bind(4, name)
      .bind(5, secret_ciphertext)
      .bind(6, secret_iv)
      .bind(7, created)
      .bind(8, expires)
      .run();
  transaction.commit();
}

IngestResult StandaloneStore::ingest_event(const std::string& tenant_id,
                                           const model::SecurityEvent& event,
                                           const Timestamp& received_at) const {
  std::string received = utc_text(received_at);
  // Serialising and hashing happen before the transaction opens, which keeps the time it is held
  // down to the inserts.
  PreparedEvent prepared = prepare_event(tenant_id, event);
  sqlite::Connection connection = database_.connect();
  sqlite::Transaction transaction(connection);
  EventWriter writer(connection, tenant_id, received);
  IngestResult result = writer.write(prepared);
  // The job goes into the same transaction as its event, so a committed new event has its job too.
  // For a repeat the list is empty and this does nothing.
  writer.write_jobs();
  transaction.commit();
  return result;
}

std::vector<IngestResult> StandaloneStore::ingest_events(
    const std::string& tenant_id, const std::vector<model::SecurityEvent>& events,
    const Timestamp& received_at) const {
  // Batches of 1 to 1000 events are accepted. Both limits are checked before any event is
  // serialised or hashed.
  if (events.empty()) throw ValueError("event batch must not be empty");
  if (events.size() > 1000) throw ValueError("event batch must contain at most 1000 events");
  std::string received = utc_text(received_at);
  // Canonical forms and digests are computed before the write lock is taken,
  // so that concurrent writers wait only for the inserts themselves.
  std::vector<PreparedEvent> prepared;
  // The vector is filled completely before the writer sees it. The writer keeps pointers to its
  // elements, and growth during the write would leave those dangling.
  prepared.reserve(events.size());
  for (const auto& event : events) prepared.push_back(prepare_event(tenant_id, event));

  std::vector<IngestResult> results;
  results.reserve(events.size());
  // Concurrent batches share one transaction: their jobs land on the same
  // pages of the job index, read and written once for all of them.
  database_.write([&](sqlite::Connection& connection) {
    // Built inside the callback because its statements belong to the connection handed in. An
    // identity conflict in any event throws out of the callback before this batch's jobs are
    // written.
    EventWriter writer(connection, tenant_id, received);
    // Results follow the order of the input events; only the job inserts are sorted by id.
    for (const auto& item : prepared) results.push_back(writer.write(item));
    writer.write_jobs();
  });
  return results;
}

StandaloneStoreSession::StandaloneStoreSession(const StandaloneStore& store)
    : database_(store.database()), connection_(database_.connect_identified(&file_)) {}

bool StandaloneStoreSession::opened_on_current_file() const {
  // Compares the identity recorded when this session connected with the one found now. A false
  // result means the open connection no longer belongs to the file currently in place.
  return database_.validate_file() == file_;
}

sqlite::Statement& StandaloneStoreSession::statement(std::string_view sql) {
  // Statements are kept by their SQL text, so a text is compiled once per session and reset on
  // each later request. The same text yields the same object: a second request ends a read still
  // in progress on the first. Callers bind all the parameters anew, so no value from an earlier
  // use is relied on.
  std::unique_ptr<sqlite::Statement>& slot = statements_[sql];
  if (!slot) {
    slot = std::make_unique<sqlite::Statement>(connection_, sql);
  } else {
    slot->reset();
  }
  return *slot;
}

std::vector<std::string> StandaloneStoreSession::active_tenant_ids() {
  sqlite::Statement& query =
      statement("SELECT tenant_id FROM tenants WHERE status = 'active' ORDER BY tenant_id");
  std::vector<std::string> ids;
  while (query.step()) ids.push_back(query.text(0));
  query.reset();
  return ids;
}

std::optional<model::SecurityEvent> StandaloneStoreSession::load_event(
    const std::string& tenant_id, const std::string& event_id) {
  sqlite::Statement& query =
      statement("SELECT payload_json FROM events WHERE tenant_id = ?1 AND event_id = ?2");
  query.bind(1, tenant_id).bind(2, event_id);
  // Statements are reset once read: one left open would pin this
  // connection's snapshot, and the pass's write transaction could not begin.
  std::optional<std::string> payload;
  // The text is copied out so that the statement can be reset before parsing. A payload that fails
  // to parse then throws with no read left open.
  if (query.step()) payload = query.text(0);
  query.reset();
  if (!payload) return std::nullopt;
  return model::SecurityEvent::from_json_text(*payload);
}

// Window bounds are canonical text computed here, to the microsecond, and
// compared with the stored canonical text. Comparing through julianday()
// would round to milliseconds (two logins 300 microseconds apart would look
// simultaneous) and would keep SQLite from using the time indexes.
//
// Look-ups by actor use the actor index. Look-ups by source address and by
// session hash have no index of their own; they walk the tenant's time index
// over the correlation window only, so their cost follows the events in that
// window, not the size of the table.
std::vector<model::SecurityEvent> StandaloneStoreSession::load_detection_history(
    const std::string& tenant_id, const model::SecurityEvent& event, int64_t limit) {
  // The ceiling also keeps the limit + 1 used in the queries small, far from overflow.
  if (limit < 1 || limit > 10000)
    throw ValueError("correlation history limit must be between 1 and 10000");
  const std::string& type = event.event_type;
  // The event type picks the query. A type without a history rule, an edge failure with a missing
  // or empty source address, and a session use without a usable hash all stay at kNone and return
  // an empty history without touching the database.
  enum class Kind { kNone, kBulk, kLogin, kStuffing, kReplay } kind = Kind::kNone;
  std::string session_hash;
  if (type == "sensitive_data_access") {
    kind = Kind::kBulk;
  } else if (type == "authentication_success") {
    kind = Kind::kLogin;
  } else if (type == "edge_auth_failure" && event.source_ip && !event.source_ip->empty()) {
    kind = Kind::kStuffing;
  } else if (type == "edge_session_use") {
    auto it = event.attributes.find("session_id_hash");
    if (it != event.attributes.end() && it->is_string()) {
      session_hash = it->get<std::string>();
      // A missing, non-string or non-correlatable hash leaves the kind at kNone, so unrelated
      // sessions are not matched through a placeholder value.
      if (detection::is_correlatable_session_hash(session_hash)) kind = Kind::kReplay;
    }
  }
  if (kind == Kind::kNone) return {};

  std::string event_time = utc_text(event.timestamp);
  int64_t event_micros = event.timestamp.utc_micros();
  std::vector<model::SecurityEvent> history;
  // Set by the queries that collect a whole window. The login and replay queries fetch a single
  // row and cannot exceed the limit.
  bool bounded = false;
  switch (kind) {
    case Kind::kBulk: {
      const auto& spec =
          windowed_correlation(type, "bulk-access correlation contract is incomplete");
      // Takes the actor's events of this type from the window start up to and including the
      // event's own time. Others at the same microsecond count, while the event itself is left out
      // by id. INDEXED BY makes SQLite refuse the statement if the named index cannot be used,
      // instead of quietly scanning the table.
      sqlite::Statement& query = statement(
          "SELECT payload_json FROM events INDEXED BY idx_events_actor_time"
          " WHERE tenant_id = ?1 AND actor = ?2 AND occurred_at >= ?3 AND occurred_at <= ?4"
          " AND event_type = ?5 AND event_id <> ?6 ORDER BY occurred_at, event_id LIMIT ?7");
      query.bind(1, tenant_id)
          .bind(2, event.actor)
          .bind(3, window_start(event_micros, *spec.window_minutes))
          .bind(4, event_time)
          .bind(5, type)
          .bind(6, event.event_id)
          .bind(7, limit + 1);
      history = read_events(query);
      bounded = true;
      break;
    }
    case Kind::kLogin: {
      // Finds the single latest earlier login of the same actor, however old, since there is no
      // lower time bound. The strict comparison leaves out logins at the same microsecond, and
      // event_id settles ties between equally late ones.
      sqlite::Statement& query = statement(
          "SELECT payload_json FROM events INDEXED BY idx_events_actor_time"
          " WHERE tenant_id = ?1 AND actor = ?2 AND occurred_at < ?3 AND event_type = ?4 AND "
          "event_id <> ?5"
          " ORDER BY occurred_at DESC, event_id DESC LIMIT 1");
      query.bind(1, tenant_id)
          .bind(2, event.actor)
          .bind(3, event_time)
          .bind(4, type)
          .bind(5, event.event_id);
      history = read_events(query);
      break;
    }
    case Kind::kStuffing: {
      const auto& spec =
          windowed_correlation(type, "credential-stuffing correlation contract is incomplete");
      // The same inclusive window as the bulk query, but matched on source address across all
      // actors, so failures against many accounts from one address come back together.
      sqlite::Statement& query = statement(
          "SELECT payload_json FROM events INDEXED BY idx_events_time"
          " WHERE tenant_id = ?1 AND occurred_at >= ?2 AND occurred_at <= ?3"
          " AND source_ip = ?4 AND event_type = ?5 AND event_id <> ?6 ORDER BY occurred_at, "
          "event_id LIMIT ?7");
      query.bind(1, tenant_id)
          .bind(2, window_start(event_micros, *spec.window_minutes))
          .bind(3, event_time)
          .bind(4, *event.source_ip)
          .bind(5, type)
          .bind(6, event.event_id)
          .bind(7, limit + 1);
      history = read_events(query);
      bounded = true;
      break;
    }
    case Kind::kReplay: {
      const auto& spec =
          windowed_correlation(type, "session-replay correlation contract is incomplete");
      // Returns the latest earlier use of the same session hash inside the window. The hash is
      // read out of the stored JSON, and the upper bound is strict, so uses at the same
      // microsecond are not returned.
      sqlite::Statement& query = statement(
          "SELECT payload_json FROM events INDEXED BY idx_events_time"
          " WHERE tenant_id = ?1 AND occurred_at >= ?2 AND occurred_at < ?3 AND event_type = ?4"
          " AND json_extract(payload_json, '$.attributes.session_id_hash') = ?5 AND event_id <> ?6"
          " ORDER BY occurred_at DESC, event_id DESC LIMIT 1");
      query.bind(1, tenant_id)
          .bind(2, window_start(event_micros, *spec.window_minutes))
          .bind(3, event_time)
          .bind(4, type)
          .bind(5, session_hash)
          .bind(6, event.event_id);
      history = read_events(query);
      break;
    }
    case Kind::kNone:
      break;
  }
  // Too much history is an error rather than a shortened list, because a detector counting over a
  // cut-off window would reach a wrong result without any sign of it.
  if (bounded && static_cast<int64_t>(history.size()) > limit) {
    throw Error("correlation history exceeds the safe 10000-event bound");
  }
  return history;
}

// Stores the alerts of one leased job, files each new one under a case and marks the job
// succeeded. It opens no transaction itself: the caller must hold one and commit only on normal
// return, since a throw can come after some rows were written. An empty alert list is valid and
// simply completes the job with a count of 0.
AlertPersistenceResult StandaloneStoreSession::persist_alerts_and_complete_job(
    const std::string& tenant_id, const std::string& job_id, const std::string& worker_id,
    const std::vector<model::DetectionAlert>& alerts, const Timestamp& now,
    const std::map<std::string, std::string>& rule_versions, const std::string& detector_version,
    const std::map<std::string, std::string>& rule_digests,
    const std::map<std::string, std::string>& rule_snapshots) {
  std::string now_text = utc_text(now);
  sqlite::Connection& connection = connection_;

  std::string event_id;
  std::string event_sha256;
  std::optional<std::string> device_id;
  {
    sqlite::Statement& job = statement(
        "SELECT j.event_id, j.status, j.lease_owner, j.lease_expires_at, e.payload_sha256, "
        "e.device_id"
        " FROM detection_jobs j JOIN events e ON e.tenant_id = j.tenant_id AND e.event_id = "
        "j.event_id"
        " WHERE j.tenant_id = ?1 AND j.job_id = ?2");
    job.bind(1, tenant_id).bind(2, job_id);
    // The job must exist, be leased, belong to this worker and expire strictly later than now; a
    // lease ending exactly now is already lost. A NULL expiry becomes the empty string, which is
    // greater than nothing and so fails. Plain string comparison is enough because UTC text sorts
    // by time.
    if (!job.step() || job.text(1) != "leased" || job.optional_text(2) != worker_id ||
        !(job.optional_text(3).value_or("") > now_text)) {
      throw LeaseOwnershipError(kLeaseLost);
    }
    event_id = job.text(0);
    event_sha256 = job.text(4);
    device_id = job.optional_text(5);
    job.reset();
  }

  // The loop's statements are fetched once up front and reset by hand in each round, which spares
  // a cache look-up per alert.
  sqlite::Statement& insert_alert = statement(
      "INSERT INTO alerts (tenant_id, alert_id, event_id, rule_id, rule_version, rule_digest, "
      "rule_snapshot_json,"
      " fingerprint_version, detector_version, title, severity, actor, reasons_json, tags_json, "
      "evidence_json,"
      " created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'legacy-local-v0', ?8, ?9, ?10, ?11, ?12, "
      "?13, ?14, ?15)"
      " ON CONFLICT (tenant_id, alert_id) DO NOTHING");
  sqlite::Statement& insert_case = statement(
      "INSERT INTO cases (tenant_id, case_id, title, priority, status, opened_at, updated_at, "
      "semantic_key)"
      " VALUES (?1, ?2, ?3, ?4, 'open', ?5, ?5, ?6) ON CONFLICT DO NOTHING");
  sqlite::Statement& open_case = statement(
      "SELECT case_id, priority FROM cases WHERE tenant_id = ?1 AND semantic_key = ?2 AND status "
      "<> 'closed'");
  sqlite::Statement& link = statement(
      "INSERT INTO case_alerts (tenant_id, case_id, alert_id, linked_at) VALUES (?1, ?2, ?3, ?4)"
      " ON CONFLICT DO NOTHING");
  sqlite::Statement& touch_case = statement(
      "UPDATE cases SET updated_at = ?1, version = version + 1, priority = ?2 WHERE tenant_id = ?3 "
      "AND case_id = ?4");

  int64_t inserted = 0;
  for (const model::DetectionAlert& alert : alerts) {
    // The evidence below names the job's event and its digest, so an alert raised for another
    // event would be stored with proof that is not its own.
    if (alert.event_id != event_id) throw Error("alert source event does not match the leased job");
    std::string rule_version = lookup_or(rule_versions, alert.rule_id, "stateful-v1");
    std::string digest =
        lookup_or(rule_digests, alert.rule_id, "builtin:" + alert.rule_id + ":" + rule_version);
    std::string snapshot = lookup_or(rule_snapshots, alert.rule_id, "{}");
    // Records the stored payload's digest beside the reasons, tying the alert to the exact event
    // content it was raised from.
    Json evidence = {{"matched_evidence", text_array(alert.reasons)},
                     {"source_event_id", event_id},
                     {"source_event_sha256", event_sha256}};
    insert_alert.reset();
    insert_alert.bind(1, tenant_id)
        .bind(2, alert.alert_id)
        .bind(3, alert.event_id)
        .bind(4, alert.rule_id)
        .bind(5, rule_version)
        .bind(6, digest)
        .bind(7, snapshot)
        .bind(8, detector_version)
        .bind(9, alert.title)
        .bind(10, std::string(model::to_text(alert.severity)))
        .bind(11, alert.actor)
        .bind(12, canonical_ascii_json(text_array(alert.reasons)))
        .bind(13, canonical_ascii_json(text_array(alert.tags)))
        .bind(14, canonical_ascii_json(evidence))
        .bind(15, utc_text(alert.created_at))
        .run();
    if (connection.changes() != 1)
      continue;  // stored by an earlier attempt; its case is linked already
    // Counts only rows added by this call, so a repeated attempt can complete the job and still
    // report 0.
    ++inserted;

    // The device comes from the stored event row, not from the alert, so it is the same for each
    // alert of the job.
    std::string semantic_key = case_semantic_key(tenant_id, alert.rule_id, device_id, alert.actor);
    std::string priority(priority_for(alert.severity));
    insert_case.reset();
    // Tries to open a case without looking for one first. The id comes from the tenant and alert
    // id, cut to 32 hex digits, and is therefore the same on each attempt. If the row conflicts
    // with an existing one, nothing is added and the select below finds the case to use.
    insert_case.bind(1, tenant_id)
        .bind(2, sha256_hex(tenant_id + ":case:" + alert.alert_id).substr(0, 32))
        .bind(3, alert.title)
        .bind(4, priority)
        .bind(5, now_text)
        .bind(6, semantic_key)
        .run();
    // Read straight after the insert, before another write replaces the count. It decides later
    // whether the case needs an update or was just created with the right values.
    bool case_existed = connection.changes() != 1;

    open_case.reset();
    open_case.bind(1, tenant_id).bind(2, semantic_key);
    // The look-up covers both outcomes, a case just opened and one already there. Finding none
    // means the insert was blocked by something other than an unclosed case with this key, and
    // going on would leave the alert without a case.
    if (!open_case.step()) throw Error("active semantic case was not persisted");
    std::string case_id = open_case.text(0);
    std::string current_priority = open_case.text(1);
    open_case.reset();

    link.reset();
    link.bind(1, tenant_id).bind(2, case_id).bind(3, alert.alert_id).bind(4, now_text).run();

    if (case_existed) {
      // Priority only moves up: a low alert joining a high case leaves it high, while a critical
      // one raises it. On a tie the current value stays.
      std::string raised =
          priority_rank(priority) > priority_rank(current_priority) ? priority : current_priority;
      touch_case.reset();
      // Runs even when the priority is unchanged, because a newly linked alert still has to move
      // updated_at and the version.
      touch_case.bind(1, now_text).bind(2, raised).bind(3, tenant_id).bind(4, case_id).run();
      expect_one_change(connection, "active semantic case was not persisted");
    }
  }

  // Status and owner are tested again in the UPDATE itself, so the job can only leave the leased
  // state in the hands of its owner. Clearing the lease fields and last_error removes traces of
  // earlier attempts.
  statement(
      "UPDATE detection_jobs SET status = 'succeeded', lease_owner = NULL, lease_expires_at = "
      "NULL,"
      " last_error = NULL, updated_at = ?1 WHERE tenant_id = ?2 AND job_id = ?3 AND status = "
      "'leased'"
      " AND lease_owner = ?4")
      .bind(1, now_text)
      .bind(2, tenant_id)
      .bind(3, job_id)
      .bind(4, worker_id)
      .run();
  // No changed row means the job was not this worker's to finish. Throwing keeps the caller from
  // committing the alerts and cases written above.
  if (connection.changes() != 1) throw LeaseOwnershipError(kLeaseLost);
  return {inserted, JobStatus::kSucceeded};
}

// The per-operation forms: one connection each, and for writes one
// immediate transaction each.

std::optional<model::SecurityEvent> StandaloneStore::load_event(const std::string& tenant_id,
                                                                const std::string& event_id) const {
  // The temporary session lives until the end of this statement, and the event is returned by
  // value, so nothing in the result refers to the closed connection.
  return StandaloneStoreSession(*this).load_event(tenant_id, event_id);
}

std::vector<model::SecurityEvent> StandaloneStore::load_detection_history(
    const std::string& tenant_id, const model::SecurityEvent& event, int64_t limit) const {
  return StandaloneStoreSession(*this).load_detection_history(tenant_id, event, limit);
}

namespace {

// Runs `operation` on a fresh session inside one immediate transaction.
template <typename Operation>
auto in_write_transaction(const StandaloneStore& store, Operation operation) {
  // Declared before the transaction so that it is destroyed after it: the transaction must end
  // while its connection is still open.
  StandaloneStoreSession session(store);
  sqlite::Transaction transaction(session.connection());
  // If the operation throws, commit() is never reached. The result outlives the session, so it
  // must own its data and hold no statement or connection reference.
  auto result = operation(session);
  transaction.commit();
  return result;
}

}  // namespace

AlertPersistenceResult StandaloneStore::persist_alerts_and_complete_job(
    const std::string& tenant_id, const std::string& job_id, const std::string& worker_id,
    const std::vector<model::DetectionAlert>& alerts, const Timestamp& now,
    const std::map<std::string, std::string>& rule_versions, const std::string& detector_version,
    const std::map<std::string, std::string>& rule_digests,
    const std::map<std::string, std::string>& rule_snapshots) const {
  // Capturing by reference is fine here because the callback runs and finishes before this method
  // returns. The lease check, the alert rows and the job's completion all share the one
  // transaction.
  return in_write_transaction(*this, [&](StandaloneStoreSession& session) {
    return session.persist_alerts_and_complete_job(tenant_id, job_id, worker_id, alerts, now,
                                                   rule_versions, detector_version, rule_digests,
                                                   rule_snapshots);
  });
}

std::vector<JobLease> StandaloneStore::lease_jobs(const std::string& tenant_id,
                                                  const std::string& worker_id, int64_t limit,
                                                  const Timestamp& now,
                                                  int64_t lease_seconds) const {
  // The leases are committed before they are returned, so a worker does not start on a job whose
  // lease was not recorded.
  return in_write_transaction(*this, [&](StandaloneStoreSession& session) {
    return session.lease_jobs(tenant_id, worker_id, limit, now, lease_seconds);
  });
}

JobTransition StandaloneStore::complete_job(const std::string& tenant_id, const std::string& job_id,
                                            const std::string& worker_id,
                                            const Timestamp& now) const {
  return in_write_transaction(*this, [&](StandaloneStoreSession& session) {
    return session.complete_job(tenant_id, job_id, worker_id, now);
  });
}

JobTransition StandaloneStore::fail_job(const std::string& tenant_id, const std::string& job_id,
                                        const std::string& worker_id, const Timestamp& now,
                                        std::string_view error, int64_t max_attempts,
                                        int64_t retry_delay_seconds) const {
  // The session applies the change inside the transaction, and the caller sees the resulting
  // transition only after it has been committed.
  return in_write_transaction(*this, [&](StandaloneStoreSession& session) {
    return session.fail_job(tenant_id, job_id, worker_id, now, error, max_attempts,
                            retry_delay_seconds);
  });
}

std::optional<JobStatus> StandaloneStore::job_status(const std::string& tenant_id,
                                                     const std::string& job_id) const {
  sqlite::Connection connection = database_.connect();
  sqlite::Statement query =
      connection.prepare("SELECT status FROM detection_jobs WHERE tenant_id = ?1 AND job_id = ?2");
  query.bind(1, tenant_id).bind(2, job_id);
  // An unknown job gives nullopt, which keeps it distinct from a job in any real state.
  if (!query.step()) return std::nullopt;
  return parse_job_status(query.text(0));
}

std::map<JobStatus, int64_t> StandaloneStore::job_counts(const std::string& tenant_id) const {
  // GROUP BY returns no row for a status without jobs, so these statuses start at zero. With three
  // pending jobs and one dead, the result still lists leased, retry and succeeded as 0.
  std::map<JobStatus, int64_t> counts = {{JobStatus::kPending, 0},
                                         {JobStatus::kLeased, 0},
                                         {JobStatus::kRetry, 0},
                                         {JobStatus::kSucceeded, 0},
                                         {JobStatus::kDead, 0}};
  sqlite::Connection connection = database_.connect();
  sqlite::Statement query = connection.prepare(
      "SELECT status, COUNT(*) FROM detection_jobs WHERE tenant_id = ?1 GROUP BY status");
  query.bind(1, tenant_id);
  while (query.step()) counts[parse_job_status(query.text(0))] = query.integer(1);
  return counts;
}

}  // namespace varnholt::appliance
