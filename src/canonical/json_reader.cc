/*
 * A JSON reader over a string_view with a byte cursor pos_. It offers typed reads (read_string,
 * read_bool, read_u64, read_u32, read_present) and read_any, which builds an untyped Json value.
 * Errors carry a kind, a message and a line and column derived from a byte offset. When path
 * tracking is on, the first error also snapshots the current key and index path. Containers are
 * walked with has_next_element or has_next_key, then end_seq or end_map, while enter and leave
 * bound the nesting depth. After the top value, finish refuses any trailing text.
 */
#include "canonical/json_reader.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "canonical/json_writer.h"
#include "util/debug_text.h"
#include "util/utf8.h"

namespace quor::canonical {

std::string JsonError::to_string() const {
  std::string out = message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

// Keys are joined by dots, indexes are appended as [n] with no dot, unnamed steps print "?", and
// an empty path prints ".". Trace for key a, index 2, key b: "a", then "a[2]", then "a[2].b".
std::string path_text(const std::vector<PathStep>& path) {
  if (path.empty()) return ".";
  std::string out;
  bool first = true;
  for (const auto& step : path) {
    if (step.kind == PathStep::kIndex) {
      out += '[';
      out += std::to_string(step.index);
      out += ']';
    } else {
      if (!first) out += '.';
      out += step.kind == PathStep::kUnnamed ? std::string_view("?") : std::string_view(step.key);
    }
    first = false;
  }
  return out;
}

// True also for an empty path, since no step is named there.
bool path_is_silent(const std::vector<PathStep>& path) {
  for (const auto& step : path) {
    if (step.kind != PathStep::kUnnamed) return false;
  }
  return true;
}

// Gives a short description of a value for error messages. Strings are quoted through
// append_debug_string and floats are written by format_double.
std::string describe_unexpected(const Json& value) {
  std::string out;
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + format_double(value.get<double>()) + "`";
    case Json::value_t::string:
      out = "string ";
      util::append_debug_string(out, value.get_ref<const std::string&>());
      return out;
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

JsonReader::JsonReader(std::string_view input, bool track_path)
    : input_(input), track_path_(track_path) {}

// Only space, tab, LF and CR are skipped. The next byte is returned as 0..255 without being
// consumed, or -1 at the end, so the end of input is never confused with a 0xFF byte.
int JsonReader::peek_non_ws() {
  while (pos_ < input_.size()) {
    const char c = input_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

JsonError JsonReader::make_error(JsonErrorKind kind, std::string message, size_t at) {
  if (track_path_ && !path_captured_) {
    failed_path_ = path_;
    path_captured_ = true;
  }
  JsonError err{kind, std::move(message), 1, 0};
  size_t line_start = 0;
  for (size_t i = 0; i < at && i < input_.size(); ++i) {
    if (input_[i] == '\n') {
      ++err.line;
      line_start = i + 1;
    }
  }
  err.column = at - line_start;
  return err;
}

JsonError JsonReader::error(JsonErrorKind kind, std::string message) {
  // Used after the bad byte has been consumed, so the column is that byte's 1-based position.
  return make_error(kind, std::move(message), pos_);
}

JsonError JsonReader::peek_error(JsonErrorKind kind, std::string message) {
  // Offsetting by one gives the 1-based column of the unconsumed peeked byte. The min keeps the
  // offset within the input at its end.
  return make_error(kind, std::move(message), std::min(pos_ + 1, input_.size()));
}

JsonResult<void> JsonReader::enter() {
  // The depth is checked before counting, so at most kMaxDepth containers can be open at once; the
  // next opening bracket is refused with the column on that bracket.
  if (depth_ >= kMaxDepth) {
    return std::unexpected(peek_error(JsonErrorKind::kSyntax, "recursion limit exceeded"));
  }
  ++depth_;
  return {};
}

// Each byte is consumed as it is compared, so on a mismatch pos_ is past the wrong byte and the
// error points at it. "nul" at the end of input gives EOF rather than a syntax error.
JsonResult<void> JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= input_.size()) {
      return std::unexpected(error(JsonErrorKind::kEof, "EOF while parsing a value"));
    }
    if (input_[pos_++] != expected) {
      return std::unexpected(error(JsonErrorKind::kSyntax, "expected ident"));
    }
  }
  return {};
}

// Scalars are consumed so that the message can name the actual value. For example, a string where
// "a boolean" is expected reports the string's text. A fault inside the value itself, such as
// "nulx", is reported in its place. Arrays and objects are named without being read.
JsonError JsonReader::invalid_type(std::string_view expected) {
  const auto found = [&](std::string what) {
    return error(JsonErrorKind::kData,
                 "invalid type: " + what + ", expected " + std::string(expected));
  };
  switch (peek_non_ws()) {
    case -1:
      return peek_error(JsonErrorKind::kEof, "EOF while parsing a value");
    case 'n':
      advance();
      if (auto r = parse_ident("ull"); !r) return r.error();
      return found("null");
    case 't':
      advance();
      if (auto r = parse_ident("rue"); !r) return r.error();
      return found("boolean `true`");
    case 'f':
      advance();
      if (auto r = parse_ident("alse"); !r) return r.error();
      return found("boolean `false`");
    case '"': {
      advance();
      auto s = read_string_body();
      if (!s) return s.error();
      return found(describe_unexpected(Json(std::move(*s))));
    }
    case '[':
      return found("sequence");
    case '{':
      return found("map");
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      // peek_non_ws left pos_ on the peeked byte, so input_[pos_] is the sign or first digit here.
      const bool negative = input_[pos_] == '-';
      if (negative) advance();
      auto n = read_number(negative);
      if (!n) return n.error();
      return found(describe_unexpected(*n));
    }
    default:
      return peek_error(JsonErrorKind::kSyntax, "expected value");
  }
}

// Number text starts at pos_ (after the '-' when negative).
JsonResult<Json> JsonReader::read_number(bool negative) {
  // The start includes the '-', so the from_chars span below sees the sign.
  const size_t start = negative ? pos_ - 1 : pos_;
  if (pos_ >= input_.size()) {
    return std::unexpected(error(JsonErrorKind::kEof, "EOF while parsing a value"));
  }
  const char first = input_[pos_++];
  uint64_t significand = 0;
  bool overflow = false;
  // A leading zero followed by a digit, as in "01", is refused. A lone "0" leaves the significand
  // at 0.
  if (first == '0') {
    if (pos_ < input_.size() && input_[pos_] >= '0' && input_[pos_] <= '9') {
      return std::unexpected(peek_error(JsonErrorKind::kSyntax, "invalid number"));
    }
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<uint64_t>(first - '0');
    while (pos_ < input_.size() && input_[pos_] >= '0' && input_[pos_] <= '9') {
      const auto digit = static_cast<uint64_t>(input_[pos_] - '0');
      // The next step must keep significand*10+digit within UINT64_MAX. 18446744073709551615 fits;
      // one more sets overflow, and the remaining digits are still consumed.
      if (significand > (UINT64_MAX - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    return std::unexpected(error(JsonErrorKind::kSyntax, "invalid number"));
  }

  // An integer that overflowed 64 bits is read by the float path, so it becomes a double.
  bool is_float = overflow;
  if (pos_ < input_.size() && input_[pos_] == '.') {
    is_float = true;
    ++pos_;
    const size_t digits_start = pos_;
    while (pos_ < input_.size() && input_[pos_] >= '0' && input_[pos_] <= '9') ++pos_;
    // A '.' needs at least one digit after it. "1." at the end of input is EOF, and "1.x" is an
    // invalid number.
    if (pos_ == digits_start) {
      if (pos_ >= input_.size()) {
        return std::unexpected(peek_error(JsonErrorKind::kEof, "EOF while parsing a value"));
      }
      return std::unexpected(peek_error(JsonErrorKind::kSyntax, "invalid number"));
    }
  }
  if (pos_ < input_.size() && (input_[pos_] == 'e' || input_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < input_.size() && (input_[pos_] == '+' || input_[pos_] == '-')) ++pos_;
    if (pos_ >= input_.size()) {
      return std::unexpected(error(JsonErrorKind::kEof, "EOF while parsing a value"));
    }
    // An exponent needs a digit after its optional sign. The bad byte is consumed so the error
    // column lands on it, as in "1ex".
    if (input_[pos_] < '0' || input_[pos_] > '9') {
      ++pos_;
      return std::unexpected(error(JsonErrorKind::kSyntax, "invalid number"));
    }
    while (pos_ < input_.size() && input_[pos_] >= '0' && input_[pos_] <= '9') ++pos_;
  }

  // Plain integers of 0 and up become unsigned, and negatives down to -(2^63) become int64. Any
  // more negative integer falls through to the double path.
  if (!is_float) {
    if (!negative) return Json(significand);
    if (significand <= uint64_t{1} << 63) {
      // "-0" becomes the double -0.0, so its sign survives while integer zero stays unsigned.
      if (significand == 0) return Json(-0.0);
      // Two's complement: -(2^63) is representable, so negate through unsigned arithmetic.
      return Json(static_cast<int64_t>(~significand + 1));
    }
  }
  double value = 0;
  const char* begin = input_.data() + start;
  const char* end = input_.data() + pos_;
  // The span covers sign, fraction and exponent exactly as written in the input.
  const auto res = std::from_chars(begin, end, value);
  // result_out_of_range covers both too-large and too-small numbers and leaves value unchanged.
  // strtod is therefore run on a NUL-terminated copy: "1e400" gives infinity and is refused, while
  // "1e-400" reads as zero or a subnormal.
  if (res.ec == std::errc::result_out_of_range) {
    // Distinguish overflow (an error) from underflow (reads as zero or a subnormal).
    std::string copy(begin, end);
    errno = 0;
    value = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(value)) {
      return std::unexpected(error(JsonErrorKind::kSyntax, "number out of range"));
    }
  } else if (res.ec != std::errc() || std::isinf(value)) {
    return std::unexpected(error(JsonErrorKind::kSyntax, "number out of range"));
  }
  return Json(value);
}

// Both letter cases are accepted. With fewer than four bytes left, pos_ jumps to the end so the
// EOF error points there. A bad digit is reported only after all four bytes are consumed.
JsonResult<uint32_t> JsonReader::decode_hex4() {
  if (input_.size() - pos_ < 4) {
    pos_ = input_.size();
    return std::unexpected(error(JsonErrorKind::kEof, "EOF while parsing a string"));
  }
  uint32_t v = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    const char c = input_[pos_ + static_cast<size_t>(i)];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<uint32_t>(c - 'A' + 10);
    } else {
      ok = false;
    }
  }
  pos_ += 4;
  if (!ok) return std::unexpected(error(JsonErrorKind::kSyntax, "invalid escape"));
  return v;
}

// Called just after the opening quote. Runs with no escapes are copied in bulk from run to pos_,
// each escape is decoded on its own, and run restarts after it.
JsonResult<std::string> JsonReader::read_string_body() {
  std::string out;
  size_t run = pos_;
  bool bad_utf8 = false;
  while (true) {
    if (pos_ >= input_.size()) {
      return std::unexpected(error(JsonErrorKind::kEof, "EOF while parsing a string"));
    }
    const auto c = static_cast<unsigned char>(input_[pos_]);
    if (c == '"') {
      out.append(input_.data() + run, pos_ - run);
      ++pos_;
      if (bad_utf8) {
        return std::unexpected(error(JsonErrorKind::kSyntax, "invalid unicode code point"));
      }
      return out;
    }
    // A bad UTF-8 sequence does not stop the scan. It is reported only once the closing quote is
    // reached, so an unterminated string gives EOF instead. The error position is just past the
    // closing quote.
    if (c >= 0x80) {
      const size_t n = util::utf8_sequence_length(input_, pos_);
      if (n == 0) {
        bad_utf8 = true;
        ++pos_;
      } else {
        pos_ += n;
      }
      continue;
    }
    // Raw bytes below 0x20 are refused inside strings. The byte is consumed so the column lands on
    // it.
    if (c < 0x20) {
      ++pos_;
      return std::unexpected(
          error(JsonErrorKind::kSyntax,
                "control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c != '\\') {
      ++pos_;
      continue;
    }
    out.append(input_.data() + run, pos_ - run);
    ++pos_;
    if (pos_ >= input_.size()) {
      return std::unexpected(error(JsonErrorKind::kEof, "EOF while parsing a string"));
    }
    const char esc = input_[pos_++];
    switch (esc) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto n = decode_hex4();
        if (!n) return std::unexpected(n.error());
        uint32_t cp = *n;
        // A low surrogate with no high surrogate before it is refused.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return std::unexpected(
              error(JsonErrorKind::kSyntax, "lone leading surrogate in hex escape"));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          for (char expected : {'\\', 'u'}) {
            if (pos_ >= input_.size()) {
              return std::unexpected(error(JsonErrorKind::kEof, "EOF while parsing a string"));
            }
            if (input_[pos_++] != expected) {
              return std::unexpected(error(JsonErrorKind::kSyntax, "unexpected end of hex escape"));
            }
          }
          auto low = decode_hex4();
          if (!low) return std::unexpected(low.error());
          if (*low < 0xDC00 || *low > 0xDFFF) {
            return std::unexpected(
                error(JsonErrorKind::kSyntax, "lone leading surrogate in hex escape"));
          }
          // Example: D83D then DE00 gives (0x3D << 10 | 0x200) + 0x10000 = 0x1F600.
          cp = (((cp - 0xD800) << 10) | (*low - 0xDC00)) + 0x10000;
        }
        util::append_utf8(out, cp);
        break;
      }
      default:
        return std::unexpected(error(JsonErrorKind::kSyntax, "invalid escape"));
    }
    run = pos_;
  }
}

JsonResult<std::string> JsonReader::read_string(std::string_view expected) {
  const int c = peek_non_ws();
  if (c == -1) return std::unexpected(peek_error(JsonErrorKind::kEof, "EOF while parsing a value"));
  // A value of any other type is described through invalid_type with the caller's expected
  // wording.
  if (c != '"') return std::unexpected(invalid_type(expected));
  advance();
  return read_string_body();
}

JsonResult<bool> JsonReader::read_bool() {
  const int c = peek_non_ws();
  if (c == -1) return std::unexpected(peek_error(JsonErrorKind::kEof, "EOF while parsing a value"));
  if (c == 't') {
    advance();
    if (auto r = parse_ident("rue"); !r) return std::unexpected(r.error());
    return true;
  }
  if (c == 'f') {
    advance();
    if (auto r = parse_ident("alse"); !r) return std::unexpected(r.error());
    return false;
  }
  return std::unexpected(invalid_type("a boolean"));
}

// Negative integers are reported as an "invalid value". Floats, including -0 and overflowed
// integers, are reported as an "invalid type". For example, "-1" gives "invalid value: integer
// `-1`, expected u64".
JsonResult<uint64_t> JsonReader::read_u64() {
  const int c = peek_non_ws();
  if (c == -1) return std::unexpected(peek_error(JsonErrorKind::kEof, "EOF while parsing a value"));
  if (c != '-' && (c < '0' || c > '9')) return std::unexpected(invalid_type("u64"));
  if (c == '-') advance();
  auto n = read_number(c == '-');
  if (!n) return std::unexpected(n.error());
  if (n->is_number_unsigned()) return n->get<uint64_t>();
  if (n->is_number_integer()) {
    return std::unexpected(
        data_error("invalid value: " + describe_unexpected(*n) + ", expected u64"));
  }
  return std::unexpected(data_error("invalid type: " + describe_unexpected(*n) + ", expected u64"));
}

JsonResult<uint32_t> JsonReader::read_u32() {
  const int c = peek_non_ws();
  if (c == -1) return std::unexpected(peek_error(JsonErrorKind::kEof, "EOF while parsing a value"));
  if (c != '-' && (c < '0' || c > '9')) return std::unexpected(invalid_type("u32"));
  if (c == '-') advance();
  auto n = read_number(c == '-');
  if (!n) return std::unexpected(n.error());
  // Unsigned values above UINT32_MAX, such as 4294967296, and negative values are reported as an
  // "invalid value"; floats are reported as an "invalid type".
  if (n->is_number_unsigned() && n->get<uint64_t>() <= UINT32_MAX) {
    return static_cast<uint32_t>(n->get<uint64_t>());
  }
  const char* what = n->is_number_float() ? "invalid type: " : "invalid value: ";
  return std::unexpected(data_error(what + describe_unexpected(*n) + ", expected u32"));
}

// Anything but null is left unconsumed for the caller to read, and null itself is consumed.
// Another word starting with 'n' fails with "expected ident".
JsonResult<bool> JsonReader::read_present() {
  if (peek_non_ws() != 'n') return true;
  advance();
  if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
  return false;
}

// The caller starts first at true, and the first element needs no comma. The position is left on
// the element, so "[1,]" gives a trailing comma error and "[1 2]" gives "expected `,` or `]`".
JsonResult<bool> JsonReader::has_next_element(bool& first) {
  const int c = peek_non_ws();
  if (c == -1) return std::unexpected(peek_error(JsonErrorKind::kEof, "EOF while parsing a list"));
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return std::unexpected(peek_error(JsonErrorKind::kSyntax, "expected `,` or `]`"));
  advance();
  const int next = peek_non_ws();
  if (next == ']') return std::unexpected(peek_error(JsonErrorKind::kSyntax, "trailing comma"));
  if (next == -1)
    return std::unexpected(peek_error(JsonErrorKind::kEof, "EOF while parsing a value"));
  return true;
}

// This is reached after has_next_element returns false. If elements are left unread, "[1,2]" after
// one element reports trailing characters, while ", ]" reports a trailing comma.
JsonResult<void> JsonReader::end_seq() {
  const int c = peek_non_ws();
  if (c == ']') {
    advance();
    return {};
  }
  if (c == -1) return std::unexpected(peek_error(JsonErrorKind::kEof, "EOF while parsing a list"));
  if (c == ',') {
    advance();
    if (peek_non_ws() == ']') {
      return std::unexpected(peek_error(JsonErrorKind::kSyntax, "trailing comma"));
    }
  }
  return std::unexpected(peek_error(JsonErrorKind::kSyntax, "trailing characters"));
}

// The position is left on the key's opening quote, so the caller must advance past it before
// calling read_string_body, as read_any_inner does.
JsonResult<bool> JsonReader::has_next_key(bool& first) {
  const int c = peek_non_ws();
  if (c == -1) {
    return std::unexpected(peek_error(JsonErrorKind::kEof, "EOF while parsing an object"));
  }
  if (c == '}') return false;
  if (first) {
    first = false;
    if (c == '"') return true;
    return std::unexpected(peek_error(JsonErrorKind::kSyntax, "key must be a string"));
  }
  if (c != ',') return std::unexpected(peek_error(JsonErrorKind::kSyntax, "expected `,` or `}`"));
  advance();
  const int next = peek_non_ws();
  if (next == '"') return true;
  if (next == '}') return std::unexpected(peek_error(JsonErrorKind::kSyntax, "trailing comma"));
  if (next == -1)
    return std::unexpected(peek_error(JsonErrorKind::kEof, "EOF while parsing a value"));
  return std::unexpected(peek_error(JsonErrorKind::kSyntax, "key must be a string"));
}

JsonResult<void> JsonReader::parse_colon() {
  const int c = peek_non_ws();
  if (c == ':') {
    advance();
    return {};
  }
  if (c == -1) {
    return std::unexpected(peek_error(JsonErrorKind::kEof, "EOF while parsing an object"));
  }
  return std::unexpected(peek_error(JsonErrorKind::kSyntax, "expected `:`"));
}

JsonResult<void> JsonReader::end_map() {
  const int c = peek_non_ws();
  if (c == '}') {
    advance();
    return {};
  }
  // A comma here, where has_next_key would have accepted another key, is reported as a trailing
  // comma.
  if (c == ',') return std::unexpected(peek_error(JsonErrorKind::kSyntax, "trailing comma"));
  if (c == -1) {
    return std::unexpected(peek_error(JsonErrorKind::kEof, "EOF while parsing an object"));
  }
  return std::unexpected(peek_error(JsonErrorKind::kSyntax, "trailing characters"));
}

JsonResult<void> JsonReader::finish() {
  // Only whitespace may follow the top value.
  if (peek_non_ws() != -1) {
    return std::unexpected(peek_error(JsonErrorKind::kSyntax, "trailing characters"));
  }
  return {};
}

JsonResult<Json> JsonReader::read_any() { return read_any_inner(); }

// The value is built and then dropped, so skipped values pass the same depth, string and number
// checks as values that are read.
JsonResult<void> JsonReader::skip_any() {
  auto v = read_any_inner();
  if (!v) return std::unexpected(v.error());
  return {};
}

JsonResult<Json> JsonReader::read_any_inner() {
  const int c = peek_non_ws();
  switch (c) {
    case -1:
      return std::unexpected(peek_error(JsonErrorKind::kEof, "EOF while parsing a value"));
    case 'n':
      advance();
      if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
      return Json(nullptr);
    case 't':
      advance();
      if (auto r = parse_ident("rue"); !r) return std::unexpected(r.error());
      return Json(true);
    case 'f':
      advance();
      if (auto r = parse_ident("alse"); !r) return std::unexpected(r.error());
      return Json(false);
    case '-':
      // The '-' is consumed here so that read_number's start offset steps back onto it.
      advance();
      return read_number(true);
    case '"': {
      advance();
      auto s = read_string_body();
      if (!s) return std::unexpected(s.error());
      return Json(std::move(*s));
    }
    case '[': {
      // The depth is checked before the bracket is consumed, so a depth error points at the
      // bracket itself.
      if (auto r = enter(); !r) return std::unexpected(r.error());
      advance();
      Json array = Json::array();
      bool first = true;
      for (size_t index = 0;; ++index) {
        auto more = has_next_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        // The index is pushed before the element is read, so an error inside the element captures
        // a path that ends in it. The step is popped only when the element succeeds.
        push_index(index);
        auto element = read_any_inner();
        if (!element) return std::unexpected(element.error());
        pop_step();
        array.push_back(std::move(*element));
      }
      if (auto r = end_seq(); !r) return std::unexpected(r.error());
      leave();
      return array;
    }
    case '{': {
      if (auto r = enter(); !r) return std::unexpected(r.error());
      advance();
      Json object = Json::object();
      auto& members = object.get_ref<Json::object_t&>();
      bool first = true;
      while (true) {
        auto more = has_next_key(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        // This skips the opening quote that has_next_key stopped on.
        advance();
        auto key = read_string_body();
        if (!key) return std::unexpected(key.error());
        if (auto r = parse_colon(); !r) return std::unexpected(r.error());
        push_key(*key);
        auto member = read_any_inner();
        if (!member) return std::unexpected(member.error());
        pop_step();
        // The object map orders its keys bytewise whatever their input order, so {"b":1,"a":2}
        // comes back with "a" first.
        members.insert_or_assign(std::move(*key), std::move(*member));  // last value wins
      }
      if (auto r = end_map(); !r) return std::unexpected(r.error());
      leave();
      return object;
    }
    default:
      // Only a digit can start a non-negative number, so '+' or '.' gives "expected value".
      if (c >= '0' && c <= '9') return read_number(false);
      return std::unexpected(peek_error(JsonErrorKind::kSyntax, "expected value"));
  }
}

}  // namespace quor::canonical
