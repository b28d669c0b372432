/*
 * Tests how FolderRegistration walks a workspace, decides which folders to watch and reports the
 * ones it cannot watch, using a fake in place of the real watcher. FakeWatcher hands out an
 * AddWatch callback that logs every folder asked for, refuses chosen folders, and imitates the
 * system's watch limit. The fixture builds each registration from that callback, a stop signal and
 * a print function that collects lines. Each test calls register_all first and then register_new
 * for folders that appear later, and checks the watched set and the printed lines.
 */
#include "watch/registration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/git_repo.h"

namespace quor::watch {
namespace {

using test_support::TempFolder;

// A watcher stand-in: records every folder it is asked to watch, refuses the folders in
// `refused`, and from the `limit_after`-th watch on refuses with the system's limit.
struct FakeWatcher {
  std::set<std::string> refused;
  // SIZE_MAX means the limit is never reached; otherwise, once watched holds this many folders,
  // every further add is refused with the limit flag set.
  size_t limit_after = SIZE_MAX;
  // Every call in order, refused ones included, so tests can count how many folders the walk
  // tried.
  std::vector<std::string> asked;
  std::set<std::string> watched;

  // The callback captures this, so the FakeWatcher must outlive every registration built from it;
  // the fixture keeps both as members.
  AddWatch add() {
    return [this](const std::string& dir) -> std::expected<bool, WatchRefusal> {
      asked.push_back(dir);
      if (refused.contains(dir)) {
        return std::unexpected(WatchRefusal{"cannot watch " + dir + ": Permission denied"});
      }
      // Checked after the refused set, so a refused folder never counts toward the limit; with
      // limit_after = 1, only the root gets in.
      if (watched.size() >= limit_after) {
        return std::unexpected(WatchRefusal{"cannot watch " + dir + ": limit", true});
      }
      // insert gives true only the first time a folder is added and false for a repeat.
      return watched.insert(dir).second;
    };
  }
};

class Registration : public ::testing::Test {
 protected:
  Registration() : stop_(std::move(StopSignal::create().value())) {
    print_ = [this](Stream stream, const std::string& line) {
      // Every reported line must go to stderr.
      EXPECT_EQ(stream, Stream::kErr) << line;
      lines_.push_back(line);
    };
  }
  // Each call makes a new registration over the same fake_, so folders watched earlier stay in
  // fake_.watched unless a test clears them.
  FolderRegistration registration(std::string root) {
    return FolderRegistration(fake_.add(), std::move(root), stop_, print_);
  }
  // Comes out sorted because it is copied from a std::set, so expected vectors are written in
  // lexical order.
  std::vector<std::string> watched() const { return {fake_.watched.begin(), fake_.watched.end()}; }

  TempFolder outer_;
  FakeWatcher fake_;
  StopSignal stop_;
  PrintLine print_;
  std::vector<std::string> lines_;
};

TEST_F(Registration, AFolderThatCannotBeWatchedIsSkippedWithOneLine) {
  const std::string root = outer_.at("ws");
  for (const char* dir : {"ws/a/a1", "ws/b/b1", "ws/c"}) outer_.make_dir(dir);
  fake_.refused = {root + "/b"};
  auto folders = registration(root);
  ASSERT_TRUE(folders.register_all().has_value());
  // b1 is missing because its parent b was refused.
  EXPECT_EQ(watched(), (std::vector<std::string>{root, root + "/a", root + "/a/a1", root + "/c"}));
  EXPECT_EQ(lines_, std::vector<std::string>{"watch skipped: cannot watch " + root +
                                             "/b: Permission denied"});
  // Seen again (its own event, say): no second line.
  EXPECT_TRUE(folders.register_new(root + "/b").empty());
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(Registration, TheLimitOnWatchesIsOneLineForAllTheFoldersItLeavesOut) {
  const std::string root = outer_.at("ws");
  for (const char* dir : {"ws/a/a1", "ws/a/a2", "ws/b", "ws/c/c1"}) outer_.make_dir(dir);
  fake_.limit_after = 1;
  auto folders = registration(root);
  ASSERT_TRUE(folders.register_all().has_value());
  EXPECT_EQ(watched(), std::vector<std::string>{root});
  // Four means the root plus a, b and c; the children of a and c are never reached because their
  // parents were refused.
  EXPECT_EQ(fake_.asked.size(), 4u) << "every folder that could be reached was tried";
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].starts_with("watch skipped: cannot watch " + root + "/")) << lines_[0];
  EXPECT_TRUE(lines_[0].ends_with(": limit; later folders are not watched either")) << lines_[0];

  // Still at the limit: silent. Once a watch is added again, the next limit is reported anew.
  outer_.make_dir("ws/d");
  EXPECT_TRUE(folders.register_new(root + "/d").empty());
  EXPECT_EQ(lines_.size(), 1u);
  // With the limit raised to 2, e is added and f hits the limit again, which gives the second
  // line.
  fake_.limit_after = 2;
  outer_.make_dir("ws/e");
  outer_.make_dir("ws/f");
  folders.register_new(root + "/e");
  folders.register_new(root + "/f");
  EXPECT_EQ(lines_.size(), 2u);
}

TEST_F(Registration, TheRootThatCannotBeWatchedFailsTheRegistration) {
  const std::string root = outer_.at("ws");
  outer_.make_dir("ws/a");
  fake_.refused = {root};
  auto registered = registration(root).register_all();
  ASSERT_FALSE(registered.has_value());
  EXPECT_EQ(registered.error(), "cannot watch " + root + ": Permission denied");
  EXPECT_TRUE(lines_.empty());
  // The walk stops at the root and never tries a.
  EXPECT_EQ(fake_.asked.size(), 1u);
}

TEST_F(Registration, NoLinkIsFollowed) {
  const std::string root = outer_.at("ws");
  outer_.make_dir("outside/deep");
  outer_.make_dir("ws/a");
  outer_.make_dir("ws/.github/workflows");
  const std::pair<std::string, std::string> kLinks[] = {
      {"ws/sysroot", "/"}, {"ws/usr", outer_.at("outside")},    {"ws/a/up", "../../outside"},
      {"ws/alias", "a"},   {"ws/a/wf", "../.github/workflows"}, {"ws/a/self", "."},
  };
  for (const auto& [link, target] : kLinks) outer_.link(link, target);
  // The root itself may be named through a link.
  outer_.link("view", "ws");
  for (const std::string& top : {root, outer_.at("view")}) {
    fake_.watched.clear();
    ASSERT_TRUE(registration(top).register_all().has_value());
    // None of the six links is descended into; a root named through the view link is still used
    // under that name.
    EXPECT_EQ(watched(), (std::vector<std::string>{top, top + "/.github",
                                                   top + "/.github/workflows", top + "/a"}));
  }
  EXPECT_TRUE(lines_.empty());
}

TEST_F(Registration, AFolderSeenLaterIsWatchedWithWhatIsAlreadyInIt) {
  const std::string root = outer_.at("ws");
  outer_.make_dir("ws/old");
  outer_.make_dir("outside");
  auto folders = registration(root);
  ASSERT_TRUE(folders.register_all().has_value());

  outer_.write("ws/new/f1.rs", "x");
  outer_.write("ws/new/deeper/f2.rs", "x");
  outer_.write("ws/new/node_modules/pkg/x.js", "x");
  outer_.write("ws/new/debug.log", "x");
  outer_.link("ws/new/back", "..");
  // Files come back with a link listed as a path without being followed; node_modules and
  // debug.log are left out by the ignore rule.
  std::vector<std::string> found = folders.register_new(root + "/new");
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{root + "/new/back", root + "/new/deeper/f2.rs",
                                             root + "/new/f1.rs"}));
  EXPECT_EQ(watched(),
            (std::vector<std::string>{root, root + "/new", root + "/new/deeper", root + "/old"}));

  // Nothing for a folder watched under this name already, one the ignore rule leaves out, a
  // link (out of the folder or inside), or the root.
  outer_.write("ws/vendor/lib.go", "x");
  outer_.link("ws/ext", outer_.at("outside"));
  outer_.link("ws/alias", "old");
  for (const std::string& dir :
       {root + "/new", root + "/vendor", root + "/ext", root + "/alias", root}) {
    EXPECT_TRUE(folders.register_new(dir).empty()) << dir;
  }
  // Still four: no call in the loop added a watch.
  EXPECT_EQ(fake_.watched.size(), 4u);
  EXPECT_TRUE(lines_.empty());
}

}  // namespace
}  // namespace quor::watch
