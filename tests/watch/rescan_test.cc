// Changes the watch's events do not tell of: the kernel's event queue overflowed, or the watched
// folder was removed or replaced. The real watch thread on real inotify; an overflow is made by
// holding the watcher's reader while events pile up in the kernel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/process.h"
#include "watch/watch_testing.h"

namespace quor::watch::testing {
namespace {

using records::ActionClass;
using test_support::GitRepo;
using test_support::TempFolder;

constexpr std::string_view kEventsLost =
    "watch: events were lost (the kernel's queue overflowed); the folder was rescanned";

// While closed, holds the watcher's reader before its next read of the kernel's queue.
class ReaderGate {
 public:
  std::function<void()> hook() {
    return [this] {
      std::unique_lock lock(mutex_);
      held_ = !open_;
      opened_.wait(lock, [&] { return open_; });
      held_ = false;
    };
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  bool held() {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = true;
  bool held_ = false;
};

// The most events the kernel queues for one watcher (fs.inotify.max_queued_events).
size_t queued_events_limit() {
  std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
  size_t limit = 0;
  in >> limit;
  return limit;
}

class RescanTest : public WatchTest {
 protected:
  ~RescanTest() override {
    gate_.open();  // the reader must not wait for a gate that is gone
    watch_.reset();
  }

  void start_held() {
    WatchSettings held = settings();
    held.before_read = gate_.hook();
    start(held);
  }

  // Fills the kernel's queue past its limit with events of ignored files (each an attribute
  // change, two files in turn so that no two queued events merge), the reader held, and runs
  // `lost` while the queue is full: its events are dropped. Then lets the reader go on.
  void overflow(const std::function<void()>& lost) {
    const size_t limit = queued_events_limit();
    ASSERT_GT(limit, 0u);
    repo_.write("fill-a.log", "");
    repo_.write("fill-b.log", "");
    gate_.close();
    // The reader may have passed the gate already, to read what comes next: events until it is
    // held.
    ASSERT_TRUE(eventually([&] {
      return ::utimensat(AT_FDCWD, repo_.at("fill-a.log").c_str(), nullptr, 0) == 0 && gate_.held();
    }));
    const std::string files[] = {repo_.at("fill-a.log"), repo_.at("fill-b.log")};
    for (size_t i = 0; i < limit + 100; ++i) {
      ASSERT_EQ(::utimensat(AT_FDCWD, files[i % 2].c_str(), nullptr, 0), 0);
    }
    lost();
    gate_.open();
  }

  ReaderGate gate_;
};

// A governed file changed and committed while its events were lost: git shows no change of it,
// and the rescan finds it all the same.
TEST_F(RescanTest, AGovernedChangeCommittedWhileEventsWereLostIsRecorded) {
  repo_.write(".github/workflows/ci.yml", "on: push\n");
  repo_.commit_all();
  start_held();
  overflow([&] {
    repo_.write(".github/workflows/ci.yml", "on: push\n# meanwhile\n");
    repo_.commit_all();
  });
  const std::string rescanned = recorded(1);
  EXPECT_EQ(attempt_paths(rescanned), std::vector<std::string>{".github/workflows/ci.yml"});
  auto envelope = rt()->envelope(rescanned);
  ASSERT_TRUE(envelope.has_value());
  EXPECT_NE(envelope->payload.at("diff").get<std::string>().find("+# meanwhile"),
            std::string::npos);
}

TEST_F(RescanTest, ChangesWhoseEventsWereLostAreRecordedOnce) {
  repo_.write(".github/workflows/ci.yml", "on: push\n");
  repo_.write("docs/guide.md", "v0\n");
  repo_.commit_all();
  repo_.write("before.txt", "changed before the watch began\n");
  start_held();

  // Recorded from its events and held; unchanged since, so no rescan records it again (which
  // would also withdraw its review).
  repo_.write(".github/workflows/ci.yml", "on: [push, pull_request]\n");
  const std::string workflow = recorded(1);
  ASSERT_EQ(escrow().size(), 1u);

  overflow([&] {
    repo_.write("docs/guide.md", "v1\n");
    repo_.write("made-meanwhile/notes.txt", "n\n");  // its folder's creation is lost too
  });
  const std::string rescanned = recorded(2);
  EXPECT_EQ(attempt_paths(rescanned),
            (std::vector<std::string>{"docs/guide.md", "made-meanwhile/notes.txt"}));
  EXPECT_EQ(log_.starting_with(kEventsLost).size(), 1u) << log_.dump();

  // The folder made while events were lost is watched now.
  repo_.write("made-meanwhile/later.txt", "l\n");
  EXPECT_EQ(attempt_paths(recorded(3)), std::vector<std::string>{"made-meanwhile/later.txt"});

  // A second overflow with nothing new: whatever was recorded, by events or by the rescan, is
  // not recorded again.
  overflow([] {});
  ASSERT_TRUE(eventually([&] { return log_.starting_with(kEventsLost).size() == 2; }))
      << log_.dump();
  repo_.write("sentinel.txt", "s\n");
  EXPECT_EQ(attempt_paths(recorded(4)), std::vector<std::string>{"sentinel.txt"});
  EXPECT_EQ(decisions().size(), 4u) << log_.dump();
  const auto held = escrow();
  EXPECT_TRUE(std::any_of(held.begin(), held.end(), [&](const auto& row) {
    return row.attempt_id == workflow;
  })) << "the workflow's review was withdrawn";
}

void hard_link(const std::string& existing, const std::string& name) {
  ASSERT_EQ(::link(existing.c_str(), name.c_str()), 0) << name;
}

// A workflow, and docs/notes.md as another name of it, committed.
void workflow_with_second_name(const TempFolder& repo) {
  repo.write(".github/workflows/ci.yml", "on: push\n");
  repo.make_dir("docs");
  hard_link(repo.at(".github/workflows/ci.yml"), repo.at("docs/notes.md"));
}

void run_git(const std::string& folder, const std::vector<std::string>& args) {
  util::ProcessSpec spec;
  spec.argv = {"git"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = folder;
  auto ran = util::run_process(spec);
  ASSERT_TRUE(ran && ran->success()) << args.front();
}

struct Replacement {
  const char* name;
  // Replaces the folder at `repo`'s path by a repository that holds workflow_with_second_name
  // committed and `uncommitted` written over the workflow; `spare` is a scratch folder that is
  // removed at the end. Gives the path where the old folder is now, if anywhere.
  std::function<std::optional<std::string>(const GitRepo& repo, const TempFolder& spare,
                                           const std::string& uncommitted)>
      replace;
};

const Replacement kReplacements[] = {
    {"RemovedAndMadeAgain",
     [](const GitRepo& repo, const TempFolder&, const std::string& uncommitted) {
       std::filesystem::remove_all(repo.path());
       std::filesystem::create_directories(repo.path());
       run_git(repo.path(), {"-c", "init.defaultBranch=main", "init", "-q"});
       workflow_with_second_name(repo);
       run_git(repo.path(), {"add", "-A"});
       run_git(repo.path(), {"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit",
                             "-q", "-m", "again"});
       repo.write(".github/workflows/ci.yml", uncommitted);
       return std::optional<std::string>();
     }},
    {"SwappedInByTwoMoves",
     [](const GitRepo& repo, const TempFolder& spare, const std::string& uncommitted) {
       GitRepo next;
       workflow_with_second_name(next);
       next.commit_all();
       next.write(".github/workflows/ci.yml", uncommitted);
       const std::string old_place = spare.at("old");
       std::filesystem::rename(repo.path(), old_place);
       std::filesystem::rename(next.path(), repo.path());
       return std::optional<std::string>(old_place);
     }},
};

class ReplacedFolder : public WatchTest, public ::testing::WithParamInterface<Replacement> {
 protected:
  // A recorded attempt whose diff holds `text`.
  std::optional<records::CanonicalActionEnvelope> attempt_showing(const std::string& text) {
    for (const auto& decision : decisions()) {
      auto envelope = rt()->envelope(decision.attempt_id);
      if (envelope &&
          envelope->payload.at("diff").get<std::string>().find(text) != std::string::npos) {
        return std::move(*envelope);
      }
    }
    return std::nullopt;
  }
  // Waits for one.
  std::optional<records::CanonicalActionEnvelope> recorded_showing(const std::string& text) {
    std::optional<records::CanonicalActionEnvelope> found;
    eventually([&] { return (found = attempt_showing(text)).has_value(); });
    return found;
  }
};

TEST_P(ReplacedFolder, ChangesAfterItAreRecordedOnceAFolderIsBack) {
  workflow_with_second_name(repo_);
  repo_.commit_all();
  start();
  // Written through its second name: recorded under both, which builds the folder's index of
  // names, now of files that are about to go.
  std::ofstream(repo_.at("docs/notes.md"), std::ios::app) << "# before\n";
  EXPECT_EQ(attempt_paths(recorded(1)),
            (std::vector<std::string>{".github/workflows/ci.yml", "docs/notes.md"}));

  TempFolder spare;
  const std::optional<std::string> old_place =
      GetParam().replace(repo_, spare, "on: [push, made-before-the-watch-is-back]\n");
  const std::string gone =
      "watch: the watched folder " + repo_.path() +
      " was removed, moved away or replaced; nothing is recorded until a folder is "
      "there again";
  ASSERT_TRUE(eventually([&] { return !log_.starting_with(gone).empty(); })) << log_.dump();
  ASSERT_TRUE(eventually([&] { return services_->watch_live.load(); })) << log_.dump();

  // Made in the new folder before it was watched: found by the rescan (or by its events).
  const auto before = recorded_showing("made-before-the-watch-is-back");
  ASSERT_TRUE(before.has_value()) << log_.dump();
  EXPECT_EQ(before->action_class, ActionClass::kModifyGithubActions);

  // The old folder, wherever it is now, is watched no more.
  if (old_place) std::ofstream(*old_place + "/docs/notes.md", std::ios::app) << "# old folder\n";
  // A later change through the new folder's second name of its workflow.
  std::ofstream(repo_.at("docs/notes.md"), std::ios::app) << "# after\n";
  const auto after = recorded_showing("# after");
  ASSERT_TRUE(after.has_value()) << log_.dump();
  EXPECT_EQ(after->action_class, ActionClass::kModifyGithubActions);
  std::vector<std::string> paths;
  for (const auto& item : after->payload.at("paths")) paths.push_back(item.get<std::string>());
  EXPECT_EQ(paths, (std::vector<std::string>{".github/workflows/ci.yml", "docs/notes.md"}));

  EXPECT_FALSE(attempt_showing("# old folder").has_value()) << "the old folder is still watched";
  EXPECT_EQ(log_.starting_with(gone).size(), 1u) << log_.dump();
}

INSTANTIATE_TEST_SUITE_P(Watch, ReplacedFolder, ::testing::ValuesIn(kReplacements),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quor::watch::testing
