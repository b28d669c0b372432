/*
 * Turns values into JSON text. append_json_string escapes text and replaces invalid UTF-8,
 * append_double lays out shortest round-trip digits in plain or exponent form, and
 * JsonStream::value walks a Json value recursively through the stream's own comma handling, which
 * the compact writers reuse. The pretty writer adds newlines and two-space indents only around
 * non-empty containers and hands everything else to the compact writer.
 */
#include "canonical/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "canonical/json_stream.h"
#include "util/utf8.h"

namespace quor::canonical {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run_start = 0;  // start of the bytes not yet copied
  size_t i = 0;
  // Copies the pending run of bytes that need no escaping, so plain text is appended in blocks
  // rather than byte by byte; run_start moves past each escape or replacement.
  const auto flush = [&](size_t end) { out.append(text.data() + run_start, end - run_start); };
  while (i < text.size()) {
    // Skip eight plain ASCII bytes at a time: no byte below 0x20, no quote, no backslash and
    // no byte from 0x80 up (SWAR: a byte b is flagged when its high bit is set after the
    // subtraction / xor tricks below).
    while (i + 8 <= text.size()) {
      uint64_t chunk;
      std::memcpy(&chunk, text.data() + i, 8);
      constexpr uint64_t kOnes = 0x0101010101010101ULL;
      constexpr uint64_t kHigh = 0x8080808080808080ULL;
      const auto has_zero = [&](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
      // Subtracting 0x20 from a byte borrows into its high bit only when the byte is below 0x20,
      // e.g. 0x1F gives 0xFF; masking with ~chunk drops bytes already from 0x80. A false flag only
      // costs a bytewise look, since flagged chunks fall through to the single-byte checks below.
      const uint64_t control = (chunk - kOnes * 0x20) & ~chunk & kHigh;  // b < 0x20 (b < 0x80)
      const uint64_t special = has_zero(chunk ^ (kOnes * '"')) | has_zero(chunk ^ (kOnes * '\\'));
      // Any flagged byte ends the fast loop; the chunk is then examined one byte at a time.
      if ((control | special | (chunk & kHigh)) != 0) break;
      i += 8;
    }
    if (i >= text.size()) break;
    const auto c = static_cast<uint8_t>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // A valid multibyte sequence stays in the pending run unchanged.
      const size_t n = util::utf8_sequence_length(text, i);
      if (n) {
        i += n;
        continue;
      }
      // An invalid sequence: copy the pending run, write one U+FFFD, and skip its maximal subpart
      // so each subpart yields exactly one replacement.
      flush(i);
      out += "\xEF\xBF\xBD";
      i += util::utf8_maximal_subpart(text, i);
      run_start = i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++i;
    run_start = i;
  }
  flush(i);
  out += '"';
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Zero is handled here so its sign survives and it reads "0.0" or "-0.0".
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e-07"; then laid out anew.
  char buf[40];
  // Without a precision, to_chars gives the shortest digits that round-trip, e.g. 1234.5 becomes
  // "1.2345e+03".
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  char digits[24];
  size_t n = 0;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits[n++] = c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars does not accept a leading '+', so it is dropped before parsing.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const std::string_view d(digits, n);

  // Plain notation for exponents -5 to 15. For 1.2345e+03, int_len is 4 and n is 5, giving
  // "1234.5"; 1e+02 has n 1, so zeros pad to "100.0"; 1.5e-03 gives "0." plus two zeros plus "15",
  // i.e. "0.0015".
  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= 0) {
      const size_t int_len = static_cast<size_t>(exponent) + 1;
      if (n <= int_len) {
        out += d;
        out.append(int_len - n, '0');
        out += ".0";
      } else {
        out += d.substr(0, int_len);
        out += '.';
        out += d.substr(int_len);
      }
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += d;
    }
    return;
  }
  // Outside that range the point appears only with more than one digit and the exponent is always
  // signed: 1e16 gives "1e+16", 1e-6 gives "1e-6".
  out += d[0];
  if (n > 1) {
    out += '.';
    out += d.substr(1);
  }
  out += 'e';
  out += exponent > 0 ? '+' : '-';
  char ebuf[8];
  const auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, exponent > 0 ? exponent : -exponent);
  out.append(ebuf, er.ptr);
}

std::string format_double(double value) {
  std::string out;
  append_double(out, value);
  return out;
}

JsonStream& JsonStream::value(const Json& json) {
  switch (json.type()) {
    // Null, discarded and binary values are all written as null.
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:  // never produced by this code base
      return null();
    case Json::value_t::boolean:
      return boolean(json.get<bool>());
    case Json::value_t::number_unsigned:
      return number(json.get<uint64_t>());
    case Json::value_t::number_integer:
      return number(json.get<int64_t>());
    case Json::value_t::number_float:
      return number(json.get<double>());
    case Json::value_t::string:
      return string(json.get_ref<const std::string&>());
    case Json::value_t::array:
      begin_array();
      for (const auto& element : json) value(element);
      return end_array();
    case Json::value_t::object:
      // std::map keeps keys in ascending unsigned-byte order already.
      begin_object();
      for (const auto& [name, member] : json.get_ref<const Json::object_t&>()) {
        key(name);
        value(member);
      }
      return end_object();
  }
  return null();
}

void append_json_value(std::string& out, const Json& value) { JsonStream(out).value(value); }

std::string to_compact_json(const Json& value) {
  std::string out;
  append_json_value(out, value);
  return out;
}

namespace {

void append_indent(std::string& out, size_t depth) { out.append(depth * 2, ' '); }

// Each depth level indents by two spaces; nested members are written at depth + 1, and the closing
// bracket goes back to the container's own depth.
void append_pretty(std::string& out, const Json& value, size_t depth) {
  if (value.is_object() && !value.empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ",\n";
      first = false;
      append_indent(out, depth + 1);
      append_json_string(out, key);
      out += ": ";
      append_pretty(out, member, depth + 1);
    }
    out += '\n';
    append_indent(out, depth);
    out += '}';
  } else if (value.is_array() && !value.empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ",\n";
      first = false;
      append_indent(out, depth + 1);
      append_pretty(out, element, depth + 1);
    }
    out += '\n';
    append_indent(out, depth);
    out += ']';
  } else {
    // Scalars and empty containers: the compact form is the pretty form.
    append_json_value(out, value);
  }
}

}  // namespace

std::string to_pretty_json(const Json& value) {
  std::string out;
  append_pretty(out, value, 0);
  return out;
}

}  // namespace quor::canonical
