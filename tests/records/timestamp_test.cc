/*
 * Checks the text form of Timestamp. format_rfc3339 and append_rfc3339 write UTC with no fraction,
 * or with three, six or nine fraction digits. parse_rfc3339 accepts many zone, separator and
 * spacing forms and fails with one of four fixed messages. A Timestamp is whole seconds plus
 * nanos, and nanos from 1'000'000'000 up to 1'999'999'999 mark a leap second (:60) after the
 * second held in seconds. Round-trip tests check that every written text reads back to the same
 * value across the whole int64 range. Further tests check that from_unix_nanos floors negative
 * inputs and that now follows the system clock.
 */
#include "records/timestamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace quor::records {
namespace {

// These bound the seconds field. The format cases show the calendar instants they map to, and
// parsing must reach them exactly but fail one second beyond.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// 2024-01-01T00:00:00Z and 2016-12-31T23:59:59Z (the second before a real leap second).
constexpr int64_t k2024 = 1'704'067'200;
constexpr int64_t kBeforeLeap = 1'483'228'799;

// parse_rfc3339 returns one of these four messages as its error. The tests compare the text
// exactly, so each malformed input is tied to one category.
constexpr char kInvalid[] = "input contains invalid characters";
constexpr char kTooShort[] = "premature end of input";
constexpr char kTrailing[] = "trailing input";
constexpr char kOutOfRange[] = "input is out of range";

struct FormatCase {
  Timestamp ts;
  std::string_view text;
};

// The shortest exact fraction is chosen. 500'000'000 is whole milliseconds, giving ".500". 1'000
// is whole microseconds but not milliseconds, giving six digits. 100'000'010 needs all nine. With
// a leap flag, the written fraction is nanos minus 1'000'000'000, so 1'500'000'000 gives "60.500".
// Years outside 0000 to 9999 get a sign and as many digits as they need, and the year before 0000
// is written -0001.
TEST(TimestampFormat, WritesTheTimestampForm) {
  const FormatCase kCases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{k2024, 0}, "2024-01-01T00:00:00Z"},
      {{1'709'210'096, 0}, "2024-02-29T12:34:56Z"},
      // 1.5 s past a whole minute: three digits.
      {{k2024 + 61, 500'000'000}, "2024-01-01T00:01:01.500Z"},
      {{k2024, 1'000'000}, "2024-01-01T00:00:00.001Z"},
      {{k2024, 123'000'000}, "2024-01-01T00:00:00.123Z"},
      // Whole microseconds: six digits.
      {{k2024, 1'000}, "2024-01-01T00:00:00.000001Z"},
      {{k2024, 123'456'000}, "2024-01-01T00:00:00.123456Z"},
      // Anything finer: nine digits.
      {{k2024, 1}, "2024-01-01T00:00:00.000000001Z"},
      {{k2024, 999'999'999}, "2024-01-01T00:00:00.999999999Z"},
      {{k2024, 100'000'010}, "2024-01-01T00:00:00.100000010Z"},
      // Leap seconds.
      {{kBeforeLeap, 1'000'000'000}, "2016-12-31T23:59:60Z"},
      {{kBeforeLeap, 1'500'000'000}, "2016-12-31T23:59:60.500Z"},
      {{kBeforeLeap, 1'999'999'999}, "2016-12-31T23:59:60.999999999Z"},
      // A leap flag on a second other than :59 (never read, only built) shows as the next one.
      {{k2024 + 7, 1'250'000'000}, "2024-01-01T00:00:08.250Z"},
      // Out of contract: clamped to the last nanosecond of the leap second.
      {{kBeforeLeap, 4'000'000'000u}, "2016-12-31T23:59:60.999999999Z"},
      // Before 1970.
      {{-1, 0}, "1969-12-31T23:59:59Z"},
      {{-1, 999'999'999}, "1969-12-31T23:59:59.999999999Z"},
      // Years at and beyond the four-digit range.
      {{-62'167'219'200, 0}, "0000-01-01T00:00:00Z"},
      {{253'402'300'799, 0}, "9999-12-31T23:59:59Z"},
      {{253'402'300'800, 0}, "+10000-01-01T00:00:00Z"},
      {{-62'167'219'201, 0}, "-0001-12-31T23:59:59Z"},
      {{-62'198'755'200, 0}, "-0001-01-01T00:00:00Z"},
      {{kMax, 999'999'999}, "+292277026596-12-04T15:30:07.999999999Z"},
      {{kMin, 0}, "-292277022657-01-27T08:29:52Z"},
  };
  // The trace names the expected text, because the cases share one loop.
  for (const FormatCase& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_rfc3339(c.ts), c.text);
  }
}

// Each call appends at the end of the buffer without touching what is already there and without
// adding a separator.
TEST(TimestampFormat, AppendsToTheBuffer) {
  std::string out = "at ";
  append_rfc3339(out, Timestamp{k2024, 500'000'000});
  append_rfc3339(out, Timestamp{0, 0});
  EXPECT_EQ(out, "at 2024-01-01T00:00:00.500Z1970-01-01T00:00:00Z");
}

struct ParseCase {
  std::string_view text;
  Timestamp ts;
};

// The offset is subtracted from the local clock. For "10:00:00+02:00", 1'704'103'200 − 7'200 =
// 1'704'096'000. For -05:30, 19'800 is added instead. Fraction digits are scaled to nanoseconds,
// so ".12" gives 120'000'000, and digits past the ninth are dropped without rounding. A leap
// second given with an offset keeps its flag: "01:59:60.5+02:00" becomes 23:59:60.5 UTC, that is
// kBeforeLeap with 1'500'000'000 nanos.
TEST(TimestampParse, ReadsZonesSeparatorsAndFractions) {
  const ParseCase kCases[] = {
      // Zones.
      {"2024-01-01T10:00:00Z", {1'704'103'200, 0}},
      {"2024-01-01T10:00:00z", {1'704'103'200, 0}},
      {"2024-01-01T10:00:00UTC", {1'704'103'200, 0}},
      {"2024-01-01T10:00:00utc", {1'704'103'200, 0}},
      {"2024-01-01T10:00:00uTc", {1'704'103'200, 0}},
      {"2024-01-01T10:00:00+00:00", {1'704'103'200, 0}},
      {"2024-01-01T10:00:00-00:00", {1'704'103'200, 0}},
      {"2024-01-01T10:00:00+02:00", {1'704'096'000, 0}},
      {"2024-01-01T10:00:00+0200", {1'704'096'000, 0}},
      {"2024-01-01T10:00:00-05:30", {1'704'123'000, 0}},
      {"2024-01-01T10:00:00-0530", {1'704'123'000, 0}},
      {"2024-01-01T10:00:00\u221205:30", {1'704'123'000, 0}},  // U+2212 MINUS SIGN
      {"2024-01-01T10:00:00+23:59", {1'704'103'200 - 86'340, 0}},
      {"2024-01-01T10:00:00-23:59", {1'704'103'200 + 86'340, 0}},
      // The offset moves the date too.
      {"2024-01-01T00:30:00+01:00", {1'704'065'400, 0}},
      // Separators.
      {"2024-01-01t10:00:00Z", {1'704'103'200, 0}},
      {"2024-01-01 10:00:00Z", {1'704'103'200, 0}},
      {"2024-01-01 10:00:00 UTC", {1'704'103'200, 0}},
      // White space after (and before) the zone.
      {"2024-01-01T10:00:00Z ", {1'704'103'200, 0}},
      {"2024-01-01T10:00:00Z \t\r\n", {1'704'103'200, 0}},
      {"2024-01-01T10:00:00+02:00  ", {1'704'096'000, 0}},
      {"2024-01-01T10:00:00 +02:00", {1'704'096'000, 0}},
      // Fractions of one to nine digits; more digits are dropped.
      {"2024-01-01T00:00:00.1Z", {k2024, 100'000'000}},
      {"2024-01-01T00:00:00.12Z", {k2024, 120'000'000}},
      {"2024-01-01T00:00:00.123Z", {k2024, 123'000'000}},
      {"2024-01-01T00:00:00.1234Z", {k2024, 123'400'000}},
      {"2024-01-01T00:00:00.12345Z", {k2024, 123'450'000}},
      {"2024-01-01T00:00:00.123456Z", {k2024, 123'456'000}},
      {"2024-01-01T00:00:00.1234567Z", {k2024, 123'456'700}},
      {"2024-01-01T00:00:00.12345678Z", {k2024, 123'456'780}},
      {"2024-01-01T00:00:00.123456789Z", {k2024, 123'456'789}},
      {"2024-01-01T00:00:00.1234567891234Z", {k2024, 123'456'789}},
      {"2024-01-01T00:00:00.000000001Z", {k2024, 1}},
      {"2024-01-01T00:00:00.0Z", {k2024, 0}},
      {"2024-01-01T00:00:00.5+01:00", {k2024 - 3'600, 500'000'000}},
      // Leap seconds keep their flag through the conversion.
      {"2016-12-31T23:59:60Z", {kBeforeLeap, 1'000'000'000}},
      {"2016-12-31T23:59:60.5Z", {kBeforeLeap, 1'500'000'000}},
      {"2017-01-01T01:59:60.5+02:00", {kBeforeLeap, 1'500'000'000}},
      {"2017-01-01T05:29:60+05:30", {kBeforeLeap, 1'000'000'000}},
      {"2016-12-31T18:29:60.000000001-05:30", {kBeforeLeap, 1'000'000'001}},
      // Years.
      {"0000-01-01T00:00:00Z", {-62'167'219'200, 0}},
      {"9999-12-31T23:59:59Z", {253'402'300'799, 0}},
      {"+10000-01-01T00:00:00Z", {253'402'300'800, 0}},
      {"-0001-01-01T00:00:00Z", {-62'198'755'200, 0}},
      {"+2024-01-01T00:00:00Z", {k2024, 0}},
      {"2000-02-29T00:00:00Z", {951'782'400, 0}},
      // The last instant, read with an offset whose local time lies beyond it.
      {"+292277026596-12-04T16:30:07.999999999+01:00", {kMax, 999'999'999}},
      {"-292277022657-01-27T07:29:52-01:00", {kMin, 0}},
      // The relaxed forms of the mirrored reader: short fields and inner white space.
      {"2024-1-2T3:4:5Z", {1'704'164'645, 0}},
      {" 2024 - 01 - 02T 03 : 04 : 05 Z", {1'704'164'645, 0}},
      {"2024-01-02  03:04:05Z", {1'704'164'645, 0}},
      {"2024-01-02T03:04:05+02 : 00", {1'704'164'645 - 7'200, 0}},
  };
  for (const ParseCase& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_rfc3339(c.text);
    // got.error() is only streamed when the check fails, that is, when the parse returned an
    // error.
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->seconds, c.ts.seconds);
    EXPECT_EQ(got->nanos, c.ts.nanos);
  }
}

// An offset input is held as UTC, so writing it gives the Z form with the shifted clock. The leap
// flag also survives, written with three digits.
TEST(TimestampParse, OffsetIsWrittenBackInUtc) {
  const auto got = parse_rfc3339("2024-01-01T10:00:00+02:00");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(format_rfc3339(*got), "2024-01-01T08:00:00Z");

  const auto leap = parse_rfc3339("2017-01-01T01:59:60.25+02:00");
  ASSERT_TRUE(leap.has_value());
  EXPECT_EQ(format_rfc3339(*leap), "2016-12-31T23:59:60.250Z");
}

struct ErrorCase {
  std::string_view text;
  std::string_view message;
};

// These cases show the order of the checks. A field's range is checked as soon as it is read, so
// "2024-01-0" fails as out of range before the early end is noticed. Whether the day exists in its
// month is checked only after the whole text is read, so "2023-02-30…Zx" reports trailing input.
// Seconds accept 60 but not 61, and offset hours must stay below 24.
TEST(TimestampParse, FailsWithTheDateParsersMessages) {
  const ErrorCase kCases[] = {
      // The text ends early.
      {"", kTooShort},
      {"   ", kTooShort},
      {"2024", kTooShort},
      {"2024-01-0", kOutOfRange},  // day 0 is read before the end is noticed
      {"2024-01-01", kTooShort},
      {"2024-01-01T", kTooShort},
      {"2024-01-01T10:00", kTooShort},
      {"2024-01-01T10:00:", kTooShort},
      {"2024-01-01T10:00:00", kTooShort},
      {"2024-01-01T10:00:00.", kTooShort},
      {"2024-01-01T10:00:00+", kTooShort},
      {"2024-01-01T10:00:00+02", kTooShort},
      {"2024-01-01T10:00:00+02:0", kTooShort},
      {"2024-01-01T10:00:00UT", kInvalid},  // not "UTC", so read as an offset
      // A wrong character where a digit or separator was expected.
      {"x2024-01-01T10:00:00Z", kInvalid},
      {"2024/01/01T10:00:00Z", kInvalid},
      {"20240-01-01T10:00:00Z", kInvalid},
      {"2024-01-01X10:00:00Z", kInvalid},
      {"2024-01-01T10-00-00Z", kInvalid},
      {"2024-01-01T10:00:00Q", kInvalid},
      {"2024-01-01T10:00:00.Z", kInvalid},
      {"2024-01-01T10:00:00. 5Z", kInvalid},
      {"2024-01-01T10:00:00+2:00", kInvalid},
      {"2024-01-01T10:00:00+02:x0", kInvalid},
      {"2024-01-01T10:00:00GMT", kInvalid},
      {"2024-01-01T10:00:000Z", kInvalid},
      {"2024-Jan-01T10:00:00Z", kInvalid},
      // Text after the zone.
      {"2024-01-01T10:00:00Zx", kTrailing},
      {"2024-01-01T10:00:00Z x", kTrailing},
      {"2024-01-01T10:00:00ZZ", kTrailing},
      {"2024-01-01T10:00:00UTCZ", kTrailing},
      {"2024-01-01T10:00:00+02:00:00", kTrailing},
      {"2024-01-01T10:00:00Zulu", kTrailing},
      {"2023-02-30T10:00:00Zx", kTrailing},  // the whole text is read before the date is checked
      // A field outside its range.
      {"2024-13-01T10:00:00Z", kOutOfRange},
      {"2024-00-01T10:00:00Z", kOutOfRange},
      {"2024-01-32T10:00:00Z", kOutOfRange},
      {"2024-01-00T10:00:00Z", kOutOfRange},
      {"2024-01-01T24:00:00Z", kOutOfRange},
      {"2024-01-01T10:60:00Z", kOutOfRange},
      {"2024-01-01T10:00:61Z", kOutOfRange},
      {"2024-01-01T10:00:00+24:00", kOutOfRange},
      {"2024-01-01T10:00:00-24:00", kOutOfRange},
      {"2024-01-01T10:00:00+99:00", kOutOfRange},
      {"2024-01-01T10:00:00+02:60", kOutOfRange},
      // A day that its month does not have: out of range, as in the mirrored library.
      {"2023-02-29T10:00:00Z", kOutOfRange},
      {"2024-02-30T10:00:00Z", kOutOfRange},
      {"2024-04-31T10:00:00Z", kOutOfRange},
      {"1900-02-29T10:00:00Z", kOutOfRange},
      // An instant beyond what a Timestamp holds.
      {"+292277026596-12-04T15:30:08Z", kOutOfRange},
      {"-292277022657-01-27T08:29:51Z", kOutOfRange},
      {"+300000000001-01-01T00:00:00Z", kOutOfRange},
      {"+99999999999999999999-01-01T00:00:00Z", kOutOfRange},
  };
  for (const ErrorCase& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_rfc3339(c.text);
    // format_rfc3339(*got) is only evaluated when the assertion fails, that is, when a parse
    // unexpectedly succeeded.
    ASSERT_FALSE(got.has_value()) << format_rfc3339(*got);
    EXPECT_EQ(got.error(), c.message);
  }
}

// Edge values covered: each fraction width, leap seconds with and without a fraction, negative
// seconds with a fraction, the four-digit year boundaries, and both int64 extremes.
TEST(TimestampRoundTrip, EveryWrittenTextReadsBack) {
  const Timestamp kCases[] = {
      {0, 0},
      {k2024, 0},
      {k2024, 1},
      {k2024, 1'000},
      {k2024, 1'000'000},
      {k2024, 999'999'999},
      {kBeforeLeap, 1'000'000'000},
      {kBeforeLeap, 1'000'000'001},
      {kBeforeLeap, 1'999'999'999},
      {-1, 0},
      {-1, 999'999'999},
      {-62'167'219'200, 0},
      {-62'167'219'201, 5},
      {253'402'300'799, 0},
      {253'402'300'800, 0},
      {-100'000'000'000'000, 7},
      {100'000'000'000'000, 7'000},
      {kMax, 999'999'999},
      {kMax - 8, 1'999'999'999},  // 15:29:59 plus a leap second
      {kMin, 0},
      {kMin + 1, 1},
  };
  for (const Timestamp& ts : kCases) {
    const std::string text = format_rfc3339(ts);
    SCOPED_TRACE(text);
    const auto got = parse_rfc3339(text);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, ts);
  }
}

// kStep is 133'207 seconds and kSpan is 37'946'880'000, giving roughly 570 thousand instants.
TEST(TimestampRoundTrip, SweepOfDaysAndSeconds) {
  // Every 37 hours plus a few seconds across ±1200 years, with a changing fraction: reading
  // the written text gives the same instant and writing it again gives the same text.
  constexpr int64_t kStep = 37 * 3'600 + 7;
  constexpr int64_t kSpan = 1'200LL * 366 * 86'400;
  uint32_t nanos = 0;
  // kStep is odd, so s alternates between odd and even. Odd seconds keep the full nanos (usually
  // nine digits), and even ones are cut to whole milliseconds, so the three-digit form is covered
  // too.
  for (int64_t s = -kSpan; s <= kSpan; s += kStep) {
    // The modulo keeps nanos below 1'000'000'000, so no generated value carries a leap flag.
    nanos = (nanos * 7 + 1'234'567) % 1'000'000'000;
    const Timestamp ts{s, (s & 1) ? nanos : nanos / 1'000'000 * 1'000'000};
    const std::string text = format_rfc3339(ts);
    const auto got = parse_rfc3339(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error();
    ASSERT_EQ(*got, ts) << text;
  }
}

// Splitting uses floor division, so nanos is never negative. For example, −1 ns becomes second −1
// with 999'999'999 nanos. For kMin, −9'223'372'037 s plus 145'224'192 ns is exactly
// −9'223'372'036'854'775'808 ns.
TEST(TimestampFromUnixNanos, FloorsNegativeValues) {
  struct Case {
    int64_t unix_nanos;
    Timestamp ts;
  };
  const Case kCases[] = {
      {0, {0, 0}},
      {1, {0, 1}},
      {999'999'999, {0, 999'999'999}},
      {1'000'000'000, {1, 0}},
      {1'500'000'000, {1, 500'000'000}},
      {-1, {-1, 999'999'999}},
      {-1'000'000'000, {-1, 0}},
      {-1'000'000'001, {-2, 999'999'999}},
      {-1'500'000'000, {-2, 500'000'000}},
      {kMax, {9'223'372'036, 854'775'807}},
      {kMin, {-9'223'372'037, 145'224'192}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.unix_nanos);
    EXPECT_EQ(Timestamp::from_unix_nanos(c.unix_nanos), c.ts);
  }
}

// The system clock is read before and after Timestamp::now(), and the result must fall between the
// two readings, compared through from_unix_nanos. nanos below 1'000'000'000 means now() never sets
// the leap flag.
TEST(TimestampNow, FollowsTheSystemClock) {
  const auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const Timestamp now = Timestamp::now();
  const auto after = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_LE(Timestamp::from_unix_nanos(before), now);
  EXPECT_LE(now, Timestamp::from_unix_nanos(after));
  EXPECT_LT(now.nanos, 1'000'000'000u);
}

}  // namespace
}  // namespace quor::records
