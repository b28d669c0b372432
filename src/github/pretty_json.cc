/*
 * Renders JSON recursively with two-space indentation. append_pretty writes non-empty objects and
 * arrays itself, one member per line at depth + 1, and passes scalars and empty containers to the
 * canonical compact writer.
 */
#include "github/pretty_json.h"

#include "canonical/json_writer.h"

namespace quor::github {
namespace {

void append_indent(std::string& out, size_t depth) { out.append(depth * 2, ' '); }

void append_pretty(std::string& out, const canonical::Json& value, size_t depth) {
  if (value.is_object() && !value.empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      // A separator comes before every member but the first, so no trailing comma is written;
      // {"a":1} at depth 0 becomes "{\n  \"a\": 1\n}".
      if (!first) out += ",\n";
      first = false;
      append_indent(out, depth + 1);
      canonical::append_json_string(out, key);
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
    canonical::append_json_value(out, value);
  }
}

}  // namespace

std::string to_pretty_json(const canonical::Json& value) {
  std::string out;
  append_pretty(out, value, 0);
  return out;
}

}  // namespace quor::github
