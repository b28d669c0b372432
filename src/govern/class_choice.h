#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "records/enums.h"

// One file, one decision: a file a patch names may go by several names (the path as written and
// the file it leads to on disk, the spelling a tool that tidies the path writes, hard links),
// whose classes differ. Which of those classes decides the file depends on the room (its mode,
// protected classes and lanes), so the choice is made where those are read: the strictest
// decision wins. Among the distinct files of one patch, the class risk rank chooses, as always.
namespace quor::govern {

// Further names of the files a tool call names, by the path the call's input names each file by
// (as the input holds it); each list sorted and unique.
using OtherNames = std::map<std::string, std::vector<std::string>>;

// The classes a patch's files may be decided as, when some file's names differ in class: for
// each file in the order of its path, the class of each of its names (the path itself among
// them) in the order of the names. Empty when every file's names agree.
struct ClassChoice {
  std::vector<std::vector<records::ActionClass>> files;

  bool empty() const { return files.empty(); }
  // Each class that may be chosen, once, in the order first met.
  std::vector<records::ActionClass> classes() const;
};

// The choice among the names of `paths` (sorted, as tool_call_paths gives them) and their
// `other_names`; empty when no file's names differ in class.
ClassChoice path_class_choice(const std::vector<std::string>& paths, const OtherNames& other_names);

// The class `choice` gives when `decision_of` tells the decision each class would have: for each
// file, the class of the strictest decision (BLOCK over REVIEW_REQUIRED over ALLOW), among equal
// decisions the higher risk rank, on a tie the later name; then among the files, the higher risk
// rank, on a tie the later file (as riskiest_path_class). `choice` is not empty.
records::ActionClass choose_class(
    const ClassChoice& choice,
    const std::function<records::DecisionStatus(records::ActionClass)>& decision_of);

}  // namespace quor::govern
