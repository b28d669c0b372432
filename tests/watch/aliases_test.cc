// A governed file reached by another name (a folder link, a hard link, a file of the same name
// elsewhere) with and without an agent hook, and links and folders that the watch must show as
// git shows them: the real watch thread and the hook's use case over one runtime.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/attempts.h"
#include "util/process.h"
#include "watch/watch_testing.h"

namespace quor::watch::testing {
namespace {

using canonical::Json;
using records::ActionClass;
using test_support::GitRepo;
using test_support::TempFolder;

// What git itself shows for `paths` once every change of the working tree is staged, in a
// scratch copy of the repository (the repository itself is left as it is).
std::string staged_diff(const GitRepo& repo, const std::vector<std::string>& paths) {
  TempFolder scratch;
  util::ProcessSpec copy;
  copy.argv = {"cp", "-a", repo.path() + "/.", scratch.path()};
  auto copied = util::run_process(copy);
  EXPECT_TRUE(copied && copied->success()) << "cp";
  const auto git = [&](std::vector<std::string> args) {
    util::ProcessSpec spec;
    spec.argv = {"git"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.cwd = scratch.path();
    auto ran = util::run_process(spec);
    EXPECT_TRUE(ran && ran->success()) << args.front();
    return ran ? ran->out : std::string();
  };
  git({"add", "-A"});
  std::vector<std::string> diff = {"diff", "--cached", "--"};
  diff.insert(diff.end(), paths.begin(), paths.end());
  return git(diff);
}

void append(const GitRepo& repo, const std::string& relative, const std::string& text) {
  std::ofstream out(repo.at(relative), std::ios::binary | std::ios::app);
  out << text;
  ASSERT_TRUE(out.good());
}

void hard_link(const GitRepo& repo, const std::string& existing, const std::string& name) {
  ASSERT_EQ(::link(repo.at(existing).c_str(), repo.at(name).c_str()), 0) << name;
}

// A name for `existing` outside the watched folder, then `text` appended through it.
void append_through_outside_link(const GitRepo& repo, const std::string& existing,
                                 const TempFolder& outside, const std::string& text) {
  const std::string name = outside.at("alias");
  if (!std::filesystem::exists(name)) {
    ASSERT_EQ(::link(repo.at(existing).c_str(), name.c_str()), 0) << name;
  }
  std::ofstream out(name, std::ios::binary | std::ios::app);
  out << text;
  ASSERT_TRUE(out.good());
}

struct HookCall {
  const char* operation;
  const char* file_path;      // as the agent names it
  ActionClass action_class;   // the hook's decision
  const char* recorded_path;  // the file_path of the stored attempt
  const char* content;        // what the call leaves in the file
};

struct AliasCase {
  const char* name;
  // Before the watch starts; commits what it wants committed.
  std::function<void(const GitRepo&, const TempFolder& outside)> arrange;
  // An agent hook's call, made before the change.
  std::optional<HookCall> hook;
  std::function<void(const GitRepo&, const TempFolder& outside)> change;
  // The watch's record of the change; none when the hook's record stands for all of it.
  std::vector<std::string> watch_paths;
  ActionClass watch_class = ActionClass::kApplyPatchToBranch;
};

constexpr const char* kOutsideText = "outside the watched folder\n";

void workflow_and_docs(const GitRepo& repo, const TempFolder&) {
  repo.write(".github/workflows/ci.yml", "on: push\n");
  repo.write("docs/guide.md", "# Guide\n");
  repo.commit_all();
}

const AliasCase kAliasCases[] = {
    {"HookEditThroughAFolderLink",
     [](const GitRepo& repo, const TempFolder& outside) {
       workflow_and_docs(repo, outside);
       repo.link("docs/wf", "../.github/workflows");
       repo.commit_all();
     },
     HookCall{"Edit", "docs/wf/ci.yml", ActionClass::kModifyGithubActions,
              ".github/workflows/ci.yml", "on: [push, pull_request]\n"},
     [](const GitRepo& repo, const TempFolder&) {
       repo.write("docs/wf/ci.yml", "on: [push, pull_request]\n");
     },
     {}},
    // Spelt with a doubled "/" or a "." part, the workflow is still the workflow: the hook's
    // record, which stands for the watch's, holds it as such.
    {"HookEditWithDoubledSlashes",
     workflow_and_docs,
     HookCall{"Edit", ".github//workflows//ci.yml", ActionClass::kModifyGithubActions,
              ".github/workflows/ci.yml", "on: [push, pull_request]\n"},
     [](const GitRepo& repo, const TempFolder&) {
       repo.write(".github/workflows/ci.yml", "on: [push, pull_request]\n");
     },
     {}},
    {"HookEditWithADotPart",
     workflow_and_docs,
     HookCall{"Edit", ".github/./workflows/ci.yml", ActionClass::kModifyGithubActions,
              ".github/workflows/ci.yml", "on: [push, pull_request]\n"},
     [](const GitRepo& repo, const TempFolder&) {
       repo.write(".github/workflows/ci.yml", "on: [push, pull_request]\n");
     },
     {}},
    {"HookWriteOfASameNamedFileElsewhere",
     workflow_and_docs,
     HookCall{"Write", "docs/ci.yml", ActionClass::kDocsWrite, "docs/ci.yml", "notes: 1\n"},
     [](const GitRepo& repo, const TempFolder&) {
       repo.write("docs/ci.yml", "notes: 1\n");
       repo.write(".github/workflows/ci.yml", "on: [push, pull_request]\n");
     },
     {".github/workflows/ci.yml"},
     ActionClass::kModifyGithubActions},
    {"HardLinkIntoTheWorkflowsAppendedByAShell",
     [](const GitRepo& repo, const TempFolder& outside) {
       workflow_and_docs(repo, outside);
       hard_link(repo, ".github/workflows/ci.yml", "docs/notes.md");
     },
     std::nullopt,
     [](const GitRepo& repo, const TempFolder&) { append(repo, "docs/notes.md", "jobs: {}\n"); },
     {".github/workflows/ci.yml", "docs/notes.md"},
     ActionClass::kModifyGithubActions},
    {"HookEditOfAHardLinkIntoTheWorkflows",
     [](const GitRepo& repo, const TempFolder& outside) {
       workflow_and_docs(repo, outside);
       hard_link(repo, ".github/workflows/ci.yml", "docs/notes.md");
     },
     HookCall{"Edit", "docs/notes.md", ActionClass::kModifyGithubActions, "docs/notes.md",
              "on: push\njobs: {}\n"},
     [](const GitRepo& repo, const TempFolder&) { append(repo, "docs/notes.md", "jobs: {}\n"); },
     {".github/workflows/ci.yml"},
     ActionClass::kModifyGithubActions},
    // A write through a name outside the folder changes none of the folders watched.
    {"WorkflowAppendedThroughAnOutsideHardLinkMadeBefore",
     [](const GitRepo& repo, const TempFolder& outside) {
       workflow_and_docs(repo, outside);
       ASSERT_EQ(::link(repo.at(".github/workflows/ci.yml").c_str(), outside.at("alias").c_str()),
                 0);
     },
     std::nullopt,
     [](const GitRepo& repo, const TempFolder& outside) {
       append_through_outside_link(repo, ".github/workflows/ci.yml", outside, "jobs: {}\n");
     },
     {".github/workflows/ci.yml"},
     ActionClass::kModifyGithubActions},
    {"WorkflowAppendedThroughAnOutsideHardLinkMadeWhileWatched",
     workflow_and_docs,
     std::nullopt,
     [](const GitRepo& repo, const TempFolder& outside) {
       append_through_outside_link(repo, ".github/workflows/ci.yml", outside, "jobs: {}\n");
     },
     {".github/workflows/ci.yml"},
     ActionClass::kModifyGithubActions},
    {"SettingsAppendedThroughAnOutsideHardLink",
     [](const GitRepo& repo, const TempFolder&) {
       repo.write(".claude/settings.json", "{}\n");
       repo.write("notes.txt", "n\n");
       repo.commit_all();
     },
     std::nullopt,
     [](const GitRepo& repo, const TempFolder& outside) {
       append_through_outside_link(repo, ".claude/settings.json", outside, "{\"hooks\": {}}\n");
     },
     {".claude/settings.json"},
     ActionClass::kConnectorConfig},
    // A linked file of no governed kind is watched as a file too.
    {"NotesAppendedThroughAnOutsideHardLink",
     [](const GitRepo& repo, const TempFolder& outside) {
       workflow_and_docs(repo, outside);
       ASSERT_EQ(::link(repo.at("docs/guide.md").c_str(), outside.at("alias").c_str()), 0);
     },
     std::nullopt,
     [](const GitRepo& repo, const TempFolder& outside) {
       append_through_outside_link(repo, "docs/guide.md", outside, "more\n");
     },
     {"docs/guide.md"},
     ActionClass::kDocsWrite},
    {"LinkToAnOutsideFolderHoldingNull",
     [](const GitRepo& repo, const TempFolder& outside) {
       outside.write("null", kOutsideText);
       workflow_and_docs(repo, outside);
     },
     std::nullopt,
     [](const GitRepo& repo, const TempFolder& outside) { repo.link("wf", outside.path()); },
     {"wf"},
     ActionClass::kApplyPatchToBranch},
    {"DeletedFolder",
     [](const GitRepo& repo, const TempFolder&) {
       repo.write("lib/a.txt", "a\n");
       repo.write("lib/b.txt", "b\n");
       repo.commit_all();
     },
     std::nullopt,
     [](const GitRepo& repo, const TempFolder&) { repo.remove("lib"); },
     {"lib/a.txt", "lib/b.txt"},
     ActionClass::kBusinessLogic},
    {"FolderReplacedByALink",
     [](const GitRepo& repo, const TempFolder&) {
       repo.write("lib/a.txt", "a\n");
       repo.write("lib/b.txt", "b\n");
       repo.write("other/a.txt", "another a\n");
       repo.commit_all();
     },
     std::nullopt,
     [](const GitRepo& repo, const TempFolder&) {
       repo.remove("lib");
       repo.link("lib", "other");
     },
     {"lib", "lib/a.txt", "lib/b.txt"},
     ActionClass::kBusinessLogic},
};

class Aliases : public WatchTest, public ::testing::WithParamInterface<AliasCase> {};

TEST_P(Aliases, AreRecordedUnderTheNamesGitGives) {
  const AliasCase& c = GetParam();
  TempFolder outside;
  c.arrange(repo_, outside);
  start(settings(kBatchingQuietPeriod));
  size_t hook_decisions = 0;
  if (c.hook) {
    // Decided in the watching room, carrying what the change then leaves in the file.
    auto room = rt()->projects().ensure_workspace(repo_.path());
    ASSERT_TRUE(room.has_value());
    Json arguments = Json::object({{"file_path", c.hook->file_path},
                                   {"content", c.hook->content},
                                   {"project_id", room->id}});
    auto outcome = service::submit_tool_call(*services_,
                                             {"claude_hook", "claude", c.hook->operation,
                                              Json::object({{"arguments", std::move(arguments)}})});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    const auto* decided = std::get_if<service::ToolCallDecision>(&*outcome);
    ASSERT_NE(decided, nullptr);
    EXPECT_EQ(decided->action_class, c.hook->action_class);
    auto envelope = rt()->envelope(decided->decision.attempt_id);
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(envelope->payload.at("file_path"), c.hook->recorded_path);
    ++hook_decisions;
  }
  c.change(repo_, outside);

  if (c.watch_paths.empty()) {
    // The hook's record stands for the change: the next record holds only what follows it.
    repo_.write("sentinel.txt", "s\n");
    EXPECT_EQ(attempt_paths(recorded(1)), std::vector<std::string>{"sentinel.txt"});
  } else {
    const std::string attempt = recorded(1);
    EXPECT_EQ(attempt_paths(attempt), c.watch_paths);
    auto envelope = rt()->envelope(attempt);
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(envelope->action_class, c.watch_class);
    const std::string diff = envelope->payload.at("diff").get<std::string>();
    EXPECT_EQ(diff, staged_diff(repo_, c.watch_paths));
    EXPECT_EQ(diff.find(kOutsideText), std::string::npos) << diff;
  }
  EXPECT_EQ(decisions().size(), hook_decisions + 1) << log_.dump();
}

INSTANTIATE_TEST_SUITE_P(WatchAndHooks, Aliases, ::testing::ValuesIn(kAliasCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A governed file git does not track (an ignored .env) changed through another name of it in
// the folder is recorded as that file too; a plain untracked file's other name is no such name.
using UntrackedGovernedFiles = WatchTest;

TEST_F(UntrackedGovernedFiles, AreChangedThroughEveryNameInTheFolder) {
  repo_.write(".gitignore", ".env\n");
  repo_.write("docs/guide.md", "# Guide\n");
  repo_.commit_all();
  repo_.write(".env", "A=1\n");
  hard_link(repo_, ".env", "notes-env.txt");
  repo_.write("scratch.txt", "s\n");
  hard_link(repo_, "scratch.txt", "scratch-copy.txt");
  start(settings(kBatchingQuietPeriod));
  append(repo_, "notes-env.txt", "B=2\n");
  const std::string secret = recorded(1);
  EXPECT_EQ(attempt_paths(secret), (std::vector<std::string>{".env", "notes-env.txt"}));
  auto envelope = rt()->envelope(secret);
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->action_class, ActionClass::kSecretChange);

  append(repo_, "scratch-copy.txt", "t\n");
  const std::string plain = recorded(2);
  EXPECT_EQ(attempt_paths(plain), std::vector<std::string>{"scratch-copy.txt"});
  envelope = rt()->envelope(plain);
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->action_class, ActionClass::kApplyPatchToBranch);
  EXPECT_EQ(decisions().size(), 2u) << log_.dump();
}

}  // namespace
}  // namespace quor::watch::testing
