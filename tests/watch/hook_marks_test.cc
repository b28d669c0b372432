// An agent hook's call and a change of the same file made by other means (a shell command, an
// editor) right after it: the hook's record stands for the watch's only when the hook's tool
// ran. Batches are handled directly, one at a time, on the test's thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "service/attempts.h"
#include "watch/watch_testing.h"

namespace quor::watch::testing {
namespace {

using canonical::Json;
using records::DecisionStatus;
using records::GatewayMode;

constexpr const char* kWorkflow = ".github/workflows/ci.yml";

class HookMarksTest : public WatchTest {
 protected:
  HookMarksTest() {
    repo_.write(kWorkflow, "on: push\n");
    repo_.write(".env", "TOKEN=old\n");
    repo_.write("docs/guide.md", "# Guide\n");
    repo_.commit_all();
    auto workspace = rt()->projects().ensure_workspace(repo_.path());
    EXPECT_TRUE(workspace.has_value());
    if (workspace) room_ = workspace->id;
  }

  void set_mode(GatewayMode mode) { ASSERT_TRUE(rt()->set_mode(room_, mode, "ops").has_value()); }

  // A Claude hook's Edit of `file` in the room.
  service::ServiceResult<service::ToolCallOutcome> hook_edit(const std::string& file) {
    Json arguments = Json::object({{"file_path", repo_.at(file)},
                                   {"old_string", "a"},
                                   {"new_string", "b"},
                                   {"project_id", room_}});
    return service::submit_tool_call(
        *services_, {"claude_hook", "claude", "Edit", Json::object({{"arguments", arguments}})});
  }

  // Writes `file` by other means and hands the watch the batch; the decision it recorded, if any.
  std::optional<records::GatewayDecision> change(const std::string& file,
                                                 const std::string& text) {
    repo_.write(file, text);
    return handle({repo_.at(file)});
  }
  // Hands the watch a batch; the one decision it recorded, if any.
  std::optional<records::GatewayDecision> handle(const std::vector<std::string>& batch) {
    std::set<std::string> before;
    for (const auto& decision : decisions()) before.insert(decision.attempt_id);
    EXPECT_FALSE(handle_batch(*services_, settings(), batch).has_value()) << log_.dump();
    std::optional<records::GatewayDecision> found;
    for (auto& decision : decisions()) {
      if (before.contains(decision.attempt_id)) continue;
      EXPECT_FALSE(found.has_value()) << "one record a batch";
      found = std::move(decision);
    }
    return found;
  }

  // The watch's attempts under review (a held hook call is under review too).
  std::vector<std::string> held_ids() {
    std::vector<std::string> ids;
    for (const auto& escrow : escrow()) {
      auto envelope = rt()->envelope(escrow.attempt_id);
      if (envelope && envelope->tool_id == records::kWatchToolId) ids.push_back(escrow.attempt_id);
    }
    return ids;
  }

  std::string room_;
};

// Held, blocked or refused, the hook's tool never ran: the real change made after it is
// recorded, and it is what stands under review.
TEST_F(HookMarksTest, ACallWhoseToolNeverRanLeavesTheRealChangeOnRecord) {
  set_mode(GatewayMode::kEnforce);
  // An earlier change of the workflow, under review.
  const auto earlier = change(kWorkflow, "on: [push]\n");
  ASSERT_TRUE(earlier.has_value());
  ASSERT_EQ(held_ids(), std::vector<std::string>{earlier->attempt_id});

  const struct {
    const char* name;
    const char* file;
    bool refuse;                // the room's mode row does not read during the call
    const char* disposition;    // of a decided call; none for a refused one
    DecisionStatus recorded;    // the watch's decision of the real change
  } kCases[] = {
      {"held", kWorkflow, false, "held_for_review", DecisionStatus::kReviewRequired},
      {"blocked", ".env", false, "blocked", DecisionStatus::kBlock},
      {"refused", kWorkflow, true, nullptr, DecisionStatus::kReviewRequired},
  };
  int version = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.refuse) {
      ASSERT_TRUE(rt()->store().set_meta("mode:" + room_, "Enforce").has_value());
    }
    auto call = hook_edit(c.file);
    if (c.refuse) {
      ASSERT_FALSE(call.has_value());
      set_mode(GatewayMode::kEnforce);
    } else {
      ASSERT_TRUE(call.has_value()) << call.error().message;
      const auto* decided = std::get_if<service::ToolCallDecision>(&*call);
      ASSERT_NE(decided, nullptr);
      EXPECT_EQ(service::disposition(decided->decision), c.disposition);
    }
    EXPECT_FALSE(rt()->store().get_meta(std::string("hook_write:") + c.file)->has_value());

    const auto held_before = held_ids();
    const auto recorded = change(c.file, "changed " + std::to_string(++version) + "\n");
    ASSERT_TRUE(recorded.has_value()) << log_.dump();
    EXPECT_EQ(attempt_paths(recorded->attempt_id), std::vector<std::string>{c.file});
    EXPECT_EQ(recorded->status, c.recorded);
    if (c.recorded == DecisionStatus::kReviewRequired) {
      // The newest real change of the workflow is the one under review.
      EXPECT_EQ(held_ids(), std::vector<std::string>{recorded->attempt_id});
    } else {
      EXPECT_EQ(held_ids(), held_before);
    }
  }
}

// A call whose tool ran stands for the watch's record of the same file; setting the batch aside
// withdraws nothing, so the earlier change stays under review.
TEST_F(HookMarksTest, ASetAsideBatchWithdrawsNoPendingReview) {
  const auto earlier = change(kWorkflow, "on: [push]\n");
  ASSERT_TRUE(earlier.has_value());
  ASSERT_EQ(held_ids(), std::vector<std::string>{earlier->attempt_id});

  auto call = hook_edit(kWorkflow);
  ASSERT_TRUE(call.has_value()) << call.error().message;
  const auto* decided = std::get_if<service::ToolCallDecision>(&*call);
  ASSERT_NE(decided, nullptr);
  EXPECT_EQ(service::disposition(decided->decision), "observed");

  EXPECT_FALSE(change(kWorkflow, "on: [pull_request]\n").has_value());
  EXPECT_EQ(held_ids(), std::vector<std::string>{earlier->attempt_id});

  // With a file the hook did not name, the rest of the batch is recorded and withdraws only
  // the reviews of its own paths.
  repo_.write(kWorkflow, "on: [push, pull_request]\n");
  repo_.write("docs/guide.md", "# Guide 2\n");
  const auto docs = handle({repo_.at(kWorkflow), repo_.at("docs/guide.md")});
  ASSERT_TRUE(docs.has_value()) << log_.dump();
  EXPECT_EQ(attempt_paths(docs->attempt_id), std::vector<std::string>{"docs/guide.md"});
  const auto held = held_ids();
  EXPECT_NE(std::find(held.begin(), held.end(), earlier->attempt_id), held.end());
}

}  // namespace
}  // namespace quor::watch::testing
