/*
 * Builds and resolves the choice of action class for patch files that go by several names.
 * path_class_choice records, per path, the classify_path class of each of its names. choose_class
 * later folds that table into one class, using the caller's decision for each class: first within
 * each file by strictness, then across files by class_risk_rank. choose_class is only meant for a
 * non-empty result of path_class_choice.
 */
#include "govern/class_choice.h"

#include <algorithm>
#include <optional>

#include "govern/path_classify.h"
#include "govern/risk_rank.h"

namespace quor::govern {
namespace {

using records::ActionClass;
using records::DecisionStatus;

// Ranks decisions for comparison: ALLOW is 0, REVIEW_REQUIRED is 1, and BLOCK, like any value the
// switch does not list, is 2.
int strictness(DecisionStatus status) {
  switch (status.value()) {
    case DecisionStatus::kAllow:
      return 0;
    case DecisionStatus::kReviewRequired:
      return 1;
    case DecisionStatus::kBlock:
      break;
  }
  return 2;
}

}  // namespace

std::vector<ActionClass> ClassChoice::classes() const {
  std::vector<ActionClass> out;
  for (const auto& names : files) {
    for (const ActionClass action_class : names) {
      // A linear search rather than a set keeps the classes in the order they are first met.
      if (std::find(out.begin(), out.end(), action_class) == out.end()) out.push_back(action_class);
    }
  }
  return out;
}

ClassChoice path_class_choice(const std::vector<std::string>& paths,
                              const OtherNames& other_names) {
  ClassChoice choice;
  bool differ = false;
  for (const std::string& path : paths) {
    // Every path gets a row, even a single-name one, so the rows stay aligned with paths.
    std::vector<ActionClass>& classes = choice.files.emplace_back();
    const auto found = other_names.find(path);
    if (found == other_names.end() || found->second.empty()) {
      classes.push_back(classify_path(path));
      continue;
    }
    std::vector<std::string> names = found->second;
    // The path joins its other names before sorting, and unique drops it if it was already listed;
    // for example, path "b" with names {"a"} gives the classes of "a" then "b".
    names.push_back(path);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const std::string& name : names) {
      classes.push_back(classify_path(name));
      // Each class is compared with the row's first class; a single disagreeing file keeps the
      // whole table, single-name rows included.
      differ = differ || classes.back() != classes.front();
    }
  }
  // No file's names differ, so the table is dropped and empty() becomes true.
  if (!differ) choice.files.clear();
  return choice;
}

ActionClass choose_class(const ClassChoice& choice,
                         const std::function<DecisionStatus(ActionClass)>& decision_of) {
  std::optional<ActionClass> chosen;
  for (const auto& names : choice.files) {
    // A later name replaces the current one on a stricter decision, or on an equal decision with a
    // risk rank at least as high, so a tie goes to the later name.
    ActionClass file = names.front();
    int file_strictness = strictness(decision_of(file));
    for (size_t i = 1; i < names.size(); ++i) {
      const int candidate = strictness(decision_of(names[i]));
      if (candidate > file_strictness ||
          (candidate == file_strictness && class_risk_rank(names[i]) >= class_risk_rank(file))) {
        file = names[i];
        file_strictness = candidate;
      }
    }
    // Across files only the risk rank counts; >= again lets the later file win a tie.
    if (!chosen || class_risk_rank(file) >= class_risk_rank(*chosen)) chosen = file;
  }
  // Requires at least one row; each row that path_class_choice builds holds at least one class, so
  // names.front() is valid.
  return *chosen;
}

}  // namespace quor::govern
