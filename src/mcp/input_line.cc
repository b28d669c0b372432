#include "mcp/input_line.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <system_error>

namespace quor::mcp {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a hex digit, or -1.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes a number may hold; a number is a longest run of them.
bool is_number_byte(char c) {
  return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The length of the JSON number at the start of `text` (-?(0|[1-9][0-9]*)(.[0-9]+)?
// ([eE][+-]?[0-9]+)?), or 0 when none starts there.
size_t number_length(std::string_view text) {
  size_t i = 0;
  const auto digits = [&] {
    const size_t from = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    return i > from;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (i >= text.size() || !is_digit(text[i]) || !digits()) {
    return 0;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return 0;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return 0;
  }
  return i;
}

// Whether a JSON number is beyond a double, as the JSON reader judges it (underflow reads as
// zero and is no error).
bool overflows_double(std::string_view number) {
  double value = 0;
  const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
  if (result.ec != std::errc::result_out_of_range) return false;
  const std::string copy(number);
  return std::isinf(std::strtod(copy.c_str(), nullptr));
}

// The code unit of the escape "\uXXXX" at `at`, or nothing.
std::optional<unsigned> unicode_escape(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hex_value(text[i]);
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<unsigned>(digit);
  }
  return unit;
}

bool is_high_surrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

LineRead read_input_line(std::istream& in, std::string& line, bool& terminated, size_t max_bytes) {
  line.clear();
  terminated = false;
  std::streambuf* buffer = in.rdbuf();
  bool any = false;
  for (;;) {
    const int c = buffer->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      return any ? LineRead::kLine : LineRead::kEnd;
    }
    any = true;
    if (c == '\n') {
      terminated = true;
      return LineRead::kLine;
    }
    if (line.size() == max_bytes) return LineRead::kTooLong;
    // Doubled up to a mebibyte, then made the cap at once: the pages of so large a buffer are
    // only taken as the line fills them, and a long line is never copied into a larger one.
    if (line.size() == line.capacity()) {
      line.reserve(line.capacity() < (1 << 20) ? 2 * line.capacity() : max_bytes);
    }
    line.push_back(static_cast<char>(c));
  }
}

MendedLine mend_line(std::string_view line) {
  MendedLine mended;
  size_t kept = 0;  // bytes of `line` before this are in mended.text
  const auto replace = [&](size_t from, size_t to, std::string_view with) {
    mended.text.append(line.substr(kept, from - kept));
    mended.text.append(with);
    kept = to;
    mended.changed = true;
  };
  bool in_string = false;
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
        ++i;
      } else if (c != '\\') {
        ++i;
      } else if (const auto unit = unicode_escape(line, i)) {
        if (is_high_surrogate(*unit)) {
          const auto next = unicode_escape(line, i + 6);
          if (next && is_low_surrogate(*next)) {
            i += 12;  // a pair
            continue;
          }
        } else if (!is_low_surrogate(*unit)) {
          i += 6;
          continue;
        }
        replace(i, i + 6, "\\ufffd");
        i += 6;
      } else {
        i += 2;  // another escape, good or bad: the reader judges it
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      ++i;
    } else if (c == '-' || is_digit(c)) {
      size_t end = i;
      while (end < line.size() && is_number_byte(line[end])) ++end;
      const std::string_view run = line.substr(i, end - i);
      // Only a whole number is changed, and into another value: what is not JSON stays so.
      if (number_length(run) == run.size() && overflows_double(run)) {
        replace(i, end, "null");
        mended.out_of_range = true;
      }
      i = end;
    } else {
      ++i;
    }
  }
  if (mended.changed) mended.text.append(line.substr(kept));
  return mended;
}

bool is_json_text(std::string_view text) {
  std::string open;  // the containers entered, innermost last: '[' or '{'
  size_t i = 0;
  const auto skip_space = [&] {
    while (i < text.size() && is_json_space(text[i])) ++i;
  };
  const auto string = [&] {
    if (i >= text.size() || text[i] != '"') return false;
    for (++i; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '"') {
        ++i;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (++i >= text.size()) return false;
      if (text[i] == 'u') {
        if (!unicode_escape(text, i - 1)) return false;
        i += 4;
      } else if (std::string_view("\"\\/bfnrt").find(text[i]) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  };
  // After a "{" or a ",": a key, its colon.
  const auto key = [&] {
    skip_space();
    if (!string()) return false;
    skip_space();
    if (i >= text.size() || text[i] != ':') return false;
    ++i;
    return true;
  };

  for (;;) {
    // A value.
    skip_space();
    if (i >= text.size()) return false;
    const char c = text[i];
    if (c == '[' || c == '{') {
      ++i;
      skip_space();
      if (i < text.size() && text[i] == (c == '[' ? ']' : '}')) {
        ++i;
      } else {
        open.push_back(c);
        if (c == '{' && !key()) return false;
        continue;
      }
    } else if (c == '"') {
      if (!string()) return false;
    } else if (c == '-' || is_digit(c)) {
      const size_t length = number_length(text.substr(i));
      if (length == 0) return false;
      i += length;
    } else {
      bool literal = false;
      for (const std::string_view word : {"true", "false", "null"}) {
        if (text.substr(i, word.size()) == word) {
          i += word.size();
          literal = true;
          break;
        }
      }
      if (!literal) return false;
    }
    // After a value: the end of containers, or a comma before the next value.
    for (;;) {
      skip_space();
      if (open.empty()) return i == text.size();
      if (i >= text.size()) return false;
      if (text[i] == ',') {
        ++i;
        if (open.back() == '{' && !key()) return false;
        break;
      }
      if (text[i] != (open.back() == '[' ? ']' : '}')) return false;
      ++i;
      open.pop_back();
    }
  }
}

}  // namespace quor::mcp
