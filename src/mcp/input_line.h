#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

// The connector's input lines before they are read as JSON: read with a cap on their length,
// and mended where a line is valid JSON that the project's JSON reader refuses, so that valid
// JSON from the agent never ends the connector.
namespace quor::mcp {

// Longest input line, its line end aside. A longer line ends the connector, as a line that is
// not JSON does, and no more of it than this is held.
inline constexpr size_t kMaxLineBytes = 64 * 1024 * 1024;

enum class LineRead {
  kLine,     // a line, with or without a "\n" after it
  kEnd,      // the input ended before any byte of a line
  kTooLong,  // more than the cap before its "\n"; the rest of it is left unread
};

// Reads the next line into `line` without its "\n" (a "\r" before it is kept); `terminated`
// tells whether it had one. Reads the stream's buffer directly and sets eofbit at the end.
LineRead read_input_line(std::istream& in, std::string& line, bool& terminated,
                         size_t max_bytes = kMaxLineBytes);

// What the JSON reader refuses although the JSON grammar allows it, changed so that the reader
// takes it: a lone surrogate escape ("\ud83d" alone, as a client writes a string cut inside an
// emoji) becomes "\ufffd", and a number too large for a double becomes null, which
// `out_of_range` reports. Whether the line is JSON is left to the reader: the changes turn no
// text that is not JSON into JSON.
struct MendedLine {
  bool changed = false;
  std::string text;  // the changed line; empty when nothing changed
  bool out_of_range = false;
};
MendedLine mend_line(std::string_view line);

// Whether `text` is one JSON value, with JSON white space around it at most, by the grammar
// alone: no limit on nesting, any number however large, any escape. The text is UTF-8 already.
bool is_json_text(std::string_view text);

}  // namespace quor::mcp
