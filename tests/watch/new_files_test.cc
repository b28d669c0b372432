#include "watch/new_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/git_repo.h"
#include "util/process.h"
#include "watch/attempt.h"
#include "watch/watch_testing.h"
#include "workspace/added_file.h"

namespace quor::watch {
namespace {

using test_support::GitRepo;

// What git itself prints for a new file, run in the repository as a user would.
std::string git_shows(const GitRepo& repo, const std::string& name) {
  util::ProcessSpec spec;
  spec.argv = {"git", "diff", "--no-index", "--", "/dev/null", name};
  spec.cwd = repo.path();
  auto ran = util::run_process(spec);
  EXPECT_TRUE(ran.has_value());
  return ran ? ran->out : std::string();
}

std::string lines(int count, const std::string& end) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "line " + std::to_string(i) + end;
  return text;
}

// New files of every shape the in-process diff writes, each as git shows it.
const std::map<std::string, std::string>& new_files() {
  static const std::map<std::string, std::string> files = {
      {"empty.txt", ""},
      {"one.txt", "one line\n"},
      {"no-final-newline.txt", "first\nsecond"},
      {"only-newline.txt", "\n"},
      {"binary.bin", std::string("head\0tail\n", 10)},
      {"late-nul.txt", std::string(8000, 'a') + std::string("\0", 1) + "\n"},
      {"early-nul.txt", std::string(7999, 'a') + std::string("\0", 1) + "\n"},
      {"name with spaces.md", "spaced\n"},
      {"caf\xc3\xa9.txt", "accent\n"},
      {"raw\xff.txt", "not utf-8 name\n"},
      {"tab\tand\"quote.txt", "odd name\n"},
      {"crlf.txt", "dos\r\nlines\r\n"},
      {"large.txt", lines(20000, "\n")},
      {"dir/nested.txt", "below\n"},
      {"script.sh", "#!/bin/sh\necho hi\n"},
  };
  return files;
}

std::vector<std::string> write_new_files(const GitRepo& repo) {
  std::vector<std::string> names;
  for (const auto& [name, content] : new_files()) {
    repo.write(name, content);
    names.push_back(name);
  }
  ::chmod(repo.at("script.sh").c_str(), 0755);
  return names;
}

// Checks that each of the new files in `repo` is shown as git shows it; the number of files
// that went to git.
size_t expect_shown_as_git(const GitRepo& repo, bool environment_alternates = false) {
  const std::vector<std::string> names = write_new_files(repo);
  const BatchGit git(repo.path());
  NewFileDiffs diffs(git, repo.path(), names, environment_alternates);
  for (const std::string& name : names) {
    const auto shown = diffs.take(name);
    EXPECT_TRUE(shown.has_value()) << name;
    if (shown) {
      EXPECT_EQ(*shown, git_shows(repo, name)) << name;
    }
  }
  return diffs.shown_by_git();
}

TEST(NewFileDiffs, WrittenAsGitShowsThem) {
  GitRepo repo;
  repo.write("README.md", "readme\n");
  repo.commit_all();
  // One file shown by git tells the abbreviation length; the rest cost no process.
  EXPECT_EQ(expect_shown_as_git(repo), 1u);
}

TEST(NewFileDiffs, SettingsAndAttributesAsGitShowsThem) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> config;  // "git config" arguments
    std::string attributes;                        // .gitattributes, committed
    size_t most_by_git;
    bool environment_alternates = false;
  };
  const Case cases[] = {
      {"names not quoted", {{"core.quotePath", "false"}}, "", 1},
      {"longer abbreviations", {{"core.abbrev", "12"}}, "", 1},
      {"colour forced", {{"color.ui", "always"}}, "", new_files().size()},
      {"no prefixes", {{"diff.noprefix", "true"}}, "", new_files().size()},
      // Only the files a conversion or another diff driver may change go to git.
      {"crlf converted", {{"core.autocrlf", "true"}}, "", 2},
      {"binary and text attributes", {}, "*.sh binary\n*.txt text=auto\n*.md diff=markdown\n", 5},
      // git's runs may read objects this process cannot see to abbreviate their ids.
      {"alternates named in the environment", {}, "", new_files().size(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GitRepo repo;
    for (const auto& args : c.config) {
      std::vector<std::string> command = {"config"};
      command.insert(command.end(), args.begin(), args.end());
      repo.git(command);
    }
    repo.write("README.md", "readme\n");
    if (!c.attributes.empty()) repo.write(".gitattributes", c.attributes);
    repo.commit_all();
    const size_t by_git = expect_shown_as_git(repo, c.environment_alternates);
    EXPECT_LE(by_git, c.most_by_git);
    if (c.environment_alternates) {
      EXPECT_EQ(by_git, new_files().size());
    }
  }
}

TEST(NewFileDiffs, NamesHeadHoldsAreLeftToTheDiffAgainstHead) {
  GitRepo repo;
  repo.write("kept.txt", "committed\n");
  repo.write("folder/inside.txt", "committed\n");
  repo.commit_all();
  // Out of the index but still in HEAD; a file where HEAD has a folder.
  repo.git({"rm", "-q", "--cached", "kept.txt"});
  repo.git({"rm", "-q", "-r", "--cached", "folder"});
  repo.remove("folder/inside.txt");
  repo.remove("folder");
  repo.write("folder", "now a file\n");
  repo.write("new.txt", "new\n");
  repo.write("other.txt", "other\n");

  const BatchGit git(repo.path());
  NewFileDiffs diffs(git, repo.path(), {"folder", "kept.txt", "new.txt", "other.txt"});
  EXPECT_FALSE(diffs.take("kept.txt").has_value());
  EXPECT_FALSE(diffs.take("folder").has_value());
  EXPECT_EQ(diffs.take("new.txt"), git_shows(repo, "new.txt"));
  EXPECT_EQ(diffs.take("other.txt"), git_shows(repo, "other.txt"));
}

TEST(NewFileDiffs, NoCommitYetShowsEveryFileAsNew) {
  GitRepo repo;
  const std::vector<std::string> names = write_new_files(repo);
  const BatchGit git(repo.path());
  NewFileDiffs diffs(git, repo.path(), names);
  for (const std::string& name : names) {
    EXPECT_EQ(diffs.take(name), git_shows(repo, name)) << name;
  }
  EXPECT_EQ(diffs.shown_by_git(), 1u);
}

// A burst of new files beside a changed workflow: the batch's diff is what git shows file by
// file, in path order.
TEST(NewFileDiffs, ABurstBesideAWorkflowChangeIsShownAsGitShowsEachFile) {
  GitRepo repo;
  repo.write(".github/workflows/ci.yml", "on: push\n");
  repo.commit_all();
  repo.write(".github/workflows/ci.yml", "on: [push, pull_request]\n");
  std::vector<std::string> paths = {repo.at(".github/workflows/ci.yml")};
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "notes/n" + std::to_string(i) + ".txt";
    repo.write(name, "note " + std::to_string(i) + "\n");
    paths.push_back(repo.at(name));
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  WatchSettings settings;
  settings.root = repo.path();
  const auto envelope = build_watch_attempt(settings, paths);
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->action_class, records::ActionClass::kModifyGithubActions);
  std::string expected = repo.git({"diff", "HEAD", "--", ".github/workflows/ci.yml"});
  for (const std::string& name : names) expected += git_shows(repo, name);
  EXPECT_EQ(envelope->payload.at("diff").get<std::string>(), expected);
}

// The abbreviations git gives the blobs of a tree, against the store's own answer, loose, packed
// and through an alternate: enough objects that some share more than four leading digits.
TEST(ObjectAbbreviations, AsGitAbbreviatesStoredObjects) {
  GitRepo repo;
  for (int i = 0; i < 1500; ++i) repo.write("f/" + std::to_string(i), std::to_string(i) + "\n");
  repo.commit_all();
  const auto git_in = [](const std::string& folder, std::vector<std::string> args) {
    util::ProcessSpec spec;
    spec.argv = {"git"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.cwd = folder;
    auto ran = util::run_process(spec);
    EXPECT_TRUE(ran && ran->success()) << args.front();
    return ran ? ran->out : std::string();
  };
  const auto compare = [&](const std::string& folder) {
    auto store = workspace::ObjectAbbreviations::open(folder + "/.git/objects");
    ASSERT_TRUE(store.has_value());
    std::istringstream full(git_in(folder, {"ls-tree", "-r", "--full-tree", "HEAD"}));
    std::istringstream shortened(
        git_in(folder, {"ls-tree", "-r", "--full-tree", "--abbrev=4", "HEAD"}));
    std::string full_line;
    std::string short_line;
    size_t longer = 0;
    while (std::getline(full, full_line) && std::getline(shortened, short_line)) {
      const std::string hex = full_line.substr(12, 40);
      const std::string expected = short_line.substr(12, short_line.find('\t') - 12);
      EXPECT_EQ(store->abbreviate(hex, 4), expected) << full_line;
      if (expected.size() > 4) ++longer;
    }
    EXPECT_GT(longer, 0u);
  };
  compare(repo.path());  // loose
  repo.git({"repack", "-a", "-d", "-q"});
  repo.git({"prune-packed"});
  compare(repo.path());  // packed
  test_support::TempFolder clones;
  git_in(clones.path(), {"clone", "-q", "--shared", repo.path(), "shared"});
  compare(clones.at("shared"));  // every object through the alternate
}

}  // namespace
}  // namespace quor::watch

namespace quor::watch::testing {
namespace {

// The real watch over a burst of new files beside a workflow change: every file is recorded,
// the workflow as a workflow change, and a change made after the burst is recorded too.
TEST_F(WatchTest, ABurstOfNewFilesIsRecordedWithTheWorkflowChange) {
  repo_.write(".github/workflows/ci.yml", "on: push\n");
  repo_.commit_all();
  start(settings(kBatchingQuietPeriod));
  constexpr int kFiles = 1000;
  for (int i = 0; i < kFiles; ++i) repo_.write("burst/f" + std::to_string(i) + ".txt", "n\n");
  repo_.write(".github/workflows/ci.yml", "on: [push, pull_request]\n");

  const auto recorded_paths = [&] {
    std::set<std::string> paths;
    for (const auto& decision : decisions()) {
      for (std::string& path : attempt_paths(decision.attempt_id)) paths.insert(std::move(path));
    }
    return paths;
  };
  ASSERT_TRUE(
      eventually([&] { return recorded_paths().size() == kFiles + 1; }, std::chrono::seconds(120)))
      << log_.dump();
  bool workflow_held = false;
  for (const auto& decision : decisions()) {
    const auto envelope = rt()->envelope(decision.attempt_id);
    ASSERT_TRUE(envelope.has_value());
    const auto paths = attempt_paths(decision.attempt_id);
    if (std::find(paths.begin(), paths.end(), ".github/workflows/ci.yml") != paths.end()) {
      EXPECT_EQ(envelope->action_class, records::ActionClass::kModifyGithubActions);
      workflow_held = true;
    }
  }
  EXPECT_TRUE(workflow_held);

  repo_.write("after.txt", "later\n");
  EXPECT_TRUE(
      eventually([&] { return recorded_paths().contains("after.txt"); }, std::chrono::seconds(120)))
      << log_.dump();
}

}  // namespace
}  // namespace quor::watch::testing
