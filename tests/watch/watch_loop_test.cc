/*
 * Tests of the watch loop through the WatchTest fixture: a temporary git repository is set up, the
 * watch thread is started on it, files are written, and each test waits for the watch's "workspace
 * write recorded" log lines through recorded(n) before checking the attempt's paths, envelope,
 * decisions and escrow. Each test arranges its files, store rows, links or capabilities before
 * start(), since that is when the watch first looks at the folder. WithoutPermissionOverride
 * lowers this thread's file capabilities so that the watch thread started within its scope meets
 * folder modes as an ordinary user does. HeldWorkflowTest adds helpers that put a workflow edit
 * under review and plant a hook's write mark in the store's meta rows.
 */
#include "watch/watch_loop.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "canonical/json_writer.h"
#include "records/envelope.h"
#include "records/timestamp.h"
#include "store/offset_time.h"
#include "support/disk_fault.h"
#include "util/hash.h"
#include "util/hex.h"
#include "watch/watch_testing.h"
#include "workspace/files.h"

namespace quor::watch::testing {
namespace {

using records::DecisionStatus;

// Start of the standard-error line said when changes wait because the gateway cannot decide; tests
// count lines that start with it to check it is said only once.
constexpr std::string_view kWaiting = "watch waiting to decide changes: ";

// Saves close together fall within the quiet period, so they make one batch, and the file is named
// once however often it changed.
TEST_F(WatchTest, ThreeSavesMakeOneBatchWithOnePath) {
  repo_.write("src/main.rs", "v0\n");
  repo_.commit_all();
  start(settings(kBatchingQuietPeriod));
  for (int i = 1; i <= 3; ++i) repo_.write("src/main.rs", "v" + std::to_string(i) + "\n");
  const std::string attempt = recorded(1);
  EXPECT_EQ(attempt_paths(attempt), std::vector<std::string>{"src/main.rs"});

  // The sentinel's record comes second, so with two decisions in all, the three saves made exactly
  // one attempt.
  repo_.write("sentinel.txt", "s\n");
  const std::string sentinel = recorded(2);
  EXPECT_EQ(attempt_paths(sentinel), std::vector<std::string>{"sentinel.txt"});
  EXPECT_EQ(decisions().size(), 2u) << log_.dump();
  // A record line is "workspace write recorded <attempt id> <decision>"; an ordinary source file
  // in the default mode gives Allow.
  const auto line = log_.starting_with("workspace write recorded ").front();
  EXPECT_EQ(line, "workspace write recorded " + attempt + " Allow");
  EXPECT_TRUE(services_->watch_live);
}

TEST_F(WatchTest, FoldersMadeOrMovedInLaterAreWatched) {
  test_support::TempFolder elsewhere;
  elsewhere.write("moved/already.txt", "a\n");
  start(settings(kBatchingQuietPeriod));
  // Written at once: before or after its folder's watch exists, the file is seen.
  repo_.make_dir("later/deeper");
  repo_.write("later/deeper/file.txt", "x\n");
  // The folder and file are made after start, so the file is seen whichever comes first: the new
  // folder's watch or the file's write.
  EXPECT_EQ(attempt_paths(recorded(1)), std::vector<std::string>{"later/deeper/file.txt"});
  // A second write after the first record shows that the new folder now has a watch of its own.
  repo_.write("later/deeper/file.txt", "x2\n");
  EXPECT_EQ(attempt_paths(recorded(2)), std::vector<std::string>{"later/deeper/file.txt"});

  // A folder moved in brings what it holds, and is watched from then on.
  std::filesystem::rename(elsewhere.at("moved"), repo_.at("moved"));
  // already.txt was never written while watched: it is reported only because the moved-in folder
  // is scanned when it arrives.
  EXPECT_EQ(attempt_paths(recorded(3)), std::vector<std::string>{"moved/already.txt"});
  repo_.write("moved/after.txt", "b\n");
  EXPECT_EQ(attempt_paths(recorded(4)), std::vector<std::string>{"moved/after.txt"});
  EXPECT_EQ(decisions().size(), 4u) << log_.dump();
}

// Takes the file-permission override out of this thread's effective capabilities until the
// end of the scope, so that a thread started meanwhile (the watch) meets folder modes as an
// ordinary user does: root would otherwise watch every folder. Nothing to take for a user
// without it.
class WithoutPermissionOverride {
 public:
  // With the version 3 header and pid 0, capget fills two data words (64 capability bits) for the
  // calling thread. Both bits cleared are below 32, so only reduced[0] changes. If capget or
  // capset fails, dropped_ stays false and nothing is restored later.
  WithoutPermissionOverride() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    dropped_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutPermissionOverride() {
    // The saved set is put back only when the drop happened.
    if (dropped_) ::syscall(SYS_capset, &header_, saved_);
  }
  WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
  WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

TEST_F(WatchTest, AFolderThatCannotBeWatchedIsSkippedAndTheRestIsRecorded) {
  repo_.write("locked/inner/a.txt", "a\n");
  repo_.write("open/b.txt", "b\n");
  const std::string locked = repo_.at("locked");
  // Mode 0 stops an ordinary user from reading or searching the folder.
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  {
    WithoutPermissionOverride ordinary_user;
    // The check guards the test itself: were the folder still listable, as it is for root with the
    // override, no skip would happen.
    ASSERT_FALSE(workspace::list_directory(locked).has_value()) << "the folder is still readable";
    // start() runs inside the scope, so the watch thread begins with the lowered capabilities.
    start();
  }
  // Exactly one skip line, naming the locked folder with strerror's text, is logged; its inner
  // folder is not reported separately.
  EXPECT_EQ(
      log_.starting_with("watch skipped: "),
      std::vector<std::string>{"watch skipped: cannot watch " + locked + ": Permission denied"});
  repo_.write("open/b.txt", "b2\n");
  EXPECT_EQ(attempt_paths(recorded(1)), std::vector<std::string>{"open/b.txt"});
  EXPECT_TRUE(services_->watch_live);
  ::chmod(locked.c_str(), 0700);
}

// ext links to a folder outside the repository and sysroot links to "/"; neither may be walked or
// read.
TEST_F(WatchTest, NoLinkOutOfTheFolderIsFollowedOrRead) {
  test_support::TempFolder outside;
  outside.make_dir("lib");
  outside.write("id.txt", "read-from-outside\n");
  repo_.link("ext", outside.path());
  repo_.link("sysroot", "/");
  start(settings(kBatchingQuietPeriod));
  // Written in the linked folder: would come as ext/lib/secret.txt if it were watched.
  outside.write("lib/secret.txt", "s\n");
  // A canary that is a link out is not read: it is an ordinary new file (a link).
  repo_.link(".quor-zolt-capture-canary-1", outside.at("id.txt"));
  const std::string attempt = recorded(1);
  EXPECT_EQ(attempt_paths(attempt), std::vector<std::string>{".quor-zolt-capture-canary-1"});
  // A canary that is a link is not read, so no canary is stored and the outside file's text never
  // reaches the diff.
  EXPECT_FALSE(rt()->capture().canary(std::nullopt).has_value());
  auto envelope = rt()->envelope(attempt);
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->payload.at("diff").get<std::string>().find("read-from-outside"),
            std::string::npos);
  EXPECT_EQ(decisions().size(), 1u) << log_.dump();
  // Links out make no "watch skipped" line, so they are not tried as folders at all.
  EXPECT_TRUE(log_.starting_with("watch skipped: ").empty()) << log_.dump();
}

// Ignore rules are matched against paths below the watched root, so "vendor" above the root does
// not hide app.py, while node_modules, the log file and the database's -wal and -shm files below
// it make no batch.
TEST_F(WatchTest, IgnoredAndOwnDatabaseFilesNeverMakeABatch) {
  // The watched folder lies below a folder named "vendor": only what is below it counts.
  test_support::TempFolder outer;
  outer.make_dir("vendor/app/node_modules");
  WatchSettings below_vendor = settings();
  below_vendor.root = outer.at("vendor/app");
  // The "./" in the database path means the watch must still know its own database files after the
  // path is normalised.
  below_vendor.database_path = outer.at("vendor/app/./gateway.sqlite");
  start(below_vendor);
  outer.write("vendor/app/gateway.sqlite-wal", "log");
  outer.write("vendor/app/gateway.sqlite-shm", "shm");
  outer.write("vendor/app/node_modules/x.js", "x");
  outer.write("vendor/app/debug.log", "x");
  outer.write("vendor/app/app.py", "print(1)\n");
  const std::string attempt = recorded(1);
  EXPECT_EQ(attempt_paths(attempt), std::vector<std::string>{"app.py"});
  // A second database write next to a new file still leaves the new file alone in its record.
  outer.write("vendor/app/gateway.sqlite-wal", "log2");
  outer.write("vendor/app/second.py", "x = 2\n");
  EXPECT_EQ(attempt_paths(recorded(2)), std::vector<std::string>{"second.py"});
  EXPECT_EQ(decisions().size(), 2u) << log_.dump();
}

TEST_F(WatchTest, RelativeFolderGivesRelativePaths) {
  // "." as the watched folder: the relative texts are taken against its absolute form.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // With the process inside the repository, "." is the repository; the cwd is put back before the
  // checks that follow.
  ASSERT_EQ(::chdir(repo_.path().c_str()), 0);
  WatchSettings relative = settings();
  relative.root = ".";
  start(relative);
  repo_.write("app.py", "print(1)\n");
  const std::string attempt = recorded(1);
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(attempt_paths(attempt), std::vector<std::string>{"app.py"});
  // The start line and the envelope's watch_root keep the root as given ("."), while paths are
  // taken relative to its absolute form.
  EXPECT_EQ(log_.starting_with("Watching local workspace writes in ").front(),
            "Watching local workspace writes in .");
  auto envelope = rt()->envelope(attempt);
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->payload.at("watch_root"), ".");
}

TEST_F(WatchTest, CanaryBatchRecordsTheCanaryAndNoAttempt) {
  std::string workspace_id;
  {
    auto project = rt()->projects().ensure_workspace(repo_.path());
    ASSERT_TRUE(project.has_value());
    workspace_id = project->id;
  }
  WatchSettings with_agent = settings(kBatchingQuietPeriod);
  // Leading spaces in the agent id and an empty session id are kept exactly as given in the canary
  // record.
  with_agent.agent_id = "  Codex";
  with_agent.session_id = "";
  start(with_agent);
  repo_.write("a.py", "a = 1\n");
  // The three writes share one batch by the quiet period; the canary in it turns the whole batch
  // into a canary record, with no attempt for a.py or b.py.
  repo_.write(".quor-zolt-capture-canary-1", "abc\n");
  repo_.write("b.py", "b = 1\n");
  // Waits for any canary record, then reads the one for this workspace.
  ASSERT_TRUE(eventually([&] { return rt()->capture().canary(std::nullopt).has_value(); }));
  const auto record = rt()->capture().canary(workspace_id);
  ASSERT_TRUE(record.has_value());
  const auto& canary = record->at("canary");
  EXPECT_EQ(canary.at("canary_id"), "abc");
  EXPECT_EQ(canary.at("project_id"), workspace_id);
  EXPECT_EQ(canary.at("agent_id"), "  Codex");
  EXPECT_EQ(canary.at("session_id"), "");
  EXPECT_EQ(record->at("schema"), "zolt.capture_canary.v1");

  repo_.write("c.py", "c = 1\n");
  EXPECT_EQ(attempt_paths(recorded(1)), std::vector<std::string>{"c.py"});
  // c.py is the first record and the only decision, so the canary batch left no attempt.
  EXPECT_EQ(decisions().size(), 1u) << "the canary batch made an attempt";
}

TEST_F(WatchTest, BlankCanaryIsAnOrdinaryFile) {
  start();
  // Whitespace-only content gives no canary id, so the file is an ordinary new file.
  repo_.write(".quor-zolt-capture-canary-2", " \n\t\n");
  EXPECT_EQ(attempt_paths(recorded(1)), std::vector<std::string>{".quor-zolt-capture-canary-2"});
  EXPECT_FALSE(rt()->capture().canary(std::nullopt).has_value());
}

class HeldWorkflowTest : public WatchTest {
 protected:
  // A workflow edit, held for review (the watch's attempts in observe mode are held).
  std::string hold_workflow_edit() {
    // The workflow is committed before the watch starts, so the later edit is a diff against HEAD.
    repo_.write(".github/workflows/ci.yml", "on: push\n");
    repo_.commit_all();
    start();
    repo_.write(".github/workflows/ci.yml", "on: [push, pull_request]\n");
    const std::string attempt = recorded(1);
    // The edit is held for review, so escrow holds exactly this attempt.
    EXPECT_EQ(escrow().size(), 1u);
    return attempt;
  }
  // A hook's mark of `path`, as of `when`, by a call decided in the room of the watch's attempt
  // `attempt_id` that left `content` in the file.
  void set_hook_write(const std::string& path, records::Timestamp when,
                      const std::string& attempt_id, const std::string& content) {
    // The mark's project key comes from the watch attempt's envelope, so the mark belongs to the
    // same room.
    auto envelope = rt()->envelope(attempt_id);
    ASSERT_TRUE(envelope.has_value());
    canonical::Json mark = canonical::Json::object();
    mark["at"] = store::format_rfc3339_offset(when);
    mark["project_id"] = records::envelope_project_key(*envelope);
    // The mark holds the lower-case hex SHA-256 of the content the hook left, stored as compact
    // JSON under "hook_write:" plus the path.
    mark["sha256"] = util::hex_lower(util::digest_bytes(util::sha256(content)));
    ASSERT_TRUE(rt()->store().set_meta("hook_write:" + path, canonical::to_compact_json(mark)));
  }
};

TEST_F(HeldWorkflowTest, RevertWithdrawsTheHeldAttempt) {
  hold_workflow_edit();
  // Going back to the committed content withdraws the held attempt without making a decision.
  repo_.write(".github/workflows/ci.yml", "on: push\n");
  ASSERT_TRUE(eventually([&] { return escrow().empty(); })) << log_.dump();
  EXPECT_EQ(decisions().size(), 1u) << "a revert is no attempt";
}

TEST_F(HeldWorkflowTest, RecentHookWriteDropsTheBatchAndKeepsTheEarlierReview) {
  const std::string first = hold_workflow_edit();
  // A fresh mark whose hash matches the next write makes the watch set that write's batch aside as
  // the hook's own.
  set_hook_write(".github/workflows/ci.yml", records::Timestamp::now(), first, "on: [push]\n");
  repo_.write(".github/workflows/ci.yml", "on: [push]\n");
  repo_.write("sentinel.txt", "s\n");
  // The batch of both (or the workflow's batch before it) is handled before the sentinel's record.
  EXPECT_EQ(attempt_paths(recorded(2)), std::vector<std::string>{"sentinel.txt"});
  const auto held = escrow();
  EXPECT_TRUE(std::any_of(held.begin(), held.end(),
                          [&](const auto& escrow) { return escrow.attempt_id == first; }))
      << "a set-aside batch withdraws nothing";
  // Two decisions: the first edit and the sentinel; the set-aside batch made none.
  EXPECT_EQ(decisions().size(), 2u);
}

// A change the watch sees while the gateway cannot decide (the room's mode row does not read,
// the store's writes fail) waits, withdrawing nothing, and is recorded once the gateway can
// decide again, with no further change; standard error says once that changes wait.
TEST_F(HeldWorkflowTest, AChangeSeenWhileWritesFailIsRecordedOnceTheyWorkAgain) {
  // Faults are installed before any thread writes; the Healed guard heals them even when an ASSERT
  // leaves the test early.
  test_support::DiskFault::install();  // no thread writes yet: the watch starts below
  struct Healed {
    ~Healed() { test_support::DiskFault::heal(); }
  } healed;
  const std::string first = hold_workflow_edit();
  // Only writes below the database's folder fail, with ENOSPC, so the repository itself is still
  // written normally.
  test_support::DiskFault::fail_writes(std::filesystem::path(db_.location()).parent_path(),
                                       ENOSPC);
  repo_.write(".github/workflows/ci.yml", "on: [push, release]\n");
  ASSERT_TRUE(eventually([&] { return !log_.starting_with(kWaiting).empty(); })) << log_.dump();
  const auto held = escrow();
  ASSERT_EQ(held.size(), 1u);
  // While decisions cannot be written, the earlier held attempt is not withdrawn.
  EXPECT_EQ(held.front().attempt_id, first);
  test_support::DiskFault::heal();

  // After healing, the waiting change is recorded with no further write, and it replaces the
  // earlier attempt under review.
  const std::string second = recorded(2);
  EXPECT_EQ(attempt_paths(second), std::vector<std::string>{".github/workflows/ci.yml"});
  const auto now_held = escrow();
  ASSERT_EQ(now_held.size(), 1u);
  EXPECT_EQ(now_held.front().attempt_id, second) << "the change under review is the newest";
  EXPECT_EQ(log_.starting_with(kWaiting).size(), 1u) << log_.dump();
  EXPECT_TRUE(log_.starting_with("watch evaluate failed: ").empty()) << log_.dump();
}

TEST_F(WatchTest, ChangesSeenWhileTheModeRowDoesNotReadAreRecordedOnceItIsSetAgain) {
  auto workspace = rt()->projects().ensure_workspace(repo_.path());
  ASSERT_TRUE(workspace.has_value());
  // A mode row written raw as "Enforce" rather than through set_mode is, per this test, one the
  // gateway cannot read, so every batch waits.
  ASSERT_TRUE(rt()->store().set_meta("mode:" + workspace->id, "Enforce").has_value());
  start();
  repo_.write("app.py", "x = 1\n");
  ASSERT_TRUE(eventually([&] { return !log_.starting_with(kWaiting).empty(); })) << log_.dump();
  EXPECT_NE(log_.starting_with(kWaiting).front().find("mode:" + workspace->id), std::string::npos)
      << "the line names the row";
  // A second batch that fails too while the first waits: said once all the same.
  const auto tried = services_->runtime.last_group_work();
  repo_.write("lib.py", "y = 2\n");
  ASSERT_TRUE(eventually([&] { return services_->runtime.last_group_work() > tried; }));
  EXPECT_TRUE(decisions().empty());

  // Once the mode row is set properly, both waiting files are decided, in one attempt or two, so
  // paths are gathered from every decision.
  ASSERT_TRUE(rt()->set_mode(workspace->id, records::GatewayMode::kObserve, "ops").has_value());
  std::set<std::string> paths;
  ASSERT_TRUE(eventually([&] {
    for (const auto& decision : decisions()) {
      for (std::string& path : attempt_paths(decision.attempt_id)) paths.insert(std::move(path));
    }
    return paths.size() == 2;
  })) << log_.dump();
  EXPECT_EQ(paths, (std::set<std::string>{"app.py", "lib.py"}));
  EXPECT_EQ(log_.starting_with(kWaiting).size(), 1u) << log_.dump();
}

TEST_F(HeldWorkflowTest, OldHookWriteDoesNotDrop) {
  const std::string first = hold_workflow_edit();
  records::Timestamp eleven_seconds_ago = records::Timestamp::now();
  // A mark eleven seconds old is treated as stale, so the write is recorded and supersedes the
  // held attempt.
  eleven_seconds_ago.seconds -= 11;
  set_hook_write(".github/workflows/ci.yml", eleven_seconds_ago, first, "on: [push]\n");
  repo_.write(".github/workflows/ci.yml", "on: [push]\n");
  const std::string second = recorded(2);
  const auto held = escrow();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held.front().attempt_id, second) << "the earlier attempt was superseded";
  EXPECT_NE(first, second);
}

TEST_F(WatchTest, ProjectOfTheBatchIsTheObservedGithubProject) {
  // The remote's owner and name are mixed case while the observed project stores them in lower
  // case; the match ignores the case.
  repo_.git({"remote", "add", "origin", "https://github.com/Acme/Widgets.git"});
  std::string github_id;
  {
    auto workspace = rt()->projects().ensure_workspace(repo_.path());
    ASSERT_TRUE(workspace.has_value());
    records::ProjectRecord project;
    project.id = "project-github";
    project.name = "acme/widgets";
    project.kind = "github";
    project.repo = "acme/widgets";
    project.observing = true;
    project.created_at = records::Timestamp::now();
    ASSERT_TRUE(rt()->projects().put(project).has_value());
    github_id = project.id;
  }
  start();
  repo_.write("app.py", "x = 1\n");
  const std::string attempt = recorded(1);
  auto envelope = rt()->envelope(attempt);
  ASSERT_TRUE(envelope.has_value());
  // The batch goes to the observed GitHub project rather than to the workspace's room, and the
  // envelope's repo keeps the remote's own case.
  EXPECT_EQ(envelope->payload.at("project_id"), github_id);
  EXPECT_EQ(envelope->repo, "Acme/Widgets");
}

TEST_F(WatchTest, LinkCyclesRegisterPromptly) {
  repo_.write("a/b/file.py", "x = 1\n");
  // Links to ".", "..", and the root make cycles; start must return within five seconds, so they
  // are not followed while folders are registered.
  repo_.link("a/b/self1", ".");
  repo_.link("a/b/self2", ".");
  repo_.link("a/b/up", "..");
  repo_.link("a/b/top", repo_.path());
  const auto begin = std::chrono::steady_clock::now();
  start();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  repo_.write("a/b/file.py", "x = 2\n");
  EXPECT_EQ(attempt_paths(recorded(1)), std::vector<std::string>{"a/b/file.py"});
}

// A governed file keeps the one name git gives it, however many links lead to its folder: a
// link is an entry of its own, never a way into a folder.
TEST_F(WatchTest, ALinkNeverGivesAFileASecondName) {
  repo_.write(".github/workflows/ci.yml", "on: push\n");
  repo_.make_dir("docs");
  repo_.link("docs/wf", "../.github/workflows");
  // Six folders, each with a link to every other one.
  constexpr int kFolders = 6;
  for (int i = 0; i < kFolders; ++i) repo_.write("real" + std::to_string(i) + "/x.py", "x = 0\n");
  for (int i = 0; i < kFolders; ++i) {
    for (int j = 0; j < kFolders; ++j) {
      if (i != j) {
        repo_.link("real" + std::to_string(i) + "/alias" + std::to_string(j),
                   "../real" + std::to_string(j));
      }
    }
  }
  // Links are committed as links, so git knows each governed file by its one real path.
  repo_.commit_all();
  start();

  const auto envelope_of = [&](const std::string& attempt) {
    auto envelope = rt()->envelope(attempt);
    EXPECT_TRUE(envelope.has_value()) << attempt;
    // A missing envelope gives an empty one, so the checks that follow fail instead of reading an
    // absent value.
    return envelope.value_or(records::CanonicalActionEnvelope{});
  };
  const auto diff_of = [](const records::CanonicalActionEnvelope& envelope) {
    return envelope.payload.at("diff").get<std::string>();
  };
  const auto payload_paths = [](const records::CanonicalActionEnvelope& envelope) {
    std::vector<std::string> paths;
    for (const auto& item : envelope.payload.at("paths")) paths.push_back(item.get<std::string>());
    return paths;
  };

  // Written by its own name, then through the link: both times git's diff of the real path.
  const struct {
    const char* written_as;
    const char* contents;
    const char* shown;
  } kWorkflowEdits[] = {
      {".github/workflows/ci.yml", "on: [push, pull_request]\n",
       "\n-on: push\n+on: [push, pull_request]\n"},
      {"docs/wf/ci.yml", "on: [push]\n", "\n-on: push\n+on: [push]\n"},
  };
  size_t n = 0;
  for (const auto& edit : kWorkflowEdits) {
    repo_.write(edit.written_as, edit.contents);
    // Each edit makes one record, counted by n; whether the file is written by its own name or
    // through docs/wf, the payload names only the real path.
    const auto envelope = envelope_of(recorded(++n));
    EXPECT_EQ(payload_paths(envelope), std::vector<std::string>{".github/workflows/ci.yml"})
        << edit.written_as;
    EXPECT_EQ(envelope.action_class, records::ActionClass::kModifyGithubActions) << edit.written_as;
    const std::string diff = diff_of(envelope);
    EXPECT_TRUE(
        diff.starts_with("diff --git a/.github/workflows/ci.yml b/.github/workflows/ci.yml\n"))
        << diff;
    EXPECT_NE(diff.find(edit.shown), std::string::npos) << diff;
    // No "new file mode" line: git diffs the committed file, not a new file found under the link's
    // name.
    EXPECT_EQ(diff.find("new file mode"), std::string::npos) << diff;
  }

  // A file in the ring of linked folders, written through a chain of links.
  repo_.write("real2/alias1/alias0/alias5/x.py", "x = 5\n");
  const auto ring = envelope_of(recorded(++n));
  EXPECT_EQ(payload_paths(ring), std::vector<std::string>{"real5/x.py"});
  EXPECT_EQ(ring.action_class, records::ActionClass::kBusinessLogic);

  // The link itself changed: recorded as the link, git's diff of its target text.
  test_support::TempFolder staging;
  // The new link is built elsewhere and renamed over docs/wf, so the replacement is one rename
  // event.
  staging.link("wf", "../real0");
  std::filesystem::rename(staging.at("wf"), repo_.at("docs/wf"));
  const auto relinked = envelope_of(recorded(++n));
  EXPECT_EQ(payload_paths(relinked), std::vector<std::string>{"docs/wf"});
  const std::string diff = diff_of(relinked);
  // A changed link shows in git's diff as its old and new target texts.
  EXPECT_NE(diff.find("\n-../.github/workflows\n"), std::string::npos) << diff;
  EXPECT_NE(diff.find("\n+../real0\n"), std::string::npos) << diff;

  // One decision per record: no link produced any other batch.
  EXPECT_EQ(decisions().size(), n) << log_.dump();
}

TEST_F(WatchTest, MissingFolderDisablesTheWatchAndClearsLive) {
  WatchSettings missing = settings();
  missing.root = repo_.at("no-such-folder");
  // WatchThread::start succeeds on a missing root; the failure shows later as the thread disables
  // itself.
  auto started = WatchThread::start(*services_, missing);
  ASSERT_TRUE(started.has_value());
  // Kept in watch_, where start() would put it.
  watch_ = std::move(*started);
  ASSERT_TRUE(eventually([&] { return !services_->watch_live; })) << log_.dump();
  const auto lines = log_.lines();
  // The disable line is the only output and goes to standard error.
  ASSERT_EQ(lines.size(), 1u) << log_.dump();
  EXPECT_EQ(lines[0].first, Stream::kErr);
  EXPECT_EQ(lines[0].second, "watch disabled: cannot watch " + repo_.at("no-such-folder") +
                                 ": No such file or directory");
}

TEST_F(WatchTest, StopEndsTheThreadPromptly) {
  start();
  EXPECT_TRUE(services_->watch_live);
  const auto begin = std::chrono::steady_clock::now();
  watch_->stop();
  watch_->join();
  // stop and join together must finish within two seconds, and the live flag is cleared on the way
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  EXPECT_FALSE(services_->watch_live);
}

}  // namespace
}  // namespace quor::watch::testing
