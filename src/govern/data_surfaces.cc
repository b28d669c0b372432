/*
 * Derives the data surfaces that a path or a text touches. A path is lower-cased, with backslashes
 * turned into slashes, and split into alphanumeric tokens. It is then matched against word lists,
 * some as whole tokens and some as substrings of the normalised path. A text goes through
 * DetectorText's word checks and the detector patterns. Apart from path_data_surfaces, which
 * returns surfaces in the order it checks them, these functions sort and de-duplicate their
 * results.
 */
#include "govern/data_surfaces.h"

#include <algorithm>
#include <initializer_list>

#include "govern/detectors.h"
#include "govern/text_util.h"

namespace quor::govern {
namespace {

using Words = std::initializer_list<std::string_view>;

// Only ASCII letters and digits form tokens; '_', '-', '.', '/' and any non-ASCII byte split them.
constexpr bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The tokens of a normalised path; the views point into it.
std::vector<std::string_view> tokens_of(std::string_view text) {
  // For example, "src/patient_records.py" gives the tokens src, patient, records and py; a run of
  // separators yields no empty token.
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !is_token_char(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && is_token_char(text[i])) ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

bool has_token(const std::vector<std::string_view>& tokens, Words words) {
  for (std::string_view token : tokens) {
    for (std::string_view word : words) {
      if (token == word) return true;
    }
  }
  return false;
}

bool contains_any(std::string_view text, Words needles) {
  for (std::string_view needle : needles) {
    if (contains(text, needle)) return true;
  }
  return false;
}

}  // namespace

void sort_unique(DataSurfaces& surfaces) {
  std::sort(surfaces.begin(), surfaces.end());
  surfaces.erase(std::unique(surfaces.begin(), surfaces.end()), surfaces.end());
}

DataSurfaces path_data_surfaces(std::string_view path) {
  std::string normalized(path);
  // ASCII lower-casing makes every match case-insensitive, so "Patient" and "PATIENT" both give
  // the token patient.
  for (char& c : normalized) c = c == '\\' ? '/' : ascii_lower(c);
  const std::vector<std::string_view> tokens = tokens_of(normalized);

  DataSurfaces surfaces;
  if (has_token(tokens, {"fhir", "hl7", "dicom"})) {
    surfaces.push_back(kHealthcareInteroperability);
  }
  if (has_token(tokens, {"ehr", "emr", "patient", "patients", "clinical", "encounter"})) {
    surfaces.push_back(kClinicalRecords);
  }
  // Tokens split at '_', so names like member_id can never be one token; they are matched as
  // substrings of the normalised path instead, e.g. "db/member_ids.csv".
  if (has_token(tokens, {"mrn", "identifier", "identifiers", "memberid", "patientid"}) ||
      contains_any(normalized, {"member_id", "patient_id", "medical_record_number"})) {
    surfaces.push_back(kRegulatedIdentifiers);
  }
  if (has_token(tokens, {"consent"}) || contains(normalized, "patient_authorization")) {
    surfaces.push_back(kConsent);
  }
  // Audit logging needs an audit word and a log word anywhere in the path, as in "audit/logs/x" or
  // "audit_log.go", or one of the two joined tokens.
  if ((has_token(tokens, {"audit", "auditing"}) && has_token(tokens, {"log", "logs", "logging"})) ||
      has_token(tokens, {"auditlog", "audittrail"})) {
    surfaces.push_back(kAuditLogging);
  }
  if (has_token(tokens, {"deidentify", "deidentified", "deidentification", "anonymize",
                         "anonymization", "pseudonymize"})) {
    surfaces.push_back(kDeidentification);
  }
  if (has_token(tokens, {"hipaa", "phi", "pii"})) surfaces.push_back(kRegulatedDataPolicy);
  // Not sorted: surfaces come out in the order checked, each at most once.
  return surfaces;
}

DataSurfaces paths_data_surfaces(const std::vector<std::string>& paths) {
  DataSurfaces surfaces;
  for (const std::string& path : paths) {
    const DataSurfaces found = path_data_surfaces(path);
    surfaces.insert(surfaces.end(), found.begin(), found.end());
  }
  // Paths often share surfaces, so the concatenation can repeat them; sort_unique keeps each one
  // once.
  sort_unique(surfaces);
  return surfaces;
}

DataSurfaces text_data_surfaces(std::string_view text) {
  return text_data_surfaces(DetectorText(text));
}

DataSurfaces data_surfaces_of(const std::vector<std::string>& paths, const DetectorText& text) {
  DataSurfaces surfaces = paths_data_surfaces(paths);
  const DataSurfaces from_text = text_data_surfaces(text);
  surfaces.insert(surfaces.end(), from_text.begin(), from_text.end());
  // The path and text results can overlap, so the merge is sorted and de-duplicated again.
  sort_unique(surfaces);
  return surfaces;
}

DataSurfaces text_data_surfaces(const DetectorText& text) {
  DataSurfaces surfaces;
  // A blank text yields nothing without running any pattern.
  if (text.blank()) return surfaces;
  const SearchText& subject = text.subject();
  // The medical-id and FHIR patterns run only after their may_match_folded word check passes; the
  // SSN and HL7 header patterns are tried directly.
  if (ssn_pattern().matches(subject) || (text.may_match_folded(DetectorText::kMedicalIdWords) &&
                                         medical_id_pattern().matches(subject))) {
    surfaces.push_back(kRegulatedIdentifiers);
  }
  if ((text.may_match_folded(DetectorText::kFhirWords) &&
       fhir_resource_pattern().matches(subject)) ||
      hl7_header_pattern().matches(subject)) {
    surfaces.push_back(kHealthcareInteroperability);
  }
  // The clinical and policy words are plain word tests with no pattern behind them.
  if (text.contains_word(DetectorText::kClinicalWords)) surfaces.push_back(kClinicalRecords);
  if (text.contains_word(DetectorText::kPolicyWords)) surfaces.push_back(kRegulatedDataPolicy);
  sort_unique(surfaces);
  return surfaces;
}

}  // namespace quor::govern
