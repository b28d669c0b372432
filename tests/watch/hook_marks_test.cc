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
  service::ServiceResult<service::ToolCallOutcome> hook_edit(const std::string& file,
                                                             const std::string& old_text = "a",
                                                             const std::string& new_text = "b") {
    Json arguments = Json::object({{"file_path", repo_.at(file)},
                                   {"old_string", old_text},
                                   {"new_string", new_text},
                                   {"project_id", room_}});
    return hook_call("Edit", std::move(arguments));
  }
  service::ServiceResult<service::ToolCallOutcome> hook_call(const std::string& tool,
                                                             Json arguments) {
    return service::submit_tool_call(
        *services_, {"claude_hook", "claude", tool, Json::object({{"arguments", arguments}})});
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

  auto call = hook_edit(kWorkflow, "push", "pull_request");
  ASSERT_TRUE(call.has_value()) << call.error().message;
  const auto* decided = std::get_if<service::ToolCallDecision>(&*call);
  ASSERT_NE(decided, nullptr);
  EXPECT_EQ(service::disposition(decided->decision), "observed");

  EXPECT_FALSE(change(kWorkflow, "on: [pull_request]\n").has_value());
  EXPECT_EQ(held_ids(), std::vector<std::string>{earlier->attempt_id});

  // With a file the hook did not name, the rest of the batch is recorded and withdraws only
  // the reviews of its own paths.
  repo_.write(kWorkflow, "on: [pull_request]\n");  // what the hook's call left, written again
  repo_.write("docs/guide.md", "# Guide 2\n");
  const auto docs = handle({repo_.at(kWorkflow), repo_.at("docs/guide.md")});
  ASSERT_TRUE(docs.has_value()) << log_.dump();
  EXPECT_EQ(attempt_paths(docs->attempt_id), std::vector<std::string>{"docs/guide.md"});
  const auto held = held_ids();
  EXPECT_NE(std::find(held.begin(), held.end(), earlier->attempt_id), held.end());
}

// The hook's record stands for the watch's only for a call decided in the watching room, and only
// while the file holds what the call left in it.
TEST_F(HookMarksTest, AHookRecordStandsOnlyForItsRoomAndItsContent) {
  const std::string other_room = "project-elsewhere";
  const struct {
    const char* name;
    const char* tool;
    std::optional<std::string> room;  // the call's project_id; none: the room watched
    bool no_room;                     // the call names no project at all
    const char* old_text;             // an Edit's; for a Write, none
    const char* carried;              // a Write's content, or an Edit's new text
    const char* written;              // what then is on disk
    bool watch_records;
  } kCases[] = {
      {"another room", "Write", other_room, false, nullptr, "on: [a]\n", "on: [a]\n", true},
      {"no room", "Write", std::nullopt, true, nullptr, "on: [b]\n", "on: [b]\n", true},
      {"other content", "Write", std::nullopt, false, nullptr, "on: [c]\n", "on: [evil]\n", true},
      {"the same content", "Write", std::nullopt, false, nullptr, "on: [d]\n", "on: [d]\n", false},
      {"an edit's result", "Edit", std::nullopt, false, "[d]", "[e]", "on: [e]\n", false},
      {"not an edit's result", "Edit", std::nullopt, false, "[e]", "[f]", "on: [g]\n", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json arguments = Json::object({{"file_path", repo_.at(kWorkflow)}});
    if (c.old_text) {
      arguments["old_string"] = c.old_text;
      arguments["new_string"] = c.carried;
    } else {
      arguments["content"] = c.carried;
    }
    if (!c.no_room) arguments["project_id"] = c.room.value_or(room_);
    auto call = hook_call(c.tool, std::move(arguments));
    ASSERT_TRUE(call.has_value()) << call.error().message;
    const auto* decided = std::get_if<service::ToolCallDecision>(&*call);
    ASSERT_NE(decided, nullptr);
    ASSERT_EQ(decided->decision.status, DecisionStatus::kAllow);

    const auto recorded = change(kWorkflow, c.written);
    EXPECT_EQ(recorded.has_value(), c.watch_records) << log_.dump();
    if (recorded) {
      EXPECT_EQ(attempt_paths(recorded->attempt_id), std::vector<std::string>{kWorkflow});
      auto envelope = rt()->envelope(recorded->attempt_id);
      ASSERT_TRUE(envelope.has_value());
      EXPECT_EQ(envelope->action_class, records::ActionClass::kModifyGithubActions);
    }
  }
}

}  // namespace
}  // namespace quor::watch::testing
