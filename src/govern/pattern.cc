#include "govern/pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "govern/pattern_detail.h"
#include "govern/text_util.h"
#include "util/utf8.h"

namespace quor::govern {
namespace {

// Word characters of Unicode TS #18: what \b separates in the detectors' patterns.
constexpr std::string_view kWordClass = R"([\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control}])";

// Upper bound on backtracking steps of one search. The patterns are linear in the subject, so
// this is a safety net against a pattern edit, far above what a 500,000-byte text needs.
constexpr uint32_t kMatchLimit = 50'000'000;

// Capture slots of the per-thread match data; only the whole match is read.
constexpr uint32_t kOvectorPairs = 8;

std::string general_boundary() {
  std::string out = "(?:(?<=";
  out += kWordClass;
  out += ")(?!";
  out += kWordClass;
  out += ")|(?<!";
  out += kWordClass;
  out += ")(?=";
  out += kWordClass;
  out += "))";
  return out;
}

std::string leading_boundary() {
  std::string out = "(?<!";
  out += kWordClass;
  out += ")";
  return out;
}

// One match context for all searches: it only carries the match limit and is never changed
// after creation, so threads share it.
const pcre2_match_context* match_context() {
  static const pcre2_match_context* const context = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    if (c == nullptr) throw std::bad_alloc();
    pcre2_set_match_limit(c, kMatchLimit);
    return c;
  }();
  return context;
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Match data of the calling thread, reused by every search it makes.
pcre2_match_data* thread_match_data() {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create(kOvectorPairs, nullptr));
  if (!data) throw std::bad_alloc();
  return data.get();
}

pcre2_code* compile_or_throw(std::string_view pattern, std::string_view engine_text,
                             uint32_t options) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(engine_text.data()),
                                   engine_text.size(), options, &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::logic_error("pattern " + std::string(pattern) + " does not compile at offset " +
                           std::to_string(offset) + ": " + reinterpret_cast<char*>(message));
  }
  // Without JIT support (an unusual platform) the interpreter serves the same searches.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return code;
}

}  // namespace

bool is_ascii(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  uint64_t high = 0;
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t chunk;
    std::memcpy(&chunk, p, 8);
    high |= chunk;
  }
  for (; n > 0; --n, ++p) high |= static_cast<uint8_t>(*p);
  return (high & 0x8080808080808080ULL) == 0;
}

namespace {

// How a non-ASCII character meets the patterns.
enum class CharKind : uint8_t { kUnknown, kNeutral, kWhiteSpace, kWord };

// Classifies with the Unicode engine's own property tables (so the byte engine's view of a
// character always agrees with the Unicode engine's), through two one-character patterns.
CharKind classify_with_pcre2(std::string_view utf8_char) {
  static const pcre2_code* const word = [] {
    const std::string text = "^" + std::string(kWordClass);
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                     PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (code == nullptr) throw std::logic_error("word class does not compile");
    return code;
  }();
  static const pcre2_code* const space = [] {
    constexpr std::string_view text = R"(^\p{White_Space})";
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                     PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (code == nullptr) throw std::logic_error("white space class does not compile");
    return code;
  }();
  pcre2_match_data* data = thread_match_data();
  const auto subject = reinterpret_cast<PCRE2_SPTR>(utf8_char.data());
  if (pcre2_match(word, subject, utf8_char.size(), 0, 0, data, nullptr) >= 0) {
    return CharKind::kWord;
  }
  if (pcre2_match(space, subject, utf8_char.size(), 0, 0, data, nullptr) >= 0) {
    return CharKind::kWhiteSpace;
  }
  return CharKind::kNeutral;
}

// A direct-mapped per-thread cache of classified code points: text repeats the same few
// non-ASCII characters (dashes, quotes, arrows, box drawing), each classified once.
CharKind classify(char32_t cp, std::string_view utf8_char) {
  struct Entry {
    char32_t code_point = 0;
    CharKind kind = CharKind::kUnknown;
  };
  thread_local std::array<Entry, 256> cache;
  Entry& entry = cache[(cp ^ (cp >> 8)) & 0xFF];
  if (entry.kind == CharKind::kUnknown || entry.code_point != cp) {
    entry = {cp, classify_with_pcre2(utf8_char)};
  }
  return entry.kind;
}

}  // namespace

SearchText::SearchText(std::string_view text) : text_(text), engine_(Engine::kByte) {
  if (is_ascii(text)) return;
  neutral_.assign(text);
  size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<uint8_t>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const size_t len = util::utf8_sequence_length(text, pos);
    if (len == 0) {  // ill-formed: the Unicode engine treats it as a barrier
      engine_ = Engine::kUnicode;
      neutral_.clear();
      return;
    }
    const CharKind kind = classify(decode_utf8(text, pos, len), text.substr(pos, len));
    if (kind == CharKind::kWord) {
      engine_ = Engine::kUnicode;
      neutral_.clear();
      return;
    }
    std::memset(&neutral_[pos], kind == CharKind::kWhiteSpace ? 0x0B : 0x01, len);
    pos += len;
  }
}

SearchText unicode_search_text(std::string_view text) {
  return SearchText(text, SearchText::Engine::kUnicode);
}

std::string engine_pattern_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 64);
  bool in_class = false;
  int depth = 0;
  bool alternative_start = true;  // at the start of a top-level alternative
  size_t i = 0;
  if (text.starts_with("(?i)")) {
    out += "(?i)";
    i = 4;
  }
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      const char e = text[i + 1];
      if (!in_class && e == 'b') {
        out += alternative_start ? leading_boundary() : general_boundary();
      } else if (e == 's') {
        out += R"(\p{White_Space})";
        alternative_start = false;
      } else {
        out += c;
        out += e;
        alternative_start = false;
      }
      i += 2;
      continue;
    }
    out += c;
    ++i;
    if (in_class) {
      if (c == ']') in_class = false;
      continue;
    }
    if (c == '[') {
      in_class = true;
      // A "]" right after "[" or "[^" is a literal member.
      if (i < text.size() && text[i] == '^') out += text[i++];
      if (i < text.size() && text[i] == ']') out += text[i++];
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    }
    alternative_start = c == '|' && depth == 0;
  }
  return out;
}

CompiledPattern::CompiledPattern(std::string_view text) : text_(text) {
  unicode_code_ = compile_or_throw(text, engine_pattern_text(text),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF);
  try {
    byte_code_ = compile_or_throw(text, text, 0);
  } catch (...) {
    pcre2_code_free(unicode_code_);
    throw;
  }
}

CompiledPattern::~CompiledPattern() {
  pcre2_code_free(unicode_code_);
  pcre2_code_free(byte_code_);
}

std::optional<MatchSpan> CompiledPattern::find(const SearchText& subject, size_t from) const {
  const bool byte_engine = subject.engine() == SearchText::Engine::kByte;
  const std::string_view text = byte_engine ? subject.byte_subject() : subject.text();
  if (from > text.size()) return std::nullopt;
  pcre2_match_data* data = thread_match_data();
  const int rc = pcre2_match(byte_engine ? byte_code_ : unicode_code_,
                             reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0, data,
                             const_cast<pcre2_match_context*>(match_context()));
  if (rc < 0) return std::nullopt;  // no match, or a limit was hit
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  return MatchSpan{ovector[0], ovector[1]};
}

bool CompiledPattern::matches(const SearchText& subject) const {
  return find(subject, 0).has_value();
}

}  // namespace quor::govern
