#include "workspace/scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/git_repo.h"

namespace quor::workspace {
namespace {

using test_support::TempFolder;

std::vector<std::string> collected(const std::string& folder, bool& truncated,
                                   size_t limit = kWorkspaceFileLimit) {
  std::vector<std::string> files;
  collect_workspace_files(folder, files, truncated, limit);
  std::sort(files.begin(), files.end());
  return files;
}

TEST(ScanWorkspace, ListsKeptFilesRelativeToTheFolder) {
  TempFolder root;
  root.write("src/app.ts", "x");
  root.write("docs/guide.md", "x");
  root.write("node_modules/pkg/index.js", "x");
  root.write("logo.png", "x");
  root.write("Cargo.lock", "x");
  root.write(".git/HEAD", "x");
  root.write("caf\xe9.rs", "x");
  bool truncated = false;
  EXPECT_EQ(collected(root.path(), truncated),
            (std::vector<std::string>{"caf\xef\xbf\xbd.rs", "docs/guide.md", "src/app.ts"}));
  EXPECT_FALSE(truncated);

  const govern::ClassificationSummary summary = scan_workspace(root.path());
  EXPECT_EQ(summary.classified, 3u);
  EXPECT_EQ(summary.ignored, 0u) << "ignored folders are neither listed nor counted";
  EXPECT_EQ(summary.class_counts.at("docs_write"), 1u);
  EXPECT_FALSE(summary.truncated);
}

TEST(ScanWorkspace, FolderBelowAnIgnoredNameIsStillScanned) {
  TempFolder outer;
  outer.write("vendor/myproject/src/app.ts", "x");
  outer.write("vendor/myproject/vendor/lib.go", "x");
  bool truncated = false;
  EXPECT_EQ(collected(outer.at("vendor/myproject"), truncated),
            std::vector<std::string>{"src/app.ts"});
}

// Every file has one name, the one git gives it: a link is listed as itself, whatever it leads
// to (a folder inside, a ring of folders, a cycle, outside, nowhere), and nothing is listed
// through it.
TEST(ScanWorkspace, ALinkIsListedAsItselfAndNeverFollowed) {
  TempFolder outer;
  for (const char* file : {"outside/secret.rs", "project/.github/workflows/ci.yml",
                           "project/docs/guide.md", "project/a/b/file.rs"}) {
    outer.write(file, "x");
  }
  std::vector<std::pair<std::string, std::string>> links = {
      // Inside the folder.
      {"docs/wf", "../.github/workflows"},
      {"docs/manual", "."},
      {"a/b/guide.md", "../../docs/guide.md"},
      // Cycles: two links to "." in every level would make a walk through them exponential.
      {"a/b/self1", "."},
      {"a/b/self2", "."},
      {"a/b/up", ".."},
      {"a/b/top", outer.at("project")},
      // Out of the folder, and nowhere.
      {"sysroot", "/"},
      {"usr", outer.at("outside")},
      {"a/out", "../../outside"},
      {"key.rs", outer.at("outside/secret.rs")},
      {"dangling", "no-such-target"},
  };
  // Six folders, each with a link to every other one.
  std::vector<std::string> expected = {".github/workflows/ci.yml", "a/b/file.rs", "docs/guide.md"};
  for (int i = 0; i < 6; ++i) {
    const std::string folder = "real" + std::to_string(i);
    outer.write("project/" + folder + "/x.py", "x");
    expected.push_back(folder + "/x.py");
    for (int j = 0; j < 6; ++j) {
      if (i != j)
        links.emplace_back(folder + "/alias" + std::to_string(j), "../real" + std::to_string(j));
    }
  }
  for (const auto& [link, target] : links) {
    outer.link("project/" + link, target);
    expected.push_back(link);
  }
  std::sort(expected.begin(), expected.end());
  outer.link("view", "project");

  // The folder itself named through a link: its entries are the same.
  for (const std::string& folder : {outer.at("project"), outer.at("view")}) {
    const auto start = std::chrono::steady_clock::now();
    bool truncated = false;
    EXPECT_EQ(collected(folder, truncated), expected) << folder;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << folder;
    EXPECT_FALSE(truncated) << folder;
  }
  // The workflow is counted once, under its own class.
  const govern::ClassificationSummary summary = scan_workspace(outer.at("project"));
  EXPECT_EQ(summary.classified, expected.size());
  EXPECT_EQ(summary.class_counts.at("modify_github_actions"), 1u);
}

TEST(ScanWorkspace, FileLimitAndTheTruncatedFlag) {
  // With a limit of 3: exactly 3 files and nothing after them is complete; a fourth entry, a
  // further folder, even an ignored entry met after the limit, marks the scan truncated.
  const struct {
    const char* name;
    std::vector<std::string> files;
    bool truncated;
  } kCases[] = {
      {"exactly the limit", {"f1", "f2", "f3"}, false},
      {"one more", {"f1", "f2", "f3", "f4"}, true},
      {"ignored entries below the limit", {"f1", "f2", "x.log", "f3"}, false},
  };
  for (const auto& c : kCases) {
    TempFolder root;
    for (const auto& file : c.files) root.write(file, "x");
    bool truncated = false;
    const auto files = collected(root.path(), truncated, 3);
    EXPECT_EQ(files.size(), 3u) << c.name;
    EXPECT_EQ(truncated, c.truncated) << c.name;
  }
}

TEST(ScanWorkspace, TwentyThousandFiles) {
  TempFolder root;
  for (int i = 0; i < 20'000; ++i) {
    // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) on "d" + std::string + ...
    std::string name = "d";
    name += std::to_string(i % 20);
    name += "/f";
    name += std::to_string(i);
    root.write(name, "");
  }
  govern::ClassificationSummary exact = scan_workspace(root.path());
  EXPECT_EQ(exact.classified, 20'000u);
  EXPECT_FALSE(exact.truncated);

  root.write("d0/one-more", "");
  govern::ClassificationSummary over = scan_workspace(root.path());
  EXPECT_EQ(over.classified, 20'000u);
  EXPECT_TRUE(over.truncated);
}

}  // namespace
}  // namespace quor::workspace
