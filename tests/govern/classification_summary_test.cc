/*
 * Tests summarize_classification, which takes a list of paths and counts how many are classified
 * or ignored. It also counts classified paths per action class and per data surface, and flags
 * truncation.
 */
#include "govern/classification_summary.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quor::govern {
namespace {

using Counts = std::map<std::string, uint64_t>;

TEST(SummarizeClassification, EmptyList) {
  const ClassificationSummary s = summarize_classification({});
  EXPECT_EQ(s.classified, 0u);
  EXPECT_EQ(s.ignored, 0u);
  EXPECT_TRUE(s.class_counts.empty());
  EXPECT_TRUE(s.data_surface_counts.empty());
  EXPECT_FALSE(s.truncated);
}

TEST(SummarizeClassification, CountsPathsClassesAndSurfaces) {
  const ClassificationSummary s = summarize_classification({
      "   ",
      "",
      "node_modules/a.js",
      "src/.venv/x.py",
      "Node_Modules/a.js",
      "src/main.rs",
      "src/main.rs",
      "docs/hipaa/patient.md",
      "LICENSE",
  });
  EXPECT_EQ(s.ignored, 4u);
  EXPECT_EQ(s.classified, 5u);
  EXPECT_EQ(s.class_counts, (Counts{{"apply_patch_to_branch", 1},
                                    {"boilerplate_write", 1},
                                    {"business_logic", 2},
                                    {"docs_write", 1}}));
  // Data surfaces are counted apart from classes: one path can add to both maps, and a surface
  // count need not match any class count.
  EXPECT_EQ(s.data_surface_counts, (Counts{{"clinical_records", 1}, {"regulated_data_policy", 1}}));
  EXPECT_FALSE(s.truncated);
}

}  // namespace
}  // namespace quor::govern
