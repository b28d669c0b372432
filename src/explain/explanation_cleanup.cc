#include "explain/explanation_cleanup.h"

#include <utf8proc.h>

#include <array>

#include "explain/explain_prompt.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace quor::explain {
namespace {

// Labels a small model puts before its answer, matched at the start of the lower-cased text.
constexpr std::array<std::string_view, 8> kPreambleWords = {
    "sure", "certainly", "here's", "here is", "answer", "explanation", "in one sentence", "summary",
};
constexpr size_t kPreambleLabelLimit = 40;
constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kRedacted = "[redacted]";

struct Character {
  char32_t code_point;  // U+FFFD for a byte outside any well-formed sequence
  size_t size;          // bytes
};

Character character_at(std::string_view text, size_t pos) {
  const size_t n = util::utf8_sequence_length(text, pos);
  if (n == 0) return {U'\uFFFD', 1};
  return {util::decode_utf8(text, pos, n), n};
}

// The full lower-case mapping: one code point each, except U+0130, whose lower case is "i"
// and a combining dot above.
std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const Character c = character_at(text, pos);
    if (util::utf8_sequence_length(text, pos) == 0) {
      out += text[pos];  // a stray byte stays as it is
    } else if (c.code_point == U'\u0130') {
      out += "i\u0307";
    } else {
      util::append_utf8(out, static_cast<char32_t>(
                                 utf8proc_tolower(static_cast<utf8proc_int32_t>(c.code_point))));
    }
    pos += c.size;
  }
  return out;
}

// The Unicode Uppercase property: general category Lu, or Other_Uppercase (Roman numerals,
// circled and squared Latin capitals).
bool is_uppercase(char32_t c) {
  if (utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_LU) return true;
  return (c >= 0x2160 && c <= 0x216F) || (c >= 0x24B6 && c <= 0x24CF) ||
         (c >= 0x1F130 && c <= 0x1F149) || (c >= 0x1F150 && c <= 0x1F169) ||
         (c >= 0x1F170 && c <= 0x1F189);
}

std::string_view strip_preamble_label(std::string_view text) {
  const std::string lower = unicode_lower(text);
  bool labelled = false;
  for (std::string_view word : kPreambleWords) {
    if (lower.starts_with(word)) labelled = true;
  }
  const size_t colon = text.find(':');
  if (!labelled || colon == std::string_view::npos) return text;
  if (character_count(text.substr(0, colon)) > kPreambleLabelLimit) return text;
  return text.substr(colon + 1);
}

std::string_view strip_double_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

// Up to and including the first full stop followed by one space and an upper-case letter.
std::string_view first_sentence(std::string_view text) {
  for (size_t pos = text.find(". "); pos != std::string_view::npos;
       pos = text.find(". ", pos + 1)) {
    if (pos + 2 < text.size() && is_uppercase(character_at(text, pos + 2).code_point)) {
      return text.substr(0, pos + 1);
    }
  }
  return text;
}

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_redaction_punctuation(char c) {
  return c == '"' || c == '\'' || c == '(' || c == ')' || c == ',' || c == '.' || c == ':' ||
         c == ';';
}
bool is_token_character(char c) {
  return is_ascii_digit(c) || is_ascii_letter(c) || c == '+' || c == '-' || c == '/' || c == '_';
}

bool looks_secret(std::string_view word) {
  std::string core;
  for (char c : util::trim_unicode(word)) {
    if (!is_redaction_punctuation(c)) core += c;
  }
  if (core.empty()) return false;
  size_t digits = 0;
  size_t letters = 0;
  bool digits_and_hyphens = true;
  bool token = true;
  for (char c : core) {
    if (is_ascii_digit(c)) ++digits;
    if (is_ascii_letter(c)) ++letters;
    if (!is_ascii_digit(c) && c != '-') digits_and_hyphens = false;
    if (!is_token_character(c)) token = false;
  }
  // A token is ASCII throughout, so its length in bytes is its length in characters.
  const bool card = digits_and_hyphens && digits >= 13 && digits <= 19;
  const bool credential = token && core.size() >= 20 && digits > 0 && letters > 0;
  return card || credential;
}

}  // namespace

std::string clean_explanation(std::string_view answer) {
  std::string text(util::trim_unicode(answer));
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::string_view rest = strip_preamble_label(text);
  rest = util::trim_unicode(strip_double_quotes(util::trim_unicode(rest)));
  rest = util::trim_unicode(first_sentence(rest));
  const std::string_view head = first_characters(rest, kExplanationLimit);
  std::string out(head);
  if (head.size() < rest.size()) out += kEllipsis;
  return out;
}

std::string redact_card_numbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  const auto write_word = [&](size_t end, bool ended_by_space) {
    const std::string_view word = text.substr(start, end - start);
    if (looks_secret(word)) {
      out += kRedacted;
      if (ended_by_space) out += ' ';
    } else {
      out += word;
    }
    start = end;
  };
  for (size_t pos = 0; pos < text.size();) {
    const Character c = character_at(text, pos);
    pos += c.size;
    if (util::is_unicode_white_space(c.code_point)) write_word(pos, true);
  }
  if (start < text.size()) write_word(text.size(), false);
  return out;
}

}  // namespace quor::explain
