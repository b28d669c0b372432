// The real quor-gateway with the folder watch on, over a temporary git repository.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/gateway_process.h"
#include "support/git_repo.h"
#include "support/http_client.h"

namespace quor::test_support {
namespace {

// Polls `condition` every 20 ms and returns true as soon as it holds. It returns false once the
// deadline (20 s by default) has passed. The condition is always evaluated at least once, even
// with a zero deadline.
bool eventually(const std::function<bool()>& condition,
                std::chrono::seconds deadline = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(WatchProcess, EditsAreRecordedAndCanariesProveCapture) {
  GitRepo repo;
  repo.write("src/app.py", "print('v1')\n");
  repo.commit_all();
  GatewayProcess gw(QUOR_GATEWAY_BINARY, {},
                    {{"QUOR_WATCH", "1"}, {"QUOR_WATCH_DIR", repo.path()}});
  ASSERT_TRUE(gw.wait_ready()) << gw.err();
  const uint16_t port = gw.port();
  const std::string banner = "Zoltware: http://127.0.0.1:" + std::to_string(port) +
                             "\nConnect an adapter, watch actions, then turn on Protect when you "
                             "are ready.\nWatching folder: " +
                             repo.path() +
                             "\nThis computer is also a project if folder watch is on.\n";
  const std::string registered = "Watching local workspace writes in " + repo.path() + "\n";
  // Waiting for the registration line means the edit below lands only after the watch is
  // registered on the repository.
  ASSERT_TRUE(eventually([&] { return gw.out().find(registered) != std::string::npos; }))
      << gw.out() << gw.err();
  EXPECT_NE(gw.out().find(banner), std::string::npos) << gw.out();

  repo.write("src/app.py", "print('v2')\n");
  const std::string recorded = "workspace write recorded attempt-";
  ASSERT_TRUE(eventually([&] { return gw.out().find(recorded) != std::string::npos; }))
      << gw.out() << gw.err();
  const std::string out = gw.out();
  // The attempt id runs from after the fixed prefix to the next space. For example, "workspace
  // write recorded attempt-7 Allow\n" yields "attempt-7", and the seven characters from that space
  // must be " Allow\n".
  const size_t at = out.find(recorded) + std::string("workspace write recorded ").size();
  const std::string attempt_id = out.substr(at, out.find(' ', at) - at);
  EXPECT_EQ(out.substr(out.find(' ', at), 7), " Allow\n") << out;

  // The export must carry the same attempt id and name its source as the workspace watch.
  auto evidence = fetch(port, "GET", "/api/evidence/export");
  ASSERT_TRUE(evidence.has_value());
  EXPECT_EQ(evidence->status, 200);
  EXPECT_NE(evidence->body.find("\"attempt_id\":\"" + attempt_id + "\""), std::string::npos);
  EXPECT_NE(evidence->body.find("workspace-watch"), std::string::npos);

  // The canary file holds the token padded with blanks and a newline, while the health query names
  // the bare "tok-42". The route turns healthy only once the watch has read the file.
  repo.write(".quor-zolt-capture-canary-proc", "  tok-42\n");
  ASSERT_TRUE(eventually([&] {
    auto health = fetch(port, "GET", "/api/capture/health?canary_id=tok-42");
    return health && health->body.find("\"route_healthy\":true") != std::string::npos;
  })) << gw.out()
      << gw.err();
  // Nothing may reach stderr anywhere in the run.
  EXPECT_EQ(gw.err(), "");
}

// A hook's file is the watched folder's file: an edit through a folder link is decided for the
// workflow it changes, and the watch leaves that change to the hook's record.
TEST(WatchProcess, HookEditThroughAFolderLinkIsDecidedForTheRealFile) {
  GitRepo repo;
  repo.write(".github/workflows/ci.yml", "on: push\n");
  repo.make_dir("docs");
  // The relative link makes docs/wf/ci.yml resolve to .github/workflows/ci.yml.
  repo.link("docs/wf", "../.github/workflows");
  repo.commit_all();
  GatewayProcess gw(QUOR_GATEWAY_BINARY, {},
                    {{"QUOR_WATCH", "1"}, {"QUOR_WATCH_DIR", repo.path()}});
  ASSERT_TRUE(gw.wait_ready()) << gw.err();
  const uint16_t port = gw.port();
  ASSERT_TRUE(eventually([&] {
    return gw.out().find("Watching local workspace writes in ") != std::string::npos;
  })) << gw.out()
      << gw.err();

  // The hook names the file through the link, yet the answer must classify it as a GitHub Actions
  // change, so the path is resolved to the real file.
  const std::string body = R"({"origin":"claude_hook","actor_id":"claude","operation":"Edit",)"
                           R"("payload":{"arguments":{"file_path":")" +
                           repo.at("docs/wf/ci.yml") +
                           R"(","old_string":"push","new_string":"pull_request"}}})";
  auto answer = fetch(port, "POST", "/v1/write-attempts", {"Content-Type: application/json"}, body);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_NE(answer->body.find(R"("class":"modify_github_actions")"), std::string::npos)
      << answer->body;

  repo.write("docs/wf/ci.yml", "on: pull_request\n");
  // The sentinel gives the watch a write of its own to record, so waiting for a record shows that
  // the watch has seen the workflow edit too.
  repo.write("sentinel.txt", "s\n");
  const std::string recorded = "workspace write recorded attempt-";
  ASSERT_TRUE(eventually([&] { return gw.out().find(recorded) != std::string::npos; }))
      << gw.out() << gw.err();
  // The one watch record is the sentinel's: the workflow edit is the hook's.
  const std::string out = gw.out();
  // First and last occurrence coincide only when the record appears exactly once.
  EXPECT_EQ(out.find(recorded), out.rfind(recorded)) << out;
  EXPECT_EQ(gw.err(), "");
}

TEST(WatchProcess, MissingFolderDisablesTheWatchAndServingGoesOn) {
  TempFolder parent;
  // The folder is never created, so watching it fails.
  const std::string missing = parent.at("no-such-folder");
  GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, {{"QUOR_WATCH", "1"}, {"QUOR_WATCH_DIR", missing}});
  ASSERT_TRUE(gw.wait_ready()) << gw.err();
  const uint16_t port = gw.port();
  // The warning comes after readiness, so the test waits for stderr to fill before comparing it
  // whole.
  ASSERT_TRUE(eventually([&] { return !gw.err().empty(); }));
  EXPECT_EQ(gw.err(), "watch disabled: cannot watch " + missing + ": No such file or directory\n");
  // The banner still names the folder it could not watch.
  EXPECT_NE(gw.out().find("Watching folder: " + missing + "\n"), std::string::npos);
  // HTTP serving continues with the watch disabled.
  auto health = fetch(port, "GET", "/healthz");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
}

}  // namespace
}  // namespace quor::test_support
