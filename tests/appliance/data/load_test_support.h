// Collectors and a detection worker at work, for the tests that take a
// backup or apply retention while the appliance is busy.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "appliance/data/authenticator.h"
#include "appliance/data/ingestion.h"
#include "appliance/data/worker.h"
#include "base/crypto.h"
#include "base/json.h"

namespace varnholt::appliance::testing {

// Raises one alert for every event whose id ends in "-e0", so the worker
// writes alerts and cases while the collectors post.
class FirstOfBatchDetector : public EventDetector {
 public:
  std::vector<model::DetectionAlert> evaluate(const model::SecurityEvent& event) override {
    if (!event.event_id.ends_with("-e0")) return {};
    model::DetectionAlert alert;
    alert.alert_id = "alert-" + event.event_id;
    alert.rule_id = "r1";
    alert.title = "First of a batch";
    alert.event_id = event.event_id;
    alert.actor = event.actor;
    alert.reasons = {"matched"};
    alert.created_at = Timestamp::now_utc();
    return {alert};
  }
};

// Batch `batch` of collector `collector` (device "mac-<collector>", signing
// as credential "cred-<collector>" with `secret`): `events` events with ids
// "c<collector>-b<batch>-e<n>", posted through the ingestion service as a
// signed request. Throws unless the batch was stored whole.
inline void post_batch(CollectorIngestionService& ingestion, int collector, int batch, int events,
                       const std::string& secret) {
  const std::string c = std::to_string(collector);
  const std::string b = std::to_string(batch);
  Json items = Json::array();
  for (int e = 0; e < events; ++e) {
    items.push_back(Json{{"event_id", "c" + c + "-b" + b + "-e" + std::to_string(e)},
                         {"event_type", "process_start"},
                         {"timestamp", Timestamp::now_utc().utc_text()},
                         {"actor", "alice"},
                         {"device_id", "mac-" + c},
                         {"attributes", {{"path", "/bin/sh"}}}});
  }
  SignedCollectorRequest request{"POST",
                                 "/v1/ingest/events",
                                 canonical_json(Json{{"events", items}}),
                                 "cred-" + c,
                                 Timestamp::now_utc().utc_text().substr(0, 19) + "Z",
                                 "nonce-" + c + "-" + b + "-abcdefghijkl",
                                 ""};
  request.signature = hmac_sha256_hex(secret, DeviceHmacAuthenticator::canonical_request(request));
  if (ingestion.ingest(request, Timestamp::now_utc()).accepted != events) {
    throw Error("batch was not stored whole");
  }
}

// Collectors posting at once: `collectors` threads, collector c posting
// batches 0, 1, ... of `events` events each (post_batch) until stop(), and
// at least `minimum` batches each. `after_batch(c, b)`, if given, runs after
// each stored batch, before it counts as acknowledged. A failure stops the
// fleet and is kept for the test to report.
class CollectorFleet {
 public:
  CollectorFleet(CollectorIngestionService& ingestion, int collectors, int events,
                 std::string secret, std::function<void(int, int)> after_batch = {},
                 int minimum = 5)
      : acknowledged_(static_cast<size_t>(collectors)), failures_(static_cast<size_t>(collectors)) {
    for (int c = 0; c < collectors; ++c) {
      threads_.emplace_back([=, this, &ingestion] {
        try {
          for (int b = 0; !stopping_.load() || b < minimum; ++b) {
            post_batch(ingestion, c, b, events, secret);
            if (after_batch) after_batch(c, b);
            acknowledged_[static_cast<size_t>(c)] = b + 1;
          }
        } catch (const std::exception& error) {
          failures_[static_cast<size_t>(c)] = error.what();
          stopping_ = true;
        }
      });
    }
  }
  ~CollectorFleet() { stop(); }
  CollectorFleet(const CollectorFleet&) = delete;
  CollectorFleet& operator=(const CollectorFleet&) = delete;

  // Batches acknowledged to collector c so far.
  int acknowledged(int c) const { return acknowledged_[static_cast<size_t>(c)].load(); }
  int total() const {
    int sum = 0;
    for (const auto& count : acknowledged_) sum += count.load();
    return sum;
  }
  // Waits until `condition` holds or the fleet stopped.
  void wait_until(const std::function<bool()>& condition) const {
    while (!condition() && !stopping_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Lets each collector finish its batch and its minimum, then joins them.
  void stop() {
    stopping_ = true;
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  // One text per collector, empty when it never failed.
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  std::atomic<bool> stopping_{false};
  std::vector<std::atomic<int>> acknowledged_;
  std::vector<std::string> failures_;
  std::vector<std::thread> threads_;
};

}  // namespace varnholt::appliance::testing
