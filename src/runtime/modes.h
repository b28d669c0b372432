#pragma once

#include <set>
#include <string>
#include <vector>

namespace quor::runtime {

// A project's protected action classes as they are stored and compared: every name trimmed
// of Unicode white space, blank names dropped, the rest ordered by their bytes without
// repeats. Names are neither case-folded nor checked against ActionClass.
std::set<std::string> normalize_class_list(std::vector<std::string> names);

}  // namespace quor::runtime
