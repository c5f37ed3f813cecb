/*
 * Converts between UTC instants, calendar dates and timestamp text, and supplies clocks that
 * follow the system or are moved by hand. An instant is whole seconds since 1970 plus nanoseconds
 * that count forward, so times before 1970 depend on division that rounds down. Dates become
 * seconds by way of a day number, and instants built from outside values pass the range check in
 * from_unix. The hand-moved clocks keep their time under a mutex.
 */
#include "ortavi_platform/time.hpp"

#include <cstdio>

namespace ortavi_platform::time {
namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;

// C++ division rounds toward zero; this rounds down, so second -1 falls on day -1 and not on day
// 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The width is a minimum: short values are padded with zeros, longer ones are written in full.
void put_digits(std::string& out, std::uint64_t v, int width) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%0*llu", width, static_cast<unsigned long long>(v));
  out.append(buf, static_cast<std::size_t>(n));
}

// Years 0 to 9999 carry no sign; 12345 becomes +12345 and -5 becomes -0005.
void put_year(std::string& out, std::int64_t y) {
  if (y > 9999) out.push_back('+');
  if (y < 0) out.push_back('-');
  put_digits(out, static_cast<std::uint64_t>(y < 0 ? -y : y), 4);
}

// "YYYY-MM-DDTHH:MM:SS" of the instant.
std::string date_time(UtcTime t) {
  std::string out;
  out.reserve(36);
  out = format_date(t.date());
  std::uint32_t s = t.second_of_day();
  out.push_back('T');
  put_digits(out, s / 3600, 2);
  out.push_back(':');
  put_digits(out, s / 60 % 60, 2);
  out.push_back(':');
  put_digits(out, s % 60, 2);
  return out;
}

// A cursor over the text being parsed.
struct Reader {
  std::string_view s;
  std::size_t pos = 0;

  bool eat(char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  bool eat_either(char a, char b) { return eat(a) || eat(b); }
  bool digit() const { return pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; }
  // Exactly n digits.
  std::optional<unsigned> fixed(int n) {
    unsigned v = 0;
    for (int i = 0; i < n; ++i) {
      if (!digit()) return std::nullopt;
      v = v * 10 + static_cast<unsigned>(s[pos++] - '0');
    }
    return v;
  }
};

std::optional<std::int64_t> read_year(Reader& r) {
  char sign = 0;
  if (r.eat('+'))
    sign = '+';
  else if (r.eat('-'))
    sign = '-';
  std::size_t start = r.pos;
  // Seven digits at most keep v far from overflow; an eighth makes the year fail below.
  std::int64_t v = 0;
  while (r.digit() && r.pos - start < 7) v = v * 10 + (r.s[r.pos++] - '0');
  std::size_t n = r.pos - start;
  if (r.digit()) return std::nullopt;
  if (sign == 0) {
    if (n != 4) return std::nullopt;
    return v;
  }
  // Only the signed forms that format_date writes.
  if (sign == '+') {
    // With no digits v is 0 and the first test returns, so s[start] is not read past the end.
    if (v <= 9999 || r.s[start] == '0') return std::nullopt;
    return v;
  }
  if (v == 0 || n < 4 || (n > 4 && r.s[start] == '0')) return std::nullopt;
  return -v;
}

}  // namespace

bool is_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Zero days for a bad month means that no day number can fit it.
  if (month < 1 || month > 12) return 0;
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

bool is_valid(const CivilDate& d) {
  return d.year >= kMinYear && d.year <= kMaxYear && d.month >= 1 && d.month <= 12 && d.day >= 1 &&
         d.day <= days_in_month(d.year, d.month);
}

std::int64_t days_from_civil(const CivilDate& d) {
  // Years are counted from March, which puts the leap day at the very end; January and February
  // belong to the year before.
  const std::int64_t y = static_cast<std::int64_t>(d.year) - (d.month <= 2 ? 1 : 0);
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = d.month > 2 ? d.month - 3 : d.month + 9;
  // (153 * mp + 2) / 5 is the number of days before month mp, with March as 0: it yields 0, 31,
  // 61, 92 and so on.
  const std::int64_t doy = (153 * mp + 2) / 5 + d.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years hold 146097 days, and 719468 is the day number of 1970-01-01 counted from
  // 0000-03-01. For that date y is 1969, era 4, yoe 369, doy 306 and doe 135080, so 4 * 146097 +
  // 135080 - 719468 gives 0.
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // The corrections take out leap days so that dividing by 365 is exact. On the era's last day,
  // doe 146096, this is (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would reach
  // 400, a year outside the era.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // Undoes the March-based year for January and February.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return CivilDate{static_cast<std::int32_t>(year), month, day};
}

std::string format_date(const CivilDate& d) {
  std::string out;
  put_year(out, d.year);
  out.push_back('-');
  put_digits(out, d.month, 2);
  out.push_back('-');
  put_digits(out, d.day, 2);
  return out;
}

UtcTime UtcTime::min() { return UtcTime(days_from_civil({kMinYear, 1, 1}) * 86400, 0); }

UtcTime UtcTime::max() {
  return UtcTime(days_from_civil({kMaxYear, 12, 31}) * 86400 + 86399, static_cast<std::uint32_t>(kNanosPerSecond - 1));
}

std::optional<UtcTime> UtcTime::from_unix(std::int64_t seconds, std::uint32_t nanos) {
  if (nanos >= kNanosPerSecond) return std::nullopt;
  // Keeps the year within kMinYear to kMaxYear, so date() can narrow it to 32 bits.
  if (seconds < min().seconds_ || seconds > max().seconds_) return std::nullopt;
  return UtcTime(seconds, nanos);
}

std::optional<UtcTime> UtcTime::from_unix_millis(std::int64_t millis) {
  // Rounding down keeps the remainder in 0 to 999 before the unsigned cast: -1 ms becomes second
  // -1 plus 999000000 ns.
  const std::int64_t s = floor_div(millis, 1000);
  return from_unix(s, static_cast<std::uint32_t>((millis - s * 1000) * 1000000));
}

std::optional<UtcTime> UtcTime::from_civil(const CivilDate& date, unsigned hour, unsigned minute, unsigned second,
                                           std::uint32_t nanos) {
  // Second 60 is refused here, unlike in parse_rfc3339.
  if (!is_valid(date) || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return from_unix(days_from_civil(date) * 86400 + hour * 3600 + minute * 60 + second, nanos);
}

CivilDate UtcTime::date() const { return civil_from_days(floor_div(seconds_, 86400)); }

std::uint32_t UtcTime::second_of_day() const {
  return static_cast<std::uint32_t>(seconds_ - floor_div(seconds_, 86400) * 86400);
}

std::optional<UtcTime> UtcTime::plus(std::chrono::nanoseconds d) const {
  const std::int64_t n = d.count();
  // The remainder lies in 0 to 999999999, so its sum with nanos_ stays below two seconds and one
  // carry is enough. Adding -1 ns to a whole second gives the second before and 999999999 ns.
  const std::int64_t ds = floor_div(n, kNanosPerSecond);
  std::int64_t s = seconds_ + ds;
  std::int64_t ns = static_cast<std::int64_t>(nanos_) + (n - ds * kNanosPerSecond);
  if (ns >= kNanosPerSecond) {
    ns -= kNanosPerSecond;
    ++s;
  }
  return from_unix(s, static_cast<std::uint32_t>(ns));
}

std::string format_millis(UtcTime t) {
  std::string out = date_time(t);
  out.push_back('.');
  // Cuts off finer digits without rounding, so the text is never later than the instant.
  put_digits(out, t.subsec_nanos() / 1000000, 3);
  out.push_back('Z');
  return out;
}

std::string format_seconds(UtcTime t) { return date_time(t) + "Z"; }

std::string format_offset(UtcTime t) {
  std::string out = date_time(t);
  const std::uint32_t ns = t.subsec_nanos();
  // Picks the shortest of 0, 3, 6 or 9 digits that loses nothing: 500000000 ns gives .500 and 1500
  // ns gives .000001500.
  if (ns != 0) {
    out.push_back('.');
    if (ns % 1000000 == 0)
      put_digits(out, ns / 1000000, 3);
    else if (ns % 1000 == 0)
      put_digits(out, ns / 1000, 6);
    else
      put_digits(out, ns, 9);
  }
  out += "+00:00";
  return out;
}

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
  Reader r{text};
  auto year = read_year(r);
  if (!year || !r.eat('-')) return std::nullopt;
  auto month = r.fixed(2);
  if (!month || !r.eat('-')) return std::nullopt;
  auto day = r.fixed(2);
  if (!day || !r.eat_either('T', 't')) return std::nullopt;
  auto hour = r.fixed(2);
  if (!hour || !r.eat(':')) return std::nullopt;
  auto minute = r.fixed(2);
  if (!minute || !r.eat(':')) return std::nullopt;
  auto second = r.fixed(2);
  if (!second) return std::nullopt;

  std::uint32_t nanos = 0;
  if (r.eat('.')) {
    if (!r.digit()) return std::nullopt;
    std::uint32_t scale = 100000000;
    while (r.digit()) {
      nanos += static_cast<std::uint32_t>(r.s[r.pos++] - '0') * scale;
      // After nine digits the scale is 0, so further digits are read but add nothing.
      scale /= 10;
    }
  }

  std::int64_t offset = 0;
  if (!r.eat_either('Z', 'z')) {
    int sign = r.eat('+') ? 1 : (r.eat('-') ? -1 : 0);
    if (sign == 0) return std::nullopt;
    auto oh = r.fixed(2);
    if (!oh || !r.eat(':')) return std::nullopt;
    auto om = r.fixed(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = sign * static_cast<std::int64_t>(*oh * 3600 + *om * 60);
  }
  // Anything left over makes the whole text fail.
  if (r.pos != text.size()) return std::nullopt;

  if (*year < kMinYear || *year > kMaxYear) return std::nullopt;
  const CivilDate date{static_cast<std::int32_t>(*year), *month, *day};
  // A leap second is accepted and runs into the next minute: 23:59:60 becomes 00:00:00 of the
  // following day.
  if (!is_valid(date) || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const std::int64_t local = days_from_civil(date) * 86400 + *hour * 3600 + *minute * 60 + *second;
  // A positive offset means local time is ahead, so it is subtracted: 12:00+02:00 is 10:00 UTC.
  return UtcTime::from_unix(local - offset, nanos);
}

UtcTime SystemClock::now() const {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::int64_t s = floor_div(ns, kNanosPerSecond);
  return UtcTime::from_unix(s, static_cast<std::uint32_t>(ns - s * kNanosPerSecond)).value_or(UtcTime());
}

const Clock& system_clock() {
  // Built on first use, which C++ guarantees happens once even when threads race here.
  static const SystemClock clock;
  return clock;
}

UtcTime ManualClock::now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

void ManualClock::set(UtcTime t) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = t;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto t = now_.plus(d)) {
    now_ = *t;
  } else {
    // A step beyond the range stops at the end it was heading for.
    now_ = d.count() < 0 ? UtcTime::min() : UtcTime::max();
  }
}

namespace {

class SteadyClock final : public MonotonicClock {
 public:
  std::chrono::nanoseconds now() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  }
};

}  // namespace

const MonotonicClock& steady_clock() {
  static const SteadyClock clock;
  return clock;
}

std::chrono::nanoseconds ManualMonotonicClock::now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

void ManualMonotonicClock::advance(std::chrono::nanoseconds d) {
  // Zero and negative steps are ignored, so this clock cannot run backwards.
  if (d.count() <= 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  now_ += d;
}

}  // namespace ortavi_platform::time
