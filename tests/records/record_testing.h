#pragma once

// Helpers shared by the record tests: build record texts from (key, raw JSON) members, and
// render results as text so failures show what was read or which error came back.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "canonical/json.h"
#include "canonical/json_reader.h"
#include "canonical/json_writer.h"

namespace quor::records::testing {

// Members of a record text in order: key and the value's raw JSON text.
using Members = std::vector<std::pair<std::string, std::string>>;

inline std::string object_of(const Members& members) {
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) out += ',';
    out += '"' + members[i].first + "\":" + members[i].second;
  }
  return out + "}";
}

// The array form holding the first `count` values.
inline std::string array_of(const Members& members, size_t count) {
  std::string out = "[";
  for (size_t i = 0; i < count && i < members.size(); ++i) {
    if (i) out += ',';
    out += members[i].second;
  }
  return out + "]";
}
inline std::string array_of(const Members& members) { return array_of(members, members.size()); }

inline Members without(Members members, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::erase_if(members, [&](const auto& m) { return m.first == key; });
  }
  return members;
}

// Replaces the value of `key`, or appends the member when the key is not there.
inline Members with(Members members, std::string_view key, std::string raw) {
  for (auto& m : members) {
    if (m.first == key) {
      m.second = std::move(raw);
      return members;
    }
  }
  members.emplace_back(std::string(key), std::move(raw));
  return members;
}

template <class R>
std::string compact(const R& record) {
  std::string out;
  record.write_json(out);
  return out;
}

// A JSON value read by the project's own reader (the text must be valid).
inline Json parse(std::string_view text) {
  JsonReader reader(text);
  return reader.read_any().value();
}

inline std::string value_text(const Json& value) { return to_compact_json(value); }

// The keys of an object value in the order they come out.
inline std::string keys_of(const Json& object) {
  std::string out;
  for (const auto& [key, value] : object.items()) {
    if (!out.empty()) out += ',';
    out += key;
  }
  return out;
}

// The compact text of what was read, or the full error text.
template <class R>
std::string outcome(const JsonResult<R>& result) {
  if (!result) return "error: " + result.error().to_string();
  return compact(*result);
}

template <class R>
std::string error_text(const JsonResult<R>& result) {
  return result ? std::string("<no error>") : result.error().to_string();
}

// " at line 1 column C" where C is the byte offset just past `token`'s first occurrence.
inline std::string after(std::string_view text, std::string_view token) {
  const size_t at = text.find(token);
  return " at line 1 column " +
         std::to_string(at == std::string_view::npos ? 0 : at + token.size());
}

// " at line 1 column C" at the end of `text`.
inline std::string at_end(std::string_view text) {
  return " at line 1 column " + std::to_string(text.size());
}

}  // namespace quor::records::testing
