/*
 * Checks the RFC 3339 formatters and the parser against literal tables, with the expected instants
 * built from nanosecond counts since the Unix epoch. The formatting tests go from an instant to
 * text in UTC, at a given offset and in the process's local zone; the parsing tests go from text
 * to an instant or an error. The edge table and the last test join the two directions, so a change
 * to one side must keep the other in step. The local zone check changes TZ for the whole process
 * and puts it back before it ends.
 */
#include "base/timefmt.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <type_traits>

namespace plumtide::timefmt {
namespace {

using namespace std::chrono;

// The cast is explicit because nanoseconds do not convert implicitly to a coarser clock tick. On a
// microsecond clock it would truncate toward zero, turning -1ns into 0.
SysTime At(nanoseconds since_epoch) { return SysTime(duration_cast<SysTime::duration>(since_epoch)); }

TEST(Format, WholeSecondsAndFractions) {
  struct Case {
    nanoseconds t;
    const char* whole;
    const char* nano;
  };
  // Fractions lose their trailing zeros, so 10ms is written .01 and a whole second has no point.
  // The -1ns row needs rounding down to the second: truncating toward zero would give
  // 1970-01-01T00:00:00Z instead of the last second of 1969.
  const Case cases[] = {
      {0ns, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {500ms, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.5Z"},
      {1'700'000'000s + 123456789ns, "2023-11-14T22:13:20Z", "2023-11-14T22:13:20.123456789Z"},
      {100ns, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.0000001Z"},
      {-1ns, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z"},
      {sys_days(2024y / February / 29).time_since_epoch() + 23h + 59min + 59s + 10ms,
       "2024-02-29T23:59:59Z", "2024-02-29T23:59:59.01Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339(At(c.t)), c.whole);
    EXPECT_EQ(FormatRFC3339Nano(At(c.t)), c.nano);
  }
}

TEST(Format, Offsets) {
  SysTime t = At(1'700'000'000s + 250ms);
  EXPECT_EQ(FormatRFC3339NanoOffset(t, 8h), "2023-11-15T06:13:20.25+08:00");
  EXPECT_EQ(FormatRFC3339NanoOffset(t, -(5h + 30min)), "2023-11-14T16:43:20.25-05:30");
  EXPECT_EQ(FormatRFC3339NanoOffset(t, 0s), "2023-11-14T22:13:20.25Z");

  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the string that getenv returned. The null check on old is
  // kept for later, so that an unset TZ is unset again rather than left empty.
  std::string saved = old ? old : "";
  setenv("TZ", "TST-8", 1);  // POSIX form: eight hours east of UTC, no zone database needed
  tzset();
  // EXPECT, not ASSERT: a failure here must still reach the lines that restore TZ.
  EXPECT_EQ(FormatRFC3339NanoLocal(t), "2023-11-15T06:13:20.25+08:00");
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(Parse, AcceptsRFC3339) {
  struct Case {
    const char* in;
    nanoseconds want;
  };
  // The offset is subtracted to reach UTC: 06:13:20+08:00 on the 15th is 22:13:20Z on the 14th.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0ns},
      {"2023-11-14T22:13:20.123456789Z", 1'700'000'000s + 123456789ns},
      {"2023-11-14T22:13:20.5Z", 1'700'000'000s + 500ms},
      {"2023-11-14T22:13:20.1234567891Z", 1'700'000'000s + 123456789ns},  // digits past nine dropped
      {"2023-11-15T06:13:20+08:00", 1'700'000'000s},
      {"2023-11-14T16:43:20-05:30", 1'700'000'000s},
      {"2024-02-29T00:00:00Z", sys_days(2024y / February / 29).time_since_epoch()},
      {"1969-12-31T23:59:59.999999999Z", -1ns},
  };
  for (const Case& c : cases) {
    auto r = ParseRFC3339(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    EXPECT_EQ(*r, At(c.want)) << c.in;
  }
}

TEST(Parse, RefusesMalformedTimes) {
  // Second 60 is refused, so leap seconds do not parse. The last row puts a sign among the four
  // year digits, which a lenient number reader would take as year 23.
  const char* cases[] = {
      "",
      "2023-11-14",
      "2023-11-14T22:13:20",        // no zone
      "2023-11-14 22:13:20Z",       // blank for T
      "2023-11-14t22:13:20z",
      "2023-13-01T00:00:00Z",
      "2023-02-29T00:00:00Z",       // not a leap year
      "2023-11-14T24:00:00Z",
      "2023-11-14T23:60:00Z",
      "2023-11-14T23:59:60Z",
      "2023-11-14T22:13:20.Z",
      "2023-11-14T22:13:20+24:00",
      "2023-11-14T22:13:20+0800",
      "2023-11-14T22:13:20Zjunk",
      "+023-11-14T22:13:20Z",
  };
  for (const char* c : cases) {
    auto r = ParseRFC3339(c);
    EXPECT_FALSE(r) << c;
    if (!r) {
      EXPECT_NE(r.error().Text().find("parsing time"), std::string::npos);
    }
  }
}

// Years at and past the ends of what the clock holds: each is held exactly or refused, never
// wrapped into another year (a count of nanoseconds ends in 1677 and 2262).
TEST(Parse, EdgeYearsAreHeldOrRefused) {
  static_assert(std::is_same_v<SysTime::period, std::nano>, "the table is for a clock of nanoseconds");
  struct Case {
    const char* in;
    bool held;
  };
  // The bounds apply to the UTC instant, not to the fields as written: 01:12:43.145224192+01:00
  // less one hour is exactly the first time held, while 22:47:16.854775808-01:00 plus one hour is
  // a nanosecond past the last.
  const Case cases[] = {
      {"0000-01-01T00:00:00Z", false},
      {"1000-06-15T12:00:00Z", false},
      {"1677-09-21T00:12:43.145224191Z", false},
      {"1677-09-21T00:12:43.145224192Z", true},  // the first time held
      {"1677-09-21T00:12:44Z", true},
      {"1677-09-21T01:12:43.145224192+01:00", true},
      {"1677-09-21T00:12:43.145224192+00:01", false},  // its offset puts it a minute before
      {"1678-01-01T00:00:00Z", true},
      {"2261-12-31T23:59:59Z", true},
      {"2262-04-11T23:47:16.854775807Z", true},  // the last time held
      {"2262-04-11T23:47:16.8547758079Z", true},  // digits past nine are dropped
      {"2262-04-11T23:47:16.854775808Z", false},
      {"2262-04-11T22:47:16.854775808-01:00", false},
      {"2262-04-12T00:00:00Z", false},
      {"2263-01-01T00:00:00Z", false},
      {"9999-12-31T23:59:59Z", false},
      {"9999-12-31T23:59:59.999999999-23:59", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseRFC3339(c.in);
    if (!c.held) {
      // If such a time is held after all, the message prints the instant it became, which shows a
      // wrapped year.
      ASSERT_FALSE(r) << FormatRFC3339Nano(*r);
      EXPECT_EQ(r.error().Text(), fmt::format("parsing time \"{}\" as RFC 3339: outside the times this program can "
                                              "hold (1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z)",
                                              c.in));
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    // Held exactly: the same instant written back in UTC reads as the same time.
    auto again = ParseRFC3339(FormatRFC3339Nano(*r));
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(*again, *r);
  }
  EXPECT_EQ(*ParseRFC3339("1677-09-21T00:12:43.145224192Z"), SysTime::min());
  EXPECT_EQ(*ParseRFC3339("2262-04-11T23:47:16.854775807Z"), SysTime::max());
  EXPECT_EQ(FormatRFC3339Nano(SysTime::min()), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(FormatRFC3339Nano(SysTime::max()), "2262-04-11T23:47:16.854775807Z");
  // The local reading lies outside the clock's range here: adding 8h to the largest count would
  // overflow it. The formatter has to apply the offset without forming that sum in nanoseconds.
  EXPECT_EQ(FormatRFC3339NanoOffset(SysTime::max(), 8h), "2262-04-12T07:47:16.854775807+08:00");
  EXPECT_EQ(FormatRFC3339NanoOffset(SysTime::min(), -(5h + 30min)), "1677-09-20T18:42:43.145224192-05:30");
}

TEST(Parse, RoundTripsFormatting) {
  // The last value is 946,080,000 seconds before the epoch plus 7ns, a negative count whose
  // written fraction is still .000000007.
  for (nanoseconds t : {0ns, 1ns, 999'999'999ns, 1'700'000'000s + 1000ns, -86'400s * 365 * 30 + 7ns}) {
    auto r = ParseRFC3339(FormatRFC3339Nano(At(t)));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, At(t));
  }
}

}  // namespace
}  // namespace plumtide::timefmt
