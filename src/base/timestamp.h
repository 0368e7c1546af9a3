// An instant with microsecond precision and an optional UTC offset.
//
// A timestamp without an offset ("naive") is a wall-clock reading; the
// appliance rejects those, but records may carry them as read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnholt {

class Timestamp {
 public:
  // The Unix epoch in UTC.
  Timestamp() = default;

  static Timestamp now_utc();
  static Timestamp from_utc_micros(int64_t micros_since_epoch);
  // Wall-clock microseconds since 1970-01-01T00:00 at the given offset
  // (absent offset: a naive timestamp).
  static Timestamp from_local_micros(int64_t local_micros, std::optional<int32_t> offset_seconds);

  // Reads ISO 8601: "YYYY-MM-DD", optionally followed by "T", "t" or a space
  // and "HH:MM[:SS[.fraction]]", optionally followed by "Z", "z" or
  // "+HH:MM[:SS]" / "+HHMM". Fractions beyond six digits are truncated.
  // Throws ValueError.
  static Timestamp parse(std::string_view text);

  bool has_offset() const { return offset_seconds_.has_value(); }
  std::optional<int32_t> offset_seconds() const { return offset_seconds_; }
  bool is_utc() const { return offset_seconds_ == 0; }

  // The instant in microseconds since the epoch; for a naive timestamp the
  // wall-clock reading taken as UTC.
  int64_t utc_micros() const { return local_micros_ - int64_t{offset_seconds_.value_or(0)} * 1'000'000; }
  int64_t local_micros() const { return local_micros_; }

  // Same instant in UTC (a naive timestamp is taken as UTC).
  Timestamp to_utc() const { return from_utc_micros(utc_micros()); }
  Timestamp plus_micros(int64_t delta) const;

  // Record form: "2024-05-01T09:00:00Z", "...:00.123456+02:00", no offset when naive.
  std::string record_text() const;
  // ISO form with a numeric offset: "2024-05-01T09:00:00+00:00".
  std::string iso_text() const;
  // Canonical database text: UTC, six fraction digits, "Z".
  std::string utc_text() const;
  // Plain-map form: "2024-05-01 09:00:00+00:00".
  std::string plain_text() const;

  // Compares instants; naive timestamps compare by their wall-clock reading.
  friend bool operator==(const Timestamp& a, const Timestamp& b) { return a.utc_micros() == b.utc_micros(); }
  friend auto operator<=>(const Timestamp& a, const Timestamp& b) { return a.utc_micros() <=> b.utc_micros(); }

 private:
  std::string format(char separator, bool z_for_utc, bool always_fraction) const;

  int64_t local_micros_ = 0;
  std::optional<int32_t> offset_seconds_ = 0;
};

}  // namespace varnholt
