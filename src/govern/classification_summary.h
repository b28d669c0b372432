#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quor::govern {

// How a project's files divide into action classes and data surfaces. Built by
// summarize_classification for a local folder and by the GitHub tree read for a repository;
// Runtime::record_classification writes it into the ProjectRecord.
struct ClassificationSummary {
  uint64_t classified = 0;  // paths that were classified
  uint64_t ignored = 0;     // paths left out: blank, or inside an ignored directory
  // Class snake_case name -> number of classified paths of that class; only classes that
  // occurred have a key. Keys in bytewise order.
  std::map<std::string, uint64_t> class_counts;
  // Data-surface name -> number of classified paths that named it.
  std::map<std::string, uint64_t> data_surface_counts;
  // Whether the caller's listing stopped at its limit; set by the caller, never here.
  bool truncated = false;
};

// Classifies each path (unchanged, in any order, repeats counted): a blank path or one that
// is_ignored_project_path leaves out counts as ignored; every other path adds one to its
// classify_path class and one to each of its path_data_surfaces.
ClassificationSummary summarize_classification(std::vector<std::string> paths);

}  // namespace quor::govern
