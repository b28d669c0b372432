// Changes that reach a governed file without git showing them against the last commit:
// committed before the watch looks, written by git itself, hidden by git's index flags, or
// written through a mapping. Each is recorded once, from what the watch last saw of the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "watch/watch_testing.h"

namespace quor::watch::testing {
namespace {

using records::ActionClass;
using records::DecisionStatus;

constexpr const char* kGovernedWorkflow = ".github/workflows/ci.yml";

// A shared mapping of a file, its first bytes replaced through it and synced, kept open (no
// close, so no event of the file) until the end of the scope.
class OpenMapping {
 public:
  OpenMapping(const std::string& path, const std::string& text) : size_(text.size()) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return;
    void* map = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (map == MAP_FAILED) return;
    map_ = map;
    std::memcpy(map_, text.data(), size_);
    synced_ = ::msync(map_, size_, MS_SYNC) == 0;
  }
  ~OpenMapping() { close(); }
  OpenMapping(const OpenMapping&) = delete;
  OpenMapping& operator=(const OpenMapping&) = delete;

  bool synced() const { return synced_; }
  void close() {
    if (map_) ::munmap(map_, size_);
    if (fd_ >= 0) ::close(fd_);
    map_ = nullptr;
    fd_ = -1;
  }

 private:
  size_t size_;
  int fd_ = -1;
  void* map_ = nullptr;
  bool synced_ = false;
};

class SeenChangesTest : public WatchTest {
 protected:
  SeenChangesTest() {
    repo_.write(kGovernedWorkflow, "on: push\n");
    repo_.write("docs/guide.md", "# Guide\n");
    repo_.commit_all();
    // The room protects its workflows: a change of one waits for review.
    auto room = rt()->projects().ensure_workspace(repo_.path());
    EXPECT_TRUE(room.has_value());
    if (room) {
      EXPECT_TRUE(rt()->set_mode(room->id, records::GatewayMode::kEnforce, "ops").has_value());
    }
  }

  // A commit on the branch "side" that changes the workflow to `text`, made without writing
  // the working tree; HEAD and the index are as before.
  void side_commit(const std::string& text) {
    outside_.write("blob", text);
    const std::string blob = trimmed(repo_.git({"hash-object", "-w", outside_.at("blob")}));
    repo_.git({"update-index", "--cacheinfo", "100644," + blob + "," + kGovernedWorkflow});
    repo_.git({"commit", "-q", "-m", "side"});
    repo_.git({"branch", "-f", "side"});
    repo_.git({"reset", "-q", "--mixed", "HEAD~1"});
  }

  // Replaces the file's bytes in place through a shared mapping; same length.
  void write_through_mapping(const std::string& file, const std::string& text) {
    const int fd = ::open(repo_.at(file).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* map = ::mmap(nullptr, text.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    std::memcpy(map, text.data(), text.size());
    ASSERT_EQ(::msync(map, text.size(), MS_SYNC), 0);
    ::munmap(map, text.size());
    ::close(fd);
  }

  static std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  // The attempt ids of the "workspace write recorded" lines so far, in order.
  std::vector<std::string> recorded_ids() {
    std::vector<std::string> ids;
    const size_t start = std::string("workspace write recorded ").size();
    for (const std::string& line : log_.starting_with("workspace write recorded ")) {
      ids.push_back(line.substr(start, line.find(' ', start) - start));
    }
    return ids;
  }

  // Writes a file of no interest and waits for its record: every change before it is handled
  // by then. Gives the number of records then.
  size_t settle() {
    const std::string sentinel = "docs/sentinel-" + std::to_string(++sentinels_) + ".md";
    repo_.write(sentinel, "s\n");
    size_t n = 0;
    EXPECT_TRUE(eventually([&] {
      const auto ids = recorded_ids();
      n = ids.size();
      return n > 0 && names(ids.back(), sentinel);
    })) << log_.dump();
    return n;
  }

  bool names(const std::string& id, const std::string& path) {
    const auto paths = attempt_paths(id);
    return std::find(paths.begin(), paths.end(), path) != paths.end();
  }

  // The attempts recorded after the first `from` that name the workflow.
  std::vector<std::string> workflow_records(size_t from) {
    std::vector<std::string> found;
    const auto ids = recorded_ids();
    for (size_t i = from; i < ids.size(); ++i) {
      if (names(ids[i], kGovernedWorkflow)) found.push_back(ids[i]);
    }
    return found;
  }

  // The attempts under review that name the workflow.
  std::vector<std::string> held_ids() {
    std::vector<std::string> ids;
    for (const auto& held : escrow()) {
      if (names(held.attempt_id, kGovernedWorkflow)) ids.push_back(held.attempt_id);
    }
    return ids;
  }

  // Watches `root` (its room protecting workflows) whose workflow holds "on: push\n" as the
  // watch saw it; changes it through a mapping kept open and commits with `commit`: the commit
  // alone makes it a record.
  void expect_mapped_commit_recorded(const std::string& root, const std::function<void()>& commit) {
    const size_t before = recorded_ids().size();
    OpenMapping mapping(root + "/" + kGovernedWorkflow, "on: evil\n");
    ASSERT_TRUE(mapping.synced());
    commit();
    EXPECT_TRUE(eventually([&] { return !workflow_records(before).empty(); },
                           std::chrono::seconds(120)))
        << log_.dump();
  }

  test_support::TempFolder outside_;
  int sentinels_ = 0;
};

TEST_F(SeenChangesTest, EveryWayAWorkflowChangeReachesTheDiskIsRecordedOnce) {
  start(settings(kBatchingQuietPeriod));
  const struct {
    const char* name;
    std::function<void()> change;
  } kCases[] = {
      {"committed at once",
       [&] {
         repo_.write(kGovernedWorkflow, "on: push\n# one\n");
         repo_.commit_all();
       }},
      {"a built commit, then reset",
       [&] {
         outside_.write("blob", "on: push\n# two\n");
         const std::string blob = trimmed(repo_.git({"hash-object", "-w", outside_.at("blob")}));
         repo_.git({"update-index", "--cacheinfo", "100644," + blob + "," + kGovernedWorkflow});
         repo_.git({"commit", "-q", "-m", "built"});
         repo_.git({"reset", "-q", "--hard"});
       }},
      {"cherry-pick",
       [&] {
         side_commit("on: push\n# three\n");
         repo_.git({"cherry-pick", "side"});
       }},
      {"merge --ff-only",
       [&] {
         side_commit("on: push\n# four!\n");
         repo_.git({"merge", "-q", "--ff-only", "side"});
       }},
      {"through a mapping", [&] { write_through_mapping(kGovernedWorkflow, "on: push\n# five!\n"); }},
      {"skip-worktree",
       [&] {
         repo_.git({"update-index", "--skip-worktree", kGovernedWorkflow});
         repo_.write(kGovernedWorkflow, "on: push\n# six\n");
       }},
      {"assume-unchanged",
       [&] {
         repo_.git({"update-index", "--no-skip-worktree", kGovernedWorkflow});
         repo_.git({"update-index", "--assume-unchanged", kGovernedWorkflow});
         repo_.write(kGovernedWorkflow, "on: push\n# seven\n");
       }},
  };
  size_t before = settle();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.change();
    const size_t after = settle();
    const auto found = workflow_records(before);
    before = after;
    EXPECT_EQ(found.size(), 1u) << log_.dump();
    if (found.size() != 1) continue;
    // A record of the workflow (the sentinel may have joined its batch) that shows its change.
    auto envelope = rt()->envelope(found.front());
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(envelope->action_class, ActionClass::kModifyGithubActions);
    const std::string diff = envelope->payload.at("diff").get<std::string>();
    // The diff shows the change however git sees the file now.
    EXPECT_NE(diff.find(kGovernedWorkflow), std::string::npos) << diff;
    EXPECT_NE(diff.find("\n+# "), std::string::npos) << diff;
    const auto decisions = this->decisions();
    const auto decision = std::find_if(decisions.begin(), decisions.end(), [&](const auto& d) {
      return d.attempt_id == found.front();
    });
    ASSERT_NE(decision, decisions.end());
    EXPECT_EQ(decision->status, DecisionStatus::kReviewRequired);
  }
}

TEST_F(SeenChangesTest, AHeldChangeIsWithdrawnOnlyByItsFileComingBack) {
  start(settings(kBatchingQuietPeriod));
  // Changed back before it is committed: withdrawn, nothing recorded.
  repo_.write(kGovernedWorkflow, "on: push\n# evil\n");
  const std::string first = recorded(1);
  ASSERT_EQ(held_ids(), std::vector<std::string>{first});
  repo_.write(kGovernedWorkflow, "on: push\n");
  ASSERT_TRUE(eventually([&] { return held_ids().empty(); })) << log_.dump();
  EXPECT_EQ(settle(), 2u) << log_.dump();

  // Committed and touched: the change stands, and so does its review.
  repo_.write(kGovernedWorkflow, "on: push\n# evil\n");
  const std::string held = recorded(3);
  ASSERT_EQ(held_ids(), std::vector<std::string>{held});
  repo_.commit_all("evil");
  repo_.write(kGovernedWorkflow, "on: push\n# evil\n");
  EXPECT_EQ(settle(), 4u) << log_.dump();
  EXPECT_EQ(held_ids(), std::vector<std::string>{held}) << log_.dump();

  // Back to what it held before the change, though that is no longer the commit: withdrawn.
  repo_.write(kGovernedWorkflow, "on: push\n");
  ASSERT_TRUE(eventually([&] { return held_ids().empty(); })) << log_.dump();
  EXPECT_EQ(settle(), 5u) << log_.dump();
}

// A change no event shows, committed: HEAD's move makes it a batch of its own, recorded once;
// HEAD moves that change no governed file record nothing of them.
TEST_F(SeenChangesTest, AMoveOfHeadRecordsTheGovernedFilesChangedSinceSeen) {
  start(settings(kBatchingQuietPeriod));
  const size_t before = settle();
  // Same length as the file's "on: push\n": a mapping does not grow it.
  OpenMapping mapping(repo_.at(kGovernedWorkflow), "on: evil\n");
  ASSERT_TRUE(mapping.synced());
  repo_.git({"commit", "-qam", "x"});
  ASSERT_EQ(repo_.git({"diff", "--name-only", "HEAD~1", "HEAD"}),
            std::string(kGovernedWorkflow) + "\n");
  // Recorded while the mapping is still open: the commit alone made it a batch.
  ASSERT_TRUE(eventually([&] { return !workflow_records(before).empty(); },
                         std::chrono::seconds(120)))
      << log_.dump();
  const std::string id = workflow_records(before).front();
  auto envelope = rt()->envelope(id);
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->action_class, ActionClass::kModifyGithubActions);
  EXPECT_EQ(attempt_paths(id), std::vector<std::string>{kGovernedWorkflow});
  const std::string diff = envelope->payload.at("diff").get<std::string>();
  EXPECT_NE(diff.find("\n+on: evil\n"), std::string::npos) << diff;
  const auto decisions = this->decisions();
  const auto decision = std::find_if(decisions.begin(), decisions.end(),
                                     [&](const auto& d) { return d.attempt_id == id; });
  ASSERT_NE(decision, decisions.end());
  EXPECT_EQ(decision->status, DecisionStatus::kReviewRequired);
  // The close after the write is the same change: no second record.
  mapping.close();
  const size_t from = settle();
  EXPECT_EQ(workflow_records(before), std::vector<std::string>{id}) << log_.dump();

  // HEAD moves with no governed file changed: a docs commit, a new branch, a reset.
  repo_.write("docs/guide.md", "# Guide\nmore\n");
  repo_.commit_all("docs");
  repo_.git({"checkout", "-q", "-b", "other"});
  repo_.git({"reset", "-q", "--hard", "HEAD~1"});
  settle();
  EXPECT_EQ(workflow_records(from), std::vector<std::string>{}) << log_.dump();
}

TEST_F(SeenChangesTest, AMoveOfHeadIsSeenInALinkedWorktree) {
  const std::string root = outside_.at("linked");
  repo_.git({"worktree", "add", "-q", root});
  auto room = rt()->projects().ensure_workspace(root);
  ASSERT_TRUE(room.has_value());
  ASSERT_TRUE(rt()->set_mode(room->id, records::GatewayMode::kEnforce, "ops").has_value());
  WatchSettings watched = settings(kBatchingQuietPeriod);
  watched.root = root;
  start(watched);
  expect_mapped_commit_recorded(root, [&] { repo_.git({"-C", root, "commit", "-qam", "x"}); });
}

TEST_F(SeenChangesTest, AMoveOfHeadIsSeenInARepositoryWithoutCommits) {
  test_support::GitRepo fresh;
  auto room = rt()->projects().ensure_workspace(fresh.path());
  ASSERT_TRUE(room.has_value());
  ASSERT_TRUE(rt()->set_mode(room->id, records::GatewayMode::kEnforce, "ops").has_value());
  WatchSettings watched = settings(kBatchingQuietPeriod);
  watched.root = fresh.path();
  start(watched);
  // The new workflow is recorded, and seen.
  fresh.write(kGovernedWorkflow, "on: push\n");
  ASSERT_TRUE(eventually([&] { return !workflow_records(0).empty(); })) << log_.dump();
  expect_mapped_commit_recorded(fresh.path(), [&] {
    fresh.git({"add", "-A"});
    fresh.git({"commit", "-qm", "first"});
  });
}

// Changed before the watch began, then put back as committed with no commit since: git shows
// nothing and there is nothing to show.
TEST_F(SeenChangesTest, AFileBackAtItsCommittedContentIsNoChange) {
  repo_.write(kGovernedWorkflow, "on: push\n# before the watch\n");
  start(settings(kBatchingQuietPeriod));
  repo_.write(kGovernedWorkflow, "on: push\n");
  const size_t n = settle();
  for (const std::string& id : workflow_records(0)) {
    // It may share the sentinel's batch; it shows nothing of its own.
    auto envelope = rt()->envelope(id);
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(envelope->payload.at("diff").get<std::string>().find(kGovernedWorkflow),
              std::string::npos)
        << envelope->payload.at("diff").get<std::string>();
  }
  EXPECT_EQ(n, 1u) << log_.dump();
}

TEST_F(SeenChangesTest, PathsAreFilesThatExistOrWereRemoved) {
  start(settings(kBatchingQuietPeriod));
  const struct {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> paths;
  } kCases[] = {
      {"atomic save",
       [&] {
         repo_.write(".github/workflows/.ci.yml.swp", "on: [push]\n");
         ASSERT_EQ(::rename(repo_.at(".github/workflows/.ci.yml.swp").c_str(),
                            repo_.at(kGovernedWorkflow).c_str()),
                   0);
       },
       {kGovernedWorkflow}},
      {"sed -i",
       [&] {
         ASSERT_EQ(::system(("sed -i s/push/pull_request/ '" + repo_.at(kGovernedWorkflow) + "'").c_str()),
                   0);
       },
       {kGovernedWorkflow}},
      {"git rm",
       [&] {
         repo_.commit_all();
         repo_.git({"rm", "-q", kGovernedWorkflow});
       },
       {kGovernedWorkflow}},
  };
  size_t before = settle();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_EQ(attempt_paths(recorded(before + 1)), c.paths);
    before = settle();
  }
}

}  // namespace
}  // namespace quor::watch::testing
