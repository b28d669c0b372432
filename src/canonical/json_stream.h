#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "canonical/json.h"
#include "canonical/json_writer.h"

namespace quor::canonical {

// Writes one JSON text front to back, compact, in the order it is told: the members of an
// object in the order their keys come, so a document keeps a fixed key order that a sorted
// value could not. It places the commas and colons; the caller keeps the shape (a key before
// each member's value, every begin ended, one value at the top), which is not checked.
//
// Texts are written by append_json_string, doubles by append_double, integers in decimal, a
// Json value as append_json_value writes it (keys sorted); raw() takes text that is one
// serialised value already (a stored record) and copies it as it is.
//
// The text is appended to a string the caller owns. With a sink, flush() hands that string to
// the sink whenever it holds `piece_bytes` or more, so that a long document leaves in pieces
// while it is written; the sink takes what it will (usually all, clearing the string) and
// what stays is written on after. Nothing is flushed on its own: the caller marks the places.
class JsonStream {
 public:
  using Sink = std::function<void(std::string& text)>;

  explicit JsonStream(std::string& out) : out_(&out) {}
  JsonStream(std::string& out, size_t piece_bytes, Sink sink)
      : out_(&out), piece_bytes_(piece_bytes), sink_(std::move(sink)) {}
  JsonStream(const JsonStream&) = delete;
  JsonStream& operator=(const JsonStream&) = delete;

  JsonStream& begin_object() { return open('{'); }
  JsonStream& end_object() { return close('}'); }
  JsonStream& begin_array() { return open('['); }
  JsonStream& end_array() { return close(']'); }

  // The next member's key; its value follows.
  JsonStream& key(std::string_view name) {
    separate();
    append_json_string(*out_, name);
    *out_ += ':';
    after_value_ = false;
    return *this;
  }

  JsonStream& string(std::string_view text) {
    separate();
    append_json_string(*out_, text);
    return done();
  }
  template <std::integral T>
  requires(!std::same_as<T, bool>) JsonStream& number(T value) {
    separate();
    char buffer[24];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_->append(buffer, written.ptr);
    return done();
  }
  JsonStream& number(double value) {
    separate();
    append_double(*out_, value);
    return done();
  }
  JsonStream& boolean(bool value) {
    separate();
    *out_ += value ? "true" : "false";
    return done();
  }
  JsonStream& null() {
    separate();
    *out_ += "null";
    return done();
  }
  // Compact, with object keys in ascending bytewise order.
  JsonStream& value(const Json& json);
  // `json` is one whole serialised value.
  JsonStream& raw(std::string_view json) {
    separate();
    *out_ += json;
    return done();
  }
  // Where one value may be appended by a writer of its own (e.g. a record's field writer):
  // the separator is placed, and the caller appends exactly one whole value to the text.
  std::string& value_text() {
    separate();
    done();
    return *out_;
  }

  // Hands the text to the sink once it holds a piece or more; without a sink, nothing.
  void flush() {
    if (sink_ && out_->size() >= piece_bytes_) sink_(*out_);
  }

 private:
  // A comma is due before a key or a value exactly when the last thing written was a value
  // (a scalar, raw text or a closed container); not after an opening or a key.
  void separate() {
    if (after_value_) *out_ += ',';
  }
  JsonStream& done() {
    after_value_ = true;
    return *this;
  }
  JsonStream& open(char bracket) {
    separate();
    *out_ += bracket;
    after_value_ = false;
    return *this;
  }
  JsonStream& close(char bracket) {
    *out_ += bracket;
    return done();
  }

  std::string* out_;
  bool after_value_ = false;
  size_t piece_bytes_ = 0;
  Sink sink_;
};

}  // namespace quor::canonical
