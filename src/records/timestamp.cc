#include "records/timestamp.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

namespace quor::records {
namespace {

constexpr int64_t kSecondsPerDay = 86'400;
constexpr uint32_t kNanosPerSecond = 1'000'000'000;
constexpr uint32_t kMaxNanos = 1'999'999'999;
// Beyond any year whose instants fit in int64 seconds (those end near year 292'277'026'596);
// bounds the day arithmetic so that it cannot overflow.
constexpr int64_t kMaxYearMagnitude = 300'000'000'000;
// Wide enough for a local time and an offset near the ends of the int64 range.
__extension__ using Int128 = __int128;

// ---------------------------------------------------------------------------------------------
// Calendar arithmetic (proleptic Gregorian, astronomical year numbering: year 0 exists).

constexpr int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of the given civil date (H. Hinnant's days_from_civil).
constexpr int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;                                    // [0, 399]
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  return era * 146'097 + doe - 719'468;
}

struct CivilDate {
  int64_t year;
  uint32_t month;
  uint32_t day;
};

// The civil date of a day count since 1970-01-01 (H. Hinnant's civil_from_days).
constexpr CivilDate civil_from_days(int64_t z) {
  z += 719'468;
  const int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const int64_t doe = z - era * 146'097;                                         // [0, 146096]
  const int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                   // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                        // [0, 11]
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;                                // [1, 31]
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;                                   // [1, 12]
  return CivilDate{yoe + era * 400 + (m <= 2 ? 1 : 0), static_cast<uint32_t>(m),
                   static_cast<uint32_t>(d)};
}

constexpr bool is_leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr int64_t days_in_month(int64_t y, int64_t m) {
  constexpr int64_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11'017);
static_assert(civil_from_days(-1).year == 1969 && civil_from_days(-1).day == 31);

// ---------------------------------------------------------------------------------------------
// Writing.

inline char* put2(char* p, uint32_t v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// Writes exactly `width` decimal digits of `v` (v < 10^width).
inline char* put_fixed(char* p, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// Writes `v` in decimal with at least four digits.
inline char* put_year_digits(char* p, uint64_t v) {
  char tmp[20];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < 4) tmp[n++] = '0';
  while (n > 0) *p++ = tmp[--n];
  return p;
}

// ---------------------------------------------------------------------------------------------
// Reading. The grammar and the error for each failure follow the relaxed RFC 3339 reader of the
// date library whose messages the records mirror (see timestamp.h).

enum class ParseError {
  kNone,
  kInvalid,     // "input contains invalid characters"
  kTooShort,    // "premature end of input"
  kTooLong,     // "trailing input"
  kOutOfRange,  // "input is out of range"
};
// The library's other two messages, "no possible date and time matching input" and "input is
// not enough for unique date and time", come from fields that contradict or are missing, which
// cannot happen in this fixed grammar. A date that does not exist (February 30) is out of range
// there, and so it is here.

std::string error_message(ParseError e) {
  switch (e) {
    case ParseError::kInvalid:
      return "input contains invalid characters";
    case ParseError::kTooShort:
      return "premature end of input";
    case ParseError::kTooLong:
      return "trailing input";
    case ParseError::kOutOfRange:
    case ParseError::kNone:
      break;
  }
  return "input is out of range";
}

constexpr size_t kUnlimitedDigits = std::numeric_limits<size_t>::max();

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  size_t remaining() const { return text_.size() - pos_; }
  unsigned char peek(size_t ahead = 0) const {
    return static_cast<unsigned char>(text_[pos_ + ahead]);
  }
  void advance(size_t n) { pos_ += n; }

  // Length in bytes of the white-space character (Unicode White_Space, in UTF-8) at the current
  // position, or 0.
  size_t whitespace_length() const {
    const size_t left = remaining();
    if (left == 0) return 0;
    const unsigned char c0 = peek();
    if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D)) return 1;
    if (c0 == 0xC2 && left >= 2) {
      const unsigned char c1 = peek(1);
      return c1 == 0x85 || c1 == 0xA0 ? 2 : 0;  // U+0085, U+00A0
    }
    if (left < 3) return 0;
    const unsigned char c1 = peek(1);
    const unsigned char c2 = peek(2);
    if (c0 == 0xE1) return c1 == 0x9A && c2 == 0x80 ? 3 : 0;  // U+1680
    if (c0 == 0xE3) return c1 == 0x80 && c2 == 0x80 ? 3 : 0;  // U+3000
    if (c0 != 0xE2) return 0;
    if (c1 == 0x80) {
      // U+2000..U+200A, U+2028, U+2029, U+202F
      return (c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF ? 3 : 0;
    }
    return c1 == 0x81 && c2 == 0x9F ? 3 : 0;  // U+205F
  }

  void skip_whitespace() {
    while (size_t n = whitespace_length()) pos_ += n;
  }

  // One to `max_digits` decimal digits; stops at the first byte that is not a digit.
  ParseError number(size_t max_digits, int64_t& value) {
    if (at_end()) return ParseError::kTooShort;
    int64_t v = 0;
    size_t count = 0;
    while (count < max_digits && !at_end() && peek() >= '0' && peek() <= '9') {
      if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, peek() - '0', &v)) {
        return ParseError::kOutOfRange;
      }
      ++pos_;
      ++count;
    }
    if (count == 0) return ParseError::kInvalid;
    value = v;
    return ParseError::kNone;
  }

  ParseError literal(char c) {
    if (at_end()) return ParseError::kTooShort;
    if (peek() != static_cast<unsigned char>(c)) return ParseError::kInvalid;
    ++pos_;
    return ParseError::kNone;
  }

  // White space, then one to `max_digits` digits, which must lie in [lo, hi].
  ParseError field(size_t max_digits, int64_t lo, int64_t hi, int64_t& value) {
    skip_whitespace();
    if (ParseError e = number(max_digits, value); e != ParseError::kNone) return e;
    return value < lo || value > hi ? ParseError::kOutOfRange : ParseError::kNone;
  }

  // After the ".": one to nine digits as a fraction of a second; further digits are dropped.
  ParseError fraction(int64_t& nanos) {
    const size_t start = pos_;
    int64_t v = 0;
    if (ParseError e = number(9, v); e != ParseError::kNone) return e;
    for (size_t digits = pos_ - start; digits < 9; ++digits) v *= 10;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    nanos = v;
    return ParseError::kNone;
  }

  // "Z", "z", or a sign ("+", "-" or U+2212) with two hour digits, any run of ":" and white
  // space, and two minute digits. The result is in seconds east of UTC.
  ParseError zone_offset(int64_t& offset) {
    if (at_end()) return ParseError::kTooShort;
    if (peek() == 'Z' || peek() == 'z') {
      ++pos_;
      offset = 0;
      return ParseError::kNone;
    }
    bool negative = false;
    if (peek() == '+') {
      ++pos_;
    } else if (peek() == '-') {
      negative = true;
      ++pos_;
    } else if (remaining() >= 3 && peek() == 0xE2 && peek(1) == 0x88 && peek(2) == 0x92) {
      negative = true;  // U+2212 MINUS SIGN
      pos_ += 3;
    } else {
      return ParseError::kInvalid;
    }
    if (remaining() < 2) return ParseError::kTooShort;
    if (!is_digit(peek()) || !is_digit(peek(1))) return ParseError::kInvalid;
    const int64_t hours = (peek() - '0') * 10 + (peek(1) - '0');
    pos_ += 2;
    while (!at_end()) {
      if (peek() == ':') {
        ++pos_;
      } else if (size_t n = whitespace_length()) {
        pos_ += n;
      } else {
        break;
      }
    }
    if (remaining() < 2) return ParseError::kTooShort;
    if (!is_digit(peek(1))) return ParseError::kInvalid;
    if (peek() >= '6' && peek() <= '9') return ParseError::kOutOfRange;
    if (peek() < '0' || peek() > '5') return ParseError::kInvalid;
    const int64_t minutes = (peek() - '0') * 10 + (peek(1) - '0');
    pos_ += 2;
    offset = (hours * 3600 + minutes * 60) * (negative ? -1 : 1);
    return ParseError::kNone;
  }

 private:
  static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

  std::string_view text_;
  size_t pos_ = 0;
};

ParseError parse(std::string_view text, Timestamp& out) {
  Scanner s(text);
  ParseError e = ParseError::kNone;
  auto failed = [&e](ParseError r) {
    e = r;
    return r != ParseError::kNone;
  };

  // Date: a year of one to four digits, or a sign and any number of digits; then month and
  // day of one or two digits; white space may precede each number and each "-".
  int64_t year = 0;
  s.skip_whitespace();
  if (!s.at_end() && (s.peek() == '-' || s.peek() == '+')) {
    const bool negative = s.peek() == '-';
    s.advance(1);
    if (failed(s.number(kUnlimitedDigits, year))) return e;
    if (negative) year = -year;
  } else if (failed(s.number(4, year))) {
    return e;
  }
  if (year > kMaxYearMagnitude || year < -kMaxYearMagnitude) return ParseError::kOutOfRange;
  int64_t month = 0;
  int64_t day = 0;
  s.skip_whitespace();
  if (failed(s.literal('-')) || failed(s.field(2, 1, 12, month))) return e;
  s.skip_whitespace();
  if (failed(s.literal('-')) || failed(s.field(2, 1, 31, day))) return e;

  // "T", "t" or one space, right after the day.
  if (s.at_end()) return ParseError::kTooShort;
  if (s.peek() != 'T' && s.peek() != 't' && s.peek() != ' ') return ParseError::kInvalid;
  s.advance(1);

  // Time: hour, minute and second of one or two digits (second 60 is a leap second), white
  // space allowed before each number and each ":", then an optional fraction.
  int64_t hour = 0;
  int64_t minute = 0;
  int64_t second = 0;
  int64_t nanos = 0;
  if (failed(s.field(2, 0, 23, hour))) return e;
  s.skip_whitespace();
  if (failed(s.literal(':')) || failed(s.field(2, 0, 59, minute))) return e;
  s.skip_whitespace();
  if (failed(s.literal(':')) || failed(s.field(2, 0, 60, second))) return e;
  if (!s.at_end() && s.peek() == '.') {
    s.advance(1);
    if (failed(s.fraction(nanos))) return e;
  }

  // Zone: "UTC" in any letter case, or an offset; white space on either side.
  s.skip_whitespace();
  int64_t offset = 0;
  if (s.remaining() >= 3 && (s.peek() | 0x20) == 'u' && (s.peek(1) | 0x20) == 't' &&
      (s.peek(2) | 0x20) == 'c') {
    s.advance(3);
  } else if (failed(s.zone_offset(offset))) {
    return e;
  }
  s.skip_whitespace();
  if (!s.at_end()) return ParseError::kTooLong;

  // The whole text is read; now the values as a whole.
  if (day > days_in_month(year, month)) return ParseError::kOutOfRange;
  if (offset <= -kSecondsPerDay || offset >= kSecondsPerDay) return ParseError::kOutOfRange;
  uint32_t out_nanos = static_cast<uint32_t>(nanos);
  if (second == 60) {
    second = 59;
    out_nanos += kNanosPerSecond;
  }
  const Int128 utc = static_cast<Int128>(days_from_civil(year, month, day)) * kSecondsPerDay +
                     hour * 3600 + minute * 60 + second - offset;
  if (utc < std::numeric_limits<int64_t>::min() || utc > std::numeric_limits<int64_t>::max()) {
    return ParseError::kOutOfRange;
  }
  out = Timestamp{static_cast<int64_t>(utc), out_nanos};
  return ParseError::kNone;
}

}  // namespace

Timestamp Timestamp::now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return from_unix_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

Timestamp Timestamp::from_unix_nanos(int64_t unix_nanos) {
  int64_t seconds = unix_nanos / kNanosPerSecond;
  int64_t rest = unix_nanos % kNanosPerSecond;
  if (rest < 0) {
    rest += kNanosPerSecond;
    --seconds;
  }
  return Timestamp{seconds, static_cast<uint32_t>(rest)};
}

void append_rfc3339(std::string& out, const Timestamp& ts) {
  const int64_t days = floor_div(ts.seconds, kSecondsPerDay);
  const auto second_of_day = static_cast<uint32_t>(ts.seconds - days * kSecondsPerDay);
  const CivilDate date = civil_from_days(days);

  uint32_t nanos = ts.nanos > kMaxNanos ? kMaxNanos : ts.nanos;
  uint32_t second = second_of_day % 60;
  if (nanos >= kNanosPerSecond) {  // a leap second: the second after :59 is :60
    nanos -= kNanosPerSecond;
    ++second;
  }

  // At most 1 + 12 year digits + 15 + 10 fraction + 1 = 39 characters.
  char buf[48];
  char* p = buf;
  if (date.year >= 0 && date.year <= 9999) {
    p = put_fixed(p, static_cast<uint64_t>(date.year), 4);
  } else {
    *p++ = date.year < 0 ? '-' : '+';
    p = put_year_digits(
        p, date.year < 0 ? 0 - static_cast<uint64_t>(date.year) : static_cast<uint64_t>(date.year));
  }
  *p++ = '-';
  p = put2(p, date.month);
  *p++ = '-';
  p = put2(p, date.day);
  *p++ = 'T';
  p = put2(p, second_of_day / 3600);
  *p++ = ':';
  p = put2(p, second_of_day / 60 % 60);
  *p++ = ':';
  p = put2(p, second);
  if (nanos != 0) {
    *p++ = '.';
    if (nanos % 1'000'000 == 0) {
      p = put_fixed(p, nanos / 1'000'000, 3);
    } else if (nanos % 1'000 == 0) {
      p = put_fixed(p, nanos / 1'000, 6);
    } else {
      p = put_fixed(p, nanos, 9);
    }
  }
  *p++ = 'Z';
  out.append(buf, static_cast<size_t>(p - buf));
}

std::string format_rfc3339(const Timestamp& ts) {
  std::string out;
  append_rfc3339(out, ts);
  return out;
}

std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text) {
  Timestamp ts;
  if (ParseError e = parse(text, ts); e != ParseError::kNone) {
    return std::unexpected(error_message(e));
  }
  return ts;
}

}  // namespace quor::records
