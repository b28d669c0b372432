#include "workspace/git.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace quor::workspace
