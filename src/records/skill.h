#pragma once

// Autonomy bookkeeping: a skill's lane for one action class, the record of one change of a
// lane's authority state, and the skill reference inside it. Every field is required.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "canonical/json.h"
#include "canonical/json_reader.h"
#include "records/codec.h"
#include "records/enums.h"
#include "records/json_names.h"
#include "records/timestamp.h"

namespace quor::records {

struct SkillRef {
  static constexpr std::string_view kTypeName = "SkillRef";

  std::string skill_id;
  std::string version;

  static std::span<const FieldSpec<SkillRef>> fields();

  Json to_value() const;
  void write_json(std::string& out) const;
  static JsonResult<SkillRef> from_json(std::string_view input);
};

// Identified by (skill_id, action_class).
struct SkillLane {
  static constexpr std::string_view kTypeName = "SkillLane";

  std::string skill_id;
  // An action class's JSON name, held as plain text and never validated.
  std::string action_class;
  AuthorityState state;
  uint32_t clean_approvals = 0;
  uint32_t mismatches = 0;
  uint32_t rejects = 0;
  bool promotion_eligible = false;

  static std::span<const FieldSpec<SkillLane>> fields();

  Json to_value() const;
  void write_json(std::string& out) const;
  static JsonResult<SkillLane> from_json(std::string_view input);
};

// The maps keep their keys in ascending bytewise order (std::map); a key repeated inside a
// map when read keeps its last value.
struct AutonomyTransition {
  static constexpr std::string_view kTypeName = "AutonomyTransition";

  std::string schema;
  std::string transition_id;
  SkillRef skill_ref;
  std::string action_class;  // plain text, as in SkillLane
  AuthorityState from_state;
  AuthorityState to_state;
  std::map<std::string, Json> evidence;
  std::map<std::string, Json> authorization;
  std::map<std::string, Json> scope;
  std::string status;
  Timestamp occurred_at;
  std::map<std::string, std::string> integrity;

  static std::span<const FieldSpec<AutonomyTransition>> fields();

  Json to_value() const;
  void write_json(std::string& out) const;
  static JsonResult<AutonomyTransition> from_json(std::string_view input);
};

}  // namespace quor::records
