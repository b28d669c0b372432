// What README.md tells a new user to do in the first hour, taken from the README itself and run
// against the real gateway: the first held write, a backup of a running gateway's database (also
// while agents keep it writing), and stopping and starting it again. A README whose commands stop
// doing what it says fails here.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "canonical/json.h"
#include "canonical/json_writer.h"
#include "store/store_testing.h"
#include "support/decision_load.h"
#include "support/gateway_process.h"
#include "support/http_client.h"
#include "support/text_testing.h"
#include "util/process.h"

namespace quor::test_support {
namespace {

constexpr char kReadmeGateway[] = "http://127.0.0.1:8788";

// The README's indented command lines that begin with `program` and hold `marker`, unindented.
std::vector<std::string> readme_commands(const std::string& program, const std::string& marker) {
  std::ifstream in(QUOR_README);
  std::vector<std::string> commands;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("    " + program + " ") && contains(line, marker)) {
      commands.push_back(line.substr(4));
    }
  }
  return commands;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Runs `command` with sh in `cwd`; fails the test unless it exits 0 within `limit`. Gives its
// standard output.
std::string run_command(const std::string& command, const std::string& cwd = "",
                        std::chrono::milliseconds limit = util::kProcessTimeout) {
  util::ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", command};
  spec.cwd = cwd;
  spec.timeout = limit;
  const auto done = util::run_process(spec);
  EXPECT_TRUE(done) << (done ? "" : done.error());
  if (!done) return "";
  EXPECT_FALSE(done->timed_out) << command << "\ndid not finish within " << limit.count() << " ms";
  EXPECT_TRUE(done->success()) << command << "\n" << done->err;
  return done->out;
}

std::string answer_text(const canonical::Json& json, const std::string& pointer) {
  const canonical::Json::json_pointer at(pointer);
  return json.contains(at) && json.at(at).is_string() ? json.at(at).get<std::string>() : "";
}

// The two calls of "A first held write": the first protects a class in a room, the second is a
// hook's call that the room then holds, with the reason the README quotes. Both backups of
// the running gateway's database then hold the write.
TEST(ReadmeFirstHour, TheFirstHeldWriteAndItsBackup) {
  const std::vector<std::string> calls = readme_commands("curl", "first-room");
  ASSERT_EQ(calls.size(), 2u) << "README.md lost the first held write's two calls";
  const std::vector<std::string> backups = readme_commands("sqlite3", "zolt-backup.sqlite");
  ASSERT_EQ(backups.size(), 2u) << "README.md lost its two backup commands";

  GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, {});
  ASSERT_TRUE(gw.wait_ready()) << gw.err();
  const std::string base = "http://127.0.0.1:" + std::to_string(gw.port());

  const canonical::Json protect = parse(run_command(replaced(calls[0], kReadmeGateway, base)));
  EXPECT_EQ(canonical::to_compact_json(protect),
            R"({"operator_id":"ana","project_id":"first-room",)"
            R"("protected_action_classes":["business_logic"]})");
  const canonical::Json held = parse(run_command(replaced(calls[1], kReadmeGateway, base)));
  EXPECT_EQ(answer_text(held, "/disposition"), "held_for_review");
  EXPECT_EQ(answer_text(held, "/reason"),
            "Business logic to src/payments/refunds.py. This room protects Business logic "
            "specifically, so it's paused until you review it.");
  const std::string attempt = answer_text(held, "/attempt_id");
  EXPECT_EQ(answer_text(held, "/review/url"), base + "/reviews/" + attempt);

  // Run where the gateway runs, so the README's relative database path is its database.
  store::testing::TempDir copies;
  for (const std::string& command : backups) {
    SCOPED_TRACE(command);
    const std::string copy = copies.path() + "/zolt-backup.sqlite";
    run_command(replaced(command, "/var/backups/zolt-backup.sqlite", copy), gw.dir().string());
    const std::string read =
        run_command("sqlite3 '" + copy +
                    "' \"SELECT attempt_id FROM escrow; SELECT count(*) FROM decisions; "
                    "PRAGMA integrity_check;\"");
    EXPECT_EQ(read, attempt + "\n1\nok\n");
    std::filesystem::remove(copy);
  }
}

// An agent's small write, which the gateway records (the room observes): writer `w`'s `n`th.
std::string small_write(int w, int n) {
  return R"({"origin":"claude_hook","actor_id":"agent-)" + std::to_string(w) +
         R"(","operation":"Write","payload":{"arguments":{"file_path":"src/w)" + std::to_string(w) +
         "-" + std::to_string(n) + R"(.py","content":"N = 1\n"},)" + R"("project_id":"busy"}})";
}

// The README's first backup command, run while agents keep the gateway writing to a store of
// some size: it finishes, its copy passes the integrity check and holds every decision answered
// before it began. A copy made page by page that starts over whenever another process writes
// the file (the shell's `.backup`) does not finish while the writes go on, and fails here (in
// the optimised build: under the sanitizers the gateway commits too seldom to keep it from
// finishing).
TEST(ReadmeFirstHour, TheFirstBackupCommandFinishesWhileAgentsWrite) {
  const std::vector<std::string> backups = readme_commands("sqlite3", "zolt-backup.sqlite");
  ASSERT_FALSE(backups.empty()) << "README.md lost its backup commands";
  const std::string& command = backups.front();

  // 48 MB of pages, in a table of the test's own that a copy copies like any other: a copy
  // page by page then takes far longer than the time between two decisions.
  store::testing::TempDir data;
  const std::string database = data.path() + "/zolt.sqlite";
  run_command("sqlite3 '" + database +
              "' \"CREATE TABLE filler (b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
              "SELECT i + 1 FROM n WHERE i < 12000) INSERT INTO filler SELECT randomblob(4000) "
              "FROM n;\"");
  GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, {{"QUOR_GATEWAY_DB", database}});
  ASSERT_TRUE(gw.wait_ready()) << gw.err();
  Writers writers(gw.port(), 4, small_write, std::chrono::milliseconds(0),
                  std::chrono::seconds(60));
  ASSERT_TRUE(writers.wait_answered(20, std::chrono::seconds(120))) << gw.err();

  // Until a copy was made while a write was answered: a backup that ran while the writers
  // happened to stand still would show nothing.
  store::testing::TempDir copies;
  const std::string copy = copies.path() + "/zolt-backup.sqlite";
  for (int round = 1;; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::set<std::string> before = writers.answered();
    run_command(replaced(replaced(command, ".quor-gateway/zolt.sqlite", database),
                         "/var/backups/zolt-backup.sqlite", copy),
                "", std::chrono::seconds(120));
    const size_t answered_meanwhile = writers.answered().size() - before.size();
    if (HasFailure()) {
      ADD_FAILURE() << command << " under " << answered_meanwhile
                    << " decisions answered meanwhile";
      return;
    }

    std::istringstream read(run_command(
        "sqlite3 '" + copy + "' \"PRAGMA integrity_check; SELECT attempt_id FROM decisions;\""));
    std::string line;
    ASSERT_TRUE(std::getline(read, line));
    EXPECT_EQ(line, "ok");
    std::set<std::string> copied;
    while (std::getline(read, line)) copied.insert(line);
    for (const std::string& attempt : before) {
      EXPECT_TRUE(copied.contains(attempt)) << attempt << " was answered before the backup";
    }
    if (answered_meanwhile > 0 || HasFailure()) break;
    ASSERT_LT(round, 20) << "no write was answered during any of 20 backups";
    std::filesystem::remove(copy);
  }
}

// Ctrl-C (SIGINT) and SIGTERM each end the gateway; started again on the same database it
// serves the write it held before.
TEST(ReadmeFirstHour, StoppedBySignalAndStartedAgain) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
    store::testing::TempDir data;
    const Env env = {{"QUOR_GATEWAY_DB", data.path() + "/zolt.sqlite"}};
    std::string attempt;
    {
      GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, env);
      ASSERT_TRUE(gw.wait_ready()) << gw.err();
      const auto protect =
          fetch(gw.port(), "POST", "/api/protect/classes", kJsonHeaders,
                R"({"classes":["business_logic"],"operator_id":"ana","project_id":"r"})");
      ASSERT_TRUE(protect && protect->status == 200);
      const auto held = fetch(gw.port(), "POST", "/v1/write-attempts", kJsonHeaders,
                              R"({"origin":"claude_hook","actor_id":"claude","operation":"Write",)"
                              R"("payload":{"arguments":{"file_path":"src/payments/a.py",)"
                              R"("content":"A = 1\n"},"project_id":"r"}})");
      ASSERT_TRUE(held && held->status == 200);
      attempt = answer_text(parse(held->body), "/attempt_id");
      ASSERT_FALSE(attempt.empty()) << held->body;
      ASSERT_EQ(::kill(gw.pid(), signal), 0);
      EXPECT_EQ(gw.wait_exit(), 128 + signal);
    }
    GatewayProcess again(QUOR_GATEWAY_BINARY, {}, env);
    ASSERT_TRUE(again.wait_ready()) << again.err();
    const auto payload = fetch(again.port(), "GET", "/api/reviews/" + attempt + "/payload");
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->status, 200) << payload->body;
  }
}

}  // namespace
}  // namespace quor::test_support
