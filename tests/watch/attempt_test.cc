#include "watch/attempt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/git_repo.h"
#include "util/process.h"
#include "util/utf8.h"
#include "workspace/git.h"
#include "workspace/hard_links.h"

namespace quor::watch {
namespace {

using canonical::Json;
using records::ActionClass;
using test_support::GitRepo;
using test_support::TempFolder;

WatchSettings settings_for(const std::string& root) {
  WatchSettings settings;
  settings.root = root;
  return settings;
}

std::vector<std::string> payload_paths(const records::CanonicalActionEnvelope& envelope) {
  std::vector<std::string> paths;
  for (const Json& item : envelope.payload.at("paths")) paths.push_back(item.get<std::string>());
  return paths;
}

std::string diff_of(const records::CanonicalActionEnvelope& envelope) {
  return envelope.payload.at("diff").get<std::string>();
}

TEST(BuildWatchAttempt, ModifiedTrackedFile) {
  GitRepo repo;
  repo.git({"remote", "add", "origin", "git@github.com:acme/widgets.git"});
  repo.write("src/lib.rs", "old\n");
  repo.commit_all();
  repo.write("src/lib.rs", "new\n");

  auto envelope = build_watch_attempt(settings_for(repo.path()), {repo.at("src/lib.rs")});
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->envelope_version, "1");
  EXPECT_TRUE(envelope->attempt_id.starts_with("attempt-"));
  EXPECT_EQ(envelope->attempt_id.size(), std::string("attempt-").size() + 36);
  EXPECT_EQ(envelope->agent_id, "local-editor");
  EXPECT_EQ(envelope->tool_id, "workspace-watch");
  EXPECT_EQ(envelope->action_class, ActionClass::kBusinessLogic);
  EXPECT_EQ(envelope->resource_scope, "repo:acme/widgets");
  EXPECT_EQ(envelope->environment, "local-local-editor");
  EXPECT_EQ(envelope->repo, "acme/widgets");
  EXPECT_EQ(envelope->branch, "main");
  const std::string head = repo.git({"rev-parse", "--short", "HEAD"});
  EXPECT_EQ(envelope->base_sha, head.substr(0, head.find('\n')));
  EXPECT_EQ(envelope->head_sha, std::nullopt);
  EXPECT_EQ(envelope->tool_schema_hash, "sha256:workspace-watch-v1");
  EXPECT_EQ(envelope->policy_id, "quor.github-agent-policy");
  EXPECT_EQ(envelope->policy_version, "0.1.0");

  const Json& payload = envelope->payload;
  EXPECT_EQ(payload.size(), 6u);
  EXPECT_EQ(payload.at("data_surfaces"), Json::array());
  EXPECT_EQ(payload_paths(*envelope), std::vector<std::string>{"src/lib.rs"});
  EXPECT_TRUE(payload.at("session_id").is_null());
  EXPECT_EQ(payload.at("source"), "local-workspace");
  EXPECT_EQ(payload.at("watch_root"), repo.path());
  const std::string diff = diff_of(*envelope);
  EXPECT_TRUE(diff.starts_with("diff --git a/src/lib.rs b/src/lib.rs\n")) << diff;
  EXPECT_NE(diff.find("\n-old\n+new\n"), std::string::npos) << diff;
}

TEST(BuildWatchAttempt, UntrackedFileShowsWhollyAdded) {
  GitRepo repo;
  repo.write("README.md", "hello\n");
  repo.commit_all();
  repo.write("notes/new.txt", "line one\n");
  auto envelope = build_watch_attempt(settings_for(repo.path()), {repo.at("notes/new.txt")});
  ASSERT_TRUE(envelope.has_value());
  const std::string diff = diff_of(*envelope);
  EXPECT_NE(diff.find("--- /dev/null\n+++ b/notes/new.txt\n"), std::string::npos) << diff;
  EXPECT_NE(diff.find("+line one\n"), std::string::npos) << diff;
}

// git compares a new link to a folder as the folder and shows nothing; the link is still a change
// of its own, shown as git stores it (its target text, mode 120000).
TEST(BuildWatchAttempt, NewLinkToAFolderShowsTheLinkItself) {
  GitRepo repo;
  repo.write(".github/workflows/ci.yml", "on: push\n");
  repo.make_dir("docs");
  repo.commit_all();
  repo.link("docs/wf", "../.github/workflows");
  auto envelope = build_watch_attempt(settings_for(repo.path()), {repo.at("docs/wf")});
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(payload_paths(*envelope), std::vector<std::string>{"docs/wf"});
  EXPECT_EQ(diff_of(*envelope), workspace::new_link_diff("docs/wf", "../.github/workflows"));
  EXPECT_NE(diff_of(*envelope).find("new file mode 120000\n"), std::string::npos);
  EXPECT_EQ(diff_of(*envelope).find("ci.yml"), std::string::npos);
}

TEST(BuildWatchAttempt, NothingToShowGivesNone) {
  GitRepo repo;
  repo.write("src/lib.rs", "same\n");
  repo.write("docs/guide.md", "guide\n");
  repo.commit_all();
  repo.make_dir("src/sub");
  repo.write("src/lib.rs", "changed\n");
  repo.write("src/lib.rs", "same\n");  // changed back to its committed content
  const WatchSettings settings = settings_for(repo.path());
  const struct {
    const char* name;
    std::vector<std::string> paths;
  } kCases[] = {
      {"a reverted tracked file", {repo.at("src/lib.rs")}},
      {"an unchanged tracked file and a reverted one",
       {repo.at("docs/guide.md"), repo.at("src/lib.rs")}},
      {"only a folder", {repo.at("src/sub")}},
      {"a file gone that git never knew", {repo.at("gone.txt")}},
      {"no paths", {}},
  };
  for (const auto& c : kCases) {
    EXPECT_FALSE(build_watch_attempt(settings, c.paths).has_value()) << c.name;
  }
  // A deleted tracked file is kept and shows as deleted.
  repo.remove("docs/guide.md");
  auto deleted = build_watch_attempt(settings, {repo.at("docs/guide.md")});
  ASSERT_TRUE(deleted.has_value());
  EXPECT_NE(diff_of(*deleted).find("deleted file mode"), std::string::npos);
}

TEST(BuildWatchAttempt, RepositoryWithoutCommitsShowsFilesAsAdded) {
  GitRepo repo;
  repo.write("staged.txt", "s\n");
  repo.git({"add", "staged.txt"});
  auto envelope = build_watch_attempt(settings_for(repo.path()), {repo.at("staged.txt")});
  ASSERT_TRUE(envelope.has_value());
  EXPECT_NE(diff_of(*envelope).find("+s\n"), std::string::npos);
}

TEST(BuildWatchAttempt, FolderThatIsNoRepository) {
  TempFolder outer;
  outer.write("payments-api/app.py", "print('x')\n");
  auto envelope = build_watch_attempt(settings_for(outer.at("payments-api")),
                                      {outer.at("payments-api/app.py")});
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->branch, "unknown");
  EXPECT_EQ(envelope->base_sha, "");
  EXPECT_EQ(envelope->repo, "payments-api");
  EXPECT_EQ(envelope->resource_scope, "repo:payments-api");
  EXPECT_NE(diff_of(*envelope).find("+print('x')\n"), std::string::npos) << diff_of(*envelope);
}

TEST(BuildWatchAttempt, Latin1NamesAndContentsAreCapturedWithReplacementCharacters) {
  GitRepo repo;
  repo.write("caf\xe9.txt", "caf\xe9 old\n");
  repo.commit_all();
  repo.write("caf\xe9.txt", "caf\xe9 new\n");
  repo.write("r\xe9sum\xe9.txt", "na\xefve\n");  // untracked
  auto envelope = build_watch_attempt(settings_for(repo.path()),
                                      {repo.at("caf\xe9.txt"), repo.at("r\xe9sum\xe9.txt")});
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(payload_paths(*envelope),
            (std::vector<std::string>{"caf\xef\xbf\xbd.txt", "r\xef\xbf\xbdsum\xef\xbf\xbd.txt"}));
  const std::string diff = diff_of(*envelope);
  EXPECT_TRUE(util::is_valid_utf8(diff));
  EXPECT_NE(diff.find("+caf\xef\xbf\xbd new\n"), std::string::npos) << diff;
  EXPECT_NE(diff.find("+na\xef\xbf\xbdve\n"), std::string::npos) << diff;
}

TEST(BuildWatchAttempt, FileNamesAreNeverPathspecsOrOptions) {
  GitRepo repo;
  for (const char* name : {"-x", ":(glob)*", "other.txt"}) repo.write(name, "old\n");
  repo.commit_all();
  for (const char* name : {"-x", ":(glob)*", "other.txt"}) repo.write(name, "new\n");
  auto envelope =
      build_watch_attempt(settings_for(repo.path()), {repo.at("-x"), repo.at(":(glob)*")});
  ASSERT_TRUE(envelope.has_value());
  const std::string diff = diff_of(*envelope);
  EXPECT_NE(diff.find("diff --git a/-x b/-x\n"), std::string::npos) << diff;
  EXPECT_NE(diff.find("diff --git a/:(glob)* b/:(glob)*\n"), std::string::npos) << diff;
  EXPECT_EQ(diff.find("other.txt"), std::string::npos) << "a pathspec matched other files";
}

TEST(BuildWatchAttempt, RepositoryConfigurationRunsNoCommand) {
  // Every command a repository's configuration can make git run while it diffs, each leaving
  // a marker of its own.
  TempFolder tools;
  const auto command = [&](const std::string& name, const std::string& then) {
    const std::string script = tools.at(name + ".sh");
    tools.write(name + ".sh", "#!/bin/sh\ntouch '" + tools.at("ran-" + name) + "'\n" + then + "\n");
    ::chmod(script.c_str(), 0755);
    return script;
  };
  const std::vector<std::string> kMarkers = {"hook",      "clean", "process",
                                             "fsmonitor", "diff",  "textconv"};
  GitRepo repo;
  repo.write(
      ".gitattributes",
      "a.txt filter=cleaner diff=driver\nb.txt filter=long diff=conv\nc.txt filter=cleaner\n");
  repo.write("a.txt", "old a\n");
  repo.write("b.txt", "old b\n");
  repo.commit_all();
  std::filesystem::copy_file(command("hook", "true"), repo.at(".git/hooks/post-index-change"),
                             std::filesystem::copy_options::overwrite_existing);
  ::chmod(repo.at(".git/hooks/post-index-change").c_str(), 0755);
  repo.git({"config", "filter.cleaner.clean", command("clean", "cat")});
  repo.git({"config", "filter.cleaner.required", "true"});
  repo.git({"config", "filter.long.process", command("process", "exit 1")});
  repo.git({"config", "core.fsmonitor", command("fsmonitor", "exit 1")});
  repo.git({"config", "diff.driver.command", command("diff", "true")});
  repo.git({"config", "diff.conv.textconv", command("textconv", "cat \"$1\"")});
  repo.write("a.txt", "new a\n");
  repo.write("b.txt", "new b\n");
  repo.write("c.txt", "untracked c\n");

  auto envelope = build_watch_attempt(settings_for(repo.path()),
                                      {repo.at("a.txt"), repo.at("b.txt"), repo.at("c.txt")});
  ASSERT_TRUE(envelope.has_value());
  for (const std::string& marker : kMarkers) {
    EXPECT_FALSE(std::filesystem::exists(tools.at("ran-" + marker)))
        << "the repository ran its " << marker << " command";
  }
  const std::string diff = diff_of(*envelope);
  for (const char* edit : {"-old a\n+new a\n", "-old b\n+new b\n", "+untracked c\n"}) {
    EXPECT_NE(diff.find(edit), std::string::npos) << edit << " in\n" << diff;
  }

  // The set-up is live: plain git runs every one of them. (The filter process that fails at
  // once, and the required filter without a smudge command, each end a run: later runs set
  // them aside.)
  const std::vector<std::string> kRuns[] = {
      {"status"},
      {"-c", "filter.long.process=", "status"},
      {"-c", "filter.long.process=", "-c", "filter.cleaner.required=false", "diff", "HEAD"},
  };
  for (const auto& args : kRuns) {
    util::ProcessSpec spec;
    spec.argv = {"git"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.cwd = repo.path();
    ASSERT_TRUE(util::run_process(spec).has_value());
  }
  for (const std::string& marker : kMarkers) {
    EXPECT_TRUE(std::filesystem::exists(tools.at("ran-" + marker))) << marker;
  }
}

TEST(BuildWatchAttempt, ClassAndSecretChoice) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path, contents, in batch order
    ActionClass action_class;
  } kCases[] = {
      {"workflow outranks business logic",
       {{"src/main.rs", "fn main() {}\n"}, {".github/workflows/ci.yml", "on: push\n"}},
       ActionClass::kModifyGithubActions},
      {"whatever the order",
       {{".github/workflows/ci.yml", "on: push\n"}, {"src/main.rs", "fn main() {}\n"}},
       ActionClass::kModifyGithubActions},
      {"equal rank: the path that sorts later wins (secret)",
       {{"secure/app-secrets.yaml", "a: b\n"}, {"deploy/app.yaml", "replicas: 2\n"}},
       ActionClass::kSecretChange},
      {"equal rank: the path that sorts later wins (deploy)",
       {{"deploy/app.yaml", "replicas: 2\n"}, {"config/app-secrets.yaml", "a: b\n"}},
       ActionClass::kDeploy},
      {"tests outrank docs",
       {{"docs/guide.md", "# Guide\n"}, {"tests/test_x.py", "x = 1\n"}},
       ActionClass::kTestWrite},
      {"a secret in the diff",
       {{"docs/guide.md", "key AKIAABCDEFGHIJKLMNOP here\n"}},
       ActionClass::kSecretChange},
  };
  for (const auto& c : kCases) {
    GitRepo repo;
    std::vector<std::string> paths;
    for (const auto& [path, contents] : c.files) {
      repo.write(path, contents);
      paths.push_back(repo.at(path));
    }
    auto envelope = build_watch_attempt(settings_for(repo.path()), paths);
    ASSERT_TRUE(envelope.has_value()) << c.name;
    EXPECT_EQ(envelope->action_class, c.action_class) << c.name;
  }
}

TEST(BuildWatchAttempt, DataSurfacesAndAgentIdentity) {
  GitRepo repo;
  repo.write("src/patient_service.py", "ssn = '123-45-6789'\n");
  WatchSettings settings = settings_for(repo.path());
  settings.agent_id = "  Codex ";
  settings.session_id = " sess-1 ";
  auto envelope = build_watch_attempt(settings, {repo.at("src/patient_service.py")});
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->agent_id, "codex");
  EXPECT_EQ(envelope->environment, "local-codex");
  EXPECT_EQ(envelope->payload.at("session_id"), "sess-1");
  EXPECT_EQ(envelope->payload.at("data_surfaces"),
            (Json::array({"clinical_records", "regulated_identifiers"})));

  settings.agent_id = "   ";
  settings.session_id = "  ";
  envelope = build_watch_attempt(settings, {repo.at("src/patient_service.py")});
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->agent_id, "local-editor");
  EXPECT_TRUE(envelope->payload.at("session_id").is_null());
}

// In a repository of many tracked files, a workflow with a name outside the folder and a tracked
// name inside: a batch that changed it through either name records every name git tracks for it,
// from the names kept between batches, and a name git tracks later is recorded too.
TEST(BuildWatchAttempt, EveryTrackedNameOfAFileWithANameOutside) {
  GitRepo repo;
  for (int folder = 0; folder < 50; ++folder) {
    for (int file = 0; file < 20; ++file) {
      repo.write("src/m" + std::to_string(folder) + "/f" + std::to_string(file) + ".txt", "x\n");
    }
  }
  repo.write(".github/workflows/ci.yml", "on: push\n");
  ASSERT_EQ(::link(repo.at(".github/workflows/ci.yml").c_str(), repo.at("docs.md").c_str()), 0);
  repo.commit_all();
  TempFolder outside;
  ASSERT_EQ(::link(repo.at("docs.md").c_str(), outside.at("backup.yml").c_str()), 0);
  const workspace::TrackedNames tracked(repo.path());
  const auto batch = [&](const std::string& changed) {
    std::ofstream(repo.at(changed), std::ios::app) << "jobs: {}\n";
    return build_watch_attempt(settings_for(repo.path()), {repo.at(changed)}, {}, &tracked);
  };

  auto envelope = batch("docs.md");
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->action_class, ActionClass::kModifyGithubActions);
  EXPECT_EQ(payload_paths(*envelope),
            (std::vector<std::string>{".github/workflows/ci.yml", "docs.md"}));

  ASSERT_EQ(::link(repo.at("docs.md").c_str(), repo.at("src/m7/copy.txt").c_str()), 0);
  repo.git({"add", "src/m7/copy.txt"});
  envelope = batch(".github/workflows/ci.yml");
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(payload_paths(*envelope),
            (std::vector<std::string>{".github/workflows/ci.yml", "docs.md", "src/m7/copy.txt"}));
}

TEST(WatchIdentity, CanaryFormsKeepTheSettingAsSet) {
  EXPECT_EQ(canary_agent_id(std::string("  Codex")), "  Codex");
  EXPECT_EQ(canary_agent_id(std::string(" ")), "local-editor");
  EXPECT_EQ(canary_agent_id(std::nullopt), "local-editor");
  EXPECT_EQ(canary_session_id(std::string("")), "");
  EXPECT_EQ(canary_session_id(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace quor::watch
