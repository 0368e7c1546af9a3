/*
 * Converts between calendar text and a count of microseconds. Parsing reads the text strictly from
 * left to right through a small cursor, checks the ranges, and turns the date into days since 1970
 * before adding the time of day. Formatting goes the other way, splitting the count into days and
 * a remainder. The stored count is wall-clock time at the offset, not UTC, so both directions
 * leave the offset out of the calendar arithmetic, and the UTC text is made by converting first.
 */
#include "base/timestamp.h"

#include <chrono>
#include <cstdio>

#include "base/error.h"

namespace varnholt {
namespace {

constexpr int64_t kMicrosPerSecond = 1'000'000;
constexpr int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // The year is taken to start in March, so January and February belong to the year before and a
  // leap day comes last, where it shifts no other month.
  y -= m <= 2;
  // Rounds down for negative years too: year -1 gives (-1 - 399) / 400 = -1, where plain division
  // would give 0 and make the year of the era negative.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March. For 1 May the shifted month is 2, and (153 * 2 + 2) / 5 = 61, the lengths
  // of March and April together.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 the days from 0000-03-01 to 1970-01-01,
  // so that the epoch itself comes out as 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, since it indexes the table; parse() checks it before calling.
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  bool done() const { return pos_ == text_.size(); }
  char peek() const { return done() ? '\0' : text_[pos_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  // Exactly n decimal digits.
  bool digits(size_t n, int64_t* value) {
    // A failed read leaves both the position and *value as they were.
    if (pos_ + n > text_.size()) return false;
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    *value = v;
    return true;
  }
  bool is_digit() const { return peek() >= '0' && peek() <= '9'; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

[[noreturn]] void invalid() { throw ValueError("invalid ISO 8601 timestamp"); }

}  // namespace

Timestamp Timestamp::now_utc() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return from_utc_micros(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

Timestamp Timestamp::from_utc_micros(int64_t micros) { return from_local_micros(micros, 0); }

Timestamp Timestamp::from_local_micros(int64_t local_micros, std::optional<int32_t> offset_seconds) {
  Timestamp t;
  t.local_micros_ = local_micros;
  t.offset_seconds_ = offset_seconds;
  return t;
}

Timestamp Timestamp::plus_micros(int64_t delta) const {
  return from_local_micros(local_micros_ + delta, offset_seconds_);
}

Timestamp Timestamp::parse(std::string_view text) {
  Reader r(text);
  int64_t year = 0, month = 0, day = 0;
  if (!r.digits(4, &year) || !r.take('-') || !r.digits(2, &month) || !r.take('-') ||
      !r.digits(2, &day)) {
    invalid();
  }
  // Year 0000 is refused here, and the month is checked before days_in_month() uses it.
  if (year < 1 || month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, static_cast<unsigned>(month))) {
    invalid();
  }
  int64_t hour = 0, minute = 0, second = 0, micros = 0;
  // Stays empty when the text names no offset, also for a bare date, which makes the result naive.
  std::optional<int32_t> offset;
  if (!r.done()) {
    if (!(r.take('T') || r.take('t') || r.take(' '))) invalid();
    if (!r.digits(2, &hour) || !r.take(':') || !r.digits(2, &minute)) invalid();
    if (r.take(':')) {
      if (!r.digits(2, &second)) invalid();
      if (r.take('.') || r.take(',')) {
        if (!r.is_digit()) invalid();
        // The first digit counts 100,000 microseconds, so ".5" gives 500,000. After six digits the
        // scale has been divided down to 0, so further digits are consumed but add nothing.
        int64_t scale = 100'000;
        while (r.is_digit()) {
          int64_t d = 0;
          r.digits(1, &d);
          micros += d * scale;
          scale /= 10;
        }
      }
    }
    // 24:00 and a leap second written as :60 are refused.
    if (hour > 23 || minute > 59 || second > 59) invalid();
    if (r.take('Z') || r.take('z')) {
      offset = 0;
    } else if (r.peek() == '+' || r.peek() == '-') {
      int sign = r.peek() == '-' ? -1 : 1;
      r.take(r.peek());
      int64_t oh = 0, om = 0, os = 0;
      if (!r.digits(2, &oh)) invalid();
      if (r.take(':')) {
        if (!r.digits(2, &om)) invalid();
        if (r.take(':') && !r.digits(2, &os)) invalid();
      } else if (!r.done() && !r.digits(2, &om)) {
        invalid();
      }
      if (oh > 23 || om > 59 || os > 59) invalid();
      // The sign covers the whole sum: "-05:30" gives -(18000 + 1800) = -19800.
      offset = static_cast<int32_t>(sign * (oh * 3600 + om * 60 + os));
    }
    if (!r.done()) invalid();
  }
  int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  int64_t local = days * kMicrosPerDay + (hour * 3600 + minute * 60 + second) * kMicrosPerSecond + micros;
  return from_local_micros(local, offset);
}

namespace {

// A timestamp's text, built in place: timestamps are written several times
// for every stored event and alert, so this is on the hot path of every bulk
// operation, and appending character by character to a string cost more than
// the calendar arithmetic.
class TimestampText {
 public:
  void put(char c) { text_[size_++] = c; }
  // Fixed-width decimal without printf.
  void digits(int64_t value, int width) {
    // Digits come out lowest first and are then written backwards. A value longer than the width
    // is written whole, and a negative one as zero, so callers put the sign themselves.
    char reversed[24];
    int n = 0;
    uint64_t v = value < 0 ? 0 : static_cast<uint64_t>(value);
    do {
      reversed[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0 && n < 20);
    for (int pad = n; pad < width; ++pad) put('0');
    while (n > 0) put(reversed[--n]);
  }
  std::string str() const { return std::string(text_, size_); }

 private:
  // Sign, at most 20 year digits, "-MM-DDTHH:MM:SS.ffffff+HH:MM:SS".
  char text_[64];
  size_t size_ = 0;
};

}  // namespace

std::string Timestamp::format(char separator, bool z_for_utc, bool always_fraction) const {
  int64_t days = local_micros_ / kMicrosPerDay;
  int64_t rest = local_micros_ % kMicrosPerDay;
  // Division rounds toward zero, so times before 1970 need a step back to the previous day. For -1
  // microsecond, day 0 and rest -1 become day -1 and rest 86,399,999,999, which is
  // 1969-12-31T23:59:59.999999.
  if (rest < 0) {
    rest += kMicrosPerDay;
    --days;
  }
  int64_t year;
  unsigned month, day;
  civil_from_days(days, &year, &month, &day);
  int64_t seconds = rest / kMicrosPerSecond;
  int64_t fraction = rest % kMicrosPerSecond;
  TimestampText out;
  if (year < 0) out.put('-');
  out.digits(year < 0 ? -year : year, 4);
  out.put('-');
  out.digits(month, 2);
  out.put('-');
  out.digits(day, 2);
  out.put(separator);
  out.digits(seconds / 3600, 2);
  out.put(':');
  out.digits(seconds / 60 % 60, 2);
  out.put(':');
  out.digits(seconds % 60, 2);
  if (fraction != 0 || always_fraction) {
    out.put('.');
    out.digits(fraction, 6);
  }
  if (offset_seconds_) {
    int32_t offset = *offset_seconds_;
    if (offset == 0 && z_for_utc) {
      out.put('Z');
    } else {
      // Hours and minutes are split from the magnitude, because the parts of a negative offset
      // would be negative and digits() would write them as zeros.
      int32_t magnitude = offset < 0 ? -offset : offset;
      out.put(offset < 0 ? '-' : '+');
      out.digits(magnitude / 3600, 2);
      out.put(':');
      out.digits(magnitude / 60 % 60, 2);
      if (magnitude % 60) {
        out.put(':');
        out.digits(magnitude % 60, 2);
      }
    }
  }
  return out.str();
}

std::string Timestamp::record_text() const { return format('T', true, false); }
std::string Timestamp::iso_text() const { return format('T', false, false); }
// Six fraction digits even when they are zero keep the texts for years 0 to 9999 equal in length,
// so comparing them as strings orders them by time.
std::string Timestamp::utc_text() const { return to_utc().format('T', true, true); }
std::string Timestamp::plain_text() const { return format(' ', false, false); }

}  // namespace varnholt
