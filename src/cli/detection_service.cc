#include "cli/detection_service.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace varnholt::cli {

namespace {

// Hands stored work from the evaluating thread to the writing thread in
// batches, in order. Writing (serialising and inserting) costs about as much
// as evaluating, so the two overlap on separate cores.
class StoreQueue {
 public:
  struct Item {
    model::SecurityEvent event;                 // stored first, as before evaluation
    std::vector<model::DetectionAlert> alerts;  // then its alerts
    bool evaluated = false;                     // false when evaluation failed
  };
  using Batch = std::vector<Item>;

  void push(Batch batch) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return batches_.size() < kMaxQueued || failed_; });
    batches_.push_back(std::move(batch));
    ready_.notify_one();
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_one();
  }

  // False when the queue is closed and drained.
  bool pop(Batch& batch) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !batches_.empty() || closed_; });
    if (batches_.empty()) return false;
    batch = std::move(batches_.front());
    batches_.pop_front();
    space_.notify_one();
    return true;
  }

  void fail(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    error_ = error;
    failed_ = true;
    space_.notify_all();
  }

  std::exception_ptr error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  static constexpr size_t kMaxQueued = 64;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<Batch> batches_;
  bool closed_ = false;
  bool failed_ = false;
  std::exception_ptr error_;
};

}  // namespace

model::ScanResult DetectionService::process(EventFile& events, model::ScanAnswerWriter* answer) {
  // One transaction for the whole run: a commit per event would spend the
  // run on disk flushes. The writer commits on the way out of an error too,
  // so the stored state is what per-event commits would have left.
  AuditStore::Writer writer(store_);
  StoreQueue queue;
  model::ScanResult result;
  std::thread storing([&] {
    StoreQueue::Batch batch;
    try {
      while (queue.pop(batch)) {
        for (auto& item : batch) {
          writer.save_event(item.event);
          if (!item.evaluated) continue;
          writer.save_alerts(item.alerts);
          for (auto& alert : item.alerts) {
            if (answer) {
              answer->add(alert);
            } else {
              result.alerts.push_back(std::move(alert));
            }
          }
        }
      }
    } catch (...) {
      queue.fail(std::current_exception());
      while (queue.pop(batch)) {
      }  // let the evaluating side finish its push and see the failure
    }
  });

  constexpr size_t kBatchSize = 256;
  std::exception_ptr evaluation_error;
  StoreQueue::Batch batch;
  batch.reserve(kBatchSize);
  // Ends the file's pass early without being mistaken for its own errors.
  struct Stop {};
  try {
    events.validate();
    events.for_each_block([&](std::vector<model::SecurityEvent>& block) {
      for (auto& event : block) {
        ++result.events_processed;
        StoreQueue::Item item{std::move(event), {}, false};
        try {
          item.alerts = pipeline_.evaluate(item.event);
          item.evaluated = true;
        } catch (...) {
          evaluation_error = std::current_exception();
        }
        batch.push_back(std::move(item));
        if (evaluation_error) throw Stop();
        if (batch.size() == kBatchSize) {
          queue.push(std::move(batch));
          batch = {};
          batch.reserve(kBatchSize);
          // A failed write ends the run; checked per batch, not per event,
          // to keep a lock off the evaluation loop.
          if (queue.error()) throw Stop();
        }
      }
    });
  } catch (const Stop&) {
  } catch (...) {
    // The file could not be read, or changed under the second pass: nothing
    // of this run is kept.
    queue.close();
    storing.join();
    writer.discard();
    throw;
  }
  if (!batch.empty()) queue.push(std::move(batch));
  queue.close();
  storing.join();

  if (auto store_error = queue.error()) std::rethrow_exception(store_error);
  if (evaluation_error) std::rethrow_exception(evaluation_error);
  writer.commit();
  result.generated_at = model::utc_now();
  return result;
}

}  // namespace varnholt::cli
