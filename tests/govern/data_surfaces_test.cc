#include "govern/data_surfaces.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quor::govern {
namespace {

TEST(PathDataSurfaces, TokensAndSubstringsInRuleOrder) {
  struct Case {
    std::string_view path;
    DataSurfaces expected;
  };
  const Case cases[] = {
      {"src/patient_id.json", {kClinicalRecords, kRegulatedIdentifiers}},
      {"docs\\HIPAA\\Policy.md", {kRegulatedDataPolicy}},
      {"lib/hl7v2/parser.rs", {}},
      {"lib/hl7/parser.rs", {kHealthcareInteroperability}},
      {"logs/audit.txt", {kAuditLogging}},
      {"audit/report.txt", {}},
      {"audit_trail.md", {}},
      {"audittrail.md", {kAuditLogging}},
      {"member-id.csv", {}},
      {"memberid.csv", {kRegulatedIdentifiers}},
      {"FHIR/Encounter/consent.json", {kHealthcareInteroperability, kClinicalRecords, kConsent}},
      {"forms/patient_authorization.pdf", {kClinicalRecords, kConsent}},
      {"jobs/deidentify.py", {kDeidentification}},
      {"exports/PII-report.csv", {kRegulatedDataPolicy}},
      {"dicom/phi/auditing_logging.go",
       {kHealthcareInteroperability, kAuditLogging, kRegulatedDataPolicy}},
      {"src/main.rs", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(path_data_surfaces(c.path), c.expected) << c.path;
}

TEST(PathsDataSurfaces, SortedAndUnique) {
  EXPECT_EQ(paths_data_surfaces({"patients/a.csv", "patient/b.csv", "hipaa.md", "fhir/x.json"}),
            (DataSurfaces{kClinicalRecords, kHealthcareInteroperability, kRegulatedDataPolicy}));
  EXPECT_TRUE(paths_data_surfaces({}).empty());
}

TEST(TextDataSurfaces, PatternsAndWords) {
  struct Case {
    std::string_view text;
    DataSurfaces expected;
  };
  const Case cases[] = {
      {"", {}},
      {" \n\xC2\xA0", {}},
      {"The patient's Date of Birth is on file", {kClinicalRecords}},
      {"send it to phi", {}},
      {"phi: masked", {kRegulatedDataPolicy}},
      {"no phi here", {kRegulatedDataPolicy}},
      {"graphic", {}},
      {R"({"resourceType": "Observation", "status": "final"})", {kHealthcareInteroperability}},
      {"MSH|^~\\&|EPIC|HOSP", {kHealthcareInteroperability}},
      {"msh|^~\\&|EPIC|HOSP", {}},
      {"ssn 123-45-6789", {kRegulatedIdentifiers}},
      {"\xD9\xA1\xD9\xA2\xD9\xA3-\xD9\xA4\xD9\xA5-\xD9\xA6\xD9\xA7\xD9\xA8\xD9\xA9",
       {kRegulatedIdentifiers}},
      {"MRN: 00123456", {kRegulatedIdentifiers}},
      {"ICD-10 code E11.9", {kClinicalRecords}},
      {"HIPAA 123-45-6789 diagnosis MSH|^~\\&",
       {kClinicalRecords, kHealthcareInteroperability, kRegulatedDataPolicy,
        kRegulatedIdentifiers}},
  };
  for (const Case& c : cases) EXPECT_EQ(text_data_surfaces(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace quor::govern
