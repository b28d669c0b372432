#include "workspace/declared_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/git_repo.h"

namespace quor::workspace {
namespace {

using test_support::TempFolder;

// A folder "proj" with a workflow, links into and out of it, and things beside it.
class DeclaredPathTest : public ::testing::Test {
 protected:
  DeclaredPathTest() {
    top_.write("proj/.github/workflows/ci.yml", "on: push\n");
    top_.write("proj/src/a.rs", "fn a() {}\n");
    top_.make_dir("proj/docs");
    top_.link("proj/docs/wf", "../.github/workflows");
    top_.link("proj/notes.md", ".github/workflows/ci.yml");
    top_.link("proj/docs/future.yml", "../.github/workflows/future.yml");  // dangling
    top_.link("proj/loop", "loop");
    top_.write("outside/secret.txt", "s\n");
    top_.link("outside/back", top_.at("proj/.github/workflows"));
    top_.link("proj/ext", top_.at("outside"));
    top_.link("alias", "proj");  // another spelling of the folder
  }
  std::string folder() const { return top_.at("proj"); }

  TempFolder top_;
};

// Every spelling of a path in the folder has one repository path: the name git gives the file
// the tool writes.
TEST_F(DeclaredPathTest, PathsLeadToTheFileTheToolWrites) {
  const std::string abs = folder();
  const struct {
    std::string declared;
    std::optional<std::string> repository_path;
  } kCases[] = {
      {"src/a.rs", "src/a.rs"},
      {"./src//a.rs", "src/a.rs"},
      {"src/./a.rs/", "src/a.rs"},
      {abs + "/src/a.rs", "src/a.rs"},
      {abs + "//src/../src/a.rs", "src/a.rs"},
      {"src/new/file.rs", "src/new/file.rs"},  // not there yet
      {"src//new/./file.rs", "src/new/file.rs"},
      // Through a folder link, a file link, a dangling link, "..": the real name.
      {"docs/wf/ci.yml", ".github/workflows/ci.yml"},
      {abs + "/docs/wf/ci.yml", ".github/workflows/ci.yml"},
      {"docs/wf/new.yml", ".github/workflows/new.yml"},
      {"notes.md", ".github/workflows/ci.yml"},
      {"docs/future.yml", ".github/workflows/future.yml"},
      {"docs/../.github/workflows/ci.yml", ".github/workflows/ci.yml"},
      {".github//workflows//ci.yml", ".github/workflows/ci.yml"},
      // Another spelling of the folder, and a way out that leads back in.
      {top_.at("alias/src/a.rs"), "src/a.rs"},
      {"ext/back/ci.yml", ".github/workflows/ci.yml"},
      {"../proj/.github/./workflows/ci.yml", ".github/workflows/ci.yml"},
      // Outside the folder, the folder itself, a loop: no repository path.
      {"../outside/secret.txt", std::nullopt},
      {"ext/secret.txt", std::nullopt},
      {top_.at("outside/secret.txt"), std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"loop/x", std::nullopt},
      {".", std::nullopt},
      {"src/..", std::nullopt},
      {"", std::nullopt},
  };
  const DeclaredPaths paths(folder());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.declared);
    EXPECT_EQ(paths.resolve(c.declared).repository_path, c.repository_path);
  }
}

TEST_F(DeclaredPathTest, AFolderThatCannotBeFoundHoldsNothing) {
  const DeclaredPaths paths(top_.at("no-such-folder"));
  EXPECT_EQ(paths.resolve("src/a.rs").repository_path, std::nullopt);
  // A relative folder is taken from the current directory, as the watch takes it.
  const DeclaredPaths here("");
  EXPECT_TRUE(here.resolve("no-such-file.txt").repository_path.has_value());
}

}  // namespace
}  // namespace quor::workspace
