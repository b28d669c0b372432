#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "records/json_names.h"

namespace quor::records {

// An instant in UTC with nanosecond precision. `nanos` runs from 0 to 1'999'999'999; a value
// of 1e9 or more marks a leap second (written as second 60 of the minute before `seconds`+1).
struct Timestamp {
  int64_t seconds = 0;  // since 1970-01-01T00:00:00Z, leap seconds not counted
  uint32_t nanos = 0;

  static Timestamp now();
  static Timestamp from_unix_nanos(int64_t unix_nanos);

  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// RFC 3339 in UTC: YYYY-MM-DDTHH:MM:SS, then ".fff" / ".ffffff" / ".fffffffff" only when
// there is a sub-second part (the fewest of 3, 6, 9 digits that hold it exactly), then "Z".
// Years outside 0..9999 carry their sign and at least four digits. `nanos` above
// 1'999'999'999 is written as 1'999'999'999.
std::string format_rfc3339(const Timestamp& ts);
void append_rfc3339(std::string& out, const Timestamp& ts);

// Reads any RFC 3339 date and time with any zone ("Z", "z", "UTC" in any case, or +hh:mm
// below 24 hours) and converts it to UTC. "T", "t" or a space separate date and time;
// whitespace may follow the zone. On failure gives one of the date parser's messages:
// "input contains invalid characters", "premature end of input", "trailing input",
// "input is out of range", "no possible date and time matching input",
// "input is not enough for unique date and time".
//
// The grammar is that of the relaxed RFC 3339 reader of the date library whose messages these
// are: years of one to four digits, or signed with any number of digits; month, day, hour,
// minute and second of one or two digits; white space before each number, "-" and ":", and
// around the zone; second 60 as a leap second; a fraction of one or more digits, of which the
// first nine count; an offset with or without its ":" (a "-" may be U+2212). Errors, like that
// library's: a field outside its range (month 13, hour 24, minute 60, second 61, offset of 24
// hours or more) and a day that the month does not have (2023-02-29) are "input is out of
// range"; the last two messages above do not occur. Years are not limited to the library's
// range: any instant that fits in `Timestamp` reads, so every written text reads back.
std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text);

}  // namespace quor::records
