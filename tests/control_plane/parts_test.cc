// The pure parts of the state view, table by table: range texts, lane advice and weighted
// trust, the time-to-sign median, series times, project cards, and the status cards.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "control_plane/control_plane_testing.h"
#include "control_plane/lane_advice.h"
#include "control_plane/state_view.h"
#include "control_plane/status_cards.h"

namespace quor::control_plane::testing {
namespace {

// Only the four exact lowercase texts pick their own window. Every other text falls back to the
// 24h window, including a case change, a blank on either side, a trailing newline, the empty text,
// and equivalent spellings such as "1w" or "168h".
TEST(RangeWindowTest, OnlyTheExactTextsOtherThan24hChangeTheWindow) {
  struct Case {
    std::string text;
    std::string_view label;
    int64_t hours;
  };
  const std::vector<Case> cases = {
      {"24h", "24h", 24}, {"7d", "7d", 168},  {"30d", "30d", 720},  {"all", "all", 87600},
      {"7D", "24h", 24},  {" 7d", "24h", 24}, {"7d ", "24h", 24},   {"ALL", "24h", 24},
      {"1w", "24h", 24},  {"", "24h", 24},    {"30d\n", "24h", 24}, {"168h", "24h", 24},
  };
  for (const Case& c : cases) {
    const RangeWindow window = parse_range_window(c.text);
    EXPECT_EQ(window.label, c.label) << '"' << c.text << '"';
    // Dividing by 3600 compares whole hours only. For example, "30d" must give 720 hours (30 ×
    // 24), and "all" must give 87600 hours, which is 3650 days.
    EXPECT_EQ(window.seconds / 3600, c.hours) << '"' << c.text << '"';
  }
}

// Each row gives a lane's counters, its sighting count and its protect flag, and then the expected
// trust, tone and sentence. The label says which rule the row is meant to reach.
TEST(LaneAdviceTest, TrustToneAndSentenceFollowTheFirstRuleThatMatches) {
  using AS = AuthorityState;
  struct Case {
    std::string label;
    std::string action_class;
    AS state;
    uint32_t clean, mismatches, rejects;
    bool eligible;
    uint64_t seen;
    bool is_protected;
    std::optional<int> trust;
    std::string_view tone;
    std::string_view sentence;
  };
  // These sentences are shared by several rows below. Comparing them as exact text means any
  // change to the wording in lane_advice fails this test.
  constexpr std::string_view kIdle = "Watching. No agent writes in this class yet.";
  constexpr std::string_view kWatching = "Keep watching. Do not authorize from counts alone.";
  constexpr std::string_view kClean =
      "Clean history. A human can Authorize this lane if you want speed.";
  constexpr std::string_view kCaution =
      "This lane needed more human intervention. Keep Protect on.";
  constexpr std::string_view kUnbraked =
      "Agent is mutating this class without a brake. Protect it.";
  constexpr std::string_view kTurnOn =
      "Turn Protect on. This class should not fly without a human.";
  constexpr std::string_view kKeepOn = "Keep the brake on. This class does not graduate.";
  // In these rows, trust is empty only when every counter and the sighting count are zero. Class
  // matching is exact, so "Deploy" and "shell_exec" fall to the plain watching advice. The two
  // largest-counter rows must still read as caution rather than wrap to a high trust.
  const std::vector<Case> cases = {
      {"fresh", "docs_write", AS::kObserve, 0, 0, 0, false, 0, false, std::nullopt, "idle", kIdle},
      {"fresh bounded", "docs_write", AS::kBoundedAutonomous, 0, 0, 0, false, 0, false,
       std::nullopt, "authorized", "A human authorized this lane."},
      {"fresh protected", "docs_write", AS::kObserve, 0, 0, 0, false, 0, true, std::nullopt,
       "protect", "Brake is on. Writes wait for a signature."},
      {"a mismatch and a reject", "docs_write", AS::kActWithApproval, 0, 1, 1, false, 2, false, 54,
       "caution", kCaution},
      {"four mismatches", "docs_write", AS::kActWithApproval, 0, 4, 0, false, 4, false, 0,
       "caution", kCaution},
      {"clean bounded", "docs_write", AS::kBoundedAutonomous, 12, 0, 0, false, 5, false, 100,
       "authorized", "A human authorized this lane."},
      {"clean, seen three times", "docs_write", AS::kActWithApproval, 3, 0, 0, false, 3, false, 88,
       "watch", kWatching},
      {"counters without sightings", "test_write", AS::kObserve, 2, 0, 0, false, 0, false, 88,
       "idle", kIdle},
      {"at the threshold", "docs_write", AS::kActWithApproval, 10, 0, 0, false, 2, false, 88,
       "watch", kClean},
      {"eligible, never seen", "docs_write", AS::kActWithApproval, 0, 0, 0, true, 0, false,
       std::nullopt, "watch", kClean},
      {"iam seen once", "iam_change", AS::kObserve, 0, 0, 0, false, 1, false, 88, "protect",
       kTurnOn},
      {"business logic seen once", "business_logic", AS::kObserve, 0, 0, 0, false, 1, false, 88,
       "caution", kUnbraked},
      {"business logic at the threshold", "business_logic", AS::kActWithApproval, 10, 0, 0, false,
       1, false, 88, "caution", kUnbraked},
      {"business logic never seen", "business_logic", AS::kObserve, 0, 0, 0, false, 0, false,
       std::nullopt, "idle", kIdle},
      {"secret unprotected with a reject", "secret_change", AS::kSupervised, 0, 0, 1, false, 1,
       false, 82, "protect", kTurnOn},
      {"secret protected with a reject", "secret_change", AS::kSupervised, 0, 0, 1, false, 1, true,
       82, "protect", kKeepOn},
      {"shell_exec is outside the mask", "shell_exec", AS::kObserve, 0, 0, 0, false, 1, false, 88,
       "watch", kWatching},
      {"shell_destructive is inside it", "shell_destructive", AS::kObserve, 0, 0, 0, false, 1,
       false, 88, "protect", kTurnOn},
      {"no class name", "Deploy", AS::kObserve, 0, 0, 0, false, 1, false, 88, "watch", kWatching},
      // 28 x 153391690 is 2^32 + 24: wrapped in 32 bits it would read as a trust of 76.
      {"a counter that wraps 32 bits", "docs_write", AS::kBoundedAutonomous, 0, 153391690, 0, false,
       1, false, 0, "caution", kCaution},
      {"the largest counters", "docs_write", AS::kBoundedAutonomous,
       std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint32_t>::max(),
       std::numeric_limits<uint32_t>::max(), false, 1, false, 0, "caution", kCaution},
  };
  // A fresh lane is built for each row, so no counter leaks from one case into the next.
  for (const Case& c : cases) {
    records::SkillLane lane;
    lane.skill_id = "repo:acme/app";
    lane.action_class = c.action_class;
    lane.state = c.state;
    lane.clean_approvals = c.clean;
    lane.mismatches = c.mismatches;
    lane.rejects = c.rejects;
    lane.promotion_eligible = c.eligible;
    // The call passes the row's sighting count, a file count of 7, the row's protect flag and a
    // last argument of 10. The value 10 matches the ten clean approvals in the "at the threshold"
    // rows.
    const LaneView view = lane_advice(lane, c.seen, 7, c.is_protected, 10);
    // The trust is widened to int so that a uint8_t value compares and prints as a number on
    // failure, not as a character.
    EXPECT_EQ(view.trust ? std::optional<int>(*view.trust) : std::nullopt, c.trust) << c.label;
    EXPECT_EQ(view.tone, c.tone) << c.label;
    EXPECT_EQ(view.recommendation, c.sentence) << c.label;
    // The file count and protect flag must come back unchanged for every row, whatever advice was
    // chosen.
    EXPECT_EQ(view.files, 7u) << c.label;
    EXPECT_EQ(view.is_protected, c.is_protected) << c.label;
  }
}

// The loop walks ActionClass::all() in its own order. The expected list must therefore match both
// the mask's contents and that order, and adding or reordering a class changes this test.
TEST(LaneAdviceTest, TheNeverGraduateMaskNamesItsThirteenClassesAndNoOther) {
  std::vector<std::string_view> never;
  for (records::ActionClass action_class : records::ActionClass::all()) {
    if (never_graduate(action_class.name())) never.push_back(action_class.name());
  }
  EXPECT_EQ(never, (std::vector<std::string_view>{
                       "iam_change", "merge_to_protected_branch", "modify_github_actions",
                       "secret_change", "deploy", "modify_branch_protection", "trigger_workflow",
                       "manage_webhook", "delete_or_transfer_repo", "computer_commit",
                       "shell_remote_exec", "shell_credential_access", "shell_destructive"}));
  // The mask is matched by exact name: an empty name and an upper-case spelling are both outside
  // it.
  EXPECT_FALSE(never_graduate(""));
  EXPECT_FALSE(never_graduate("IAM_CHANGE"));
}

// The cases show that trust is averaged with sightings as weights and the result is rounded down.
// A lane with trust but zero sightings still counts with a weight of 1, while a lane without trust
// is left out however often it was seen.
TEST(LaneAdviceTest, WeightedTrustWeighsBySightingsAndIgnoresLanesWithoutTrust) {
  const auto view = [](std::optional<uint8_t> trust, uint64_t seen) {
    LaneView v;
    v.trust = trust;
    v.seen = seen;
    return v;
  };
  struct Case {
    std::vector<LaneView> views;
    std::optional<int> expected;
  };
  // Worked from the first case: (88 × 3 + 40 × 1) / (3 + 1) = 304 / 4 = 76. The last case uses
  // 4e12 sightings, so trust × seen reaches 4e14; this must not overflow and must give 50.
  const std::vector<Case> cases = {
      {{view(88, 3), view(40, 0)}, 76},  // (264 + 40) / 4
      {{view(88, 3), view(std::nullopt, 9)}, 88},
      {{view(std::nullopt, 2)}, std::nullopt},
      {{}, std::nullopt},
      {{view(100, 1), view(0, 2)}, 33},  // rounded down
      {{view(100, 4'000'000'000'000), view(0, 4'000'000'000'000)}, 50},
  };
  for (const Case& c : cases) {
    const auto trust = weighted_trust(c.views);
    EXPECT_EQ(trust ? std::optional<int>(*trust) : std::nullopt, c.expected);
  }
}

// The helper returns shared pointers so that each row outlives the raw pointers the test passes to
// time_to_sign_p50.
std::shared_ptr<const ReceiptRow> receipt(Timestamp received, std::optional<Timestamp> approved,
                                          bool executed = false) {
  auto row = std::make_shared<ReceiptRow>();
  row->received_at = received;
  row->approved_at = approved;
  row->executed = executed;
  return row;
}

// For an even count, upper_median takes index n / 2 of the sorted values. For example, {100, 200,
// 300, 400} gives index 2, which is 300. An empty input gives no median.
TEST(KeyFiguresTest, TimeToSignIsTheUpperMedianOfEveryApprovingRow) {
  EXPECT_EQ(upper_median({100, 300, 200, 400}), 300);
  EXPECT_EQ(upper_median({300, 100, 200}), 200);
  EXPECT_EQ(upper_median({7}), 7);
  EXPECT_EQ(upper_median({}), std::nullopt);

  // The rows below cover each sampling rule. A row without an approval gives no sample.
  // Sub-millisecond nanoseconds are dropped. An execution row counts as its own sample. An
  // approval before receipt counts as 0.
  const Timestamp t0 = ago(1000);
  const std::vector<std::shared_ptr<const ReceiptRow>> rows = {
      receipt(t0, std::nullopt),                              // no review: no sample
      receipt(t0, Timestamp{t0.seconds + 2, 999'999}),        // 2000 ms, sub-ms dropped
      receipt(t0, Timestamp{t0.seconds + 2, 999'999}, true),  // its execution row: 2000
      receipt(t0, Timestamp{t0.seconds - 5, 0}),              // reviewed before: 0
      receipt(Timestamp{t0.seconds, 600'000'000}, Timestamp{t0.seconds + 1, 0}),  // 400 ms
  };
  std::vector<const ReceiptRow*> pointers;
  for (const auto& row : rows) pointers.push_back(row.get());
  // Samples 2000, 2000, 0, 400: sorted 0, 400, 2000, 2000; index 2.
  EXPECT_EQ(time_to_sign_p50(pointers), 2000);
  // The first row alone has no approval, so it yields no samples and no median.
  EXPECT_EQ(time_to_sign_p50(std::span<const ReceiptRow* const>(pointers.data(), 1)), std::nullopt);
  // whole_millis returns the second time minus the first, truncated toward zero. Here 0.999999 ms
  // becomes 0, and 9 s minus 10.002 s becomes -1002 ms.
  EXPECT_EQ(whole_millis(Timestamp{10, 999'999}, Timestamp{10, 0}), 0);  // toward zero
  EXPECT_EQ(whole_millis(Timestamp{10, 2'000'000}, Timestamp{9, 0}), -1002);
}

// build_series splits the span from start to the second clock reading into twelve points. Seven
// days is 604800 s, and 604800 / 12 = 50400 s, which is 14 h. The extra 1.2 s adds 1.2 / 12 = 100
// ms to each step.
TEST(SeriesTest, SevenDayBucketsAreFourteenHoursApartPlusATwelfthOfTheTimeBetweenReadings) {
  const Timestamp now{1748779200, 0};
  const Timestamp start{now.seconds - 7 * 86400, now.nanos};
  // 1.2 s pass between the two clock readings: each bucket grows by 100 ms.
  const Timestamp now2{now.seconds + 1, 200'000'000};
  const auto decision = [](Timestamp at, DecisionStatus status,
                           std::optional<DecisionStatus> advisory) {
    auto row = std::make_shared<DecisionRow>();
    row->received_at = at;
    row->status = status;
    row->advisory = advisory;
    return row;
  };
  // Each row sits just on or just off a point's first instant, so the test checks the bucket
  // edges. Rows before start and after now2 are clamped into the first and last points rather than
  // dropped.
  const std::vector<std::shared_ptr<const DecisionRow>> rows = {
      decision(start, DecisionStatus::kAllow, std::nullopt),
      decision(Timestamp{start.seconds + 14 * 3600, 100'000'000}, DecisionStatus::kAllow,
               DecisionStatus::kBlock),  // the first instant of point 1
      decision(Timestamp{start.seconds + 14 * 3600, 99'999'999}, DecisionStatus::kReviewRequired,
               std::nullopt),  // still point 0
      decision(Timestamp{now.seconds + 60, 0}, DecisionStatus::kBlock, std::nullopt),  // after now2
      decision(Timestamp{start.seconds - 60, 0}, DecisionStatus::kAllow, std::nullopt),
  };
  std::vector<const DecisionRow*> pointers;
  for (const auto& row : rows) pointers.push_back(row.get());
  // The point times are start plus i steps. Point 6 is 84 h 0.6 s after start, and point 11 is 154
  // h 1.1 s after start.
  const auto series = build_series(start, now2, pointers);
  EXPECT_EQ(records::format_rfc3339(series[0].t), "2025-05-25T12:00:00Z");
  EXPECT_EQ(records::format_rfc3339(series[1].t), "2025-05-26T02:00:00.100Z");
  EXPECT_EQ(records::format_rfc3339(series[6].t), "2025-05-29T00:00:00.600Z");
  EXPECT_EQ(records::format_rfc3339(series[11].t), "2025-05-31T22:00:01.100Z");
  // A review_required status counts as held. A block counts as blocked whether it comes from the
  // status or only from the advisory, as point 1 shows.
  EXPECT_EQ(series[0].observed, 3u);  // the start, just before point 1, and before the start
  EXPECT_EQ(series[0].held, 1u);
  EXPECT_EQ(series[1].observed, 1u);
  EXPECT_EQ(series[1].blocked, 1u);  // by its advisory
  EXPECT_EQ(series[11].observed, 1u);
  EXPECT_EQ(series[11].blocked, 1u);

  // No decisions: twelve empty points; a clock read before the start still gives 12 points.
  const auto empty = build_series(start, Timestamp{start.seconds - 5, 0}, {});
  for (const SeriesPoint& point : empty) EXPECT_EQ(point.observed, 0u);
  EXPECT_EQ(records::format_rfc3339(empty[11].t), "2025-05-25T12:00:00Z");
}

// Rows for the card and scope tests: an envelope per attempt id under a project key.
struct RowsBuilder {
  // The rows are filled by the helpers below and then handed to select_scope.
  ViewRows rows;
  // A decision row is always added under the attempt id. The envelope, which ties that id to a
  // project key, is skipped when with_envelope is false, leaving a decision that no project can
  // claim.
  void attempt(const std::string& id, const std::string& project_key, Timestamp at,
               bool with_envelope = true) {
    if (with_envelope) {
      auto envelope = std::make_shared<EnvelopeFacts>();
      envelope->attempt_id = id;
      envelope->project_key = project_key;
      envelope->skill_id = "repo:acme/app";
      rows.envelopes.push_back(envelope);
    }
    auto decision = std::make_shared<DecisionRow>();
    decision->attempt_id = id;
    decision->received_at = at;
    decision->json = "{}";
    rows.decisions.push_back(decision);
  }
  // Adds an escrow row, keyed directly by project key, that counts as unsigned for that project.
  void pending(const std::string& id, const std::string& project_key, Timestamp at) {
    auto row = std::make_shared<PendingRow>();
    row->attempt_id = id;
    row->project_key = project_key;
    row->received_at = at;
    row->json = "{}";
    rows.escrow.push_back(row);
  }
  // Projects are appended in call order, and the cards test expects the cards in that same order.
  void project(const std::string& id, const std::string& kind, std::optional<std::string> repo) {
    rows.projects.push_back(std::make_shared<records::ProjectRecord>(
        fixture_project(id, id, kind, std::move(repo), std::nullopt)));
  }
};

// p-gh counts one write: a-2 falls outside the window and a-4 has no envelope. It counts two
// unsigned entries, because a-old is counted despite its age. The kind is matched exactly, so for
// p-room and p-odd the detail shows the kind text itself.
TEST(ProjectCardsTest, EveryProjectHasACardWithItsStatusDetailAndCounts) {
  RowsBuilder b;
  b.project("p-gh", "github", std::string("acme/app"));
  b.project("p-bare", "github", std::nullopt);
  b.project("p-ws", "workspace", std::string("/work/acme"));
  b.project("p-room", "computer_use", std::string("Checkout"));
  b.project("p-odd", "GitHub", std::string("x/y"));
  b.attempt("a-1", "p-gh", ago(60));
  b.attempt("a-2", "p-gh", ago(3 * 86400));  // outside the 24-hour window
  b.attempt("a-3", "p-room", ago(60));
  b.attempt("a-4", "p-gh", ago(60), /*with_envelope=*/false);
  b.attempt("a-5", "acme/app", ago(60));  // keyed by repo: reaches no card
  b.pending("a-1", "p-gh", ago(60));
  b.pending("a-old", "p-gh", ago(5 * 86400));  // older than the window: still unsigned

  StateViewInput input;
  input.watch_root = "/work/acme";
  input.project = "p-room";  // cards do not depend on the selection
  // The workspace card's status follows watch_live, while every other card's status stays the same
  // in both passes.
  for (const bool live : {false, true}) {
    input.watch_live = live;
    // kNow anchors the 24-hour window used to count writes.
    const ViewScope scope = select_scope(b.rows, input, kNow);
    const std::vector<ProjectCard> cards = project_cards(scope, input);
    ASSERT_EQ(cards.size(), 5u);
    struct Expected {
      std::string_view status;
      std::string detail;
      uint64_t writes, unsigned_count;
    };
    const std::vector<Expected> expected = {
        {"connected", "acme/app", 1, 2},
        {"connected", "GitHub repository", 0, 0},
        {live ? "connected" : "paused", "Files saved on this computer · /work/acme", 0, 0},
        {"connected", "computer_use", 1, 0},
        {"connected", "GitHub", 0, 0},
    };
    for (size_t i = 0; i < cards.size(); ++i) {
      SCOPED_TRACE(cards[i].record->id);
      EXPECT_EQ(cards[i].status, expected[i].status);
      EXPECT_EQ(cards[i].detail, expected[i].detail);
      EXPECT_EQ(cards[i].writes, expected[i].writes);
      EXPECT_EQ(cards[i].unsigned_count, expected[i].unsigned_count);
    }
    // The selection keeps only its own pending record in the window.
    EXPECT_TRUE(scope.pending.empty());
  }
}

// When no organisation is set, the name comes from the last path part of watch_root, after a
// trailing slash or "." is dropped. A root, an empty path or a ".." ending gives "Local
// workspace". A relative path is used whole.
TEST(StatusCardsTest, OrganisationEnvironmentAndCustodyFollowTheSettings) {
  struct OrgCase {
    std::optional<std::string> org;
    std::string watch_root;
    std::string expected;
  };
  const std::vector<OrgCase> orgs = {
      {" Acme ", "/work/acme", " Acme "},  // shown with its blanks
      {std::nullopt, "/work/acme", "acme"},
      {std::nullopt, "/work/acme/", "acme"},
      {std::nullopt, "/work/acme/.", "acme"},
      {std::nullopt, "relative", "relative"},
      {std::nullopt, "/", "Local workspace"},
      {std::nullopt, "", "Local workspace"},
      {std::nullopt, "/work/..", "Local workspace"},
  };
  for (const OrgCase& c : orgs) {
    EXPECT_EQ(org_display_name(c.org, c.watch_root), c.expected) << c.watch_root;
  }

  // Only the exact lowercase profile texts are recognised: "production" maps to "managed", and
  // both spellings of self-hosted map to "self-hosted". Anything else, including a case change or
  // a leading blank, maps to "local".
  struct EnvironmentCase {
    std::optional<std::string> profile;
    std::optional<std::string> custody;
    std::string_view label;
    std::string custody_text;
  };
  // The staging label gets the same custody sentence as local, so only self-hosted and managed
  // have their own wording.
  const std::string kHere = "Stays on this machine until you say otherwise.";
  const std::vector<EnvironmentCase> environments = {
      {std::nullopt, std::nullopt, "local", kHere},
      {"staging", std::nullopt, "staging", kHere},
      {"self_hosted", std::nullopt, "self-hosted",
       "Stored in this organization's self-hosted Postgres deployment."},
      {"self-hosted", std::nullopt, "self-hosted",
       "Stored in this organization's self-hosted Postgres deployment."},
      {"production", std::nullopt, "managed", "Stored in the managed project workspace."},
      {"Production", std::nullopt, "local", kHere},
      {" staging", std::nullopt, "local", kHere},
      {"Production", "Customer vault", "local", "Customer vault"},
      {"production", "", "managed", ""},
  };
  // A custody value that is set, even an empty one, replaces the sentence that would come from the
  // label.
  for (const EnvironmentCase& c : environments) {
    const std::string_view label = gateway_profile_label(c.profile);
    EXPECT_EQ(label, c.label) << c.profile.value_or("<unset>");
    EXPECT_EQ(custody_sentence(c.custody, label), c.custody_text) << c.profile.value_or("<unset>");
  }
}

// A heartbeat counts when no project is selected or when its project_id text equals the selection.
// A null or numeric project_id, a non-object body or a missing heartbeat never counts, even with
// no selection.
TEST(StatusCardsTest, AHeartbeatCountsForItsOwnProjectOrForNoSelection) {
  const std::optional<Json> cursor_a =
      parse_json(R"({"connector":"cursor_hook","project_id":"A"})");
  const std::optional<Json> claude_b =
      parse_json(R"({"connector":"claude_hook","project_id":"B"})");
  const std::optional<Json> no_project = parse_json(R"({"project_id":null})");
  const std::optional<Json> number = parse_json(R"({"project_id":7})");
  const std::optional<Json> not_object = parse_json(R"(["A"])");
  // The lambda ORs the two heartbeats, so a selection passes if either heartbeat matches it, and
  // "C" matches neither.
  const auto live = [&](const std::optional<std::string>& project) {
    return heartbeat_counts(cursor_a, project) || heartbeat_counts(claude_b, project);
  };
  EXPECT_TRUE(live(std::string("A")));
  EXPECT_TRUE(live(std::string("B")));
  EXPECT_TRUE(live(std::nullopt));
  EXPECT_FALSE(live(std::string("C")));
  for (const auto& heartbeat : {no_project, number, not_object, std::optional<Json>()}) {
    EXPECT_FALSE(heartbeat_counts(heartbeat, std::nullopt));
  }
}

}  // namespace
}  // namespace quor::control_plane::testing
