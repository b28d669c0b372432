#include "workspace/hard_links.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/git_repo.h"

namespace quor::workspace {
namespace {

using test_support::GitRepo;

void hard_link(const GitRepo& repo, const std::string& existing, const std::string& name) {
  ASSERT_EQ(::link(repo.at(existing).c_str(), repo.at(name).c_str()), 0) << name;
}

TEST(TrackedOtherNames, AreTheTrackedNamesOfTheSameFile) {
  GitRepo repo;
  repo.write(".github/workflows/ci.yml", "on: push\n");
  repo.write("docs/guide.md", "# Guide\n");
  repo.write("other/a.txt", "a\n");
  repo.write("lib/a.txt", "a\n");
  repo.commit_all();
  hard_link(repo, ".github/workflows/ci.yml", "docs/notes.md");  // untracked
  hard_link(repo, ".github/workflows/ci.yml", "docs/tracked.md");
  repo.git({"add", "docs/tracked.md"});
  // lib/a.txt stays tracked, but lib is now a link to a folder whose a.txt is the given file.
  repo.remove("lib");
  repo.link("lib", "other");
  hard_link(repo, "other/a.txt", "docs/a-copy.txt");

  using Names = std::vector<std::string>;
  const struct {
    const char* name;
    Names given;
    Names others;
  } kCases[] = {
      {"a hard link outside the workflows",
       {"docs/notes.md"},
       {".github/workflows/ci.yml", "docs/tracked.md"}},
      {"the workflow itself: untracked names are none",
       {".github/workflows/ci.yml"},
       {"docs/tracked.md"}},
      {"given names are not others",
       {"docs/notes.md", "docs/tracked.md"},
       {".github/workflows/ci.yml"}},
      {"a tracked name through a folder link is none", {"docs/a-copy.txt"}, {"other/a.txt"}},
      {"one name", {"docs/guide.md"}, {}},
      {"gone, a folder, below a link", {"gone.txt", "docs", "lib/a.txt"}, {}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(tracked_other_names(repo.path(), c.given), c.others) << c.name;
  }
}

TEST(TrackedOtherNames, NoneOutsideARepository) {
  test_support::TempFolder folder;
  folder.write("a.txt", "a\n");
  ASSERT_EQ(::link(folder.at("a.txt").c_str(), folder.at("b.txt").c_str()), 0);
  EXPECT_EQ(tracked_other_names(folder.path(), {"a.txt"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace quor::workspace
