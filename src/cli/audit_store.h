// The local audit store of the one-shot commands: every event seen and every
// alert raised, in one SQLite file. The appliance keeps its own database.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "model/event_store.h"
#include "model/records.h"

namespace varnholt::sqlite {
class Connection;
class Statement;
}  // namespace varnholt::sqlite

namespace varnholt::cli {

class AuditStore : public model::EventAlertStore {
 public:
  // Opens the file (creating it when missing) and creates the tables and
  // indexes that are missing.
  explicit AuditStore(std::string path);

  // Each call opens its own connection and commits one transaction. An id
  // that is already stored is left as first stored.
  void save_event(const model::SecurityEvent& event) const override;
  void save_alerts(const std::vector<model::DetectionAlert>& alerts) const override;

  // The newest alerts first, by instant (stored texts carry different
  // offsets, so their text order is not time order). limit: 1 to 1000.
  std::vector<model::DetectionAlert> recent_alerts(int64_t limit = 100) const;

  // Many saves on one connection inside one transaction, for long runs. What
  // was saved is committed by commit(), and also when the writer is dropped
  // during an error, so that work done before a failure stays stored.
  class Writer {
   public:
    explicit Writer(const AuditStore& store);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    void save_event(const model::SecurityEvent& event);
    void save_alerts(const std::vector<model::DetectionAlert>& alerts);
    void commit();
    // Everything written is rolled back when the writer goes; without it, a
    // writer that goes unfinished commits.
    void discard();

   private:
    struct State;
    std::unique_ptr<State> state_;
  };

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace varnholt::cli
