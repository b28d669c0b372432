#include "govern/detectors.h"

#include <array>
#include <cmath>
#include <cstdint>

#include "govern/detectors_detail.h"
#include "govern/needle_set.h"
#include "govern/text_util.h"

namespace quor::govern {

static_assert(kSsnPattern.size() == 21);
static_assert(kMedicalIdPattern.size() == 70);
static_assert(kFhirResourcePattern.size() == 150);
static_assert(kHl7HeaderPattern.size() == 11);
static_assert(kAwsAccessKeyPattern.size() == 20);
static_assert(kPrivateKeyPattern.size() == 63);
static_assert(kGithubTokenPattern.size() == 30);
static_assert(kSlackTokenPattern.size() == 32);
static_assert(kStripeKeyPattern.size() == 71);
static_assert(kSecretAssignmentPattern.size() == 242);
static_assert(kCardNumberPattern.size() == 22);

namespace {

// One compiled pattern per text: a function-local static, so it is compiled on first use under
// C++'s thread-safe static initialisation. Deliberately never freed: detached threads (the
// folder watch) may still search while the process exits.
template <const std::string_view* kText>
const CompiledPattern& compiled_once() {
  static const CompiledPattern* const pattern = new CompiledPattern(*kText);
  return *pattern;
}

}  // namespace

const CompiledPattern& ssn_pattern() { return compiled_once<&kSsnPattern>(); }
const CompiledPattern& medical_id_pattern() { return compiled_once<&kMedicalIdPattern>(); }
const CompiledPattern& fhir_resource_pattern() { return compiled_once<&kFhirResourcePattern>(); }
const CompiledPattern& hl7_header_pattern() { return compiled_once<&kHl7HeaderPattern>(); }
const CompiledPattern& aws_access_key_pattern() { return compiled_once<&kAwsAccessKeyPattern>(); }
const CompiledPattern& private_key_pattern() { return compiled_once<&kPrivateKeyPattern>(); }
const CompiledPattern& github_token_pattern() { return compiled_once<&kGithubTokenPattern>(); }
const CompiledPattern& slack_token_pattern() { return compiled_once<&kSlackTokenPattern>(); }
const CompiledPattern& stripe_key_pattern() { return compiled_once<&kStripeKeyPattern>(); }
const CompiledPattern& secret_assignment_pattern() {
  return compiled_once<&kSecretAssignmentPattern>();
}
const CompiledPattern& card_number_pattern() { return compiled_once<&kCardNumberPattern>(); }

namespace {

// The detector words, in the bit order of DetectorText::Words.
const NeedleSet& detector_words() {
  static const NeedleSet* const words =
      new NeedleSet({// kSecretNameWords: api key / access key, secret, token, password / passwd.
                     "key", "secret", "token", "passw",
                     // kMedicalIdWords
                     "mrn", "member", "patient",
                     // kFhirWords
                     "\"resourcetype\"",
                     // kClinicalWords
                     "diagnosis", "prescription", "clinical note", "icd-10", "icd10", "cpt code",
                     "date of birth", "protected health information",
                     // kPolicyWords
                     "hipaa", " phi ", "phi:"});
  return *words;
}

}  // namespace

DetectorText::DetectorText(std::string_view text) : subject_(text), blank_(is_blank(text)) {
  if (!blank_) found_ = detector_words().find_all(text);
}

namespace {

constexpr size_t kMinTokenLength = 24;
constexpr size_t kMaxTokenLength = 128;
constexpr double kEntropyThreshold = 4.2;  // bits per character

constexpr bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Token characters of the entropy test, as a byte table: the scan runs over every byte.
constexpr std::array<bool, 256> kTokenChar = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = is_ascii_alnum(static_cast<char>(c)) || c == '+' || c == '-' || c == '.' ||
               c == '/' || c == '_';
  }
  return table;
}();

inline bool is_token_char(char c) { return kTokenChar[static_cast<uint8_t>(c)]; }

// A relative path: the token holds a "/" and every non-empty piece between its "/" characters
// is made of ASCII letters, digits, "._-" and holds a lower-case letter. A piece holding "+",
// or one without a lower-case letter, may be part of a Base64 value, so it stays a candidate.
bool is_relative_path(std::string_view token) {
  if (token.find('/') == std::string_view::npos) return false;
  size_t start = 0;
  while (start <= token.size()) {
    size_t end = token.find('/', start);
    if (end == std::string_view::npos) end = token.size();
    const std::string_view piece = token.substr(start, end - start);
    if (!piece.empty()) {
      bool has_lower = false;
      for (char c : piece) {
        if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
        has_lower |= c >= 'a' && c <= 'z';
      }
      if (!has_lower) return false;
    }
    start = end + 1;
  }
  return true;
}

bool has_file_ending(std::string_view token) {
  static constexpr std::string_view kEndings[] = {".md",  ".txt", ".json", ".yaml", ".yml", ".toml",
                                                  ".js",  ".ts",  ".tsx",  ".jsx",  ".py",  ".rs",
                                                  ".go",  ".rb",  ".sh",   ".html", ".css", ".png",
                                                  ".jpg", ".svg", ".pdf",  ".lock", ".cfg", ".ini"};
  static_assert(std::size(kEndings) == 24);
  for (std::string_view ending : kEndings) {
    if (token.size() < ending.size()) continue;
    const std::string_view tail = token.substr(token.size() - ending.size());
    bool equal = true;
    for (size_t i = 0; i < tail.size() && equal; ++i) equal = ascii_lower(tail[i]) == ending[i];
    if (equal) return true;
  }
  return false;
}

constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A name made of letters alone, its words joined by "_", "." or "-" (camelCase, snake_case,
// a.member.path, kebab-case): code, however varied its letters. Generated secrets carry digits
// or Base64's "+" and "/".
bool is_letters_only_name(std::string_view token) {
  for (char c : token) {
    if (!is_ascii_letter(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

// A subresource-integrity value ("sha512-" and a Base64 digest): a public hash of a file.
bool is_integrity_hash(std::string_view token) {
  for (std::string_view prefix : {"sha256-", "sha384-", "sha512-"}) {
    if (token.size() > prefix.size() && token.starts_with(prefix)) return true;
  }
  return false;
}

// Tokens that look random but are public, each rule on the token alone (the data: URI rule needs
// its context, see is_data_uri_data).
bool is_skipped_candidate(std::string_view token) {
  if (token.front() == '/') {
    size_t slashes = 0;
    for (char c : token) slashes += c == '/';
    if (slashes >= 2) return true;  // an absolute path
  }
  if (has_file_ending(token)) return true;
  if (is_relative_path(token)) return true;
  // Stripe publishable keys are public by design.
  if (token.starts_with("pk_live_") || token.starts_with("pk_test_")) return true;
  return is_letters_only_name(token) || is_integrity_hash(token);
}

// Characters of a data: URI header between "data:" and ",": a media type and its parameters.
constexpr bool is_data_header_char(char c) {
  return c > ' ' && c < 0x7F && c != '"' && c != '\'' && c != '<' && c != '>' && c != '(' &&
         c != ')' && c != ',' && c != ':' && c != '\\' && c != '`';
}

// A character that may occur in a URI scheme: "xdata:" is not "data:".
constexpr bool is_scheme_char(char c) {
  return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.';
}

// Media types and their parameters are short; a longer header is not looked through.
constexpr size_t kMaxDataHeader = 256;

}  // namespace

bool is_data_uri_data(std::string_view text, size_t begin) {
  if (begin == 0 || begin > text.size() || text[begin - 1] != ',') return false;
  // Back from the "," over the header; "data:" must stand right before it.
  const size_t comma = begin - 1;
  const size_t floor = comma > kMaxDataHeader ? comma - kMaxDataHeader : 0;
  size_t header = comma;
  while (header > floor && is_data_header_char(text[header - 1])) --header;
  if (header < 5 || text[header - 1] != ':') return false;
  const size_t scheme = header - 5;
  for (size_t i = 0; i < 4; ++i) {
    if (ascii_lower(text[scheme + i]) != "data"[i]) return false;
  }
  return scheme == 0 || !is_scheme_char(text[scheme - 1]);
}

double shannon_entropy(std::string_view token) {
  if (token.empty()) return 0.0;
  std::array<uint32_t, 256> counts{};
  for (char c : token) ++counts[static_cast<uint8_t>(c)];
  const double n = static_cast<double>(token.size());
  // Summed in ascending byte order, then negated, so the result is reproducible to the bit.
  double sum = 0.0;
  for (uint32_t count : counts) {
    if (count == 0) continue;
    const double p = count / n;
    sum += p * std::log2(p);
  }
  return -sum;
}

bool has_high_entropy_token(std::string_view text) {
  // Only runs of at least kMinTokenLength token characters matter, so the scan looks ahead:
  // from a position just after a separator (or the start), the byte kMinTokenLength - 1 further
  // on decides. A separator there means every run starting before it is too short, so the scan
  // jumps past it; otherwise the last separator before it, if any, gives the next start; with
  // none the run is long enough and is followed to its end. Most bytes are never looked at.
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* start = begin;  // always just after a separator, or the start of the text
  while (static_cast<size_t>(end - start) >= kMinTokenLength) {
    const char* probe = start + (kMinTokenLength - 1);
    if (!is_token_char(*probe)) {
      start = probe + 1;
      continue;
    }
    const char* back = probe;
    while (back != start && is_token_char(*(back - 1))) --back;
    if (back != start) {
      start = back;  // a separator at back - 1: the run from here may be long enough
      continue;
    }
    const char* stop = probe + 1;
    while (stop != end && is_token_char(*stop)) ++stop;
    const size_t length = static_cast<size_t>(stop - start);
    if (length <= kMaxTokenLength) {
      const std::string_view candidate(start, length);
      if (!is_skipped_candidate(candidate) && shannon_entropy(candidate) >= kEntropyThreshold &&
          !is_data_uri_data(text, static_cast<size_t>(start - begin))) {
        return true;
      }
    }
    if (stop == end) return false;
    start = stop + 1;
  }
  return false;
}

bool luhn_valid(std::string_view digits) {
  uint32_t sum = 0;
  bool doubled = false;
  for (size_t i = digits.size(); i-- > 0;) {
    uint32_t d = static_cast<uint32_t>(digits[i] - '0');
    if (doubled) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    doubled = !doubled;
  }
  return sum % 10 == 0;
}

namespace {

bool contains_card_number_in(const SearchText& subject) {
  const std::string_view text = subject.text();
  const CompiledPattern& pattern = card_number_pattern();
  size_t from = 0;
  while (const auto match = pattern.find(subject, from)) {
    char digits[32];
    size_t count = 0;
    for (size_t i = match->begin; i < match->end; ++i) {
      const char c = text[i];
      // At most 19 digits fit the pattern; a non-ASCII digit it admitted is left out.
      if (c >= '0' && c <= '9' && count < sizeof digits) digits[count++] = c;
    }
    if (count >= 13 && count <= 19 && luhn_valid(std::string_view(digits, count))) return true;
    // Matches are at least 13 characters long, so the search always moves on.
    from = match->end > match->begin ? match->end : match->end + 1;
  }
  return false;
}

}  // namespace

bool contains_card_number(std::string_view text) {
  return contains_card_number_in(SearchText(text));
}

bool contains_secret(std::string_view text) { return contains_secret(DetectorText(text)); }

bool contains_secret(const DetectorText& text) {
  if (text.blank()) return false;
  const SearchText& subject = text.subject();
  return aws_access_key_pattern().matches(subject) || private_key_pattern().matches(subject) ||
         github_token_pattern().matches(subject) || slack_token_pattern().matches(subject) ||
         stripe_key_pattern().matches(subject) ||
         (text.may_match_folded(DetectorText::kSecretNameWords) &&
          secret_assignment_pattern().matches(subject)) ||
         has_high_entropy_token(text.text()) || contains_card_number_in(subject);
}

}  // namespace quor::govern
