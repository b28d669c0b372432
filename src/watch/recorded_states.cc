/*
 * Tracks, per name relative to the root, the lstat state last recorded for it. record updates a
 * known name or adds a new one up to a cap. changed_since_recorded rebuilds the map from a
 * rescan's findings, keeping only unchanged names and clearing the full flag. knew_existing
 * answers from the map, or true while full.
 */
#include "watch/recorded_states.h"

#include <sys/stat.h>

#include "workspace/paths.h"

namespace quor::watch {
namespace {

// Whole seconds scaled to nanoseconds plus the remainder: 2 s and 5 ns gives 2000000005.
int64_t nanos(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

}  // namespace

PathState path_state(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_mode, st.st_size, nanos(st.st_mtim), nanos(st.st_ctim)};
}

void RecordedStates::record(const std::string& name, const PathState& state) {
  if (const auto known = states_.find(name); known != states_.end()) {
    known->second = state;
    return;
  }
  // Gone entries are pruned once; full_ then stays set until a rescan, so later new names return
  // at once without repeating the pass.
  if (states_.size() >= kMaxKept) {
    // At least half goes, or no pass runs again before the next rescan: each pass's cost is
    // spread over as many records.
    if (!full_) {
      std::erase_if(states_, [](const auto& entry) { return !entry.second.exists; });
      full_ = states_.size() > kMaxKept / 2;
    }
    if (full_) return;
  }
  states_.emplace(name, state);
}

std::vector<std::string> RecordedStates::changed_since_recorded(
    const std::vector<std::string>& found) {
  std::unordered_map<std::string, PathState> unchanged;
  std::vector<std::string> changed;
  for (const std::string& name : found) {
    const auto recorded = states_.find(name);
    // A path lstat cannot reach has exists false, so it never matches a recorded existing state.
    if (recorded != states_.end() &&
        recorded->second == path_state(workspace::join_path(root_, name))) {
      unchanged.insert(*recorded);
    } else {
      changed.push_back(name);
    }
  }
  states_ = std::move(unchanged);
  full_ = false;
  return changed;
}

bool RecordedStates::knew_existing(const std::string& name) const {
  if (full_) return true;
  const auto found = states_.find(name);
  return found != states_.end() && found->second.exists;
}

}  // namespace quor::watch
