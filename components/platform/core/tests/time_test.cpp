/*
 * Checks UTC times held as whole seconds since 1970 plus nanoseconds that count forward, even
 * before the epoch. Times are built from numbers, calendar dates or text, then formatted, parsed
 * back, shifted and compared, with an empty optional for whatever falls outside the range or the
 * grammar. The last tests cover the clocks: a manual one that threads may share and the system
 * one, held between two readings of the standard clock.
 */
#include "ortavi_platform/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace t = ortavi_platform::time;
using namespace std::chrono_literals;

namespace {

// Dereferences without a check, so callers must pass a time within the range and fewer than
// 1000000000 nanoseconds.
t::UtcTime at(std::int64_t s, std::uint32_t ns = 0) { return *t::UtcTime::from_unix(s, ns); }

// 2026-01-02T03:04:05Z
constexpr std::int64_t kSample = 1767323045;

TEST(Time, TheThreeTextForms) {
  struct Case {
    std::uint32_t nanos;
    const char* millis;
    const char* seconds;
    const char* offset;
  };
  // The millisecond form cuts off and never rounds: 999999999 ns gives .999, not the next second.
  // The offset form prints no fraction or 3, 6 or 9 digits, the fewest that lose nothing, so
  // 678900000 becomes .678900 and 1000 becomes .000001.
  const Case cases[] = {
      {0, "2026-01-02T03:04:05.000Z", "2026-01-02T03:04:05Z", "2026-01-02T03:04:05+00:00"},
      {678000000, "2026-01-02T03:04:05.678Z", "2026-01-02T03:04:05Z", "2026-01-02T03:04:05.678+00:00"},
      {678900000, "2026-01-02T03:04:05.678Z", "2026-01-02T03:04:05Z", "2026-01-02T03:04:05.678900+00:00"},
      {678901234, "2026-01-02T03:04:05.678Z", "2026-01-02T03:04:05Z", "2026-01-02T03:04:05.678901234+00:00"},
      {999999999, "2026-01-02T03:04:05.999Z", "2026-01-02T03:04:05Z", "2026-01-02T03:04:05.999999999+00:00"},
      {1000, "2026-01-02T03:04:05.000Z", "2026-01-02T03:04:05Z", "2026-01-02T03:04:05.000001+00:00"},
  };
  for (const auto& c : cases) {
    const auto tp = at(kSample, c.nanos);
    EXPECT_EQ(t::format_millis(tp), c.millis);
    EXPECT_EQ(t::format_seconds(tp), c.seconds);
    EXPECT_EQ(t::format_offset(tp), c.offset);
  }
}

TEST(Time, RangeEndsAtTheLastSecondOfTheLastYear) {
  EXPECT_EQ(t::format_seconds(at(0)), "1970-01-01T00:00:00Z");
  const std::int64_t last = 8210266876799;
  auto max = t::UtcTime::from_unix(last);
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(t::format_seconds(*max), "+262142-12-31T23:59:59Z");
  // One second past either end is refused instead of being clamped or wrapped.
  EXPECT_FALSE(t::UtcTime::from_unix(last + 1).has_value());
  EXPECT_EQ(t::UtcTime::max().unix_seconds(), last);
  EXPECT_EQ(t::format_seconds(t::UtcTime::min()), "-262143-01-01T00:00:00Z");
  EXPECT_FALSE(t::UtcTime::from_unix(t::UtcTime::min().unix_seconds() - 1).has_value());
  // 1000000000 ns is a full second, so it is refused and not carried into the seconds.
  EXPECT_FALSE(t::UtcTime::from_unix(0, 1000000000).has_value());
  EXPECT_EQ(t::format_seconds(at(253402300799)), "9999-12-31T23:59:59Z");
  // Years above 9999 need a plus sign and years below 0 a minus sign; from 0000 to 9999 there is
  // no sign.
  EXPECT_EQ(t::format_seconds(at(253402300800)), "+10000-01-01T00:00:00Z");
  EXPECT_EQ(t::format_seconds(at(-62167219200)), "0000-01-01T00:00:00Z");
  EXPECT_EQ(t::format_seconds(at(-62167219201)), "-0001-12-31T23:59:59Z");
}

TEST(Time, BeforeTheEpoch) {
  EXPECT_EQ(t::format_seconds(at(-1)), "1969-12-31T23:59:59Z");
  auto ms = t::UtcTime::from_unix_millis(-1);
  ASSERT_TRUE(ms.has_value());
  // One millisecond before the epoch is second -1 plus 999 ms, so the division has to round down
  // and not towards zero.
  EXPECT_EQ(t::format_millis(*ms), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(ms->unix_millis(), -1);
  EXPECT_EQ(at(kSample, 678901234).unix_millis(), kSample * 1000 + 678);
}

TEST(Time, CalendarDays) {
  EXPECT_EQ(t::days_from_civil({1970, 1, 1}), 0);
  // 30 years of 365 days make 10950, the leap days from 1972 to 1996 add 7, and January and
  // February 2000 add 31 + 29, which gives 11017.
  EXPECT_EQ(t::days_from_civil({2000, 3, 1}), 11017);
  EXPECT_EQ(t::days_from_civil({1969, 12, 31}), -1);
  EXPECT_TRUE(t::is_valid({2000, 2, 29}));
  EXPECT_TRUE(t::is_valid({2024, 2, 29}));
  // 1900 is divisible by 100 but not by 400, so it has no 29 February, unlike 2000.
  EXPECT_FALSE(t::is_valid({1900, 2, 29}));
  EXPECT_FALSE(t::is_valid({2023, 2, 29}));
  EXPECT_FALSE(t::is_valid({2023, 4, 31}));
  EXPECT_FALSE(t::is_valid({2023, 13, 1}));
  EXPECT_FALSE(t::is_valid({2023, 0, 1}));
  EXPECT_EQ(t::format_date({2026, 1, 2}), "2026-01-02");
  // Every day across several 400-year cycles maps back and forth and follows
  // the day before it.
  t::CivilDate prev = t::civil_from_days(-400000);
  for (std::int64_t d = -399999; d <= 400000; ++d) {
    const t::CivilDate c = t::civil_from_days(d);
    ASSERT_TRUE(t::is_valid(c)) << d;
    ASSERT_EQ(t::days_from_civil(c), d);
    // The strict comparison also catches a date that is given twice.
    ASSERT_LT(prev, c);
    prev = c;
  }
  // Records one day apart: one calendar day apart, same time of day.
  const auto a = at(kSample);
  const auto b = at(kSample + 86400);
  EXPECT_EQ(t::days_from_civil(b.date()) - t::days_from_civil(a.date()), 1);
  EXPECT_EQ(a.second_of_day(), b.second_of_day());
  // The second before midnight counts from the start of its own day, so it is 86399 and not -1.
  EXPECT_EQ(at(-1).second_of_day(), 86399u);
}

TEST(Time, ParsesRfc3339) {
  struct Case {
    const char* text;
    std::int64_t seconds;
    std::uint32_t nanos;
  };
  // The offset is subtracted to reach UTC: 08:34:05+05:30 is 03:04:05, and 22:04:05-05:00 falls on
  // the next day. Digits after the ninth are dropped, and lower-case t and z are accepted. Second
  // 60 becomes the first second of the following day.
  const Case cases[] = {
      {"2026-01-02T03:04:05Z", kSample, 0},
      {"2026-01-02T03:04:05.678Z", kSample, 678000000},
      {"2026-01-02t03:04:05.678901234z", kSample, 678901234},
      {"2026-01-02T03:04:05.6789012345678Z", kSample, 678901234},
      {"2026-01-02T03:04:05+00:00", kSample, 0},
      {"2026-01-02T03:04:05-00:00", kSample, 0},
      {"2026-01-02T08:34:05+05:30", kSample, 0},
      {"2026-01-01T22:04:05-05:00", kSample, 0},
      {"1970-01-01T00:00:00Z", 0, 0},
      {"1969-12-31T23:59:59.5Z", -1, 500000000},
      {"2016-12-31T23:59:60Z", 1483228800, 0},  // leap second
      {"2024-02-29T00:00:00Z", 1709164800, 0},
      {"+262142-12-31T23:59:59Z", 8210266876799, 0},
  };
  for (const auto& c : cases) {
    auto r = t::parse_rfc3339(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->unix_seconds(), c.seconds) << c.text;
    EXPECT_EQ(r->subsec_nanos(), c.nanos) << c.text;
  }
}

TEST(Time, RefusesWhatIsNotRfc3339) {
  // Near misses, including offsets with no colon, hours of 24, minutes of 60 and text left over at
  // either end.
  const char* bad[] = {
      "",
      "2026-01-02",
      "2026-01-02T03:04:05",   // no offset
      "2026-01-02 03:04:05Z",  // blank separator
      "2026-01-02T03:04Z",
      "2026-1-02T03:04:05Z",
      "26-01-02T03:04:05Z",
      "2026-13-02T03:04:05Z",
      "2023-02-29T03:04:05Z",
      "2026-01-32T03:04:05Z",
      "2026-01-02T24:00:00Z",
      "2026-01-02T03:60:05Z",
      "2026-01-02T03:04:61Z",
      "2026-01-02T03:04:05.Z",
      "2026-01-02T03:04:05+0000",
      "2026-01-02T03:04:05+24:00",
      "2026-01-02T03:04:05+05:60",
      "2026-01-02T03:04:05Z ",
      " 2026-01-02T03:04:05Z",
      "+2026-01-02T03:04:05Z",    // signed only past 9999
      "+262143-01-01T00:00:00Z",  // beyond the range
      "2026-01-02T03:04:05ZZ",
  };
  for (const char* b : bad) EXPECT_FALSE(t::parse_rfc3339(b).has_value()) << b;
}

TEST(Time, FormsReadBack) {
  for (std::int64_t s :
       {std::int64_t{0}, std::int64_t{-1}, kSample, std::int64_t{8210266876799}, std::int64_t{-62167219201}}) {
    for (std::uint32_t ns : {0u, 123000000u, 123456000u, 123456789u}) {
      const auto tp = at(s, ns);
      // Comparing the optional itself makes a refused text a plain test failure, with no
      // dereference of an empty result.
      EXPECT_EQ(t::parse_rfc3339(t::format_offset(tp)), tp);
      EXPECT_EQ(t::parse_rfc3339(t::format_seconds(tp)), at(s));
      // The shorter forms lose digits, so the expected time is cut the same way: 123456789 /
      // 1000000 * 1000000 is 123000000.
      EXPECT_EQ(t::parse_rfc3339(t::format_millis(tp)), at(s, ns / 1000000 * 1000000));
    }
  }
}

TEST(Time, Arithmetic) {
  // 900 ms + 200 ms carries one second over; the next line borrows one, as 10.1 s - 0.2 s is 9.9
  // s.
  EXPECT_EQ(at(10, 900000000).plus(200ms), at(11, 100000000));
  EXPECT_EQ(at(10, 100000000).plus(-200ms), at(9, 900000000));
  EXPECT_EQ(at(0).plus(-1ns), at(-1, 999999999));
  EXPECT_FALSE(t::UtcTime::max().plus(1ns).has_value());
  EXPECT_LT(at(1, 5), at(1, 6));
  EXPECT_LT(at(-1, 999999999), at(0));
  EXPECT_EQ(t::UtcTime::from_civil({2026, 1, 2}, 3, 4, 5), at(kSample));
  EXPECT_FALSE(t::UtcTime::from_civil({2026, 2, 30}).has_value());
}

TEST(Time, ManualClockMovesOnlyWhenTold) {
  t::ManualClock clock(at(kSample));
  // Reading goes through the general clock type while the test moves the manual clock behind it.
  const t::Clock& c = clock;
  EXPECT_EQ(c.now(), at(kSample));
  clock.advance(1500ms);
  EXPECT_EQ(c.now(), at(kSample + 1, 500000000));
  clock.set(at(0));
  EXPECT_EQ(c.now(), at(0));
  clock.set(t::UtcTime::max());
  // Adding to the last possible time has no valid result, so the clock must stay where it is.
  clock.advance(1h);
  EXPECT_EQ(c.now(), t::UtcTime::max());

  // Shared between threads.
  t::ManualClock shared(at(0));
  // The two threads add 2000 steps of 1 ms, exactly 2 s; a lost update would leave the clock
  // short.
  std::thread a([&] {
    for (int i = 0; i < 1000; ++i) shared.advance(1ms);
  });
  std::thread b([&] {
    for (int i = 0; i < 1000; ++i) shared.advance(1ms);
  });
  a.join();
  b.join();
  EXPECT_EQ(shared.now(), at(2));
}

TEST(Time, SystemClockFollowsTheRealTime) {
  auto to_ns = [](std::chrono::system_clock::time_point p) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(p.time_since_epoch()).count();
  };
  const auto before = to_ns(std::chrono::system_clock::now());
  const auto now = t::system_clock().now();
  const auto after = to_ns(std::chrono::system_clock::now());
  // Nanoseconds since 1970 fit in a signed 64-bit integer until the year 2262, so the product
  // can't overflow for present-day times.
  const std::int64_t got = now.unix_seconds() * 1000000000 + now.subsec_nanos();
  EXPECT_LE(before, got);
  EXPECT_LE(got, after);
}

}  // namespace
