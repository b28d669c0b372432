/*
 * Table tests for two text filters: clean_explanation, which the cases expect to reduce a model's
 * answer to one short sentence, and redact_card_numbers, which the cases expect to replace long
 * digit runs and long tokens with a marker. Each row holds a name, an input and the exact expected
 * output. The tables pin the edges: when a label counts as a preamble, where a sentence ends, how
 * white space and quotes are handled, and how lengths are counted.
 */
#include "explain/explanation_cleanup.h"

#include <gtest/gtest.h>

#include <string>

#include "support/text_testing.h"

namespace quor::explain {
namespace {

using test_support::repeat;

// The cases expect a leading label to be dropped only when it starts the text with a preamble
// word, matched case-insensitively in ASCII only, and its colon comes within 40 characters. Only
// the first such label goes.
TEST(CleanExplanation, ReducesAnAnswerToOneSentence) {
  const std::string label40 = "Summary" + repeat("x", 33);  // 40 characters before the colon
  // One character longer than label40, so its colon falls after 41 characters and the answer must
  // stay whole.
  const std::string label41 = "Summary" + repeat("x", 34);
  // A sentence ends at a full stop followed by one space and a capital of any script, including a
  // Roman numeral. A lower-case letter, a digit, a second space or a closing quote right after the
  // full stop keeps the text going. Lengths are counted in characters: "Summary " plus 32 é is 40
  // characters but 72 bytes, and 300 é become 240 plus an ellipsis.
  const struct {
    const char* name;
    std::string answer;
    std::string expected;
  } kCases[] = {
      {"preamble label", "Sure: The agent edits the README.", "The agent edits the README."},
      {"label in capitals", "SURE: Adds a test.", "Adds a test."},
      {"typographic apostrophe is not the ASCII one", "HERE\u2019S: not a preamble word",
       "HERE\u2019S: not a preamble word"},
      {"dotted capital I lowers to two characters", "\u0130n one sentence: x.",
       "\u0130n one sentence: x."},
      {"Here is, label, two sentences", "Here is the summary: It edits a file. Then it runs.",
       "It edits a file."},
      {"preamble without colon", "Sure thing, it edits a file.", "Sure thing, it edits a file."},
      {"label of exactly 40 characters", label40 + ": kept.", "kept."},
      {"colon after 41 characters", label41 + ": kept.", label41 + ": kept."},
      {"40 counted in characters, not bytes", "Summary " + repeat("\u00e9", 32) + ": x.", "x."},
      {"only the first label", "Answer: Summary: x.", "Summary: x."},
      {"word prefix is enough", "Answering: yes.", "yes."},
      {"not at the start", "The answer: yes.", "The answer: yes."},
      {"quotes around", "\"\"The agent deletes a file.\"\"", "The agent deletes a file."},
      {"quotes inside stay", "It sets \"debug\" to true.", "It sets \"debug\" to true."},
      {"quotes after the label", "Sure: \"x. More.\"", "x."},
      {"a quote keeps the full stop from the space", "Sure: \"x.\" More.", "x.\" More."},
      {"version number", "It bumps the version to 2.0 today. Then more.",
       "It bumps the version to 2.0 today."},
      {"lower-case after full stop", "It edits a.b. then c.", "It edits a.b. then c."},
      {"digit after full stop", "Step one. 2 more.", "Step one. 2 more."},
      {"two spaces after full stop", "One.  Two.", "One.  Two."},
      {"non-Latin capital", "First. \u00c9tape two.", "First."},
      {"Roman numeral capital", "First. \u2160 second.", "First."},
      {"line feeds become spaces", "It edits\na file.\nAnd more.", "It edits a file."},
      {"CR LF becomes two spaces", "It edits\r\na file.", "It edits  a file."},
      {"white space trimmed", "\u3000\t It edits a file. \u00a0\n", "It edits a file."},
      {"only quotes", " \"\" \" ", ""},
      {"only a label and quotes", "Sure: \"\"", ""},
      {"exactly 240", repeat("a", 240), repeat("a", 240)},
      {"241 becomes 240 and an ellipsis", repeat("a", 241), repeat("a", 240) + "\u2026"},
      {"300 characters", repeat("\u00e9", 300), repeat("\u00e9", 240) + "\u2026"},
  };
  // Streaming the name lets a failing row identify itself, since all rows share this one check.
  for (const auto& c : kCases) EXPECT_EQ(clean_explanation(c.answer), c.expected) << c.name;
}

// The cases expect whole white-space separated words to be replaced, punctuation around them
// included. Such a word is 13 to 19 digits with any punctuation between them, or at least 20
// characters of letters, digits and + - / _. Words of 12 or 20 digits, 19 token characters or only
// letters stay, and so do words with an equals sign or a letter after the digits.
TEST(RedactCardNumbers, ReplacesCardNumbersAndTokens) {
  // A tab or line feed after a replaced word comes out as one space, and so does a no-break space
  // after it. Runs of ordinary spaces are kept, and so is a no-break space before the word.
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } kCases[] = {
      {"card with full stop", "Pays with 4111111111111111.", "Pays with [redacted]"},
      {"card in hyphen groups", "Card 4111-1111-1111-1111 used", "Card [redacted] used"},
      {"13 digits", "n 1234567890123 x", "n [redacted] x"},
      {"19 digits", "n 1234567890123456789", "n [redacted]"},
      {"12 digits stay", "n 123456789012 x", "n 123456789012 x"},
      {"20 digits stay", "n 12345678901234567890 x", "n 12345678901234567890 x"},
      {"25 letters stay", "k abcdefghijklmnopqrstuvwxy x", "k abcdefghijklmnopqrstuvwxy x"},
      {"access key", "key AKIA1234567890ABCDEFGHIJ here", "key [redacted] here"},
      {"equals sign keeps a token", "key AKIA1234567890=ABCDEFGHIJ here",
       "key AKIA1234567890=ABCDEFGHIJ here"},
      {"token with + - / _", "t ab/cd+ef-gh_ij12345678 x", "t [redacted] x"},
      {"19 token characters stay", "t abcdefghij123456789 x", "t abcdefghij123456789 x"},
      {"punctuation anywhere", "(\"4111'1111;1111:1111\"),", "[redacted]"},
      {"tab after a redacted word", "4111111111111111\tnext", "[redacted] next"},
      {"line feed after a redacted word", "4111111111111111\nnext", "[redacted] next"},
      {"runs of white space kept", "a  4111111111111111  b", "a  [redacted]  b"},
      {"no-break space ends a word", "x\u00a04111111111111111\u00a0y", "x\u00a0[redacted] y"},
      {"digits with a letter stay", "4111111111111111a", "4111111111111111a"},
      {"empty", "", ""},
      {"only punctuation", "\"().\" ok", "\"().\" ok"},
  };
  for (const auto& c : kCases) EXPECT_EQ(redact_card_numbers(c.text), c.expected) << c.name;
}

}  // namespace
}  // namespace quor::explain
