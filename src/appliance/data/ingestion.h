// The appliance's telemetry intake for POST /v1/ingest/events.
//
// Bounds the body before anything else, authenticates the signed request
// (which consumes its nonce), validates the batch against a stricter schema
// than the shared SecurityEvent (unknown keys are rejected), requires every
// event to belong to the authenticated device, and stores the batch with its
// detection jobs in one transaction. A collector resends a batch until it is
// acknowledged, so a repeat succeeds and reports duplicates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "appliance/data/authenticator.h"
#include "appliance/data/store.h"
#include "base/error.h"
#include "model/records.h"

namespace varnholt::appliance {

// A body over the limit or a batch that fails validation.
class CollectorIngestionError : public Error {
 public:
  using Error::Error;
};

// An event that names another device than the one that signed the request.
class DeviceBindingError : public CollectorIngestionError {
 public:
  using CollectorIngestionError::CollectorIngestionError;
};

struct CollectorIngestionResult {
  std::string tenant_id;
  std::string device_id;
  int64_t accepted = 0;    // events stored by this call
  int64_t duplicates = 0;  // events already stored with the same content
  std::vector<std::string> event_ids;  // the accepted ones, in batch order
};

// Parses a collector batch body: an object whose only key is "events", a
// list of 1 to 1000 events, each with only the known keys and within the
// collector's bounds. Throws CollectorIngestionError("collector event batch
// failed schema validation").
std::vector<model::SecurityEvent> parse_collector_event_batch(std::string_view body);

class CollectorIngestionService {
 public:
  // The authenticator and store must outlive the service. Throws ValueError
  // unless 1024 <= max_body_bytes <= 16000000.
  CollectorIngestionService(const DeviceHmacAuthenticator& authenticator,
                            const StandaloneStore& store, int64_t max_body_bytes = 8000000);

  // Errors: CollectorIngestionError, DeviceBindingError, the authenticator's
  // errors, EventIdentityConflict from the store. A failed call stores
  // nothing; once authentication passed, the nonce stays consumed.
  CollectorIngestionResult ingest(const SignedCollectorRequest& request,
                                  const Timestamp& received_at) const;

 private:
  const DeviceHmacAuthenticator& authenticator_;
  const StandaloneStore& store_;
  int64_t max_body_bytes_;
};

}  // namespace varnholt::appliance
