#pragma once

#include <map>
#include <optional>
#include <string>

#include "records/skill.h"
#include "store/store.h"

namespace quor::store {

// What Store::get_meta_many_and_lane read: the values of the meta keys that are set, by key,
// and the lane when there is one.
struct Store::MetaAndLane {
  std::map<std::string, std::string> meta;
  std::optional<records::SkillLane> lane;
};

}  // namespace quor::store
