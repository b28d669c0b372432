#pragma once

// The one field-descriptor driver behind every record: a record lists its fields once
// (`static std::span<const FieldSpec<R>> fields()`, in declaration order) and this file reads
// both shapes (object and array), writes the compact text, builds the value form and the
// debug text from that list.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "canonical/json.h"
#include "canonical/json_reader.h"
#include "canonical/json_stream.h"
#include "canonical/json_writer.h"
#include "records/json_names.h"
#include "records/timestamp.h"

namespace quor::records {

// What a reader does when a field's key or array element is missing.
enum class Presence {
  kRequired,  // object: "missing field"; array: "invalid length"
  kOptional,  // object: absent; array: "invalid length" (must stand as null)
  kDefault,   // object and array: the record's default-constructed value
};

template <class R>
struct FieldSpec {
  std::string_view key;
  Presence presence = Presence::kRequired;
  bool omit_when_absent = false;  // left out of every written form when absent
  JsonResult<void> (*read)(JsonReader&, R&) = nullptr;
  void (*write)(std::string&, const R&) = nullptr;
  Json (*value)(const R&) = nullptr;
  bool (*absent)(const R&) = nullptr;
  void (*debug)(std::string&, const R&) = nullptr;
  // Appends the canonical text of the field's value (what the value form would give).
  void (*canonical)(std::string&, const R&) = nullptr;
};

// A record type: an aggregate with a field list and a type name ("CanonicalActionEnvelope").
template <class R>
concept Record = requires {
  { R::fields() } -> std::convertible_to<std::span<const FieldSpec<R>>>;
  { R::kTypeName } -> std::convertible_to<std::string_view>;
};

// An enumeration class of records/enums.h.
template <class E>
concept RecordEnum = requires(const E e, JsonReader& r, std::string& out) {
  { E::from_json(r) } -> std::same_as<JsonResult<E>>;
  e.write_json(out);
  { e.name() } -> std::convertible_to<std::string_view>;
};

// Appends the canonical text of a field value: the same bytes as canonical_json of its value
// form, written directly (records with their keys sorted). Defined below.
template <class T>
void append_canonical(std::string& out, const T& value);

// Debug-quoted text ("a\"b"), as diagnostic output shows texts.
void append_debug_text(std::string& out, std::string_view text);

template <class T>
struct Codec;

// "[a,b]" with each element written by `element`.
template <class List, class Writer>
void append_list(std::string& out, const List& list, Writer element) {
  canonical::JsonStream json(out);
  json.begin_array();
  for (const auto& e : list) element(json.value_text(), e);
  json.end_array();
}

// {"k":v,...} in the map's order (ascending bytewise for std::map), values by `value_writer`.
template <class Map, class Writer>
void append_text_map(std::string& out, const Map& map, Writer value_writer) {
  canonical::JsonStream json(out);
  json.begin_object();
  for (const auto& [k, v] : map) value_writer(json.key(k).value_text(), v);
  json.end_object();
}

template <>
struct Codec<std::string> {
  static JsonResult<std::string> read(JsonReader& r) { return r.read_string(); }
  static void write(std::string& out, const std::string& v) { append_json_string(out, v); }
  static Json value(const std::string& v) { return Json(v); }
  static void debug(std::string& out, const std::string& v) { append_debug_text(out, v); }
};

template <>
struct Codec<bool> {
  static JsonResult<bool> read(JsonReader& r) { return r.read_bool(); }
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
  static Json value(bool v) { return Json(v); }
  static void debug(std::string& out, bool v) { out += v ? "true" : "false"; }
};

template <>
struct Codec<uint32_t> {
  static JsonResult<uint32_t> read(JsonReader& r) { return r.read_u32(); }
  static void write(std::string& out, uint32_t v) { out += std::to_string(v); }
  static Json value(uint32_t v) { return Json(uint64_t{v}); }
  static void debug(std::string& out, uint32_t v) { out += std::to_string(v); }
};

template <>
struct Codec<uint64_t> {
  static JsonResult<uint64_t> read(JsonReader& r) { return r.read_u64(); }
  static void write(std::string& out, uint64_t v) { out += std::to_string(v); }
  static Json value(uint64_t v) { return Json(v); }
  static void debug(std::string& out, uint64_t v) { out += std::to_string(v); }
};

inline constexpr std::string_view kTimestampExpected = "an RFC 3339 formatted date and time string";

template <>
struct Codec<Timestamp> {
  static JsonResult<Timestamp> read(JsonReader& r) {
    auto text = r.read_string(kTimestampExpected);
    if (!text) return std::unexpected(std::move(text.error()));
    auto ts = parse_rfc3339(*text);
    if (!ts) return std::unexpected(r.data_error(std::move(ts.error())));
    return *ts;
  }
  static void write(std::string& out, const Timestamp& v) {
    out += '"';
    append_rfc3339(out, v);
    out += '"';
  }
  static Json value(const Timestamp& v) { return Json(format_rfc3339(v)); }
  static void debug(std::string& out, const Timestamp& v) { append_rfc3339(out, v); }
};

// Any JSON value, null included.
template <>
struct Codec<Json> {
  static JsonResult<Json> read(JsonReader& r) { return r.read_any(); }
  static void write(std::string& out, const Json& v) { append_json_value(out, v); }
  static Json value(const Json& v) { return v; }
  static void debug(std::string& out, const Json& v) { append_json_value(out, v); }
};

template <RecordEnum E>
struct Codec<E> {
  static JsonResult<E> read(JsonReader& r) { return E::from_json(r); }
  static void write(std::string& out, const E& v) { v.write_json(out); }
  static Json value(const E& v) { return Json(std::string(v.name())); }
  static void debug(std::string& out, const E& v) {
    if constexpr (requires { v.debug_name(); }) {
      out += v.debug_name();
    } else {
      out += v.name();
    }
  }
};

// Optional value: null (or, in an object, a missing key) is absent.
template <class T>
struct Codec<std::optional<T>> {
  static JsonResult<std::optional<T>> read(JsonReader& r) {
    auto present = r.read_present();
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) return std::optional<T>();
    auto v = Codec<T>::read(r);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }
  static void write(std::string& out, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(out, *v);
    } else {
      out += "null";
    }
  }
  static Json value(const std::optional<T>& v) { return v ? Codec<T>::value(*v) : Json(nullptr); }
  static void debug(std::string& out, const std::optional<T>& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    Codec<T>::debug(out, *v);
    out += ')';
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static JsonResult<std::vector<T>> read(JsonReader& r) {
    const int c = r.peek_non_ws();
    if (c != '[') return std::unexpected(r.invalid_type("a sequence"));
    if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
    r.advance();
    std::vector<T> out;
    bool first = true;
    for (size_t index = 0;; ++index) {
      auto more = r.has_next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      r.push_index(index);
      auto element = Codec<T>::read(r);
      if (!element) return std::unexpected(std::move(element.error()));
      r.pop_step();
      out.push_back(std::move(*element));
    }
    if (auto e = r.end_seq(); !e) return std::unexpected(std::move(e.error()));
    r.leave();
    return out;
  }
  static void write(std::string& out, const std::vector<T>& v) {
    append_list(out, v, [](std::string& o, const T& e) { Codec<T>::write(o, e); });
  }
  static Json value(const std::vector<T>& v) {
    Json array = Json::array();
    for (const auto& e : v) array.push_back(Codec<T>::value(e));
    return array;
  }
  static void debug(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      Codec<T>::debug(out, v[i]);
    }
    out += ']';
  }
};

// Map from text: a JSON object; a repeated key keeps its last value. std::map keeps the keys
// in ascending bytewise order, which is the order both writers need.
template <class T>
struct Codec<std::map<std::string, T>> {
  using Map = std::map<std::string, T>;
  static JsonResult<Map> read(JsonReader& r) {
    const int c = r.peek_non_ws();
    if (c != '{') return std::unexpected(r.invalid_type("a map"));
    if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
    r.advance();
    Map out;
    bool first = true;
    while (true) {
      auto more = r.has_next_key(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      r.advance();
      auto key = r.read_string_body();
      if (!key) return std::unexpected(std::move(key.error()));
      if (auto e = r.parse_colon(); !e) return std::unexpected(std::move(e.error()));
      r.push_key(*key);
      auto v = Codec<T>::read(r);
      if (!v) return std::unexpected(std::move(v.error()));
      r.pop_step();
      out.insert_or_assign(std::move(*key), std::move(*v));
    }
    if (auto e = r.end_map(); !e) return std::unexpected(std::move(e.error()));
    r.leave();
    return out;
  }
  static void write(std::string& out, const Map& m) {
    append_text_map(out, m, [](std::string& o, const T& v) { Codec<T>::write(o, v); });
  }
  static Json value(const Map& m) {
    Json object = Json::object();
    for (const auto& [k, v] : m) object[k] = Codec<T>::value(v);
    return object;
  }
  static void debug(std::string& out, const Map& m) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out += ", ";
      first = false;
      append_debug_text(out, k);
      out += ": ";
      Codec<T>::debug(out, v);
    }
    out += '}';
  }
};

// ---- the record driver -------------------------------------------------------------------

template <Record R>
std::string record_expecting() {
  return "struct " + std::string(R::kTypeName);
}

template <Record R>
JsonResult<R> read_record(JsonReader& r) {
  const auto fields = R::fields();
  const int c = r.peek_non_ws();
  if (c == -1) {
    return std::unexpected(r.peek_error(JsonErrorKind::kEof, "EOF while parsing a value"));
  }
  R rec{};
  if (c == '{') {
    if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
    r.advance();
    uint64_t seen = 0;  // records have far fewer than 64 fields
    bool first = true;
    while (true) {
      auto more = r.has_next_key(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      r.advance();
      auto key = r.read_string_body();
      if (!key) return std::unexpected(std::move(key.error()));
      size_t index = fields.size();
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key == *key) {
          index = i;
          break;
        }
      }
      if (index < fields.size() && (seen >> index & 1)) {
        r.peek_non_ws();
        return std::unexpected(r.data_error("duplicate field `" + *key + "`"));
      }
      if (auto e = r.parse_colon(); !e) return std::unexpected(std::move(e.error()));
      r.push_key(*key);
      if (index == fields.size()) {
        if (auto e = r.skip_any(); !e) return std::unexpected(std::move(e.error()));
      } else {
        if (auto e = fields[index].read(r, rec); !e) return std::unexpected(std::move(e.error()));
        seen |= uint64_t{1} << index;
      }
      r.pop_step();
    }
    auto closed = r.end_map();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (!(seen >> i & 1) && fields[i].presence == Presence::kRequired) {
        return std::unexpected(r.data_error("missing field `" + std::string(fields[i].key) + "`"));
      }
    }
    if (!closed) return std::unexpected(std::move(closed.error()));
    r.leave();
    return rec;
  }
  if (c == '[') {
    if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
    r.advance();
    bool first = true;
    for (size_t i = 0; i < fields.size(); ++i) {
      auto more = r.has_next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        // The array ended: later fields with a read default take it; the first other one fails.
        for (size_t j = i; j < fields.size(); ++j) {
          if (fields[j].presence != Presence::kDefault) {
            (void)r.end_seq();
            return std::unexpected(r.data_error("invalid length " + std::to_string(j) +
                                                ", expected " + record_expecting<R>() + " with " +
                                                std::to_string(fields.size()) +
                                                (fields.size() == 1 ? " element" : " elements")));
          }
        }
        break;
      }
      r.push_index(i);
      if (auto e = fields[i].read(r, rec); !e) return std::unexpected(std::move(e.error()));
      r.pop_step();
    }
    if (auto e = r.end_seq(); !e) return std::unexpected(std::move(e.error()));
    r.leave();
    return rec;
  }
  return std::unexpected(r.invalid_type(record_expecting<R>()));
}

template <Record R>
void write_record(std::string& out, const R& rec) {
  canonical::JsonStream json(out);
  json.begin_object();
  for (const auto& f : R::fields()) {
    if (f.omit_when_absent && f.absent(rec)) continue;
    f.write(json.key(f.key).value_text(), rec);
  }
  json.end_object();
}

template <Record R>
Json record_to_value(const R& rec) {
  Json object = Json::object();
  for (const auto& f : R::fields()) {
    if (f.omit_when_absent && f.absent(rec)) continue;
    object[std::string(f.key)] = f.value(rec);
  }
  return object;
}

// "Name { field: value, ... }".
template <Record R>
void debug_record(std::string& out, const R& rec) {
  out += R::kTypeName;
  out += " { ";
  bool first = true;
  for (const auto& f : R::fields()) {
    if (!first) out += ", ";
    first = false;
    out += f.key;
    out += ": ";
    f.debug(out, rec);
  }
  out += " }";
}

// The canonical text of a record's value form, without building the value: the members in
// ascending bytewise order of their keys, each value canonical.
template <Record R>
void append_record_canonical(std::string& out, const R& rec) {
  static const std::vector<size_t> kOrder = [] {
    const auto fields = R::fields();
    std::vector<size_t> order(fields.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return fields[a].key < fields[b].key; });
    return order;
  }();
  const auto fields = R::fields();
  canonical::JsonStream json(out);
  json.begin_object();
  for (size_t i : kOrder) {
    const auto& f = fields[i];
    if (f.omit_when_absent && f.absent(rec)) continue;
    f.canonical(json.key(f.key).value_text(), rec);
  }
  json.end_object();
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class T>
struct IsTextMap<std::map<std::string, T>> : std::true_type {};

template <class T>
void append_canonical(std::string& out, const T& value) {
  if constexpr (Record<T>) {
    append_record_canonical(out, value);
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      append_canonical(out, *value);
    } else {
      out += "null";
    }
  } else if constexpr (IsVector<T>::value) {
    append_list(out, value, [](std::string& o, const auto& e) { append_canonical(o, e); });
  } else if constexpr (IsTextMap<T>::value) {
    append_text_map(out, value, [](std::string& o, const auto& v) { append_canonical(o, v); });
  } else {
    // Scalars, enumerations and JSON values: the compact text is already canonical.
    Codec<T>::write(out, value);
  }
}

// A stored row: the record, then only whitespace.
template <Record R>
JsonResult<R> record_from_json(std::string_view input) {
  JsonReader reader(input);
  auto rec = read_record<R>(reader);
  if (!rec) return rec;
  if (auto e = reader.finish(); !e) return std::unexpected(std::move(e.error()));
  return rec;
}

// Failure of a request-body read: the path of the innermost failing value and the error.
struct TrackedJsonError {
  std::vector<PathStep> path;
  JsonError error;

  // "path: error at line L column C", or the error text alone for a silent path.
  std::string to_string() const;
};

// A request body: the record's value; what follows it is not examined.
template <Record R>
std::expected<R, TrackedJsonError> record_from_json_tracked(std::string_view body) {
  JsonReader reader(body, /*track_path=*/true);
  auto rec = read_record<R>(reader);
  if (!rec) return std::unexpected(TrackedJsonError{reader.failed_path(), std::move(rec.error())});
  return std::move(*rec);
}

template <Record R>
struct Codec<R> {
  static JsonResult<R> read(JsonReader& r) { return read_record<R>(r); }
  static void write(std::string& out, const R& v) { write_record(out, v); }
  static Json value(const R& v) { return record_to_value(v); }
  static void debug(std::string& out, const R& v) { debug_record(out, v); }
};

// ---- field factory -----------------------------------------------------------------------

template <auto Member>
struct MemberOf;
template <class R, class T, T R::*M>
struct MemberOf<M> {
  using Record = R;
  using Type = T;
};

template <class T>
bool value_is_absent(const T& v) {
  if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else {
    return false;
  }
}

// field<&Rec::member>("key", presence, omit_when_absent)
template <auto Member>
constexpr FieldSpec<typename MemberOf<Member>::Record> field(
    std::string_view key, Presence presence = Presence::kRequired, bool omit_when_absent = false) {
  using R = typename MemberOf<Member>::Record;
  using T = typename MemberOf<Member>::Type;
  return FieldSpec<R>{
      key,
      presence,
      omit_when_absent,
      [](JsonReader& r, R& rec) -> JsonResult<void> {
        auto v = Codec<T>::read(r);
        if (!v) return std::unexpected(std::move(v.error()));
        rec.*Member = std::move(*v);
        return {};
      },
      [](std::string& out, const R& rec) { Codec<T>::write(out, rec.*Member); },
      [](const R& rec) { return Codec<T>::value(rec.*Member); },
      [](const R& rec) { return value_is_absent(rec.*Member); },
      [](std::string& out, const R& rec) { Codec<T>::debug(out, rec.*Member); },
      [](std::string& out, const R& rec) { append_canonical(out, rec.*Member); },
  };
}

}  // namespace quor::records
