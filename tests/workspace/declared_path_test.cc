#include "workspace/declared_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/git_repo.h"
#include "workspace/paths.h"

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

// A path that leads outside the folder is known by where it leads, links on the way followed;
// one that leads into it, or cannot be followed, has no such place.
TEST_F(DeclaredPathTest, APathLeadingOutsideIsKnownByWhereItLeads) {
  const std::string secret = top_.at("outside/secret.txt");
  const struct {
    std::string declared;
    std::optional<std::string> outside_path;
  } kCases[] = {
      {"ext/secret.txt", secret},
      {"ext//./secret.txt", secret},
      {"../outside/secret.txt", secret},
      {secret, secret},
      {"ext/new/x.txt", top_.at("outside/new/x.txt")},
      {"/etc/passwd", "/etc/passwd"},
      {"src/a.rs", std::nullopt},
      {"ext/back/ci.yml", std::nullopt},  // out and back in
      {"loop/x", std::nullopt},
      {".", std::nullopt},
  };
  const DeclaredPaths paths(folder());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.declared);
    EXPECT_EQ(paths.resolve(c.declared).outside_path, c.outside_path);
  }
}

// The current directory moved to `folder` for the life of the object.
class InFolder {
 public:
  explicit InFolder(const std::string& folder) : back_(absolute_path("")) {
    EXPECT_EQ(::chdir(folder.c_str()), 0);
  }
  ~InFolder() { EXPECT_EQ(::chdir(back_.c_str()), 0); }

 private:
  std::string back_;
};

// What a tool that tidies a path as text opens, and whether the path could be followed: a path
// that cannot be (a loop, a name too long) is known by its text alone, never as written.
TEST_F(DeclaredPathTest, EveryPathHasItsLexicalForm) {
  const std::string abs = folder();
  const std::string long_name(300, 'n');
  const struct {
    std::string declared;
    std::optional<std::string> repository_path;
    std::optional<std::string> lexical_path;
    bool not_followed;
  } kCases[] = {
      {"src/a.rs", "src/a.rs", "src/a.rs", false},
      {abs + "//src/./a.rs", "src/a.rs", "src/a.rs", false},
      {top_.at("alias/src/../src/a.rs"), "src/a.rs", top_.at("alias/src/a.rs"), false},
      {"docs/wf/ci.yml", ".github/workflows/ci.yml", "docs/wf/ci.yml", false},
      {"../proj/.github/./workflows/ci.yml", ".github/workflows/ci.yml", ".github/workflows/ci.yml",
       false},
      // Not followed: a loop, a name longer than the system allows, under the folder or not.
      {"loop/../.github//workflows//ci.yml", std::nullopt, ".github/workflows/ci.yml", true},
      {abs + "/loop/../.github/./workflows/ci.yml", std::nullopt, ".github/workflows/ci.yml", true},
      {long_name + "/../.github//workflows//ci.yml", std::nullopt, ".github/workflows/ci.yml",
       true},
      {"loop/../.env/.", std::nullopt, ".env", true},
      {"loop/x", std::nullopt, "loop/x", true},
      // Outside the folder: absolute stays absolute, a climb above it is kept.
      {top_.at("outside//x/./y.yml"), std::nullopt, top_.at("outside/x/y.yml"), false},
      {"../.github//workflows//ci.yml", std::nullopt, "../.github/workflows/ci.yml", false},
      {"../../x", std::nullopt, "../../x", false},
      // Not there, or below a file: followed as far as it goes.
      {"gone/../.github/workflows/ci.yml", ".github/workflows/ci.yml", ".github/workflows/ci.yml",
       false},
      {"src/a.rs/x", "src/a.rs/x", "src/a.rs/x", false},
      // The folder itself has no path in it.
      {"src/..", std::nullopt, std::nullopt, false},
  };
  const DeclaredPaths paths(folder());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.declared);
    const DeclaredPath found = paths.resolve(c.declared);
    EXPECT_EQ(found.repository_path, c.repository_path);
    EXPECT_EQ(found.lexical_path, c.lexical_path);
    EXPECT_EQ(found.not_followed, c.not_followed);
  }
}

// The system's own links report no size: they are read whatever size they report.
TEST_F(DeclaredPathTest, ProcessLinksAreFollowed) {
  EXPECT_EQ(read_link("/proc/self"), std::to_string(::getpid()));
  const InFolder here(folder());
  EXPECT_EQ(read_link("/proc/self/cwd"), real_location(folder()));
  const DeclaredPaths paths(folder());
  for (const std::string& declared :
       {std::string("/proc/self/cwd/.github//workflows//ci.yml"),
        "/proc/" + std::to_string(::getpid()) + "/cwd/docs/wf/ci.yml"}) {
    SCOPED_TRACE(declared);
    const DeclaredPath found = paths.resolve(declared);
    EXPECT_EQ(found.repository_path, ".github/workflows/ci.yml");
    EXPECT_FALSE(found.not_followed);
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
