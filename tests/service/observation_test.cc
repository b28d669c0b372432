#include "service/observation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

namespace quor::service {
namespace {

// A tree as GitHub lists it: blob paths inside ignored folders and entries that are not
// blobs are ignored; the rest are classified and named by their data surfaces.
TEST(ClassifyRepoTree, BlobsAreClassifiedAndEverythingElseIgnored) {
  github::RepoTree tree;
  tree.blob_paths = {"docs/guide.md", "src/fhir/patient_consent.py", ".git/config",
                     "web/node_modules/x/index.js"};
  tree.other_entries = 4;
  tree.truncated = true;
  const govern::ClassificationSummary summary = classify_repo_tree(tree);
  EXPECT_EQ(summary.classified, 2u);
  EXPECT_EQ(summary.ignored, 6u);
  EXPECT_TRUE(summary.truncated);
  EXPECT_EQ(summary.class_counts.at("docs_write"), 1u);
  uint64_t classes = 0;
  for (const auto& [name, n] : summary.class_counts) classes += n;
  EXPECT_EQ(classes, 2u);
  EXPECT_EQ(summary.data_surface_counts,
            (std::map<std::string, uint64_t>{
                {"clinical_records", 1}, {"consent", 1}, {"healthcare_interoperability", 1}}));

  EXPECT_FALSE(classify_repo_tree(github::RepoTree{}).truncated);
}

}  // namespace
}  // namespace quor::service
