#pragma once

#include <cstdint>
#include <string_view>

#include "govern/pattern.h"

// The sensitive-content detectors: credentials and card numbers in free text,
// and the eleven fixed patterns they share with the data surfaces. Pure functions
// of their text; the patterns are compiled once per process on first use (thread-safe static
// initialisation) and shared read-only.
namespace quor::govern {

// A text prepared once for every detector and data-surface test that runs over it: whether it
// is blank, which regex engine serves it (SearchText), and which detector words its
// ASCII-lower-cased form holds (one pass, NeedleSet). The envelope builder prepares the gathered
// text once for both contains_secret and text_data_surfaces. Views `text`, which must outlive it.
class DetectorText {
 public:
  // Groups of detector words (bit masks over the word list in detectors.cc).
  enum Words : uint32_t {
    kSecretNameWords = 0x0000F,  // "key" "secret" "token" "passw": in every secret assignment
    kMedicalIdWords = 0x00070,   // "mrn" "member" "patient": in every medical-id match
    kFhirWords = 0x00080,        // "\"resourcetype\"": in every FHIR resource match
    kClinicalWords = 0x0FF00,    // the clinical-record words of the data surfaces
    kPolicyWords = 0x70000,      // "hipaa" " phi " "phi:"
  };

  explicit DetectorText(std::string_view text);

  std::string_view text() const { return subject_.text(); }
  const SearchText& subject() const { return subject_; }
  // Empty or Unicode white space only.
  bool blank() const { return blank_; }
  // Whether the ASCII-lower-cased text contains one of the words of `words`.
  bool contains_word(Words words) const { return (found_ & words) != 0; }
  // Prefilter of a case-insensitive pattern whose every match contains one of `words`: false
  // only when the byte engine serves the text (so no U+017F or U+212A can fold to an ASCII
  // letter) and it holds none of them.
  bool may_match_folded(Words words) const {
    return subject_.engine() == SearchText::Engine::kUnicode || contains_word(words);
  }

 private:
  SearchText subject_;
  bool blank_;
  uint32_t found_ = 0;
};

// The compiled patterns of the data surfaces, each built on its first use (the texts are in
// govern/detectors_detail.h).
const CompiledPattern& ssn_pattern();
const CompiledPattern& medical_id_pattern();
const CompiledPattern& fhir_resource_pattern();
const CompiledPattern& hl7_header_pattern();

// Whether the text holds something that looks like a credential: false for a blank text
// (Unicode white space only); otherwise the AWS, private-key, GitHub, Slack, Stripe and
// secret-assignment patterns, then a high-entropy token, then a card number, first yes wins
// (govern/detectors_detail.h describes each). The checks run on the untrimmed text.
bool contains_secret(const DetectorText& text);

}  // namespace quor::govern
