#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "govern/detectors.h"

// Data surfaces: the kinds of regulated or sensitive data an action touches,
// derived from file paths and from free text. Pure functions.
namespace quor::govern {

// The seven surface names. Results hold views of these constants (static storage).
inline constexpr std::string_view kHealthcareInteroperability = "healthcare_interoperability";
inline constexpr std::string_view kClinicalRecords = "clinical_records";
inline constexpr std::string_view kRegulatedIdentifiers = "regulated_identifiers";
inline constexpr std::string_view kConsent = "consent";
inline constexpr std::string_view kAuditLogging = "audit_logging";
inline constexpr std::string_view kDeidentification = "deidentification";
inline constexpr std::string_view kRegulatedDataPolicy = "regulated_data_policy";

using DataSurfaces = std::vector<std::string_view>;

// The surfaces a path names, in rule order (not sorted), each at most once. The path's
// backslashes become "/" and ASCII letters are lower-cased; tokens are maximal runs of ASCII
// letters and digits, tested whole; the substring rules search the normalised text.
DataSurfaces path_data_surfaces(std::string_view path);

// The surfaces of all paths, sorted bytewise without repeats.
DataSurfaces paths_data_surfaces(const std::vector<std::string>& paths);

// The surfaces a free text names, sorted bytewise without repeats: regulated_identifiers (SSN or
// medical-id pattern), healthcare_interoperability (FHIR resource or HL7 header pattern),
// clinical_records and regulated_data_policy (words in the ASCII-lower-cased text). Empty for a
// blank text. The patterns run on the untrimmed text.
DataSurfaces text_data_surfaces(std::string_view text);
DataSurfaces text_data_surfaces(const DetectorText& text);

// The surfaces of all paths and of the text, sorted bytewise without repeats.
DataSurfaces data_surfaces_of(const std::vector<std::string>& paths, const DetectorText& text);

// Sorts bytewise and removes repeats.
void sort_unique(DataSurfaces& surfaces);

}  // namespace quor::govern
