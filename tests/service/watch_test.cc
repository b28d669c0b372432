/*
 * Tests the watch use cases against a runtime over an SQLite test store. The cases cover recording
 * a canary to the project of its repository, deciding a watch attempt, and superseding paths with
 * no attempt. A decided attempt takes a project, withdraws earlier held attempts on the same
 * paths, or is set aside by a matching hook write. Each test builds fresh Services through the
 * WatchUseCases fixture and reads state back through short-lived runtime guards.
 */
#include "service/watch.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "govern/policy.h"
#include "records/timestamp.h"
#include "runtime/runtime_testing.h"
#include "store/store_testing.h"

namespace quor::service {
namespace {

using canonical::Json;
using records::ActionClass;

// A held watch attempt's envelope naming `paths`.
records::CanonicalActionEnvelope watch_envelope(const std::string& attempt_id,
                                                std::vector<std::string> paths,
                                                std::string repo = "acme/widgets") {
  Json payload = Json::object();
  Json list = Json::array();
  // The paths vector is taken by value, so moving each string into the JSON array leaves the
  // caller's list untouched.
  for (auto& path : paths) list.push_back(std::move(path));
  payload["paths"] = std::move(list);
  payload["diff"] = "+x\n";
  auto envelope = runtime::testing::make_envelope(attempt_id, ActionClass::kBusinessLogic,
                                                  std::move(payload), std::move(repo));
  // tool_id is set after make_envelope returns, so whatever it put there is replaced by
  // workspace-watch for every envelope built here.
  envelope.tool_id = "workspace-watch";
  return envelope;
}

class WatchUseCases : public ::testing::Test {
 protected:
  // The policy defaults to the default policy; WatchUseCasesWithoutRules passes an empty Policy
  // through this constructor instead.
  explicit WatchUseCases(govern::Policy policy = govern::default_policy())
      : db_(store::testing::BackendKind::kSqlite) {
    auto store = db_.open();
    // EXPECT rather than ASSERT, because ASSERT cannot return from a constructor.
    EXPECT_TRUE(store.has_value()) << store.error();
    // value(): a store that did not open ends the test with an exception, never read.
    services_ = std::make_unique<Services>(
        runtime::SharedRuntime(runtime::Runtime(
            std::move(policy), runtime::RuntimeConfig::default_config(), std::move(store).value())),
        ServiceConfig{});
  }
  // Each call takes a new guard that lives only to the end of the full expression it appears in,
  // so no test keeps the runtime locked across a use-case call.
  runtime::SharedRuntime::Guard rt() { return services_->runtime.lock(); }

  std::string add_project(std::string id, std::string kind, std::string repo, bool observing) {
    records::ProjectRecord project;
    project.id = std::move(id);
    // name copies repo before the line after next moves it; reordering them would copy a
    // moved-from string.
    project.name = repo;
    project.kind = std::move(kind);
    project.repo = std::move(repo);
    project.observing = observing;
    project.created_at = records::Timestamp::now();
    // A failed put marks the test failed, but the id is still returned so the caller can carry on.
    EXPECT_TRUE(rt()->projects().put(project).has_value());
    return project.id;
  }

  store::testing::TestDatabase db_;
  std::unique_ptr<Services> services_;
};

TEST_F(WatchUseCases, CanaryGoesToTheProjectOfTheRepository) {
  // The fourth field is left as nullopt here, while the later canary passes an empty string for
  // it.
  const WatchCanary canary{"abc", "acme/widgets", "local-editor", std::nullopt};
  auto none = record_watch_canary(*services_, canary);
  ASSERT_TRUE(none.has_value());
  // The call succeeds but yields an empty optional when no project exists, and the capture holds
  // no canary.
  EXPECT_FALSE(none->has_value()) << "no project: nothing recorded";
  EXPECT_FALSE(rt()->capture().canary(std::nullopt).has_value());

  const std::string workspace = add_project("p-ws", "workspace", "/w", false);
  // This repo differs from the canary's only in letter case, yet the canary goes to this project
  // rather than the workspace project added first.
  const std::string github = add_project("p-gh", "github", "Acme/Widgets", true);
  auto recorded = record_watch_canary(*services_, canary);
  ASSERT_TRUE(recorded.has_value() && recorded->has_value());
  EXPECT_EQ((**recorded).at("canary").at("project_id"), github);
  EXPECT_TRUE(rt()->capture().canary(std::string(github)).has_value());
  EXPECT_FALSE(rt()->capture().canary(std::string(workspace)).has_value());

  // No project has other/repo, so the canary falls back to the workspace project, and an empty
  // session id is kept as "" rather than dropped.
  auto elsewhere = record_watch_canary(*services_, {"def", "other/repo", "a", ""});
  ASSERT_TRUE(elsewhere.has_value() && elsewhere->has_value());
  EXPECT_EQ((**elsewhere).at("canary").at("project_id"), workspace);
  EXPECT_EQ((**elsewhere).at("canary").at("session_id"), "");
}

TEST_F(WatchUseCases, AttemptTakesTheProjectSupersedesAndIsDecided) {
  const std::string workspace = add_project("p-ws", "workspace", "/w", false);
  ASSERT_TRUE(rt()->evaluate_attempt(watch_envelope("attempt-old", {"src/a.rs"})).has_value());
  ASSERT_TRUE(rt()->evaluate_attempt(watch_envelope("attempt-other", {"src/b.rs"})).has_value());
  // Both earlier attempts are held before the new one arrives; only attempt-old shares a path with
  // it.
  ASSERT_EQ(runtime::testing::records_of(rt()->list_escrow()).size(), 2u);

  WatchDecision outcome =
      decide_watch_attempt(*services_, watch_envelope("attempt-new", {"src/a.rs"}));
  EXPECT_FALSE(outcome.supersede_error.has_value());
  ASSERT_FALSE(outcome.dropped());
  ASSERT_TRUE(outcome.decision->has_value());
  EXPECT_EQ((*outcome.decision)->attempt_id, "attempt-new");
  auto stored = rt()->envelope("attempt-new");
  ASSERT_TRUE(stored.has_value());
  // The decision writes the workspace project's id into the stored envelope's payload.
  EXPECT_EQ(stored->payload.at("project_id"), workspace);
  std::vector<std::string> held;
  for (const auto& escrow : runtime::testing::records_of(rt()->list_escrow()))
    held.push_back(escrow.attempt_id);
  // Escrow listing order is not relied on; sorting makes the comparison order-independent.
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (std::vector<std::string>{"attempt-new", "attempt-other"}));
}

// As the gateway runs it: decided on the group committer's thread, each batch durable before the
// next one is decided, so a batch withdraws the hold of the batch before it on the same file.
TEST_F(WatchUseCases, BatchesOnTheGroupCommitterSupersedeInOrder) {
  // Starting the runtime sends decisions through the group committer, as the comment above
  // describes.
  ASSERT_TRUE(services_->runtime.start().has_value());
  const std::string workspace = add_project("p-ws", "workspace", "/w", false);
  for (const char* id : {"attempt-1", "attempt-2", "attempt-3"}) {
    WatchDecision outcome = decide_watch_attempt(*services_, watch_envelope(id, {"src/a.rs"}));
    EXPECT_FALSE(outcome.supersede_error.has_value());
    ASSERT_FALSE(outcome.dropped());
    ASSERT_TRUE(outcome.decision->has_value()) << outcome.decision->error().message;
  }
  services_->runtime.stop();
  const auto held = runtime::testing::records_of(rt()->list_escrow());
  // Three attempts on src/a.rs: each withdrew the one held before it, so one hold remains while
  // all three decisions are recorded.
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held.front().attempt_id, "attempt-3");
  EXPECT_EQ(runtime::testing::records_of(rt()->list_decisions()).size(), 3u);
  auto stored = rt()->envelope("attempt-3");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->payload.at("project_id"), workspace);
}

// A hook's record may stand for the watch's record of the same path, and of nothing else: a file
// of the same name elsewhere is decided as usual. Only a call of the attempt's own room that
// names the content it left counts; the watch then compares the file. An attempt set aside
// withdraws nothing.
TEST_F(WatchUseCases, RecentHookWriteOfTheSamePathInTheRoomSetsTheAttemptAsideWithdrawingNothing) {
  const std::string room = add_project("p-ws", "workspace", "/w", false);
  // Maps the marked path to the content hash the hook claims it left, and is passed as the mark's
  // content.
  const std::map<std::string, std::string, std::less<>> digest = {{"src/main.rs", "ab12"}};
  ASSERT_TRUE(rt()->evaluate_attempt(watch_envelope("attempt-old", {"src/main.rs"})).has_value());
  // A valid mark in the room, but on elsewhere/main.rs, so an attempt naming only other files is
  // decided as usual.
  ASSERT_TRUE(rt()->capture()
                  .mark_hook_writes({"elsewhere/main.rs"}, room, {{"elsewhere/main.rs", "ab12"}})
                  .has_value());
  WatchDecision elsewhere =
      decide_watch_attempt(*services_, watch_envelope("attempt-1", {"src/lib.rs", "README.md"}));
  EXPECT_TRUE(elsewhere.hook_written.empty());
  ASSERT_FALSE(elsewhere.dropped());
  ASSERT_TRUE(elsewhere.decision->has_value());

  // Three marks on src/main.rs that must not stand for the watch's record: no room and no content,
  // the wrong room, and the right room with no content.
  const struct {
    const char* name;
    std::optional<std::string> project;
    bool with_digest;
  } kStandsForNothing[] = {
      {"a mark of no room or content", std::nullopt, false},
      {"another room", "p-other", true},
      {"no content named", room, false},
  };
  for (const auto& c : kStandsForNothing) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> project;
    // The string_view points into c.project, which outlives the call since the array lives for the
    // whole loop.
    if (c.project) project = *c.project;
    ASSERT_TRUE(rt()->capture()
                    .mark_hook_writes({"src/main.rs"}, project,
                                      c.with_digest ? digest : decltype(digest){})
                    .has_value());
    // The first attempt names an unmarked file; the second names src/main.rs, but the mark does
    // not count, so it is decided and held.
    WatchDecision decided = decide_watch_attempt(
        *services_, watch_envelope(std::string("attempt-") + c.name, {"src/other.rs"}));
    EXPECT_TRUE(decided.hook_written.empty());
    decided = decide_watch_attempt(*services_,
                                   watch_envelope(std::string("attempt-") + c.name + "-2",
                                                  {"docs/x.md", "src/main.rs"}));
    EXPECT_TRUE(decided.hook_written.empty());
    EXPECT_FALSE(decided.dropped());
  }
  // Each of those withdrew the held attempt of src/main.rs: another is held.
  ASSERT_TRUE(rt()->evaluate_attempt(watch_envelope("attempt-held", {"src/main.rs"})).has_value());

  // The mark that counts: same path, the attempt's own room, and the content it left.
  ASSERT_TRUE(rt()->capture().mark_hook_writes({"src/main.rs"}, room, digest).has_value());
  WatchDecision same =
      decide_watch_attempt(*services_, watch_envelope("attempt-2", {"README.md", "src/main.rs"}));
  // Only the marked path is reported, with the hash from the mark, though the attempt also names
  // README.md.
  ASSERT_EQ(same.hook_written.size(), 1u);
  EXPECT_EQ(same.hook_written.front().path, "src/main.rs");
  EXPECT_EQ(same.hook_written.front().content_sha256, "ab12");
  EXPECT_TRUE(same.dropped());
  // The attempt is set aside whole: no envelope is stored for it.
  EXPECT_FALSE(rt()->envelope("attempt-2").has_value());
  // Neither the held attempt of the marked path nor that of the other path was withdrawn.
  EXPECT_TRUE(rt()->escrow("attempt-held").has_value());
  EXPECT_TRUE(rt()->escrow("attempt-1").has_value());

  // The watch found other content in the file: the claim is disregarded and the attempt decided.
  WatchDecision other = decide_watch_attempt(
      *services_, watch_envelope("attempt-3", {"README.md", "src/main.rs"}), {"src/main.rs"});
  EXPECT_TRUE(other.hook_written.empty());
  ASSERT_FALSE(other.dropped());
  EXPECT_TRUE(other.decision->has_value());
}

// An attempt that cannot be decided now withdraws nothing, and says whether the failure may
// pass (then the watch tries it again) or stays.
TEST_F(WatchUseCases, AnAttemptThatCannotBeDecidedWithdrawsNothing) {
  const std::string workspace = add_project("p-ws", "workspace", "/w", false);
  ASSERT_TRUE(rt()->evaluate_attempt(watch_envelope("attempt-old", {"src/a.rs"})).has_value());
  ASSERT_TRUE(rt()->escrow("attempt-old").has_value());
  // Writes the mode row directly as the string Enforce rather than through set_mode; the decision
  // below fails on it with an error may_pass accepts.
  ASSERT_TRUE(rt()->store().set_meta("mode:" + workspace, "Enforce").has_value());

  WatchDecision unreadable =
      decide_watch_attempt(*services_, watch_envelope("attempt-new", {"src/a.rs"}));
  ASSERT_FALSE(unreadable.dropped());
  ASSERT_FALSE(unreadable.decision->has_value());
  EXPECT_TRUE(may_pass(unreadable.decision->error())) << unreadable.decision->error().message;
  EXPECT_TRUE(rt()->escrow("attempt-old").has_value());
  // The failed decision stored nothing, so the same attempt id can be decided again below.
  EXPECT_FALSE(rt()->envelope("attempt-new").has_value());

  // Once the row is set again, the same attempt is decided and withdraws the earlier one.
  ASSERT_TRUE(rt()->set_mode(workspace, records::GatewayMode::kObserve, "ops").has_value());
  WatchDecision decided =
      decide_watch_attempt(*services_, watch_envelope("attempt-new", {"src/a.rs"}));
  ASSERT_FALSE(decided.dropped());
  ASSERT_TRUE(decided.decision->has_value()) << decided.decision->error().message;
  EXPECT_FALSE(rt()->escrow("attempt-old").has_value());
  EXPECT_TRUE(rt()->escrow("attempt-new").has_value());
}

TEST_F(WatchUseCases, SupersedeWithoutAnAttempt) {
  ASSERT_TRUE(rt()->evaluate_attempt(watch_envelope("attempt-old", {"src/a.rs"})).has_value());
  // Uppercase paths do not match the held src/a.rs, so the hold stays.
  ASSERT_TRUE(supersede_watch_paths(*services_, {"SRC/A.RS"}).has_value());
  EXPECT_EQ(runtime::testing::records_of(rt()->list_escrow()).size(), 1u)
      << "paths compare byte for byte";
  ASSERT_TRUE(supersede_watch_paths(*services_, {"src/a.rs"}).has_value());
  EXPECT_TRUE(runtime::testing::records_of(rt()->list_escrow()).empty());
}

TEST_F(WatchUseCases, BatchOverAThousandHeldAttemptsDecodesNoEscrowUnderTheLock) {
  constexpr int kHeld = 1000;
  {
    auto rt = services_->runtime.lock();
    // All thousand attempts are evaluated in one transaction; the first failure returns its error
    // and leaves the transaction unsuccessful.
    auto seeded = rt->transaction([&]() -> runtime::RuntimeResult<void> {
      for (int i = 0; i < kHeld; ++i) {
        const std::string n = std::to_string(i);
        auto decision = rt->evaluate_attempt(watch_envelope("held-" + n, {"src/f" + n + ".rs"}));
        if (!decision) return std::unexpected(decision.error());
      }
      return {};
    });
    ASSERT_TRUE(seeded.has_value()) << seeded.error().to_string();
  }
  // Counts rows with raw SQL so the count itself does not go through the store's escrow decoding.
  const auto held_count = [&] { return db_.raw_query("SELECT attempt_id FROM escrow").size(); };
  ASSERT_EQ(held_count(), size_t{kHeld});
  // Snapshot of the decode counter; deciding and superseding must leave it unchanged.
  const uint64_t decoded = rt()->store().escrow_rows_decoded();

  WatchDecision outcome =
      decide_watch_attempt(*services_, watch_envelope("attempt-new", {"src/f500.rs"}));
  ASSERT_FALSE(outcome.dropped());
  ASSERT_TRUE(outcome.decision->has_value());
  EXPECT_FALSE(outcome.supersede_error.has_value());
  ASSERT_TRUE(supersede_watch_paths(*services_, {"src/f7.rs", "src/f999.rs"}).has_value());
  EXPECT_EQ(rt()->store().escrow_rows_decoded(), decoded);

  // What was named went, and only that.
  EXPECT_EQ(held_count(), size_t{kHeld} - 3 + 1);
  for (const char* gone : {"held-500", "held-7", "held-999"}) {
    EXPECT_FALSE(rt()->escrow(gone).has_value()) << gone;
  }
  EXPECT_TRUE(rt()->escrow("held-501").has_value());
  EXPECT_TRUE(rt()->escrow("attempt-new").has_value());
}

class WatchUseCasesWithoutRules : public WatchUseCases {
 protected:
  // An empty Policy has no rule for any action class.
  WatchUseCasesWithoutRules() : WatchUseCases(govern::Policy{}) {}
};

TEST_F(WatchUseCasesWithoutRules, EvaluationFailureIsReported) {
  WatchDecision outcome = decide_watch_attempt(*services_, watch_envelope("attempt-x", {"a.rs"}));
  ASSERT_FALSE(outcome.dropped());
  ASSERT_FALSE(outcome.decision->has_value());
  EXPECT_EQ(outcome.decision->error().message, "no policy rule for action class business_logic");
  // A missing rule is a failure that may_pass rejects, unlike the unreadable mode row.
  EXPECT_FALSE(may_pass(outcome.decision->error())) << "a missing rule stays missing";
}

}  // namespace
}  // namespace quor::service
