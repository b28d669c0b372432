#include "workspace/git.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/git_repo.h"

namespace quor::workspace {
namespace {

using test_support::GitRepo;

// git shows a new link to a file itself; the link diff written by hand must be that text to the
// byte, names that git quotes included.
TEST(NewLinkDiff, IsWhatGitShowsForANewLink) {
  struct Case {
    std::string name;
    std::string target;
  };
  const Case cases[] = {
      {"docs/wf", "../target.txt"},          {"with space/link", "../target.txt"},
      {"caf\xc3\xa9/link", "../target.txt"}, {"caf\xc3\xa9 x/link", "../target.txt"},
      {"tab\there", "target.txt"},           {"quote\"d", "target.txt"},
      {"back\\slash", "target.txt"},         {"long", std::string(300, 'x')},
  };
  for (const Case& c : cases) {
    GitRepo repo;
    repo.write("target.txt", "x\n");
    repo.commit_all();
    if (const size_t slash = c.name.rfind('/'); slash != std::string::npos) {
      repo.make_dir(c.name.substr(0, slash));
    }
    repo.link(c.name, c.target);
    const GitOutput shown =
        run_git(repo.path(), safe_diff_args({"--no-index", "--", "/dev/null", c.name}));
    ASSERT_TRUE(shown.started);
    ASSERT_FALSE(shown.out.empty()) << c.name;
    EXPECT_EQ(new_link_diff(c.name, c.target), shown.out) << c.name;
  }
}

// What a rescan looks at: changes from the last commit, staged or not, deletions included, and
// every untracked file, those git's ignore files name too, except below the skipped folders;
// relative to the folder asked about, also when that is a folder inside the repository.
TEST(GitChangedFiles, AreTheChangesFromHeadAndTheUntrackedFiles) {
  const std::vector<std::string> skipped = {"node_modules"};
  GitRepo repo;
  for (const char* name : {"a.txt", "b.txt", "same.txt", "sub/d.txt", "sub/same.txt"}) {
    repo.write(name, "v0\n");
  }
  repo.write(".gitignore", ".env\n");
  repo.commit_all();
  repo.write("a.txt", "v1\n");
  repo.remove("b.txt");
  repo.write("sub/d.txt", "v1\n");
  repo.write("staged.txt", "new\n");
  repo.git({"add", "staged.txt"});
  repo.write("sub/untracked.txt", "u\n");
  repo.write(".env", "SECRET=1\n");
  repo.write("node_modules/pkg/index.js", "x\n");
  repo.make_dir("inner");
  repo.git({"-C", "inner", "init", "-q"});
  repo.write("inner/file.txt", "i\n");

  EXPECT_EQ(git_changed_files(repo.path(), skipped),
            (std::vector<std::string>{".env", "a.txt", "b.txt", "staged.txt", "sub/d.txt",
                                      "sub/untracked.txt"}));
  EXPECT_EQ(git_changed_files(repo.at("sub"), skipped),
            (std::vector<std::string>{"d.txt", "untracked.txt"}));

  GitRepo no_commit;
  no_commit.write("staged.txt", "s\n");
  no_commit.git({"add", "staged.txt"});
  no_commit.write("untracked.txt", "u\n");
  EXPECT_EQ(git_changed_files(no_commit.path(), skipped),
            (std::vector<std::string>{"staged.txt", "untracked.txt"}));

  // A diff that fails with a commit there (its tree is gone): no listing, not every file.
  GitRepo broken;
  broken.write("file.txt", "f\n");
  broken.commit_all();
  std::string tree = broken.git({"rev-parse", "HEAD^{tree}"});
  tree.pop_back();  // the line feed
  broken.remove(".git/objects/" + tree.substr(0, 2) + "/" + tree.substr(2));
  EXPECT_EQ(git_changed_files(broken.path(), skipped), std::nullopt);

  test_support::TempFolder no_repository;
  no_repository.write("file.txt", "f\n");
  EXPECT_EQ(git_changed_files(no_repository.path(), skipped), std::nullopt);
}

}  // namespace
}  // namespace quor::workspace
