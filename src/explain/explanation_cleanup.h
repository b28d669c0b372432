#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quor::explain {

// A cleaned explanation keeps at most this many characters before its ellipsis.
inline constexpr size_t kExplanationLimit = 240;

// Reduces a model's answer to one display sentence: trimmed, line breaks as spaces, one short
// preamble label ("Sure:", "Here is the summary:") and the surrounding double quotes removed,
// cut after the first sentence, and beyond kExplanationLimit characters cut and ended with
// "…". May give the empty text.
std::string clean_explanation(std::string_view answer);

// Replaces each word that looks like a payment card number (13 to 19 digits, hyphens allowed)
// or a long credential token (20 or more letters, digits and "+-/_", with both letters and
// digits) by "[redacted]"; the word's punctuation goes with it. Words end after each white
// space character.
std::string redact_card_numbers(std::string_view text);

}  // namespace quor::explain
