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
  root.link("dangling", "no-such-target");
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

TEST(ScanWorkspace, LinkCyclesEndPromptly) {
  TempFolder root;
  root.write("a/b/file.rs", "x");
  // Two links to "." in every level would make the walk exponential; a link to the root and
  // one to a parent close longer cycles.
  root.link("a/b/self1", ".");
  root.link("a/b/self2", ".");
  root.link("a/b/up", "..");
  root.link("a/b/top", root.path());
  root.write("other/x.rs", "x");
  root.link("a/sibling", "../other");  // not a cycle: followed
  const auto start = std::chrono::steady_clock::now();
  bool truncated = false;
  const auto files = collected(root.path(), truncated);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(files, (std::vector<std::string>{"a/b/file.rs", "a/sibling/x.rs", "other/x.rs"}));
  EXPECT_FALSE(truncated);
}

TEST(ScanWorkspace, LinksOutOfTheFolderAreNotFollowed) {
  TempFolder outer;
  for (const char* file : {"outside/secret.rs", "project/src/app.rs", "project/docs/guide.md"}) {
    outer.write(file, "x");
  }
  const std::pair<std::string, std::string> kLinks[] = {
      // Out of the folder: not followed.
      {"project/sysroot", "/"},
      {"project/usr", outer.at("outside")},
      {"project/src/up", "../../outside"},
      {"project/key.rs", outer.at("outside/secret.rs")},
      // Inside: followed, also through a folder reached by a link.
      {"project/manual", "docs"},
      {"project/src/guide.md", "../docs/guide.md"},
      // The folder itself named through a link: inside is what lies below its real location.
      {"view", "project"},
  };
  for (const auto& [link, target] : kLinks) outer.link(link, target);
  for (const std::string& folder : {outer.at("project"), outer.at("view")}) {
    bool truncated = false;
    EXPECT_EQ(collected(folder, truncated),
              (std::vector<std::string>{"docs/guide.md", "manual/guide.md", "src/app.rs",
                                        "src/guide.md"}))
        << folder;
    EXPECT_FALSE(truncated) << folder;
  }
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
  for (int i = 0; i < 20'000; ++i)
    root.write("d" + std::to_string(i % 20) + "/f" + std::to_string(i), "");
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
