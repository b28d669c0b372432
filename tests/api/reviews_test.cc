#include "api/reviews.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/api_testing.h"
#include "api/attempts.h"
#include "canonical/json_writer.h"
#include "runtime/fault_testing.h"
#include "service/execution_recorder.h"
#include "store/schema.h"
#include "support/github_fake.h"

namespace quor::api {
namespace {

using namespace testing;  // NOLINT: the fixture and its short names

class Reviews : public ApiTest {
 protected:
  http::Response approve(const std::string& attempt_id, std::string reviewer = "rev",
                         std::string reason = "looks right") {
    return approve_review(services(), attempt_id,
                          ReviewRequest{std::move(reviewer), std::move(reason)});
  }
  http::Response reject(const std::string& attempt_id) {
    return reject_review(services(), attempt_id, ReviewRequest{"rev", "no"});
  }
  std::optional<std::string> head() { return meta("previous_receipt_digest"); }
};

TEST_F(Reviews, ObservedHoldIsRecordedWithoutGithubAndLeavesEscrow) {
  hold_observed("a-1");
  const http::Response response = approve("a-1", "", "");  // blanks are accepted
  ASSERT_EQ(response.status, 200) << response.body;
  const Json answer = parse_json(response.body);
  EXPECT_EQ(answer.at("status"), "recorded");
  EXPECT_EQ(answer.size(), 2u);
  const Json& review = answer.at("receipt").at("review");
  EXPECT_EQ(review.at("approved"), true);
  EXPECT_EQ(review.at("reviewer_id"), "");
  EXPECT_EQ(answer.at("receipt").at("execution"), nullptr);
  EXPECT_EQ(answer.at("receipt").at("receipt_digest"), head().value());
  EXPECT_EQ(response.body, canonical::to_compact_json(answer));  // sorted at every level
  EXPECT_FALSE(rt()->escrow("a-1").has_value());

  const http::Response again = approve("a-1");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, R"({"error":"attempt a-1 is not in escrow"})");
}

TEST_F(Reviews, UnknownAttemptIsRefusedByBothRoutes) {
  for (const auto& response : {approve("nope"), reject("nope")}) {
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, R"({"error":"attempt nope is not in escrow"})");
  }
}

TEST_F(Reviews, EscrowEnvelopeServesWhenTheEnvelopeRowIsGone) {
  hold_observed("a-1");
  ASSERT_TRUE(rt()->store().delete_json(store::Table::kEnvelopes, "a-1").has_value());
  const http::Response response = approve("a-1");
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(parse_json(response.body).at("status"), "recorded");
}

TEST_F(Reviews, ChangedPayloadIsRefusedAndStaysHeld) {
  hold_binding("a-1");
  auto changed = make_envelope("a-1", ActionClass::kDocsWrite, path_payload("docs/guide.md", "y"));
  ASSERT_TRUE(rt()->store().put_envelope(changed).has_value());
  const http::Response response = approve("a-1");
  EXPECT_EQ(response.status, 400);
  const std::string error = parse_json(response.body).at("error").get<std::string>();
  EXPECT_TRUE(error.starts_with("payload digest mismatch: expected sha256:")) << error;
  EXPECT_NE(error.find(", got sha256:"), std::string::npos);
  EXPECT_TRUE(rt()->escrow("a-1").has_value());
}

TEST_F(Reviews, GithubWriteRefusalsLeaveTheApprovalWaiting) {
  const struct {
    const char* name;
    std::optional<std::string> repo;
    bool hosted;
    std::optional<std::string> token;
    const char* error;
  } kCases[] = {
      {"no token anywhere", "acme/app", false, std::nullopt,
       "GitHub vault empty. Install the GitHub App or connect a local/dev fallback token."},
      {"hosted profile refuses a development token", "acme/hosted", true, "ghp_dev",
       "Production GitHub execution requires a GitHub App installation token. Dev fallback tokens "
       "are disabled."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("a-") + c.name;
    service::ServiceConfig settings;
    settings.github.hosted_profile = c.hosted;
    settings.github.fallback_token = c.token;
    reconfigure(settings);
    hold_binding(id, c.repo);
    const http::Response response = approve(id);
    ASSERT_EQ(response.status, 200) << response.body;
    const Json answer = parse_json(response.body);
    EXPECT_EQ(answer.at("status"), "approved_waiting_for_github");
    EXPECT_EQ(answer.at("error"), c.error);
    EXPECT_EQ(answer.at("review").at("review").at("approved"), true);
    EXPECT_EQ(answer.size(), 3u);
    // The review stands and the write stays held for a retry.
    auto held = rt()->escrow(id);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(canonical::to_compact_json(held->receipt.to_value()),
              canonical::to_compact_json(answer.at("review")));
  }
}

// A local write from an agent hook names no owner/name repository: there is nothing to release
// on GitHub, so one approval closes it with a local execution step, however GitHub is set up.
TEST_F(Reviews, AHookWriteWithoutGithubRepositoryIsRecordedOnceAndLeavesReviews) {
  github::testing::GithubFake fake;
  testing::install_repo(fake, "acme/app");
  service::ServiceConfig settings = testing::github_settings(fake, /*app=*/true, /*checks=*/false);
  settings.github.fallback_token = "ghp_dev";
  reconfigure(settings);
  ASSERT_TRUE(rt()->set_mode("project-local", GatewayMode::kEnforce, "ops").has_value());
  ASSERT_TRUE(rt()->set_protected_classes("project-guarded", {"docs_write"}).has_value());
  const struct {
    const char* name;
    const char* payload;
    std::optional<std::string> repo;
  } kCases[] = {
      {"no repository, enforced", R"("project_id": "project-local")", std::nullopt},
      {"a local name, protected class", R"("project_id": "project-guarded", "repo": "localonly")",
       "localonly"},
      {"more than owner/name, protected class",
       R"("project_id": "project-guarded", "repo": "acme/app/docs")", "acme/app/docs"},
      {"an unsafe owner, enforced", R"("project_id": "project-local", "repo": "../app")", "../app"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteAttemptRequest request;
    request.origin = "claude_hook";
    request.actor_id = "claude";
    request.operation = "Write";
    request.payload = parse_json(std::string(R"({"arguments": {"file_path": "docs/notes.md",)") +
                                 R"( "content": "x"}, )" + c.payload + "}");
    const Json held = parse_json(submit_write_attempt(services(), std::move(request)).body);
    ASSERT_EQ(held.at("disposition"), "held_for_review") << held;
    const std::string id = held.at("attempt_id").get<std::string>();
    auto escrow = rt()->escrow(id);
    ASSERT_TRUE(escrow.has_value());
    ASSERT_TRUE(escrow->binds_execution);
    ASSERT_EQ(escrow->envelope.repo, c.repo);

    const http::Response response = approve(id);
    ASSERT_EQ(response.status, 200) << response.body;
    const Json answer = parse_json(response.body);
    EXPECT_EQ(answer.at("status"), "recorded");
    EXPECT_EQ(answer.at("receipt").at("review").at("approved"), true);
    EXPECT_FALSE(rt()->escrow(id).has_value());
    // The review and a local execution step are signed; the head is the execution's.
    bool local_step = false;
    for (const auto& chain : records_of(rt()->list_receipts())) {
      if (chain.attempt.attempt_id != id || !chain.execution) continue;
      local_step = true;
      EXPECT_EQ(chain.execution->executor, "quor-observe");
      EXPECT_EQ(chain.receipt_digest, head().value());
    }
    EXPECT_TRUE(local_step);

    const std::string not_held = R"({"error":"attempt )" + id + R"( is not in escrow"})";
    EXPECT_EQ(approve(id).body, not_held);
    EXPECT_EQ(reject(id).body, not_held);
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Reviews, ReleasedThroughTheAppWithTheExecutionReceipt) {
  github::testing::GithubFake fake;
  testing::install_repo(fake, "acme/app");
  reconfigure(testing::github_settings(fake, /*app=*/true, /*checks=*/false));
  hold_binding("a-1");

  const http::Response response = approve("a-1");
  ASSERT_EQ(response.status, 200) << response.body;
  const Json answer = parse_json(response.body);
  EXPECT_EQ(answer.at("status"), "released");
  EXPECT_EQ(answer.at("github").at("executor"), "quor-github-app");
  EXPECT_EQ(answer.at("github").at("op"), "put_contents");
  const Json& execution = answer.at("receipt").at("execution");
  EXPECT_EQ(execution.at("executor"), "quor-github-app");
  EXPECT_EQ(execution.at("attempt_id"), "a-1");
  EXPECT_EQ(canonical::to_compact_json(execution.at("detail")),
            canonical::to_compact_json(answer.at("github")));
  EXPECT_EQ(answer.at("receipt").at("receipt_digest"), head().value());
  EXPECT_EQ(fake.file("acme/app", "main", "docs/guide.md"), "x");
  EXPECT_FALSE(rt()->escrow("a-1").has_value());
  EXPECT_EQ(approve("a-1").body, R"({"error":"attempt a-1 is not in escrow"})");
}

TEST_F(Reviews, WriteFailureThenRetryReleases) {
  github::testing::GithubFake fake;
  testing::install_repo(fake, "acme/app");
  reconfigure(testing::github_settings(fake, /*app=*/true, /*checks=*/false));
  hold_binding("a-1");
  const std::string contents = "/repos/acme/app/contents/docs/guide.md";
  fake.set_answer("PUT", contents, github::testing::FakeAnswer::status_only(502));

  const Json waiting = parse_json(approve("a-1").body);
  EXPECT_EQ(waiting.at("status"), "approved_waiting_for_github");
  EXPECT_FALSE(fake.file("acme/app", "main", "docs/guide.md").has_value());
  ASSERT_TRUE(rt()->escrow("a-1").has_value());

  fake.clear_answers();
  const Json released = parse_json(approve("a-1", "another", "second look").body);
  EXPECT_EQ(released.at("status"), "released");
  EXPECT_EQ(fake.file("acme/app", "main", "docs/guide.md"), "x");
  // The retry keeps the first review: one approval and one execution were signed.
  size_t chains = 0;
  for (const auto& chain : records_of(rt()->list_receipts())) {
    if (chain.attempt.attempt_id != "a-1") continue;
    ++chains;
    if (chain.review) {
      EXPECT_EQ(chain.review->reason, "looks right");
    }
  }
  EXPECT_EQ(chains, 3u);  // evaluation, review, execution
  EXPECT_EQ(released.at("receipt").at("review"), waiting.at("review").at("review"));
}

// Retrying a release approves the same held write again: the lane counts it once, with one
// transition, however often the operator retries and whether the release then succeeds.
TEST_F(Reviews, RetriedApprovalsCountOneCleanApproval) {
  github::testing::GithubFake fake;
  testing::install_repo(fake, "acme/app");
  reconfigure(testing::github_settings(fake, /*app=*/true, /*checks=*/false));
  hold_binding("a-1");
  fake.set_answer("PUT", "/repos/acme/app/contents/docs/guide.md",
                  github::testing::FakeAnswer::status_only(502));
  const auto clean_approvals = [&]() -> int64_t {
    auto read = rt()->store().get_lane("repo:acme/app", "docs_write");
    if (!read || !*read) return -1;
    return (*read)->clean_approvals;
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(parse_json(approve("a-1").body).at("status"), "approved_waiting_for_github");
    EXPECT_EQ(clean_approvals(), 1) << "approval " << i + 1;
    EXPECT_EQ(records_of(rt()->list_transitions()).size(), 1u);
  }
  fake.clear_answers();
  EXPECT_EQ(parse_json(approve("a-1").body).at("status"), "released");
  EXPECT_EQ(clean_approvals(), 1);
  EXPECT_EQ(records_of(rt()->list_transitions()).size(), 1u);

  // The next held write of the lane counts as its own.
  hold_binding("a-2");
  EXPECT_EQ(parse_json(approve("a-2").body).at("status"), "released");
  EXPECT_EQ(clean_approvals(), 2);
}

TEST_F(Reviews, RejectAnswersTheChainAndKeepsTheHead) {
  hold_binding("a-1");
  const auto before = head();
  const http::Response response = reject("a-1");
  ASSERT_EQ(response.status, 200) << response.body;
  const Json answer = parse_json(response.body);
  EXPECT_EQ(answer.at("status"), "rejected");
  EXPECT_EQ(answer.at("receipt").at("review").at("approved"), false);
  EXPECT_EQ(head(), before);
  EXPECT_FALSE(rt()->escrow("a-1").has_value());
  EXPECT_EQ(reject("a-1").body, R"({"error":"attempt a-1 is not in escrow"})");
}

// Steps after a stored approval that fail, on either store: the answer is the store's failure
// (503), never "recorded"; the approval stays, the hold stays pending, and approving it again
// finishes the step once, without a second review and, for a GitHub target, never by the local
// step.
class ReviewFaults : public ::testing::TestWithParam<store::testing::BackendKind> {
 protected:
  void SetUp() override {
    if (GetParam() == store::testing::BackendKind::kPostgres) {
      store::testing::require_postgres();
      if (IsSkipped() || HasFatalFailure()) return;
    }
    install_repo(fake_, "acme/app");
    db_ = std::make_unique<store::testing::TestDatabase>(GetParam());
    restart();
  }

  // The use cases on a runtime opened afresh on the same database, as after a restart: nothing
  // kept in memory stays. GitHub through the App unless `settings` say otherwise.
  void restart(std::optional<service::ServiceConfig> settings = std::nullopt) {
    services_.reset();  // closes the store before it is opened again
    auto store = db_->open();
    ASSERT_TRUE(store.has_value()) << store.error();
    services_ = std::make_unique<service::Services>(
        runtime::SharedRuntime(runtime::Runtime(
            govern::default_policy(), runtime::RuntimeConfig::default_config(), std::move(*store))),
        settings ? std::move(*settings) : github_settings(fake_, /*app=*/true, /*checks=*/false));
  }
  service::Services& services() { return *services_; }

  runtime::SharedRuntime::Guard rt() const { return services_->runtime.lock(); }
  const store::testing::TestDatabase& db() const { return *db_; }
  bool sqlite() const { return GetParam() == store::testing::BackendKind::kSqlite; }

  http::Response approve(const std::string& id) {
    return approve_review(*services_, id, ReviewRequest{"rev", "looks right"});
  }
  http::Response reject(const std::string& id) {
    return reject_review(*services_, id, ReviewRequest{"rev", "no"});
  }

  static std::string branch_of(const std::string& id) { return "topic-" + id; }

  // A write of `action_class` (a docs file, else its payload) held in an enforced project; its
  // escrow binds execution.
  void hold(const std::string& id, std::optional<std::string> repo,
            ActionClass action_class = ActionClass::kDocsWrite) {
    ASSERT_TRUE(rt()->set_mode(repo.value_or("github"), GatewayMode::kEnforce, "ops"));
    auto envelope =
        make_envelope(id, action_class,
                      action_class == ActionClass::kOpenPr ? parse_json(R"({"title":"Docs"})")
                                                           : path_payload("docs/guide.md"),
                      repo);
    envelope.branch = branch_of(id);  // each attempt's file or pull request its own
    auto held = rt()->evaluate_attempt(std::move(envelope));
    ASSERT_TRUE(held.has_value()) << held.error().to_string();
    ASSERT_TRUE(rt()->escrow(id).has_value());
  }

  struct Signed {
    size_t reviews = 0;
    std::vector<std::string> executors;
  };
  Signed signed_chains(const std::string& id) {
    Signed out;
    for (const auto& chain : records_of(rt()->list_receipts())) {
      if (chain.attempt.attempt_id != id) continue;
      if (chain.execution) {
        out.executors.push_back(chain.execution->executor);
      } else if (chain.review) {
        ++out.reviews;
      }
    }
    return out;
  }

  // Requests that write on GitHub: a file's PUT, a pull request's POST.
  size_t github_writes() const {
    size_t n = 0;
    for (const auto& request : fake_.requests()) {
      n +=
          request.method == "PUT" || (request.method == "POST" && request.path.ends_with("/pulls"));
    }
    return n;
  }

  // Every later write of the escrow row stores it unreadable (keeping the good text aside), as
  // a hold that cannot be read back after its approval.
  void garble_escrow_writes() {
    db().raw_execute("CREATE TABLE kept_escrow (json TEXT)");
    if (sqlite()) {
      db().raw_execute(
          "CREATE TRIGGER garble_escrow AFTER INSERT ON escrow BEGIN "
          "INSERT INTO kept_escrow VALUES (NEW.json); "
          "UPDATE escrow SET json = 'garbled' WHERE attempt_id = NEW.attempt_id; END;");
      return;
    }
    db().raw_execute(
        "CREATE FUNCTION garble_escrow() RETURNS trigger AS $$ BEGIN "
        "IF pg_trigger_depth() > 1 THEN RETURN NULL; END IF; "
        "INSERT INTO kept_escrow VALUES (NEW.json); "
        "UPDATE escrow SET json = 'garbled' WHERE attempt_id = NEW.attempt_id; RETURN NULL; "
        "END $$ LANGUAGE plpgsql;");
    db().raw_execute(
        "CREATE TRIGGER garble_escrow AFTER INSERT OR UPDATE ON escrow FOR EACH ROW "
        "EXECUTE FUNCTION garble_escrow();");
  }
  void mend_escrow() {
    drop_escrow_triggers();
    db().raw_execute("UPDATE escrow SET json = (SELECT json FROM kept_escrow LIMIT 1)");
  }
  void drop_escrow_triggers() { drop_triggers("escrow"); }
  void drop_triggers(const std::string& table) {
    if (sqlite()) {
      for (const std::string& name :
           db().raw_query("SELECT name FROM sqlite_master WHERE type = 'trigger' AND "
                          "tbl_name = '" +
                          table + "'")) {
        db().raw_execute("DROP TRIGGER " + name);
      }
      return;
    }
    for (const std::string& name :
         db().raw_query("SELECT tgname FROM pg_trigger WHERE tgrelid = '" + table +
                        "'::regclass AND NOT tgisinternal")) {
      db().raw_execute("DROP TRIGGER " + name + " ON " + table);
    }
  }

  github::testing::GithubFake fake_;

 private:
  std::unique_ptr<store::testing::TestDatabase> db_;
  std::unique_ptr<service::Services> services_;
};

TEST_P(ReviewFaults, AStepThatFailsAfterTheApprovalIsFinishedByTheNextApproval) {
  const struct {
    const char* name;
    const char* id;
    std::optional<std::string> repo;
    std::function<void()> fail;
    std::function<void()> mend;
    const char* status;    // of the approval that finishes it
    const char* executor;  // of its execution receipt
    size_t github_writes;
  } kCases[] = {
      {"the hold cannot be read again, GitHub target", "a-github", "acme/app",
       [&] { garble_escrow_writes(); }, [&] { mend_escrow(); }, "released", "quor-github-app", 1},
      {"the local step cannot be recorded", "a-local", std::nullopt,
       [&] { runtime::testing::refuse_delete(db(), "escrow", "attempt_id", "a-local"); },
       [&] { drop_escrow_triggers(); }, "recorded", "quor-observe", 0},
      // Nothing goes to GitHub without its mark.
      {"the GitHub write cannot be marked", "a-mark", "acme/app",
       [&] { runtime::testing::refuse_writes(db(), "meta", "k", "github_write_begun:a-mark"); },
       [&] { drop_triggers("meta"); }, "released", "quor-github-app", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.id;
    fake_.clear_requests();
    hold(id, c.repo);
    c.fail();
    const http::Response failed = approve(id);
    EXPECT_EQ(failed.status, 503) << failed.body;
    const Json error = parse_json(failed.body);
    EXPECT_EQ(error.size(), 1u);
    EXPECT_FALSE(error.value("error", "").empty()) << failed.body;
    c.mend();
    // The approval is stored; nothing more is, and the hold waits.
    EXPECT_EQ(signed_chains(id).reviews, 1u);
    EXPECT_TRUE(signed_chains(id).executors.empty());
    auto held = rt()->escrow(id);
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(held->receipt.review && held->receipt.review->approved);
    EXPECT_EQ(github_writes(), 0u);

    const http::Response finished = approve(id);
    ASSERT_EQ(finished.status, 200) << finished.body;
    EXPECT_EQ(parse_json(finished.body).at("status"), c.status);
    const Signed after = signed_chains(id);
    EXPECT_EQ(after.reviews, 1u);
    EXPECT_EQ(after.executors, std::vector<std::string>{c.executor});
    EXPECT_EQ(github_writes(), c.github_writes);
    EXPECT_FALSE(rt()->escrow(id).has_value());
    EXPECT_EQ(approve(id).body, R"({"error":"attempt )" + id + R"( is not in escrow"})");
  }
}

// The store refuses the execution record right after GitHub took the write (the escrow row
// cannot be removed). Whatever comes next, a second approval, the recording thread or a restart,
// the write reaches GitHub once, the hold is never rejected, and the execution is recorded once
// the store answers.
TEST_P(ReviewFaults, AWriteGithubTookIsMadeOnceAndNeverRejected) {
  enum class Next { kApproveAgain, kRecorder, kRestart };
  const struct {
    const char* name;
    ActionClass action_class;
    Next next;
  } kCases[] = {
      {"a file, approved again", ActionClass::kDocsWrite, Next::kApproveAgain},
      {"a pull request, approved again", ActionClass::kOpenPr, Next::kApproveAgain},
      {"a file, recorded by the recorder", ActionClass::kDocsWrite, Next::kRecorder},
      {"a pull request, recorded by the recorder", ActionClass::kOpenPr, Next::kRecorder},
      {"a file, after a restart", ActionClass::kDocsWrite, Next::kRestart},
      {"a pull request, after a restart", ActionClass::kOpenPr, Next::kRestart},
  };
  int index = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = "a-" + std::to_string(index++);
    const bool pull = c.action_class == ActionClass::kOpenPr;
    fake_.clear_requests();
    hold(id, "acme/app", c.action_class);
    runtime::testing::refuse_delete(db(), "escrow", "attempt_id", id);

    const http::Response first = approve(id);
    ASSERT_EQ(first.status, 503) << first.body;
    const Json cut = parse_json(first.body);
    EXPECT_EQ(cut.at("review").at("review").at("approved"), true);
    EXPECT_FALSE(cut.value("error", "").empty()) << first.body;
    EXPECT_EQ(github_writes(), 1u);

    std::unique_ptr<service::ExecutionRecorder> recorder;
    switch (c.next) {
      case Next::kApproveAgain: {
        // The store still refuses: the record still waits, and GitHub is not asked again.
        const http::Response again = approve(id);
        EXPECT_EQ(again.status, 503) << again.body;
        EXPECT_EQ(canonical::to_compact_json(parse_json(again.body).at("review")),
                  canonical::to_compact_json(cut.at("review")));
        EXPECT_EQ(github_writes(), 1u);
        break;
      }
      case Next::kRecorder:
        recorder = std::move(service::ExecutionRecorder::start(services()).value());
        break;
      case Next::kRestart:
        restart();
        break;
    }
    const std::string refused =
        R"({"error":"attempt )" + id + R"( was already written on GitHub; it cannot be rejected"})";
    const http::Response rejected = reject(id);
    EXPECT_EQ(rejected.status, 409) << rejected.body;
    EXPECT_EQ(rejected.body, refused);

    drop_escrow_triggers();
    if (c.next == Next::kRecorder) {
      // Recorded once the store answers, with no request. The thread holds the attempt's claim
      // until it has kept the record, and an approval meanwhile is answered as for an attempt
      // under review: waited for as well.
      const auto recorded = [&] {
        auto claim = services().claims.try_claim(id);
        auto kept = services().unrecorded_writes.find(id);
        return claim && kept && kept->execution;
      };
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!recorded() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_TRUE(recorded());
      ASSERT_EQ(signed_chains(id).executors.size(), 1u);
    } else {
      EXPECT_EQ(reject(id).body, refused);  // the store answering changes nothing
    }

    const http::Response released = approve(id);
    ASSERT_EQ(released.status, 200) << released.body;
    const Json answer = parse_json(released.body);
    EXPECT_EQ(answer.at("status"), "released");
    EXPECT_EQ(answer.at("github").at("op"), pull ? "open_pr" : "put_contents");
    EXPECT_EQ(canonical::to_compact_json(answer.at("receipt").at("execution").at("detail")),
              canonical::to_compact_json(answer.at("github")));
    const Signed after = signed_chains(id);
    EXPECT_EQ(after.reviews, 1u);
    EXPECT_EQ(after.executors, std::vector<std::string>{"quor-github-app"});
    EXPECT_EQ(github_writes(), 1u);
    size_t pulls = 0;
    for (const auto& p : fake_.pulls("acme/app")) pulls += p.head == branch_of(id);
    EXPECT_EQ(pulls, pull ? 1u : 0u);
    EXPECT_EQ(fake_.file("acme/app", branch_of(id), "docs/guide.md").has_value(), !pull);
    EXPECT_FALSE(rt()->escrow(id).has_value());
    EXPECT_FALSE(rt()->github_write_begun(id).value_or(true));
    if (c.next != Next::kRestart) {
      // The kept write answers a later approval with the same execution.
      EXPECT_EQ(approve(id).body, released.body);
    }
    EXPECT_EQ(github_writes(), 1u);
  }
}

// A write request GitHub answered with a 502 may have been taken: it leaves its mark. After a
// restart the next approval looks, finds nothing and writes once, and a rejection looks (503
// while GitHub cannot tell), finds nothing and rejects.
TEST_P(ReviewFaults, AWriteGithubRefusedIsWrittenOnceOrRejectedAfterARestart) {
  const struct {
    const char* name;
    ActionClass action_class;
    const char* path;  // of the write GitHub fails
    const char* look;  // of the look
    bool approve;      // else reject
  } kCases[] = {
      {"a file, approved", ActionClass::kDocsWrite, "/contents/docs/guide.md", "/commits", true},
      {"a pull request, approved", ActionClass::kOpenPr, "/pulls", "/pulls", true},
      {"a file, rejected", ActionClass::kDocsWrite, "/contents/docs/guide.md", "/commits", false},
      {"a pull request, rejected", ActionClass::kOpenPr, "/pulls", "/pulls", false},
  };
  int index = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = "r-" + std::to_string(index++);
    const bool pull = c.action_class == ActionClass::kOpenPr;
    hold(id, "acme/app", c.action_class);
    const std::string path = std::string("/repos/acme/app") + c.path;
    fake_.set_answer(pull ? "POST" : "PUT", path, github::testing::FakeAnswer::status_only(502));
    EXPECT_EQ(parse_json(approve(id).body).at("status"), "approved_waiting_for_github");
    EXPECT_TRUE(rt()->github_write_begun(id).value_or(false));
    fake_.clear_answers();
    restart();

    if (!c.approve) {
      // Whether GitHub holds the write cannot be known: the hold stays.
      fake_.set_answer("GET", std::string("/repos/acme/app") + c.look,
                       github::testing::FakeAnswer::status_only(502));
      const http::Response unknown = reject(id);
      EXPECT_EQ(unknown.status, 503) << unknown.body;
      const std::string error = parse_json(unknown.body).value("error", "");
      EXPECT_TRUE(
          error.starts_with("GitHub could not tell whether attempt " + id + " was written: "))
          << error;
      EXPECT_TRUE(error.ends_with("; it cannot be rejected until it can")) << error;
      EXPECT_TRUE(rt()->escrow(id).has_value());
      fake_.clear_answers();
    }
    const http::Response response = c.approve ? approve(id) : reject(id);
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(parse_json(response.body).at("status"), c.approve ? "released" : "rejected");
    size_t pulls = 0;
    for (const auto& p : fake_.pulls("acme/app")) pulls += p.head == branch_of(id);
    EXPECT_EQ(pulls, pull && c.approve ? 1u : 0u);
    EXPECT_EQ(fake_.file("acme/app", branch_of(id), "docs/guide.md").has_value(),
              !pull && c.approve);
    EXPECT_FALSE(rt()->escrow(id).has_value());
    EXPECT_FALSE(rt()->github_write_begun(id).value_or(true));
  }
}

// Approvals whose write never reached GitHub: nothing was sent (no credential, a class the
// gateway does not write, a repository the App is not on) or GitHub refused the request itself
// (a 4xx: nothing was written). Each approval waits with the reason and leaves no mark, and the
// hold can be rejected at once.
TEST_P(ReviewFaults, AWriteThatNeverReachedGithubWaitsAndCanBeRejected) {
  const struct {
    const char* name;
    ActionClass action_class;
    std::string repo;
    std::optional<std::string> token;  // the development token; none: the App, unless blank
    std::function<void(const std::string& id)> before;
    std::string error;      // a leading "/" is a path of the fake's, with ": status code ..."
    size_t refused_writes;  // per approval
  } kCases[] = {
      {"no credential", ActionClass::kDocsWrite, "acme/app", "", [](const std::string&) {},
       "GitHub vault empty. Install the GitHub App or connect a local/dev fallback token.", 0},
      {"a shell command", ActionClass::kShellExec, "acme/app", std::nullopt,
       [](const std::string&) {}, "shell_exec is not a Quor-executed GitHub write", 0},
      {"a merge", ActionClass::kMergeToProtectedBranch, "acme/app", std::nullopt,
       [](const std::string&) {},
       "merge requires a pull number; use open_pr then a human merge gate", 0},
      {"a workflow file without the setting", ActionClass::kModifyGithubActions, "acme/app",
       std::nullopt, [](const std::string&) {},
       "GitHub Actions writes require QUOR_GITHUB_WORKFLOWS_WRITE=1 and a GitHub App with "
       "Workflows: write.",
       0},
      {"a repository without the App", ActionClass::kOpenPr, "acme/elsewhere", std::nullopt,
       [](const std::string&) {}, "/repos/acme/elsewhere/installation: status code 404", 0},
      {"a repository the token cannot see (404)", ActionClass::kOpenPr, "acme/hidden", "ghp_dev",
       [](const std::string&) {}, "/repos/acme/hidden/pulls: status code 404", 1},
      {"GitHub refuses the file (422)", ActionClass::kDocsWrite, "acme/app", std::nullopt,
       [&](const std::string&) {
         fake_.set_answer("PUT", "/repos/acme/app/contents/docs/guide.md",
                          github::testing::FakeAnswer::status_only(422));
       },
       "/repos/acme/app/contents/docs/guide.md: status code 422", 1},
      {"someone else's open pull request of the head and base", ActionClass::kOpenPr, "acme/app",
       std::nullopt,
       [&](const std::string& id) {
         fake_.add_pull("acme/app", {0, branch_of(id), "main", "open", "Fixes the docs"});
       },
       "/repos/acme/app/pulls: status code 422", 1},
  };
  fake_.add_user_token("ghp_dev");
  int index = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = "n-" + std::to_string(index++);
    service::ServiceConfig settings = github_settings(fake_, !c.token, /*checks=*/false);
    settings.github.fallback_token = c.token;
    restart(settings);
    hold(id, c.repo, c.action_class);
    c.before(id);
    fake_.clear_requests();
    const std::string error = c.error.starts_with("/") ? fake_.base_url() + c.error : c.error;

    for (int approval = 1; approval <= 2; ++approval) {
      const http::Response waiting = approve(id);
      ASSERT_EQ(waiting.status, 200) << waiting.body;
      const Json answer = parse_json(waiting.body);
      EXPECT_EQ(answer.at("status"), "approved_waiting_for_github") << approval;
      EXPECT_EQ(answer.at("error"), error) << approval;
      EXPECT_FALSE(rt()->github_write_begun(id).value_or(true)) << approval;
    }
    EXPECT_EQ(github_writes(), 2 * c.refused_writes);
    EXPECT_TRUE(signed_chains(id).executors.empty());

    const http::Response rejected = reject(id);
    ASSERT_EQ(rejected.status, 200) << rejected.body;
    EXPECT_EQ(parse_json(rejected.body).at("status"), "rejected");
    EXPECT_FALSE(rt()->escrow(id).has_value());
    EXPECT_EQ(github_writes(), 2 * c.refused_writes);  // the rejection asked nothing
    fake_.clear_answers();
  }
}

// GitHub took the file's write but its answer was lost (a 502 sent after the commit), and
// someone else changed the file since. The commit that names the attempt shows the write is
// made: a rejection is refused, and the next approval records the execution from it without a
// second write, in the same gateway or after a restart.
TEST_P(ReviewFaults, AWriteWhoseAnswerWasLostIsKnownByItsCommit) {
  const std::string kContents = "/repos/acme/app/contents/docs/guide.md";
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "in the same gateway");
    const std::string id = restarted ? "lost-restarted" : "lost";
    fake_.clear_requests();
    hold(id, "acme/app");
    fake_.set_answer_after("PUT", kContents, github::testing::FakeAnswer::status_only(502));
    const Json waiting = parse_json(approve(id).body);
    EXPECT_EQ(waiting.at("status"), "approved_waiting_for_github");
    EXPECT_EQ(waiting.at("error"), fake_.base_url() + kContents + ": status code 502");
    EXPECT_TRUE(rt()->github_write_begun(id).value_or(false));
    fake_.clear_answers();
    fake_.put_file("acme/app", branch_of(id), "docs/guide.md", "their text");
    if (restarted) restart();

    const http::Response rejected = reject(id);
    EXPECT_EQ(rejected.status, 409) << rejected.body;
    EXPECT_EQ(rejected.body, R"({"error":"attempt )" + id +
                                 R"( was already written on GitHub; it cannot be rejected"})");

    const http::Response released = approve(id);
    ASSERT_EQ(released.status, 200) << released.body;
    const Json answer = parse_json(released.body);
    EXPECT_EQ(answer.at("status"), "released");
    EXPECT_EQ(canonical::to_compact_json(answer.at("github")),
              canonical::to_compact_json(Json{{"executor", "quor-github-app"},
                                              {"html_url", fake_.base_url() + "/acme/app/blob/" +
                                                               branch_of(id) + "/docs/guide.md"},
                                              {"op", "put_contents"},
                                              {"path", "docs/guide.md"}}));
    EXPECT_EQ(canonical::to_compact_json(answer.at("receipt").at("execution").at("detail")),
              canonical::to_compact_json(answer.at("github")));
    EXPECT_EQ(github_writes(), 1u);
    EXPECT_EQ(fake_.file("acme/app", branch_of(id), "docs/guide.md"), "their text");
    EXPECT_EQ(fake_.commit_messages("acme/app", branch_of(id), "docs/guide.md"),
              (std::vector<std::string>{"Update docs/guide.md", "quor: release " + id}));
    const Signed after = signed_chains(id);
    EXPECT_EQ(after.reviews, 1u);
    EXPECT_EQ(after.executors, std::vector<std::string>{"quor-github-app"});
    EXPECT_FALSE(rt()->escrow(id).has_value());
    EXPECT_FALSE(rt()->github_write_begun(id).value_or(true));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ReviewFaults,
                         ::testing::Values(store::testing::BackendKind::kSqlite,
                                           store::testing::BackendKind::kPostgres),
                         runtime::testing::backend_param_name);

}  // namespace
}  // namespace quor::api
