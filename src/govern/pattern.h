#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct pcre2_real_code_8;  // pcre2_code with PCRE2_CODE_UNIT_WIDTH 8

namespace quor::govern {

// A byte range [begin, end) of a subject text.
struct MatchSpan {
  size_t begin = 0;
  size_t end = 0;
};

// A subject text prepared once for the several searches that run over it: which engine of
// CompiledPattern serves it, and for the byte engine the bytes it searches. Views `text`, which
// must outlive it.
//
// The byte engine serves pure-ASCII text as it is. It also serves text whose non-ASCII
// characters no pattern can match or see as a word character: each such character is replaced,
// byte for byte (so every offset stays), by \x0B when it is Unicode white space (which the
// patterns only meet through \s*) and by \x01 otherwise (punctuation, symbols, emoji: bytes no
// pattern matches). Text with a non-ASCII word character (letters, marks, digits, connector
// punctuation, joiners; among them the case partners U+017F and U+212A of "s" and "k") or with
// ill-formed UTF-8 goes to the Unicode engine. Characters are classified with the Unicode
// engine's own properties, cached per thread.
class SearchText {
 public:
  enum class Engine { kByte, kUnicode };

  explicit SearchText(std::string_view text);

  std::string_view text() const { return text_; }
  Engine engine() const { return engine_; }
  // What the byte engine searches: the text itself, or its neutralised copy.
  std::string_view byte_subject() const { return neutral_.empty() ? text_ : neutral_; }

 private:
  SearchText(std::string_view text, Engine engine) : text_(text), engine_(engine) {}
  friend SearchText unicode_search_text(std::string_view text);  // govern/pattern_detail.h

  std::string_view text_;
  Engine engine_;
  std::string neutral_;  // the copy with non-ASCII characters neutralised, when one was needed
};

// One regular expression of the detectors, compiled once with PCRE2 and then shared read-only
// by every thread (the compiled code and its JIT code are immutable; each thread matches with
// match data of its own).
//
// The pattern text is Perl-style. It is compiled in UTF mode with PCRE2_MATCH_INVALID_UTF, so
// any byte string can be searched (ill-formed sequences never match a character and never make
// a search fail), and with PCRE2_UCP, so \d is a Unicode decimal digit (gc=Nd) and (?i) folds
// Unicode case. Two escapes are given exact Unicode meanings, which PCRE2 10.42's own \w and \s
// miss at the edges:
//   \s  White_Space (PCRE2's \s also takes U+180E, which is not white space);
//   \b  a boundary between a word and a non-word character, where word characters are those of
//       Unicode TS #18: Alphabetic, marks, decimal digits, connector punctuation, Join_Control
//       (PCRE2's UCP \w takes letters and all numbers, but no marks and no punctuation but "_").
// A \b that begins an alternative stands before a word character in every pattern of this code
// base, so there it only needs "no word character before", which keeps PCRE2's scan for the
// first literal character.
//
// Speed: Unicode properties keep PCRE2 from skipping ahead to possible first characters (a
// \d-led pattern then costs about 5 ns per subject byte). So each pattern is compiled a second
// time, from its unchanged text, in byte mode without UCP (the byte engine), which serves the
// subjects SearchText prepares for it: on ASCII text the two agree exactly (\d is [0-9], \s is
// [\t\n\v\f\r ], word characters are [A-Za-z0-9_], and the only non-ASCII case partners of
// ASCII letters, U+017F and U+212A, cannot occur).
class CompiledPattern {
 public:
  // Compiles `text`; a text that does not compile is a fatal invariant (std::logic_error) —
  // the texts are fixed, so this only happens in a broken build, at the pattern's first use.
  explicit CompiledPattern(std::string_view text);
  ~CompiledPattern();
  CompiledPattern(const CompiledPattern&) = delete;
  CompiledPattern& operator=(const CompiledPattern&) = delete;

  // True when the pattern matches anywhere in the subject (unanchored search).
  bool matches(const SearchText& subject) const;
  bool matches(std::string_view subject) const { return matches(SearchText(subject)); }

  // The leftmost match that starts at or after byte `from` (leftmost-first, greedy, as in Perl).
  // A search that fails for any reason, including hitting the match limit, finds nothing.
  std::optional<MatchSpan> find(const SearchText& subject, size_t from = 0) const;

  // The pattern as written, before compilation.
  std::string_view text() const { return text_; }

 private:
  std::string text_;
  pcre2_real_code_8* unicode_code_ = nullptr;  // any subject, ill-formed UTF-8 included
  pcre2_real_code_8* byte_code_ = nullptr;     // subjects SearchText prepared for it
};

}  // namespace quor::govern
