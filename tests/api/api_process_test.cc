// The operator API through HTTP against the real gateway binary (a fresh SQLite store in a
// temporary folder), with the GitHub fake where a route writes to GitHub.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "canonical/json_reader.h"
#include "canonical/json_writer.h"
#include "support/gateway_process.h"
#include "support/github_fake.h"
#include "support/http_client.h"
#include "support/text_testing.h"

namespace quor::api {
namespace {

using canonical::Json;
using test_support::ClientResponse;
using test_support::Env;
using test_support::fetch;
using test_support::GatewayProcess;

using test_support::kJson;

using test_support::parse;

// One gateway per test on a free port.
class ApiProcess : public ::testing::Test {
 protected:
  // A failed ASSERT here returns only from start; gateway_ is already set, so the standard error
  // in the message, and in later checks, is the binary's.
  void start(Env env = {}) {
    gateway_ = std::make_unique<GatewayProcess>(QUOR_GATEWAY_BINARY, std::vector<std::string>{},
                                                std::move(env));
    ASSERT_TRUE(gateway_->wait_ready()) << gateway_->err();
    port_ = gateway_->port();
  }

  // A failed connection counts as a test failure and yields an empty ClientResponse, so the test
  // goes on and its status checks fail too.
  ClientResponse get(const std::string& target) {
    auto response = fetch(port_, "GET", target);
    EXPECT_TRUE(response.has_value()) << target;
    return response.value_or(ClientResponse{});
  }
  // Headers default to the JSON content type; an empty list sends no Content-Type at all.
  ClientResponse post(const std::string& target, const std::string& body,
                      std::vector<std::string> headers = {kJson}) {
    auto response = fetch(port_, "POST", target, headers, body);
    EXPECT_TRUE(response.has_value()) << target;
    return response.value_or(ClientResponse{});
  }
  // An envelope body for POST /api/attempts.
  static std::string envelope(const std::string& attempt_id, const std::string& action_class,
                              const std::string& repo, const std::string& payload) {
    // The values are pasted in unescaped and `payload` goes in as raw JSON, so ids, repo and
    // payload must already be valid JSON text.
    return R"({"envelope_version": "1", "attempt_id": ")" + attempt_id +
           R"(", "agent_id": "codex", "tool_id": "github", "action_class": ")" + action_class +
           R"(", "resource_scope": "repo:)" + repo + R"(", "environment": "dev", "repo": ")" +
           repo +
           R"(", "branch": "main", "base_sha": null, "head_sha": null,)"
           R"( "tool_schema_hash": "sha256:x", "policy_id": "p", "policy_version": "1",)"
           R"( "payload": )" +
           payload + "}";
  }

  // Runs `sql` on the running gateway's database, as another process would.
  void write_database(const std::string& sql) {
    // The busy timeout of 5000 ms makes a lock held by the running gateway wait instead of failing
    // at once.
    sqlite3* db = nullptr;
    const std::string path = (gateway_->dir() / ".quor-gateway" / "zolt.sqlite").string();
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    const int done = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    // Read before closing; both assertions come after sqlite3_close so the handle is closed even
    // when one fails. A change count above zero proves the WHERE matched a row.
    const int changed = sqlite3_changes(db);
    sqlite3_close(db);
    ASSERT_EQ(done, SQLITE_OK) << sql;
    ASSERT_GT(changed, 0) << sql;
  }

  // Set by start from the port the gateway reports.
  uint16_t port_ = 0;
  std::unique_ptr<GatewayProcess> gateway_;
};

TEST_F(ApiProcess, BodiesThatCannotBeReadNeverReachAHandler) {
  start();
  // Prefixes of the plain-text refusal bodies, completed by each case below.
  const std::string kParse = "Failed to parse the request body as JSON: ";
  const std::string kData = "Failed to deserialize the JSON body into the target type: ";
  const std::string kMode = R"({"mode": "observe", "operator_id": "ops", "project_id": "p1"})";
  const struct {
    const char* name;
    std::string target;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string text;
    // Used by the last case, whose list of action classes is too long to spell out.
    bool prefix = false;  // compare only the start of the text
  } kCases[] = {
      {"text/plain",
       "/api/mode",
       {"Content-Type: text/plain"},
       kMode,
       415,
       "Expected request with `Content-Type: application/json`"},
      {"no content type",
       "/api/attempts",
       {},
       "{}",
       415,
       "Expected request with `Content-Type: application/json`"},
      {"over 2 MiB",
       "/v1/write-attempts",
       {kJson},
       std::string(2 * 1024 * 1024 + 1, ' '),
       413,
       "Failed to buffer the request body: length limit exceeded"},
      {"malformed",
       "/api/lanes/authorize",
       {kJson},
       "{\"skill_id\": \"s\",",
       400,
       kParse + "EOF while parsing a value at line 1 column 17"},
      {"trailing characters",
       "/api/mode",
       {kJson},
       kMode + "{}",
       400,
       kParse + "trailing characters at line 1 column 62"},
      {"mode given as a number",
       "/api/mode",
       {"Content-Type: application/json; charset=utf-8"},
       R"({"mode": 1, "operator_id": "ops", "project_id": "p1"})",
       400,
       kParse + "mode: expected value at line 1 column 10"},
      {"unknown mode",
       "/api/mode",
       {kJson},
       R"({"mode": "Enforce", "operator_id": "ops", "project_id": "p1"})",
       422,
       kData + "mode: unknown variant `Enforce`, expected `observe` or `enforce` at line 1 "
               "column 18"},
      {"missing field",
       "/api/reviews/a-1/approve",
       {kJson},
       R"({"reviewer_id": "r"})",
       422,
       kData + "missing field `reason` at line 1 column 20"},
      {"null for a required string",
       "/api/payloads/a-1/export",
       {kJson},
       R"({"operator_id": null, "reason": "r"})",
       422,
       kData + "operator_id: invalid type: null, expected a string at line 1 column 20"},
      {"mistyped class",
       "/api/protect/classes",
       {"Content-Type: application/vnd.quor+json"},
       R"({"classes": ["deploy", 7], "operator_id": "o", "project_id": "p"})",
       422,
       kData + "classes[1]: invalid type: integer `7`, expected a string at line 1 column 24"},
      {"short array",
       "/v1/write-attempts",
       {kJson},
       R"(["claude_hook"])",
       422,
       kData + "invalid length 2, expected struct WriteAttemptRequest with 4 elements at line 1 "
               "column 15"},
      {"unknown action class",
       "/api/attempts",
       {kJson},
       envelope("a-1", "launch", "acme/app", "{}"),
       422,
       kData + "action_class: unknown variant `launch`, expected one of `read_files`, ",
       true},
  };
  // Every body here is refused before its handler runs; SCOPED_TRACE names the failing case.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const ClientResponse response = post(c.target, c.body, c.headers);
    EXPECT_EQ(response.status, c.status);
    if (c.prefix) {
      EXPECT_TRUE(response.body.starts_with(c.text)) << response.body;
    } else {
      EXPECT_EQ(response.body, c.text);
    }
    // Every such refusal is plain text, not a JSON error body.
    EXPECT_EQ(response.header("content-type"), "text/plain; charset=utf-8");
  }
  // Nothing reached a handler: the store is still empty.
  EXPECT_EQ(get("/api/evidence/export").body,
            R"({"decisions":[],"lanes":[],"mode_by_project":{},"pending":[],)"
            R"("protected_action_classes_by_project":{},"receipts":[],)"
            R"("schema":"zolt.evidence_export.v1","transitions":[]})");
}

// Walks the routes in an order where each answer depends on the calls before it in one observe
// project.
TEST_F(ApiProcess, EachRouteOverHttp) {
  start();
  const ClientResponse ready = get("/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, R"({"status":"ready"})");
  EXPECT_EQ(get("/api/capture/health?project_id=P").body,
            R"({"canary":null,"project_id":"P","route_healthy":false,"watcher_live":false})");
  // A project_id given twice is refused with 400.
  EXPECT_EQ(get("/api/capture/health?project_id=P&project_id=Q").status, 400);

  // A hook's tool call, then a client's envelope held in the same observe project.
  const ClientResponse hook =
      post("/v1/write-attempts",
           R"({"origin": "claude_hook", "actor_id": "claude", "operation": "Read",)"
           R"( "payload": {"arguments": {"file_path": "README.md"}, "project_id": "p1"}})");
  ASSERT_EQ(hook.status, 200) << hook.body;
  EXPECT_EQ(parse(hook.body).at("disposition"), "observed");
  // A body that parses but lacks operation is answered with a JSON error, unlike the text refusals
  // of body parsing.
  EXPECT_EQ(post("/v1/write-attempts", R"({"origin": "claude_hook"})").body,
            R"({"error":"operation is required"})");

  const ClientResponse held = post(
      "/api/attempts",
      envelope("a-held", "docs_write", "acme/app", R"({"path": "docs/a.md", "project_id": "p1"})"));
  ASSERT_EQ(held.status, 201) << held.body;
  EXPECT_EQ(parse(held.body).at("advisory"), "REVIEW_REQUIRED");
  // Reusing the attempt id "a-held" is refused even with another action class.
  EXPECT_EQ(post("/api/attempts", envelope("a-held", "read_files", "acme/app", "{}")).status, 400);

  const ClientResponse payload = get("/api/reviews/a-held/payload");
  EXPECT_EQ(payload.status, 200);
  EXPECT_EQ(parse(payload.body).at("envelope").at("payload").at("path"), "docs/a.md");
  // An unknown attempt has no held payload.
  EXPECT_EQ(get("/api/reviews/nope/payload").status, 404);
  // Exporting the held payload is refused with 403 here.
  EXPECT_EQ(
      post("/api/payloads/a-held/export", R"({"operator_id": "ops", "reason": "audit"})").status,
      403);

  const ClientResponse approved =
      post("/api/reviews/a-held/approve", R"({"reviewer_id": "rev", "reason": "fine"})");
  EXPECT_EQ(parse(approved.body).at("status"), "recorded");
  // After the approval the attempt has left escrow, so a rejection is answered with this error.
  EXPECT_EQ(post("/api/reviews/a-held/reject", R"({"reviewer_id": "rev", "reason": "late"})").body,
            R"({"error":"attempt a-held is not in escrow"})");

  EXPECT_EQ(get("/api/mode?project=p1").body, R"({"mode":"observe","project_id":"p1"})");
  const ClientResponse gated =
      post("/api/mode", R"({"mode": "enforce", "operator_id": "ops", "project_id": "p1"})");
  // Switching to enforce is refused while the gate's count is too small; the body carries that
  // count.
  EXPECT_EQ(gated.status, 403);
  EXPECT_EQ(parse(gated.body).at("observed"), 3);  // the read, the hold and its approval
  EXPECT_EQ(
      post("/api/mode", R"({"mode": "observe", "operator_id": "ops", "project_id": "p1"})").body,
      R"({"mode":"observe","operator_id":"ops","project_id":"p1"})");
  EXPECT_EQ(post("/api/protect/classes",
                 R"({"classes": ["deploy"], "operator_id": "ops", "project_id": "p1"})")
                .body,
            R"({"operator_id":"ops","project_id":"p1","protected_action_classes":["deploy"]})");
  // The single approval of "a-held" is the one clean approval the lane counts, short of the ten it
  // needs.
  EXPECT_EQ(
      post("/api/lanes/authorize", R"({"skill_id": "repo:acme/app", "action_class": "docs_write",)"
                                   R"( "authorizer_id": "lead", "reason": "ok"})")
          .body,
      R"({"error":"need 10 clean exact-payload approvals; have 1"})");

  // The counts are checked even though the query names a project no call above used.
  const Json evidence = parse(get("/api/evidence/export?project=other").body);
  EXPECT_EQ(evidence.at("decisions").size(), 2u);
  EXPECT_EQ(evidence.at("receipts").size(), 3u);
}

// One receipts row that no longer reads: the evidence export, an audit record, refuses to leave
// it out and names it; the Protect gate still counts the other observed changes.
TEST_F(ApiProcess, ACorruptedReceiptFailsTheExportButNotTheCount) {
  // Four reads give four receipts; one of them is corrupted below.
  start();
  for (const char* file : {"a.md", "b.md", "c.md", "d.md"}) {
    const ClientResponse read =
        post("/v1/write-attempts", R"({"origin": "claude_hook", "actor_id": "claude", "operation":)"
                                   R"( "Read", "payload": {"arguments": {"file_path": ")" +
                                       std::string(file) + R"("}, "project_id": "p1"}})");
    ASSERT_EQ(read.status, 200) << read.body;
  }
  ASSERT_EQ(parse(get("/api/evidence/export").body).at("receipts").size(), 4u);

  // The running gateway's database, written beside it as another process would.
  sqlite3* db = nullptr;
  const std::string path = (gateway_->dir() / ".quor-gateway" / "zolt.sqlite").string();
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  std::string digest;
  sqlite3_stmt* pick = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT digest FROM receipts LIMIT 1", -1, &pick, nullptr),
            SQLITE_OK);
  // With no receipt row, digest stays empty and the ASSERT_FALSE after closing fails.
  if (sqlite3_step(pick) == SQLITE_ROW) {
    digest = reinterpret_cast<const char*>(sqlite3_column_text(pick, 0));
  }
  sqlite3_finalize(pick);
  // The stored text is cut off as JSON, so the row can no longer be read.
  const std::string corrupt =
      "UPDATE receipts SET json = '{\"not\": \"a chain\"' WHERE digest = '" + digest + "'";
  const int updated = sqlite3_exec(db, corrupt.c_str(), nullptr, nullptr, nullptr);
  // Closed before the assertions so the handle is released even when one of them fails.
  sqlite3_close(db);
  ASSERT_FALSE(digest.empty());
  ASSERT_EQ(updated, SQLITE_OK);

  const ClientResponse evidence = get("/api/evidence/export");
  EXPECT_EQ(evidence.status, 500);
  // The export fails as a whole and names the row by its digest rather than leaving it out.
  EXPECT_EQ(parse(evidence.body), Json({{"error", "unreadable row " + digest + " in `receipts`"}}));
  const ClientResponse gated =
      post("/api/mode", R"({"mode": "enforce", "operator_id": "ops", "project_id": "p1"})");
  EXPECT_EQ(gated.status, 403);
  // Four reads less the unreadable one: the gate still counts three.
  EXPECT_EQ(parse(gated.body).at("observed"), 3);
}

// A row that a decision reads and that cannot be read refuses the writes that read it, naming
// the row in every answer and once on standard error; writes that read other rows go on.
TEST_F(ApiProcess, AnUnreadableRowOfADecisionIsNamed) {
  start();
  // A Write hook call for `file` in `project`, answered by the running gateway.
  const auto write = [&](const std::string& file, const std::string& project) {
    return post("/v1/write-attempts",
                R"({"origin": "claude_hook", "actor_id": "claude", "operation": "Write",)"
                R"( "payload": {"arguments": {"file_path": ")" +
                    file + R"(", "content": "x = 1\n"}, "project_id": ")" + project + R"("}})");
  };
  // These writes create the rows corrupted next; the payments file's lane is the one later named
  // repo:unknown/business_logic.
  ASSERT_EQ(write("src/payments/refunds.py", "p1").status, 200);
  ASSERT_EQ(write("docs/guide.md", "p1").status, 200);
  ASSERT_EQ(write("docs/guide.md", "p2").status, 200);
  // A lone "[" leaves the lane's JSON unreadable.
  write_database("UPDATE lanes SET json = '[' WHERE action_class = 'business_logic'");
  // The chain head is stored as a blob, so column 0 is no longer text.
  write_database("UPDATE meta SET v = X'5b5d' WHERE k = 'previous_receipt_digest'");
  // The chain head is read by every decision: the first named row stands alone.
  const std::string head =
      R"({"error":"unreadable row previous_receipt_digest in `meta`: column 0 is not text"})";
  EXPECT_EQ(write("docs/guide.md", "p1").body, head);
  // Puts back the newest receipt's digest as the chain head, so only the lane row stays broken.
  write_database(
      "UPDATE meta SET v = (SELECT digest FROM receipts ORDER BY rowid DESC LIMIT 1) "
      "WHERE k = 'previous_receipt_digest'");

  const std::string lane =
      R"({"error":"unreadable row repo:unknown/business_logic in `lanes`: EOF while parsing a list at )"
      R"(line 1 column 1"})";
  // Three refusals of the same write, to show that standard error names the row once however often
  // it is read.
  for (int i = 0; i < 3; ++i) {
    const ClientResponse refused = write("src/payments/payouts.py", "p1");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, lane);
  }
  // A docs write reads another lane and still goes through.
  EXPECT_EQ(write("docs/other.md", "p1").status, 200);
  const std::string err = gateway_->err();
  for (const std::string line :
       {"store: unreadable row repo:unknown/business_logic in `lanes`: EOF while parsing a list at "
        "line "
        "1 column 1\n",
        "store: unreadable row previous_receipt_digest in `meta`: column 0 is not text\n"}) {
    const size_t first = err.find(line);
    EXPECT_NE(first, std::string::npos) << err;
    // A second find starting after the first match must fail: the line appears exactly once.
    EXPECT_EQ(err.find(line, first + 1), std::string::npos) << "more than once: " << err;
  }
}

// Each test gets a GitHub fake holding acme/app with the app installed, and a gateway pointed at
// it.
class ApiProcessWithGithub : public ApiProcess {
 protected:
  // The repository is added before start so the gateway finds it from its first call.
  void SetUp() override {
    add_repo();
    start({{"QUOR_GITHUB_TEST_BASE", fake_.base_url()},
           {"QUOR_GITHUB_APP_ID", fake_.app_id()},
           {"QUOR_GITHUB_APP_PRIVATE_KEY", github::testing::test_app_key().private_pem}});
    // Protecting the class holds its writes with execution bound, also while observing.
    ASSERT_EQ(post("/api/protect/classes",
                   R"({"classes": ["docs_write"], "operator_id": "ops", "project_id": "acme/app"})")
                  .status,
              200);
  }
  void add_repo() {
    github::testing::FakeRepo repo;
    repo.full_name = "acme/app";
    fake_.add_repo(std::move(repo));
    fake_.install("acme/app", 7);
  }
  // Holds a docs_write of `content` at `path`; content is pasted into JSON unescaped, so it must
  // need no escaping.
  void hold(const std::string& id, const std::string& path, const std::string& content) {
    const ClientResponse held = post(
        "/api/attempts", envelope(id, "docs_write", "acme/app",
                                  R"({"path": ")" + path + R"(", "content": ")" + content + "\"}"));
    ASSERT_EQ(held.status, 201) << held.body;
    ASSERT_EQ(parse(held.body).at("status"), "REVIEW_REQUIRED");
  }
  // Uses EXPECT rather than ASSERT so the parsed body still comes back to the caller.
  Json approve(const std::string& id) {
    const ClientResponse response =
        post("/api/reviews/" + id + "/approve", R"({"reviewer_id": "rev", "reason": "ok"})");
    EXPECT_EQ(response.status, 200) << response.body;
    return parse(response.body);
  }

  github::testing::GithubFake fake_;
};

TEST_F(ApiProcessWithGithub, ApprovalWritesTheFileAndRecordsTheExecution) {
  hold("a-1", "docs/guide.md", "hello");
  const Json released = approve("a-1");
  EXPECT_EQ(released.at("status"), "released");
  // The approval itself wrote the file on the fake's main branch.
  EXPECT_EQ(fake_.file("acme/app", "main", "docs/guide.md"), "hello");
  const Json& execution = released.at("receipt").at("execution");
  EXPECT_EQ(execution.at("executor"), "quor-github-app");
  // The executed payload is the one that was approved, digest for digest.
  EXPECT_EQ(execution.at("payload_digest"),
            released.at("receipt").at("attempt").at("payload_digest"));

  // The execution's chain is on record and the write is no longer pending.
  const Json evidence = parse(get("/api/evidence/export").body);
  EXPECT_TRUE(evidence.at("pending").empty());
  bool recorded = false;
  // Looks for the released receipt's chain holding an execution object.
  for (const auto& chain : evidence.at("receipts")) {
    recorded |= chain.at("receipt_digest") == released.at("receipt").at("receipt_digest") &&
                chain.at("execution").is_object();
  }
  EXPECT_TRUE(recorded);
}

TEST_F(ApiProcessWithGithub, GithubFailureWaitsAndARetryReleases) {
  hold("a-2", "docs/retry.md", "again");
  // Every PUT of this file now fails with 500.
  fake_.set_answer("PUT", "/repos/acme/app/contents/docs/retry.md",
                   github::testing::FakeAnswer::status_only(500));
  const Json waiting = approve("a-2");
  EXPECT_EQ(waiting.at("status"), "approved_waiting_for_github");
  EXPECT_EQ(waiting.at("review").at("review").at("approved"), true);
  EXPECT_TRUE(waiting.at("error").is_string());
  // After the failed write the payload is still held for another try.
  EXPECT_EQ(get("/api/reviews/a-2/payload").status, 200);  // still held

  // With the fake answering normally again, a second approval releases the write.
  fake_.clear_answers();
  const Json released = approve("a-2");
  EXPECT_EQ(released.at("status"), "released");
  EXPECT_EQ(fake_.file("acme/app", "main", "docs/retry.md"), "again");
  EXPECT_EQ(get("/api/reviews/a-2/payload").status, 404);
}

// Runs `sql` on the SQLite file at `path`, as another process would.
void run_sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  const int done = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  ASSERT_EQ(done, SQLITE_OK) << sql;
}

// The store refuses the execution record right after GitHub took the write. The running gateway
// records it by itself once the store answers; a gateway started again inside that window looks
// on GitHub instead of writing again. Either way GitHub gets one write and a reject is refused.
TEST_F(ApiProcessWithGithub, AWriteGithubTookIsRecordedOnceTheStoreAnswersAndMadeOnce) {
  // Taken from the first gateway's folder, so a restarted gateway can be pointed at the same file.
  const std::string database = (gateway_->dir() / ".quor-gateway" / "zolt.sqlite").string();
  // The trigger aborts the removal of this attempt from escrow, so the store refuses to finish
  // once GitHub has taken the write.
  const auto cut = [&](const std::string& id) {
    run_sql(database, "CREATE TRIGGER cut_" + id +
                          " BEFORE DELETE ON escrow WHEN OLD.attempt_id = '" + id +
                          "' BEGIN SELECT RAISE(ABORT, 'cut by test'); END;");
  };
  const auto mend = [&](const std::string& id) { run_sql(database, "DROP TRIGGER cut_" + id); };
  const auto writes = [&](const std::string& path) {
    size_t n = 0;
    for (const auto& request : fake_.requests()) {
      // Counts the PUTs of `path` the fake received, each true adding one.
      n += request.method == "PUT" && request.path == "/repos/acme/app/contents/" + path;
    }
    return n;
  };
  const auto rejected = [&](const std::string& id) {
    return post("/api/reviews/" + id + "/reject", R"({"reviewer_id": "rev", "reason": "no"})");
  };
  const auto refusal = [](const std::string& id) {
    return R"({"error":"attempt )" + id +
           R"( was already written on GitHub; it cannot be rejected"})";
  };

  // Recorded by the running gateway once the store answers.
  hold("w1", "docs/one.md", "one");
  cut("w1");
  const ClientResponse first =
      post("/api/reviews/w1/approve", R"({"reviewer_id": "rev", "reason": "ok"})");
  ASSERT_EQ(first.status, 503) << first.body;
  // While the write is taken but not yet recorded, a rejection is refused with 409.
  EXPECT_EQ(rejected("w1").status, 409);
  mend("w1");
  // Polls every 50 ms for up to 60 s while the gateway records the write by itself.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (get("/api/reviews/w1/payload").status != 404 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(get("/api/reviews/w1/payload").status, 404) << "still held";
  // Approving again after the record shows it released, with GitHub still written only once.
  const Json released = approve("w1");
  EXPECT_EQ(released.at("status"), "released");
  EXPECT_EQ(released.at("receipt").at("execution").at("executor"), "quor-github-app");
  EXPECT_EQ(writes("docs/one.md"), 1u);
  const std::string err = gateway_->err();
  EXPECT_NE(err.find("GitHub write of attempt w1 kept: "), std::string::npos) << err;
  EXPECT_NE(err.find("GitHub write of attempt w1 recorded as executed"), std::string::npos) << err;

  // The gateway ends inside the window and starts again on the same database.
  hold("w2", "docs/two.md", "two");
  cut("w2");
  ASSERT_EQ(post("/api/reviews/w2/approve", R"({"reviewer_id": "rev", "reason": "ok"})").status,
            503);
  const auto ended = std::move(gateway_);  // its folder holds the database until the test ends
  // SIGKILL leaves no chance to record the write before the process ends.
  ended->kill(SIGKILL);
  // The trigger is dropped only after the kill, so the store answers the restarted gateway.
  mend("w2");
  start({{"QUOR_GITHUB_TEST_BASE", fake_.base_url()},
         {"QUOR_GITHUB_APP_ID", fake_.app_id()},
         {"QUOR_GITHUB_APP_PRIVATE_KEY", github::testing::test_app_key().private_pem},
         {"QUOR_GATEWAY_DB", database}});
  const ClientResponse refused = rejected("w2");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, refusal("w2"));
  // The approval finds the write already on GitHub rather than sending another PUT.
  const Json found = approve("w2");
  EXPECT_EQ(found.at("status"), "released");
  EXPECT_EQ(found.at("github").at("path"), "docs/two.md");
  EXPECT_EQ(writes("docs/two.md"), 1u);
  EXPECT_EQ(fake_.file("acme/app", "main", "docs/two.md"), "two");
  EXPECT_EQ(get("/api/reviews/w2/payload").status, 404);
}

// The gateway is killed while GitHub takes its write, and someone changes the file before the
// gateway is back. The commit that names the attempt shows the write is made: a rejection is
// refused, and the approval records it without writing again over their change.
TEST_F(ApiProcessWithGithub, AWriteTakenAsTheGatewayIsKilledIsRecordedFromItsCommit) {
  const std::string database = (gateway_->dir() / ".quor-gateway" / "zolt.sqlite").string();
  const std::string contents = "/repos/acme/app/contents/docs/k.md";
  hold("k1", "docs/k.md", "held");
  // The fake keeps this PUT unanswered until release is called.
  fake_.hold("PUT", contents);
  // The request blocks until the gateway dies, so it runs on its own thread.
  std::thread approving([port = port_] {
    // Its answer never comes: the gateway is killed first.
    (void)fetch(port, "POST", "/api/reviews/k1/approve", {kJson},
                R"({"reviewer_id": "rev", "reason": "ok"})");
  });
  // Waits up to 60 s for the gateway's PUT to reach the fake.
  const bool sent =
      fake_.wait_for_request([&](const auto& r) { return r.method == "PUT" && r.path == contents; },
                             std::chrono::seconds(60));
  const auto ended = std::move(gateway_);  // its folder holds the database until the test ends
  ended->kill(SIGKILL);
  // Joined before ASSERT_TRUE, so a failing assertion never leaves a joinable thread to be
  // destroyed.
  approving.join();
  ASSERT_TRUE(sent);
  fake_.release();  // GitHub takes the write; the answer has nowhere to go
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 20 ms for up to 60 s until the fake has applied the released write.
  while (fake_.file("acme/app", "main", "docs/k.md") != "held" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(fake_.file("acme/app", "main", "docs/k.md"), "held");
  // A later change by someone else, which the recorded approval must not overwrite.
  fake_.put_file("acme/app", "main", "docs/k.md", "theirs");

  start({{"QUOR_GITHUB_TEST_BASE", fake_.base_url()},
         {"QUOR_GITHUB_APP_ID", fake_.app_id()},
         {"QUOR_GITHUB_APP_PRIVATE_KEY", github::testing::test_app_key().private_pem},
         {"QUOR_GATEWAY_DB", database}});
  const ClientResponse refused =
      post("/api/reviews/k1/reject", R"({"reviewer_id": "rev", "reason": "no"})");
  EXPECT_EQ(refused.status, 409) << refused.body;
  const Json released = approve("k1");
  EXPECT_EQ(released.at("status"), "released");
  EXPECT_EQ(released.at("receipt").at("execution").at("executor"), "quor-github-app");
  size_t puts = 0;
  for (const auto& request : fake_.requests()) {
    puts += request.method == "PUT" && request.path == contents;
  }
  EXPECT_EQ(puts, 1u);
  // The file still holds their change: no second write reached GitHub.
  EXPECT_EQ(fake_.file("acme/app", "main", "docs/k.md"), "theirs");
  EXPECT_EQ(get("/api/reviews/k1/payload").status, 404);
}

}  // namespace
}  // namespace quor::api
