#include "workspace/hard_links.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/git_repo.h"
#include "workspace/files.h"
#include "workspace/paths.h"

namespace quor::workspace {
namespace {

using test_support::GitRepo;
using Names = std::vector<std::string>;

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
  test_support::TempFolder outside;
  ASSERT_EQ(::link(repo.at("docs/guide.md").c_str(), outside.at("guide.md").c_str()), 0);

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
      {"the other name outside the folder", {"docs/guide.md"}, {}},
      {"its other name untracked", {"other/a.txt"}, {}},
      {"gone, a folder, below a link", {"gone.txt", "docs", "lib/a.txt"}, {}},
  };
  // One object for every search, as the gateway keeps it: what it keeps between them answers
  // each as a search of its own would.
  const TrackedNames tracked(repo.path());
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : kCases) {
      EXPECT_EQ(tracked.other_names(c.given), c.others) << c.name;
    }
  }
}

// A governed file git does not track (an ignored .env, hook settings in a folder git holds
// nothing of) is a name of its file too, also one made after the names were first looked up; a
// plain untracked file is not.
TEST(TrackedOtherNames, IncludeGovernedFilesGitDoesNotTrack) {
  GitRepo repo;
  repo.write(".gitignore", ".env*\n");
  repo.write("docs/guide.md", "# Guide\n");
  repo.commit_all();
  repo.write(".env", "A=1\n");
  hard_link(repo, ".env", "notes-env.txt");
  repo.write("docs/.env", "B=1\n");
  hard_link(repo, "docs/.env", "docs/env-copy.txt");
  repo.write(".claude/settings.local.json", "{}\n");
  hard_link(repo, ".claude/settings.local.json", "claude-copy.txt");
  repo.write("scratch.txt", "s\n");
  hard_link(repo, "scratch.txt", "scratch-copy.txt");
  test_support::TempFolder outside;
  ASSERT_EQ(::link(repo.at(".env").c_str(), outside.at("env-hl").c_str()), 0);

  const TrackedNames tracked(repo.path());
  const struct {
    const char* name;
    Names given;
    Names others;
  } kCases[] = {
      {"an ignored .env", {"notes-env.txt"}, {".env"}},
      {"a .env in a folder git holds files of", {"docs/env-copy.txt"}, {"docs/.env"}},
      {"hook settings in a folder git holds nothing of",
       {"claude-copy.txt"},
       {".claude/settings.local.json"}},
      {"the secret itself: its plain untracked name is none", {".env"}, {}},
      {"a plain untracked file", {"scratch-copy.txt"}, {}},
  };
  for (const auto& c : kCases) {
    Names untracked;
    EXPECT_EQ(tracked.other_names(c.given, &untracked), c.others) << c.name;
    EXPECT_EQ(untracked, c.others) << c.name << ": none of them is tracked";
  }
  const auto info = lstat_path(outside.at("env-hl"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(tracked.names_of(info->device, info->inode), Names{".env"});

  // Made after the names were looked up, in the folder and in a governed folder made since.
  repo.write(".env.local", "C=1\n");
  hard_link(repo, ".env.local", "later.txt");
  repo.write(".cursor/hooks.json", "{}\n");
  hard_link(repo, ".cursor/hooks.json", "hooks-copy.txt");
  EXPECT_EQ(tracked.other_names({"later.txt"}), Names{".env.local"});
  EXPECT_EQ(tracked.other_names({"hooks-copy.txt"}), Names{".cursor/hooks.json"});
}

TEST(TrackedOtherNames, NoneOutsideARepository) {
  test_support::TempFolder folder;
  folder.write("a.txt", "a\n");
  ASSERT_EQ(::link(folder.at("a.txt").c_str(), folder.at("b.txt").c_str()), 0);
  EXPECT_EQ(TrackedNames(folder.path()).other_names({"a.txt"}), Names{});
}

// Once listed, the names are kept up to date by the folders' notices alone: no git runs (here
// none can) while the index stays the same.
TEST(TrackedOtherNames, KeptWithoutGitWhileTheIndexStaysTheSame) {
  GitRepo repo;
  repo.write(".github/workflows/ci.yml", "on: push\n");
  repo.write("docs/guide.md", "# Guide\n");
  repo.commit_all();
  hard_link(repo, ".github/workflows/ci.yml", "docs/notes.md");
  const TrackedNames tracked(repo.path());
  EXPECT_EQ(tracked.other_names({"docs/notes.md"}), Names{".github/workflows/ci.yml"});

  const std::string path = std::getenv("PATH");
  ASSERT_EQ(::setenv("PATH", "/nonexistent", 1), 0);
  // The tracked guide replaced by another name of the workflow; the workflow moved aside.
  ASSERT_EQ(::unlink(repo.at("docs/guide.md").c_str()), 0);
  hard_link(repo, "docs/notes.md", "docs/guide.md");
  EXPECT_EQ(tracked.other_names({"docs/notes.md"}),
            (Names{".github/workflows/ci.yml", "docs/guide.md"}));
  // The workflows folder removed, then another put in its place by a move.
  repo.remove(".github/workflows");
  EXPECT_EQ(tracked.other_names({"docs/notes.md"}), Names{"docs/guide.md"});
  repo.make_dir("x");
  hard_link(repo, "docs/notes.md", "x/ci.yml");
  ASSERT_EQ(::rename(repo.at("x").c_str(), repo.at(".github/workflows").c_str()), 0);
  EXPECT_EQ(tracked.other_names({"docs/notes.md"}),
            (Names{".github/workflows/ci.yml", "docs/guide.md"}));
  ASSERT_EQ(::setenv("PATH", path.c_str(), 1), 0);
}

// The names git's index holds now.
Names tracked_now(const GitRepo& repo) {
  Names names;
  const std::string listed = repo.git({"ls-files", "-z"});
  for (size_t at = 0; at < listed.size();) {
    const size_t end = listed.find('\0', at);
    names.push_back(listed.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

// The names of `tracked` other than `given` that name the file `given` names, found the plain
// way: each looked at now.
Names plain_search(const GitRepo& repo, const Names& tracked, const std::string& given) {
  const auto info = lstat_path(repo.at(given));
  if (below_non_folder(repo.path(), given) || !info || info->kind != FileKind::kRegular ||
      info->names < 2) {
    return {};
  }
  Names found;
  for (const std::string& name : tracked) {
    const auto other = lstat_path(repo.at(name));
    if (name != given && !below_non_folder(repo.path(), name) && other &&
        other->kind == FileKind::kRegular && other->device == info->device &&
        other->inode == info->inode) {
      found.push_back(name);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Names are linked, replaced by links to other files, renamed over, given a name outside, folders
// replaced by links and back, and names added to and taken from git's index between searches, in
// a seeded random order: the kept names answer each search as the plain search does.
TEST(TrackedOtherNames, KeptNamesFollowEveryChangeOfTheFolder) {
  GitRepo repo;
  const Names files = {"a/1.txt", "a/2.txt", "a/b/3.txt", "c/4.txt", "c/5.txt", "top.txt"};
  for (const std::string& name : files) repo.write(name, name + "\n");
  repo.commit_all();
  test_support::TempFolder outside;
  const TrackedNames tracked(repo.path());

  std::mt19937 random(58);
  const auto pick = [&](const Names& from) { return from[random() % from.size()]; };
  for (int step = 0; step < 60; ++step) {
    const std::string target = pick(files);
    const std::string name = pick(files);
    std::string change;
    switch (random() % 7) {
      case 0:  // another name of a file, in place of what was there
      case 1:
        change = "ln -f " + target + " " + name;
        if (target != name) {
          ::unlink(repo.at(name).c_str());
          (void)::link(repo.at(target).c_str(), repo.at(name).c_str());
        }
        break;
      case 2:  // a file of its own again, written beside it and renamed over it
        change = "new " + name;
        repo.write("scratch.tmp", "new\n");
        (void)::rename(repo.at("scratch.tmp").c_str(), repo.at(name).c_str());
        break;
      case 3:  // a second name outside the folder
        change = "ln " + name + " outside";
        ::unlink(outside.at("x").c_str());
        (void)::link(repo.at(name).c_str(), outside.at("x").c_str());
        break;
      case 4: {  // a folder moved away and a link to another put in its place, or back
        const std::string folder = pick({"a", "a/b", "c"});
        change = "swap " + folder;
        if (is_link(repo.at(folder))) {
          ::unlink(repo.at(folder).c_str());
          (void)::rename(outside.at("moved").c_str(), repo.at(folder).c_str());
        } else if (!is_directory(outside.at("moved"))) {
          (void)::rename(repo.at(folder).c_str(), outside.at("moved").c_str());
          repo.link(folder, folder == "a/b" ? "../c" : folder == "a" ? "c" : "a");
        }
        break;
      }
      case 5:  // another name, added to the index
        change = "add a name of " + target;
        repo.make_dir("extra");
        (void)::link(repo.at(target).c_str(), repo.at("extra/" + std::to_string(step)).c_str());
        repo.git({"add", "--", "extra"});
        break;
      default:  // a name taken from the index
        change = "rm --cached " + name;
        (void)repo.git({"rm", "-q", "--cached", "--ignore-unmatch", "--", name});
        break;
    }
    const Names now = tracked_now(repo);
    std::set<std::string> asked(files.begin(), files.end());
    asked.insert(now.begin(), now.end());
    for (const std::string& given : asked) {
      ASSERT_EQ(tracked.other_names({given}), plain_search(repo, now, given))
          << "step " << step << " after " << change << ", given " << given;
    }
  }
}

}  // namespace
}  // namespace quor::workspace
