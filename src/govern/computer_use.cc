/*
 * Finds the element a computer-use tool call targets and tests it against fixed word lists.
 * computer_use_target locates the target and builds two lower-cased texts from its members.
 * is_payment_card_field searches the field hints, and is_committing_label searches the label, with
 * safe words overriding committing ones. All tests are substring matches.
 */
#include "govern/computer_use.h"

#include <string_view>

#include "govern/text_util.h"

namespace quor::govern {
namespace {

using canonical::Json;

constexpr std::string_view kPaymentCardWords[] = {
    "cc-number",  "cc-csc",      "cc-exp", "cardnumber", "card-number",  "card_number",
    "creditcard", "credit-card", "cvv",    "cvc",        "securitycode", "security-code"};

constexpr std::string_view kSafeWords[] = {
    "cancel", "back",  "go back", "dismiss", "close dialog", "undo",
    "reset",  "clear", "edit",    "review",  "preview",      "continue shopping"};

// "pay " and "wire " carry their trailing blank on purpose ("payment" does not commit).
constexpr std::string_view kCommittingWords[] = {
    "place order",   "buy now",         "buy",           "purchase",       "pay ",
    "pay now",       "checkout",        "check out",     "complete order", "submit order",
    "confirm order", "confirm payment", "delete",        "remove",         "destroy",
    "terminate",     "deactivate",      "close account", "transfer",       "send money",
    "withdraw",      "wire ",           "publish",       "deploy",         "submit",
    "confirm and",   "place bid",       "book now"};

// These asserts pin the list sizes, so adding or removing a word fails to compile until the
// matching count is changed.
static_assert(std::size(kPaymentCardWords) == 12);
static_assert(std::size(kSafeWords) == 12);
static_assert(std::size(kCommittingWords) == 28);

template <size_t N>
bool contains_any(std::string_view text, const std::string_view (&words)[N]) {
  for (std::string_view word : words) {
    // This is a substring test, so "cvv" also matches "cvv2" and "buy" matches "buyer".
    if (contains(text, word)) return true;
  }
  return false;
}

// The members joined with one blank each, ASCII-lower-cased; a member that is absent or not a
// string contributes an empty text (its blank separators stay).
std::string joined_members(const Json& target, std::initializer_list<const char*> names) {
  std::string out;
  bool first = true;
  for (const char* name : names) {
    if (!first) out += ' ';
    first = false;
    // For a non-object target the blank separators are still written, so four names yield three
    // blanks.
    if (!target.is_object()) continue;
    const auto it = target.find(name);
    if (it != target.end() && it->is_string()) out += it->get_ref<const std::string&>();
  }
  ascii_lower_in_place(out);
  return out;
}

}  // namespace

std::optional<ComputerUseTarget> computer_use_target(const Json& tool_input) {
  const Json* target = nullptr;
  if (tool_input.is_object()) {
    if (const auto it = tool_input.find("target"); it != tool_input.end()) {
      // A top-level "target" of any type wins, and "arguments" is then not looked at.
      target = &*it;
    } else if (const auto args = tool_input.find("arguments");
               args != tool_input.end() && args->is_object()) {
      if (const auto nested = args->find("target"); nested != args->end()) target = &*nested;
    }
  }
  if (target == nullptr) return std::nullopt;
  ComputerUseTarget result;
  result.label = std::string(
      trim_white_space(joined_members(*target, {"text", "aria_label", "title", "value"})));
  result.field_hints = joined_members(*target, {"autocomplete", "name", "id", "input_type"});
  return result;
}

bool is_payment_card_field(const ComputerUseTarget& target) {
  return contains_any(target.field_hints, kPaymentCardWords);
}

bool is_committing_label(const ComputerUseTarget& target) {
  // Safe words veto first; for example, "go back to checkout" holds "back" and returns false,
  // although "checkout" is a committing word.
  if (target.label.empty() || contains_any(target.label, kSafeWords)) return false;
  return contains_any(target.label, kCommittingWords);
}

}  // namespace quor::govern
