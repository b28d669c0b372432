#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "records/enums.h"
#include "runtime/result.h"

namespace quor::runtime {

// A project's protected action classes as they are stored and compared: every name trimmed
// of Unicode white space, blank names dropped, the rest ordered by their bytes without
// repeats. Names are neither case-folded nor checked against ActionClass.
std::set<std::string> normalize_class_list(std::vector<std::string> names);

// A project's mode and protected classes from the stored texts of their meta rows (nothing when
// there is no row).
//
// The mode stored in the meta row `key`: observe without a row; a text that is neither exactly
// "enforce" nor exactly "observe" is an error of kind corrupt naming the row
// (store::named_row_error), never observe, which would turn Protect off without a word.
RuntimeResult<records::GatewayMode> mode_of_row(std::string_view key,
                                                const std::optional<std::string>& value);
// The protected classes stored in the meta row `key`: a text that is not one JSON array of
// strings is an error of kind corrupt naming the row (store::named_row_error), never "no
// classes", which would unprotect them.
RuntimeResult<std::set<std::string>> protected_classes_of_row(
    std::string_view key, const std::optional<std::string>& value);

}  // namespace quor::runtime
