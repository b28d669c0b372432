/*
 * Tests how a folder gets a repository slug, how a slug is matched to an observed GitHub project,
 * and the git queries run on a folder. Each case builds its own GitRepo or TempFolder, so no state
 * carries between cases. A slug comes from the origin remote when the remote is accepted for the
 * given web host. Otherwise it is the folder's final name, or "local" when that name is missing or
 * not UTF-8.
 */
#include "workspace/repo_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/git_repo.h"
#include "workspace/git.h"

namespace quor::workspace {
namespace {

using test_support::GitRepo;
using test_support::TempFolder;

TEST(RepoSlug, FromTheOriginRemote) {
  const struct {
    std::string remote;
    std::string web_host;
    // "<folder>" is used because the temporary repository's name is only known once it exists.
    std::string slug;  // "<folder>" for the folder's own name
  } kCases[] = {
      {"git@github.com:acme/widgets.git", "github.com", "acme/widgets"},
      {"https://github.com/acme/widgets.git", "github.com", "acme/widgets"},
      {"https://github.com/Acme/Widgets.git.git", "github.com", "Acme/Widgets"},
      {"ssh://git@github.com/acme/widgets", "github.com", "acme/widgets"},
      {"git@gitlab.com:group/sub/repo.git", "github.com", "group/sub/repo"},
      {"https://gitlab.com/acme/widgets.git", "github.com", "<folder>"},
      {"https://git.example.com/acme/widgets", "git.example.com", "acme/widgets"},
      {"https://github.com/acme/widgets", "git.example.com", "<folder>"},
  };
  for (const auto& c : kCases) {
    // A fresh repository per case, so "remote add origin" never meets an existing origin.
    GitRepo repo;
    // Note the table: an https remote on another host falls back to the folder name, while the
    // scp-style gitlab remote still yields its path under "github.com".
    repo.git({"remote", "add", "origin", c.remote});
    const std::string folder_name = std::filesystem::path(repo.path()).filename().string();
    const std::string expected = c.slug == "<folder>" ? folder_name : c.slug;
    EXPECT_EQ(repo_slug_for_dir(repo.path(), c.web_host), expected) << c.remote;
  }
}

TEST(RepoSlug, FallsBackToTheFolderName) {
  TempFolder parent;
  parent.make_dir("payments-api");
  EXPECT_EQ(repo_slug_for_dir(parent.at("payments-api"), "github.com"), "payments-api");
  // A trailing slash still gives the final name, not an empty one.
  EXPECT_EQ(repo_slug_for_dir(parent.at("payments-api") + "/", "github.com"), "payments-api");

  GitRepo no_remote;
  EXPECT_EQ(repo_slug_for_dir(no_remote.path(), "github.com"),
            std::filesystem::path(no_remote.path()).filename().string());

  parent.make_dir("caf\xe9");
  // The byte 0xE9 alone is not valid UTF-8, and "/" has no final name; both give "local".
  EXPECT_EQ(repo_slug_for_dir(parent.at("caf\xe9"), "github.com"), "local");
  EXPECT_EQ(repo_slug_for_dir("/", "github.com"), "local");
}

// Builds a minimal record whose name repeats its id; only kind, repo and observing differ between
// entries.
records::ProjectRecord project(std::string id, std::string kind, std::optional<std::string> repo,
                               bool observing) {
  records::ProjectRecord p;
  p.id = std::move(id);
  p.name = p.id;
  p.kind = std::move(kind);
  p.repo = std::move(repo);
  p.observing = observing;
  return p;
}

TEST(FindObservedGithubProject, Table) {
  // Order matters: p-widgets comes before p-second, so the first match wins. p-room matches the
  // slug but is not kind "github". p-workspace, the first workspace entry, is the answer whenever
  // no observing github project matches.
  const std::vector<records::ProjectRecord> projects = {
      project("p-room", "computer_use", "acme/widgets", true),
      project("p-unobserved", "github", "acme/other", false),
      project("p-workspace", "workspace", "/w", false),
      project("p-widgets", "github", "Acme/Widgets", true),
      project("p-second", "github", "acme/widgets", true),
      project("p-workspace-2", "workspace", "/w2", false),
  };
  const struct {
    const char* slug;
    std::optional<std::string> id;
  } kCases[] = {
      {"acme/widgets", "p-widgets"},  // ASCII case ignored, first match wins
      {"ACME/WIDGETS", "p-widgets"},
      {"acme/other", "p-workspace"},  // not observing: the workspace project
      {"acme/widget", "p-workspace"},
      {"", "p-workspace"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(find_observed_github_project(projects, c.slug), c.id) << c.slug;
  }
  const std::vector<records::ProjectRecord> none = {
      project("p-unobserved", "github", "acme/widgets", false)};
  // With no workspace project there is no fallback, so an unobserved match gives nullopt.
  EXPECT_EQ(find_observed_github_project(none, "acme/widgets"), std::nullopt);
  EXPECT_EQ(find_observed_github_project({}, "acme/widgets"), std::nullopt);
}

TEST(GitQueries, TopLevelBranchAndHead) {
  GitRepo repo;
  repo.write("sub/dir/a.txt", "a\n");
  repo.commit_all();
  // Asked from a subfolder, the top level is expected in canonical form, so links in the temporary
  // path are resolved first.
  const std::string top = std::filesystem::canonical(repo.path()).string();
  EXPECT_EQ(git_toplevel(repo.at("sub/dir")), top);
  EXPECT_EQ(git_current_branch(repo.path()), "main");
  const std::string head = git_short_head(repo.path());
  // The short hash length can vary, so only git's own output cut to that length is compared.
  EXPECT_EQ(head, repo.git({"rev-parse", "--short", "HEAD"}).substr(0, head.size()));
  EXPECT_GE(head.size(), 7u);

  TempFolder plain;
  // Outside a repository, the top level is the folder itself, the branch is "unknown" and the head
  // is empty.
  EXPECT_EQ(git_toplevel(plain.path()), plain.path());
  EXPECT_EQ(git_current_branch(plain.path()), "unknown");
  EXPECT_EQ(git_short_head(plain.path()), "");
}

TEST(GitQueries, TrackedPathsTakeNamesLiterally) {
  GitRepo repo;
  // Option-like, pathspec-magic and non-UTF-8 names show that names are passed literally; the
  // untracked "*" must not match every tracked file.
  for (const char* name : {"-x", ":(glob)*", "a b.txt", "caf\xe9.txt", "tracked.txt"}) {
    repo.write(name, "x\n");
  }
  repo.commit_all();
  repo.write("untracked.txt", "u\n");
  repo.write("*", "star\n");
  const std::vector<std::string> asked = {"-x",          ":(glob)*",      "a b.txt", "caf\xe9.txt",
                                          "tracked.txt", "untracked.txt", "*",       "gone.txt"};
  std::vector<std::string> tracked = git_tracked_paths(repo.path(), asked);
  std::sort(tracked.begin(), tracked.end());
  EXPECT_EQ(tracked,
            (std::vector<std::string>{"-x", ":(glob)*", "a b.txt", "caf\xe9.txt", "tracked.txt"}));
  TempFolder plain;
  EXPECT_TRUE(git_tracked_paths(plain.path(), {"a"}).empty());
}

}  // namespace
}  // namespace quor::workspace
