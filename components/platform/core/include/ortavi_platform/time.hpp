// UTC instants, calendar days, their RFC 3339 texts, and the clock that
// everything reads the current time through (so tests can fix it).
//
// An instant spans the years kMinYear to kMaxYear with nanosecond precision.
// Three text forms are written, all in UTC:
//   format_millis   "2026-01-02T03:04:05.678Z"   (fraction truncated to ms)
//   format_seconds  "2026-01-02T03:04:05Z"       (fraction dropped)
//   format_offset   "2026-01-02T03:04:05+00:00", with ".678", ".678901" or
//                   ".678901234" only when the fraction is not zero
// Years beyond 9999 are written with a leading "+" and years before 0 with a
// "-" (at least four digits), which RFC 3339 itself cannot express.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ortavi_platform::time {

inline constexpr std::int32_t kMinYear = -262143;
inline constexpr std::int32_t kMaxYear = 262142;

// A day of the proleptic Gregorian calendar.
struct CivilDate {
  std::int32_t year = 1970;
  unsigned month = 1;  // 1-12
  unsigned day = 1;    // 1-31
  auto operator<=>(const CivilDate&) const = default;
};

bool is_leap_year(std::int64_t year);
unsigned days_in_month(std::int64_t year, unsigned month);
bool is_valid(const CivilDate& d);
// Days since 1970-01-01 (negative before it); `d` must be valid.
std::int64_t days_from_civil(const CivilDate& d);
CivilDate civil_from_days(std::int64_t days);
// "YYYY-MM-DD" (years outside 0-9999 signed as above).
std::string format_date(const CivilDate& d);

class UtcTime {
 public:
  // 1970-01-01T00:00:00Z.
  constexpr UtcTime() = default;

  // None outside the representable years or for nanos >= 1e9.
  static std::optional<UtcTime> from_unix(std::int64_t seconds, std::uint32_t nanos = 0);
  static std::optional<UtcTime> from_unix_millis(std::int64_t millis);
  static std::optional<UtcTime> from_civil(const CivilDate& date, unsigned hour = 0, unsigned minute = 0,
                                           unsigned second = 0, std::uint32_t nanos = 0);
  static UtcTime min();
  static UtcTime max();

  std::int64_t unix_seconds() const { return seconds_; }
  std::uint32_t subsec_nanos() const { return nanos_; }
  // Floor of the instant in milliseconds.
  std::int64_t unix_millis() const { return seconds_ * 1000 + nanos_ / 1000000; }

  CivilDate date() const;
  // Seconds since the start of the instant's day (0-86399).
  std::uint32_t second_of_day() const;

  // None when the result leaves the representable range.
  std::optional<UtcTime> plus(std::chrono::nanoseconds d) const;

  auto operator<=>(const UtcTime&) const = default;

 private:
  constexpr UtcTime(std::int64_t s, std::uint32_t ns) : seconds_(s), nanos_(ns) {}
  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

std::string format_millis(UtcTime t);
std::string format_seconds(UtcTime t);
std::string format_offset(UtcTime t);

// An RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS", an optional fraction of any
// length (digits past nanoseconds are dropped), then "Z" or "+HH:MM"/"-HH:MM";
// "T" and "Z" may be lower case; a leap second (":60") reads as the following
// second. Also reads the signed years this module writes. None otherwise.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// The source of the current time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual UtcTime now() const = 0;
};

// The operating system's real-time clock.
class SystemClock final : public Clock {
 public:
  UtcTime now() const override;
};
// A process-wide SystemClock.
const Clock& system_clock();

// A clock that only moves when told to; safe to share between threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(UtcTime start = UtcTime()) : now_(start) {}
  UtcTime now() const override;
  void set(UtcTime t);
  // Moves the clock; it stops at the ends of the representable range.
  void advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  UtcTime now_;
};

// The source of elapsed time: it never goes back and is unrelated to the
// calendar, so setting the real-time clock does not move it.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  // Time since an arbitrary fixed start.
  virtual std::chrono::nanoseconds now() const = 0;
};

// A process-wide clock over the operating system's steady clock.
const MonotonicClock& steady_clock();

// A monotonic clock that only moves when told to; safe to share between
// threads.
class ManualMonotonicClock final : public MonotonicClock {
 public:
  std::chrono::nanoseconds now() const override;
  // Negative steps are ignored: the clock never goes back.
  void advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  std::chrono::nanoseconds now_{0};
};

}  // namespace ortavi_platform::time
