/*
 * Turns a signed collector request into stored events, or throws. A request passes the size limit,
 * then authentication, then the parser, then the device check, and reaches the store only when all
 * four have passed. The parser works on a mutable JSON document and moves attributes out of it, so
 * each document is read once. One bad event rejects its whole batch, because the helpers throw
 * instead of skipping.
 */
#include "appliance/data/ingestion.h"

#include "base/json.h"
#include "base/unicode.h"

namespace varnholt::appliance {
namespace {

constexpr const char* kSchemaFailure = "collector event batch failed schema validation";

// Gives every schema failure the same message, so the caller cannot tell which field or event was
// at fault.
[[noreturn]] void invalid() { throw CollectorIngestionError(kSchemaFailure); }

bool identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == '_' || c == ':' || c == '-';
}

// The reference points into `value`, so it must not outlive it.
const std::string& text_member(const Json& value) {
  if (!value.is_string()) invalid();
  return value.get_ref<const std::string&>();
}

// Accepted characters are all ASCII, so the limit of 128 bytes is also one of 128 characters.
std::string identifier(const Json& value) {
  const std::string& text = text_member(value);
  if (text.empty() || text.size() > 128) invalid();
  for (char c : text) {
    if (!identifier_char(c)) invalid();
  }
  return text;
}

std::string bounded_text(const Json& value, size_t min, size_t max) {
  const std::string& text = text_member(value);
  // A code point takes 1 to 4 bytes, so the byte length alone settles most
  // texts; count code points only near either bound.
  if (text.size() < min) invalid();
  // With bounds 2 and 45, a text of 8 to 45 bytes passes uncounted: 8 bytes hold at least 2 code
  // points, and 45 bytes at most 45. A text of 60 bytes is counted and passes if it holds 45 code
  // points or fewer.
  if (text.size() > max || text.size() < 4 * min) {
    const size_t length = code_point_length(text);
    if (length < min || length > max) invalid();
  }
  return text;
}

// Takes the attributes out of `value` rather than copying them.
model::SecurityEvent parse_event(Json& value) {
  if (!value.is_object()) invalid();
  model::SecurityEvent event;
  bool has_id = false, has_type = false, has_time = false, has_actor = false, has_device = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    Json& member = it.value();
    if (key == "event_id") {
      event.event_id = identifier(member);
      has_id = true;
    } else if (key == "event_type") {
      event.event_type = identifier(member);
      has_type = true;
    } else if (key == "timestamp") {
      try {
        event.timestamp = Timestamp::parse(text_member(member));
      } catch (const ValueError&) {
        invalid();
      }
      if (!event.timestamp.has_offset()) invalid();
      has_time = true;
    } else if (key == "actor") {
      event.actor = bounded_text(member, 1, 320);
      has_actor = true;
    } else if (key == "source_ip") {
      // An explicit null counts as an absent key here and for target, but not for attributes,
      // which must be an object when present.
      if (!member.is_null()) event.source_ip = bounded_text(member, 2, 45);
    } else if (key == "target") {
      if (!member.is_null()) event.target = bounded_text(member, 1, 512);
    } else if (key == "device_id") {
      event.device_id = identifier(member);
      has_device = true;
    } else if (key == "attributes") {
      if (!member.is_object()) invalid();
      event.attributes = std::move(member);
    } else {
      invalid();
    }
  }
  // Members may come in any order, so missing ones show only after the loop.
  if (!has_id || !has_type || !has_time || !has_actor || !has_device) invalid();
  return event;
}

}  // namespace

std::vector<model::SecurityEvent> parse_collector_event_batch(std::string_view body) {
  Json document;
  try {
    document = parse_json(body);
  } catch (const ValueError&) {
    invalid();
  }
  // Must precede the lookup below, since `[]` on a mutable object would insert a missing key.
  if (!document.is_object() || document.size() != 1 || !document.contains("events")) invalid();
  Json& events = document["events"];
  if (!events.is_array() || events.empty() || events.size() > 1000) invalid();
  std::vector<model::SecurityEvent> out;
  out.reserve(events.size());
  for (Json& item : events) out.push_back(parse_event(item));
  return out;
}

CollectorIngestionService::CollectorIngestionService(const DeviceHmacAuthenticator& authenticator,
                                                     const StandaloneStore& store,
                                                     int64_t max_body_bytes)
    : authenticator_(authenticator), store_(store), max_body_bytes_(max_body_bytes) {
  if (max_body_bytes < 1024 || max_body_bytes > 16000000) {
    throw ValueError("max_body_bytes must be between 1024 and 16000000");
  }
}

CollectorIngestionResult CollectorIngestionService::ingest(const SignedCollectorRequest& request,
                                                           const Timestamp& received_at) const {
  // Before authentication: an oversized body costs no database work and
  // consumes no nonce.
  if (static_cast<int64_t>(request.body.size()) > max_body_bytes_) {
    throw CollectorIngestionError("collector request exceeds the ingestion limit");
  }
  // Parsing waits for this, so a body that fails authentication is never parsed.
  const AuthenticatedDevice device = authenticator_.authenticate(request, received_at);
  std::vector<model::SecurityEvent> events = parse_collector_event_batch(request.body);
  // Runs over the whole batch before the store is called, so a foreign event in last place still
  // keeps the earlier ones out.
  for (const auto& event : events) {
    if (event.device_id != device.device_id) {
      throw DeviceBindingError("every collector event must match the authenticated device");
    }
  }
  // The tenant comes from the authenticated device; an event that names one itself fails as an
  // unknown key.
  const std::vector<IngestResult> stored = store_.ingest_events(device.tenant_id, events, received_at);

  CollectorIngestionResult result;
  result.tenant_id = device.tenant_id;
  result.device_id = device.device_id;
  // Three events of which one was already stored give accepted 2, duplicates 1 and two event_ids.
  for (const auto& item : stored) {
    if (item.accepted) {
      ++result.accepted;
      result.event_ids.push_back(item.event_id);
    } else {
      ++result.duplicates;
    }
  }
  return result;
}

}  // namespace varnholt::appliance
