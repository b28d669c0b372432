/*
 * Counts a path listing into a ClassificationSummary in one pass. Each path is either ignored or
 * classified, and each classified path adds to its class count and to each data surface it names.
 */
#include "govern/classification_summary.h"

#include "govern/data_surfaces.h"
#include "govern/path_classify.h"
#include "govern/text_util.h"

namespace quor::govern {

ClassificationSummary summarize_classification(std::vector<std::string> paths) {
  ClassificationSummary summary;
  for (const std::string& path : paths) {
    if (is_blank(path) || is_ignored_project_path(path)) {
      ++summary.ignored;
      continue;
    }
    ++summary.classified;
    ++summary.class_counts[std::string(classify_path(path).name())];
    for (std::string_view surface : path_data_surfaces(path)) {
      ++summary.data_surface_counts[std::string(surface)];
    }
  }
  return summary;
}

}  // namespace quor::govern
