#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "canonical/json.h"

namespace quor::canonical {

// What a reader error is about: well-formed JSON that does not fit (data), malformed text
// (syntax), or text that ends inside a value (end of input).
enum class JsonErrorKind { kData, kSyntax, kEof };

struct JsonError {
  JsonErrorKind kind = JsonErrorKind::kSyntax;
  std::string message;  // without the position
  size_t line = 0;      // 1-based
  size_t column = 0;    // bytes since the last line feed before the position

  // message + " at line L column C".
  std::string to_string() const;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

// One step of the path to the value being read (field-path reader only).
struct PathStep {
  enum Kind { kKey, kIndex, kVariant, kUnnamed };
  Kind kind = kKey;
  std::string key;   // kKey, kVariant
  size_t index = 0;  // kIndex
};

// ".", or the steps outside in: key, "[i]", variant, "?" with '.' before every non-index step
// but the first (name[2].field).
std::string path_text(const std::vector<PathStep>& path);
// True when the path names no step a reader could show (empty, or only unnamed steps).
bool path_is_silent(const std::vector<PathStep>& path);

// Pull reader over the bytes of one JSON text. It keeps number kinds (u64 for integers from
// 0 up, i64 for negative integers, double otherwise), validates UTF-8 inside strings, limits
// nesting to 127 levels and reports errors with their line and column. Positions follow one
// rule: an error about the byte just consumed is reported after it, an error about the next
// byte is reported as if that byte had been consumed.
class JsonReader {
 public:
  static constexpr int kMaxDepth = 127;

  explicit JsonReader(std::string_view input, bool track_path = false);

  // --- low level -------------------------------------------------------------------------
  // Skips JSON whitespace; returns the next byte without consuming it, or -1 at the end.
  int peek_non_ws();
  void advance() { ++pos_; }
  size_t offset() const { return pos_; }
  std::string_view input() const { return input_; }

  // Errors positioned at the current offset, or one byte further (the "peeked" byte).
  JsonError error(JsonErrorKind kind, std::string message);
  JsonError peek_error(JsonErrorKind kind, std::string message);
  JsonError data_error(std::string message) {
    return error(JsonErrorKind::kData, std::move(message));
  }

  // The invalid-type error for the value that starts here: a scalar is consumed and the error
  // names it ("string \"x\"", "integer `5`", "null", ...); '[' and '{' are not consumed
  // ("sequence", "map"); anything else gives the syntax error the text deserves.
  JsonError invalid_type(std::string_view expected);

  // --- nesting ---------------------------------------------------------------------------
  // Call on '[' or '{' before consuming it; fails with "recursion limit exceeded".
  JsonResult<void> enter();
  void leave() { --depth_; }

  // --- values ----------------------------------------------------------------------------
  // Reads a string value (after whitespace); other kinds fail as invalid type with `expected`.
  JsonResult<std::string> read_string(std::string_view expected = "a string");
  // Reads the body of a string whose opening quote has already been consumed.
  JsonResult<std::string> read_string_body();
  JsonResult<bool> read_bool();
  JsonResult<uint64_t> read_u64();
  JsonResult<uint32_t> read_u32();
  JsonResult<Json> read_any();
  JsonResult<void> skip_any();
  // Optional slot: after whitespace, "null" gives false (absent, consumed), anything else true
  // (nothing consumed). A token starting with 'n' that is not null fails ("expected ident").
  JsonResult<bool> read_present();
  // Consumes the identifier rest (after its first letter), e.g. "ull" of null.
  JsonResult<void> parse_ident(std::string_view rest);

  // --- containers ------------------------------------------------------------------------
  // After '[' was consumed: true when another element follows (commas handled), false at ']'
  // (not consumed). `first` is the caller's flag, cleared on the first element.
  JsonResult<bool> has_next_element(bool& first);
  // Consumes the ']' closing an array; errors for extra elements or a trailing comma.
  JsonResult<void> end_seq();
  // After '{' was consumed: true when a key follows (positioned at its quote), false at '}'.
  JsonResult<bool> has_next_key(bool& first);
  JsonResult<void> parse_colon();
  JsonResult<void> end_map();

  // Stored rows: only whitespace may follow the value ("trailing characters").
  JsonResult<void> finish();

  // --- field path ------------------------------------------------------------------------
  void push_key(std::string_view key) {
    if (track_path_) path_.push_back({PathStep::kKey, std::string(key), 0});
  }
  void push_index(size_t index) {
    if (track_path_) path_.push_back({PathStep::kIndex, {}, index});
  }
  void push_variant(std::string_view name) {
    if (track_path_) path_.push_back({PathStep::kVariant, std::string(name), 0});
  }
  void pop_step() {
    if (track_path_) path_.pop_back();
  }
  // The path at the first error made while tracking (the innermost failing value).
  const std::vector<PathStep>& failed_path() const { return failed_path_; }

 private:
  JsonError make_error(JsonErrorKind kind, std::string message, size_t at);
  JsonResult<Json> read_number(bool negative);
  JsonResult<Json> read_any_inner();
  JsonResult<uint32_t> decode_hex4();

  std::string_view input_;
  size_t pos_ = 0;
  int depth_ = 0;
  bool track_path_ = false;
  bool path_captured_ = false;
  std::vector<PathStep> path_;
  std::vector<PathStep> failed_path_;
};

// Debug-style description of a JSON value found where another kind was expected.
std::string describe_unexpected(const Json& value);

}  // namespace quor::canonical
