#include "workspace/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quor::workspace {
namespace {

TEST(WorkspacePaths, OrderedComponentByComponent) {
  std::vector<std::string> paths = {"/w/a.b/c", "/w/a/b", "/w/a", "/w/B", "/w/a-b"};
  std::sort(paths.begin(), paths.end(), PathLess{});
  EXPECT_EQ(paths, (std::vector<std::string>{"/w/B", "/w/a", "/w/a/b", "/w/a-b", "/w/a.b/c"}));
  // The same components are the same path.
  std::set<std::string, PathLess> pending = {"/w/a//b", "/w/a/b", "/w/./a/b/"};
  EXPECT_EQ(pending.size(), 1u);
}

// The spelling a path takes where no folder is there to look at (a GitHub repository's paths).
TEST(WorkspacePaths, LexicalNormalForm) {
  const struct {
    const char* path;
    std::optional<std::string> normal;
  } kCases[] = {
      {".github/workflows/ci.yml", ".github/workflows/ci.yml"},
      {".github//workflows//ci.yml", ".github/workflows/ci.yml"},
      {".github/./workflows/ci.yml", ".github/workflows/ci.yml"},
      {"./.github/workflows/ci.yml", ".github/workflows/ci.yml"},
      {".github/workflows/ci.yml/", ".github/workflows/ci.yml"},
      {"docs/../.github/workflows/ci.yml", ".github/workflows/ci.yml"},
      {"a/b/../../.github/x/../workflows/ci.yml", ".github/workflows/ci.yml"},
      {"//.github///workflows/ci.yml", "/.github/workflows/ci.yml"},  // absolute stays absolute
      {"...//..a/b..", ".../..a/b.."},                                // dots that are names
      // Climbing above the start: the climb is kept; above the root there is only the root.
      {"../repo/.github//workflows/ci.yml", "../repo/.github/workflows/ci.yml"},
      {"docs/../../.github/./workflows/ci.yml", "../.github/workflows/ci.yml"},
      {"../a/../../b/..", "../.."},
      {"..", ".."},
      {"/../etc//passwd", "/etc/passwd"},
      {"/a/../../b", "/b"},
      // Nothing left: none (kept as written by callers).
      {"./", std::nullopt},
      {"/..", std::nullopt},
      {"a/..", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(lexical_normal_path(c.path), c.normal) << c.path;
  }
}

TEST(WorkspacePaths, RelativeToTheWatchedFolder) {
  const struct {
    std::string root;
    std::string path;
    std::string relative;
  } kCases[] = {
      {"/w/repo", "/w/repo/src/main.rs", "src/main.rs"},
      {"/w/repo/", "/w/repo//src/./main.rs", "src/main.rs"},
      {"/w/repo", "/w/repo", ""},
      {"/w/repo", "/w/repository/x", "/w/repository/x"},  // not below: unchanged
      {"/w/repo", "/elsewhere/x", "/elsewhere/x"},
      {"/w/repo", "/w/repo/caf\xe9.txt", "caf\xef\xbf\xbd.txt"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(relative_path_string(c.root, c.path), c.relative) << c.root << " " << c.path;
  }
  // The bytes for git stay as on disk.
  EXPECT_EQ(relative_path_bytes("/w/repo", "/w/repo/caf\xe9.txt"), "caf\xe9.txt");
}

TEST(WorkspacePaths, RelativeFolderIsMadeAbsoluteFirst) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string root = absolute_path(".");
  EXPECT_EQ(relative_path_string(root, std::string(cwd) + "/src/a.rs"), "src/a.rs");
  EXPECT_EQ(absolute_path(""), cwd);
  EXPECT_EQ(absolute_path("/abs/x"), "/abs/x");
  EXPECT_EQ(final_component("/a/b/"), "b");
  EXPECT_EQ(final_component("."), "");
  EXPECT_EQ(final_component("a/.."), "");
}

}  // namespace
}  // namespace quor::workspace
