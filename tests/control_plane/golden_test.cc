// The fixture store answered byte for byte as the checked-in files say (on PostgreSQL, whose
// row order is its own, with the arrays compared as multisets), by both ways of reading a view.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "control_plane/control_plane_testing.h"
#include "support/expected_testing.h"

namespace quor::control_plane::testing {
namespace {

using test_support::checked;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing " << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void keep_actual(const std::string& name, const std::string& answer) {
  std::filesystem::create_directories(QUOR_STATE_VIEW_ACTUAL);
  std::ofstream(std::string(QUOR_STATE_VIEW_ACTUAL) + "/" + name, std::ios::binary) << answer;
}

using GoldenTest = StateViewsTest;

TEST_P(GoldenTest, TheFixtureAnswersAsTheCheckedInFiles) {
  seed_fixture(*rt());
  ASSERT_FALSE(HasFatalFailure());
  services().watch_live = true;
  struct Case {
    std::string file;
    std::string range;
    std::optional<std::string> project;
  };
  const std::vector<Case> cases = {
      {"state_24h.json", "24h", std::nullopt},
      {"state_all_project_gh.json", "all", "project-gh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string answer = checked(views().render(c.range, c.project));
    EXPECT_TRUE(views().last_from_snapshot());
    const std::string expected = read_file(std::string(QUOR_STATE_VIEW_FIXTURES) + "/" + c.file);
    if (GetParam() == BackendKind::kSqlite) {
      EXPECT_EQ(answer, expected);
      if (answer != expected) keep_actual(c.file, answer);
    } else {
      EXPECT_EQ(canonical::canonical_json(arrays_as_multisets(parse_json(answer))),
                canonical::canonical_json(arrays_as_multisets(parse_json(expected))));
    }
    // Read under the lock on the runtime's connection, every row decoded afresh: the same.
    EXPECT_EQ(checked(plain_views().render(c.range, c.project)), answer);
    EXPECT_FALSE(plain_views().last_from_snapshot());
    // A second read of the unchanged store comes from the cache, and is the same.
    EXPECT_EQ(checked(views().render(c.range, c.project)), answer);
    EXPECT_EQ(answer.find(kPayloadMarker), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, GoldenTest,
                         ::testing::Values(BackendKind::kSqlite, BackendKind::kPostgres),
                         backend_param_name);

}  // namespace
}  // namespace quor::control_plane::testing
