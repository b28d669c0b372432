/*
 * Checks the sentence decision_summary builds for a reviewer from an envelope, its skill lane's
 * counts, the room's mode and protection, the decision status, an optional advisory and,
 * optionally, the paths that could not be followed on disk. Each case compares the whole sentence,
 * which pins the wording, the sorted order of targets, singular and plural counts, and where the
 * target comes from when the payload names no paths.
 */
#include "runtime/decision_summary.h"

#include <gtest/gtest.h>

#include "runtime/runtime_testing.h"
#include "skill/lanes.h"

namespace quor::runtime::testing {
namespace {

using canonical::Json;
using records::ActionClass;
using records::DecisionStatus;
using records::GatewayMode;

TEST(DecisionSummary, NineTemplates) {
  const Json two_files = Json::object({{"paths", Json::array({"b.py", "a.py"})}});
  const auto patch = make_envelope("x", ActionClass::kApplyPatchToBranch, two_files);
  const auto deploy = make_envelope("x", ActionClass::kDeploy, two_files);
  // A fresh lane has zero clean approvals and zero rejects, which is what the counts text below
  // spells out.
  auto lane = new_skill_lane("repo:acme/app", ActionClass::kApplyPatchToBranch);
  const std::string counts = "0 clean approvals, 0 rejects so far";
  const auto A = DecisionStatus::kAllow;
  const auto R = DecisionStatus::kReviewRequired;
  const auto B = DecisionStatus::kBlock;
  // Each row pairs one set of inputs with its full expected sentence: enforced allow, hold and
  // block, then observed rows. The payload lists b.py before a.py, yet every expected sentence
  // names them as a.py, b.py.
  const struct {
    const records::CanonicalActionEnvelope* envelope;
    GatewayMode mode;
    bool is_protected;
    DecisionStatus status;
    // In the observed rows, a protected class speaks by its own status and its advisory goes
    // unmentioned, so Allow with advisory ReviewRequired reads as a plain allow. Unprotected rows
    // speak by the advisory ("Protect would hold", "Protect would block"), except when the
    // advisory is Allow too.
    std::optional<DecisionStatus> advisory;
    std::string text;
  } kRows[] = {
      {&patch, GatewayMode::kEnforce, true, A, std::nullopt,
       "File change to a.py, b.py. Allowed at the current autonomy state (" + counts + ")."},
      {&patch, GatewayMode::kEnforce, false, R, std::nullopt,
       "File change to a.py, b.py. Held for your review before release (" + counts + ")."},
      {&deploy, GatewayMode::kEnforce, false, B, std::nullopt,
       "Deploy to a.py, b.py. Blocked at the current autonomy state. Deploy is never "
       "auto-approved, however clean its track record."},
      {&patch, GatewayMode::kObserve, true, A, R,
       "File change to a.py, b.py. Allowed at the current autonomy state (" + counts + ")."},
      {&patch, GatewayMode::kObserve, true, R, A,
       "File change to a.py, b.py. This room protects File change specifically, so it's paused "
       "until you review it."},
      {&patch, GatewayMode::kObserve, true, B, std::nullopt,
       "File change to a.py, b.py. This room blocks File change outright."},
      {&patch, GatewayMode::kObserve, false, A, R,
       "File change to a.py, b.py. Protect would hold this for your review (" + counts +
           ") - Observe mode records but doesn't pause writes yet."},
      {&deploy, GatewayMode::kObserve, false, A, B,
       "Deploy to a.py, b.py. Protect would block this outright - Observe mode records but "
       "doesn't pause writes yet. Deploy is never auto-approved, however clean its track record."},
      {&patch, GatewayMode::kObserve, false, A, A,
       "File change to a.py, b.py. Allowed at the current autonomy state (" + counts + ")."},
  };
  // The lane is the same for every row, so only the envelope, mode, protection, status and
  // advisory vary the text.
  for (const auto& row : kRows) {
    EXPECT_EQ(
        decision_summary(*row.envelope, lane, row.mode, row.is_protected, row.status, row.advisory),
        row.text);
  }
}

TEST(DecisionSummary, CountsAndTargets) {
  auto lane = new_skill_lane("s", ActionClass::kShellExec);
  const auto text = [&](const records::CanonicalActionEnvelope& e) {
    return decision_summary(e, lane, GatewayMode::kEnforce, false, DecisionStatus::kAllow,
                            std::nullopt);
  };
  // The payload has no paths, so the target falls back to the envelope's repo.
  const Json no_paths = Json::object({{"command", "ls"}});
  // One of each gives the singular forms "approval" and "reject"; the two of each set below give
  // the plurals.
  lane.clean_approvals = 1;
  lane.rejects = 1;
  EXPECT_EQ(text(make_envelope("x", ActionClass::kShellExec, no_paths)),
            "Shell command to acme/app. Allowed at the current autonomy state (1 clean approval, "
            "1 reject so far).");
  lane.clean_approvals = 2;
  lane.rejects = 2;
  // With no repo at all, the resource scope set on the next line becomes the target.
  auto no_repo = make_envelope("x", ActionClass::kShellExec, no_paths, std::nullopt);
  no_repo.resource_scope = "repo:unknown";
  EXPECT_EQ(text(no_repo),
            "Shell command to repo:unknown. Allowed at the current autonomy state (2 clean "
            "approvals, 2 rejects so far).");
  // An empty repo string is printed as it stands rather than replaced by the scope, leaving the
  // target empty.
  EXPECT_EQ(text(make_envelope("x", ActionClass::kShellExec, no_paths, std::string(""))),
            "Shell command to . Allowed at the current autonomy state (2 clean approvals, 2 "
            "rejects so far).");
}

// Paths that could not be followed on disk are named after the target, one or several.
TEST(DecisionSummary, PathsNotFollowed) {
  // The two paths print sorted, so .env comes before .github/workflows/ci.yml in the expected
  // text.
  const auto envelope =
      make_envelope("x", ActionClass::kModifyGithubActions,
                    Json::object({{"paths", Json::array({".github/workflows/ci.yml", ".env"})}}));
  const auto lane = new_skill_lane("s", ActionClass::kModifyGithubActions);
  // The paths not followed go in as a seventh argument and are printed exactly as given, with
  // their "..", "." and doubled slashes kept.
  const auto text = [&](const std::vector<std::string>& not_followed) {
    return decision_summary(envelope, lane, GatewayMode::kEnforce, false,
                            DecisionStatus::kReviewRequired, std::nullopt, not_followed);
  };
  // A single path not followed takes the singular "it was decided by its text", placed between the
  // target and the hold wording.
  EXPECT_EQ(text({"loop/../.github//workflows//ci.yml"}),
            "Automation to .env, .github/workflows/ci.yml. loop/../.github//workflows//ci.yml "
            "could not be followed on disk, so it was decided by its text. Held for your review "
            "before release (0 clean approvals, 0 rejects so far).");
  // Several paths not followed are joined with ", " and switch the wording to "they were decided
  // by their text".
  EXPECT_EQ(text({"loop/../.env/.", "loop/../.github/./workflows/ci.yml"}),
            "Automation to .env, .github/workflows/ci.yml. loop/../.env/., "
            "loop/../.github/./workflows/ci.yml could not be followed on disk, so they were "
            "decided by their text. Held for your review before release (0 clean approvals, 0 "
            "rejects so far).");
}

}  // namespace
}  // namespace quor::runtime::testing
