#pragma once

// One governed project or room, with the outcome of the last classification of its files.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "canonical/json_reader.h"
#include "records/codec.h"
#include "records/json_names.h"
#include "records/timestamp.h"

namespace quor::records {

// Readers need only id, name, kind and created_at in an object; the member initializers
// below are the read defaults of the other fields (repo and last_sync_at have none: an
// array must hold them, as null when absent).
struct ProjectRecord {
  static constexpr std::string_view kTypeName = "ProjectRecord";

  std::string id;
  std::string name;
  std::string kind;  // "workspace", "github" or "computer_use"
  std::optional<std::string> repo;
  std::vector<std::string> agents;
  std::optional<std::string> system;
  Timestamp created_at;
  std::optional<Timestamp> last_sync_at;
  bool observing = false;
  uint64_t classified_files = 0;
  bool classified_truncated = false;
  std::map<std::string, uint64_t> class_counts;         // action class name -> files
  std::map<std::string, uint64_t> data_surface_counts;  // data surface name -> files
  std::optional<Timestamp> classified_at;
  std::optional<std::string> classify_error;
  std::string skill_id;  // empty when none is set

  static std::span<const FieldSpec<ProjectRecord>> fields();

  Json to_value() const;
  void write_json(std::string& out) const;
  // A projects row (text only).
  static JsonResult<ProjectRecord> from_json(std::string_view input);
  ProjectRecord clone() const { return *this; }
};

}  // namespace quor::records
