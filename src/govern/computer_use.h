#pragma once

#include <optional>
#include <string>

#include "canonical/json.h"

// Computer-use targets: the screen element a click or a typed input lands on, and
// the two questions the envelope builder asks of it. Pure functions; word tests are substring
// tests on ASCII-lower-cased text.
namespace quor::govern {

struct ComputerUseTarget {
  // Members "text", "aria_label", "title", "value", each ASCII-lower-cased (absent or not a
  // string: empty), joined with one blank, then trimmed of Unicode white space.
  std::string label;
  // Members "autocomplete", "name", "id", "input_type", lower-cased and joined the same way,
  // not trimmed (so a target without them holds three blanks).
  std::string field_hints;
};

// The input's member "target", else the member "target" of its member "arguments"; a target
// of any JSON type counts (a non-object one has an empty label). None when neither exists.
std::optional<ComputerUseTarget> computer_use_target(const canonical::Json& tool_input);

// field_hints contains a payment-card word ("cc-number", "cvv", "securitycode", ...).
bool is_payment_card_field(const ComputerUseTarget& target);

// The label is not empty, holds no safe word ("cancel", "back", "review", ...) and holds a
// committing word ("place order", "buy", "pay ", "delete", "publish", ...).
bool is_committing_label(const ComputerUseTarget& target);

}  // namespace quor::govern
