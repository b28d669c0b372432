#pragma once

// The dashboard's snapshot: the rows of one moment narrowed to a time window and a project,
// with key figures, a 12-point series, project cards, lane advice and rollups, and the status
// cards. Pure code over what it is given (rows, meta facts, settings, a clock): it reads no
// store and takes no lock, so the same rows always give the same bytes.
//
// Three steps, so that a caller can read the facts that depend on the scope (the explanations of
// the decisions in scope) in the same snapshot as the rows: select_scope; then state_figures,
// which computes every derived figure; then write_state_view, which streams the answer from the
// rows and the figures without building a document.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "canonical/json.h"
#include "control_plane/lane_advice.h"
#include "control_plane/spool.h"
#include "control_plane/view_rows.h"
#include "records/enums.h"
#include "records/timestamp.h"

namespace quor::control_plane {

using Clock = std::function<records::Timestamp()>;

// The normalised range and its length.
struct RangeWindow {
  std::string_view label;  // "24h", "7d", "30d" or "all"
  int64_t seconds = 0;
};

// Exactly "7d", "30d" or "all" (3650 days, not unbounded); any other text is "24h".
RangeWindow parse_range_window(std::string_view text);

// What a request asks for, and what the caller found out about GitHub and the watch.
struct StateViewInput {
  std::string watch_root;
  std::string range;  // as asked; parse_range_window reads it
  std::optional<std::string> github_login;
  std::optional<std::string> project;  // none for an absent, empty or "all" project
  bool watch_live = false;
  bool github_vault = false;  // a GitHub credential is available
  // A narrowed view: the lists hold at most this many of their newest rows, with their whole
  // counts beside them; every figure is still of the whole scope. None: the whole view.
  std::optional<uint32_t> limit;
  // With a limit: the lists decisions, receipts and pending hold only this attempt's rows in
  // scope (found by its key), in place of the newest ones.
  std::optional<std::string> attempt;
};

// Settings fixed at start-up that the view shows.
struct ViewSettings {
  std::optional<std::string> org;      // see org_display_name
  std::optional<std::string> custody;  // see custody_sentence
  std::optional<std::string> profile;  // see gateway_profile_label
  std::string hmac_key_id;
  bool local_dev = false;  // the receipt signing secret is the development placeholder
  uint32_t promotion_threshold = 10;
};

// The meta facts of one view, read at the same moment as its rows. A failed read leaves the
// default.
struct ViewFacts {
  // Of the selected project; none when its row does not read (then its decisions are refused:
  // no mode decides them).
  std::optional<records::GatewayMode> mode = records::GatewayMode::kObserve;
  std::optional<std::string> mode_operator;
  std::set<std::string> protected_classes;  // of the selected project
  bool canary_found = false;                // the selected project's, or the latest, canary
  std::optional<canonical::Json> cursor_heartbeat;
  std::optional<canonical::Json> claude_heartbeat;
  std::map<std::string, std::string> explanations;  // of the decisions in scope, by attempt id
  bool explanations_enabled = false;
};

// The rows of one view narrowed to its window and project. Points into `rows`, which must
// outlive it.
struct ViewScope {
  const ViewRows* rows = nullptr;
  RangeWindow window;
  records::Timestamp now;
  records::Timestamp start;  // now minus the window
  std::optional<std::string> project;
  std::unordered_map<std::string_view, const EnvelopeFacts*> envelopes_by_attempt;
  std::vector<const DecisionRow*> in_window;  // every project's (unless rows->counted)
  std::vector<const DecisionRow*> decisions;  // in the window and the project
  std::vector<const ReceiptRow*> receipts;
  std::vector<const PendingRow*> pending;
  const records::ProjectRecord* selected = nullptr;  // the first record with the project's id
  std::vector<const records::SkillLane*> lanes;

  const EnvelopeFacts* envelope(std::string_view attempt_id) const;
};

ViewScope select_scope(const ViewRows& rows, const StateViewInput& input, records::Timestamp now);

// The attempt ids of the decisions in scope, in list order.
std::vector<std::string> scoped_attempt_ids(const ViewScope& scope);

struct SeriesPoint {
  records::Timestamp t;
  uint64_t observed = 0;
  uint64_t held = 0;
  uint64_t blocked = 0;
};

struct ProjectCard {
  const records::ProjectRecord* record = nullptr;
  std::string_view status;  // "connected" or "paused"
  std::string detail;
  uint64_t writes = 0;          // decisions in the window whose envelope names the project's id
  uint64_t unsigned_count = 0;  // escrow records of any age whose envelope names it
};

// The key figures of the decisions, receipt rows and held attempts in scope.
struct KeyFigures {
  uint64_t observed = 0;
  uint64_t held = 0;      // held for review, or advised to be
  uint64_t released = 0;  // executed after an approving review
  uint64_t blocked = 0;
  uint64_t would_block = 0;  // blocked, or advised to be
  uint64_t unsigned_count = 0;
  std::optional<int64_t> oldest_unsigned_seconds;
  std::optional<int64_t> time_to_sign_ms_p50;
  uint32_t mismatches = 0;       // of the lanes in scope, stopping at the top of 32 bits
  std::optional<uint8_t> trust;  // weighted over the lane views
};

// One family of lanes (code, data or risk).
struct Rollup {
  uint64_t files = 0;   // classified files of the selected project in the family
  uint64_t writes = 0;  // decisions in scope whose envelope is in the family
  std::optional<uint8_t> trust;
};

// Every figure of one view that is derived from its rows, facts and settings rather than shown
// as stored. Points into the scope's rows, which must outlive it.
struct StateFigures {
  std::vector<LaneView> lanes;  // one per lane in scope, in its order
  KeyFigures kpis;
  std::vector<ProjectCard> projects;
  Rollup code;
  Rollup data;
  Rollup risk;
  bool watcher_live = false;  // the watch runs and its canary was recorded
  bool ide_hook_live = false;
  std::string org_name;
  std::string_view environment;  // the gateway profile's label
  std::string custody;
  uint64_t protect_observed = 0;  // the selected project's receipt rows of any age
  bool protect_unlocked = false;  // protect_observed reached the Protect threshold
  std::array<SeriesPoint, 12> series;
  // The whole counts of the lists in scope (a narrowed view shows fewer rows).
  uint64_t decisions_total = 0;
  uint64_t receipts_total = 0;
  uint64_t pending_total = 0;
  uint64_t pending_awaiting_github = 0;  // of those, approved writes waiting for GitHub
};

// The figures of `scope`. Reads the clock for the ages of pending records, then again for the
// series.
StateFigures state_figures(const ViewScope& scope, const ViewFacts& facts,
                           const StateViewInput& input, const ViewSettings& settings,
                           const Clock& clock);

// Writes the view as JSON to `spool` (finish() is the caller's): the 29 keys and the typed
// records in their declared order, the lanes and transitions with their keys sorted at every
// depth, maps sorted by key, arrays in the store's order. Derives nothing and reads no clock:
// every derived figure is in `figures`. A narrowed view (input.limit) holds the newest rows of
// its lists, or one attempt's (the scope's; the transitions' last rows here) and ends with three
// more keys: "limit"; "totals", the whole counts of its lists (decisions, pending,
// pending_for_github, receipts, transitions; pending_for_github of pending are approved writes
// waiting for GitHub, records::awaits_github); and "pending_to_github", the attempt ids of the
// listed pending rows whose approval sends the write to GitHub (records::releases_to_github), so
// that a page shows each row by the rule the gateway applies.
void write_state_view(Spool& spool, const ViewScope& scope, const ViewFacts& facts,
                      const StateViewInput& input, const ViewSettings& settings,
                      const StateFigures& figures);

// --- parts, for their own tests ------------------------------------------------------------

// to - from in whole milliseconds, truncated toward zero.
int64_t whole_millis(records::Timestamp from, records::Timestamp to);

// The sample at index n / 2 of the sorted samples (the upper middle one for even n); none
// without samples.
std::optional<int64_t> upper_median(std::vector<int64_t> samples);

// Time from arrival to approval of every receipt row with an approving review, in whole
// milliseconds, negative values as 0, then their upper median.
std::optional<int64_t> time_to_sign_p50(std::span<const ReceiptRow* const> receipts);

// Twelve buckets from the window start: bucket = max(now2 - start in ms, 1) / 12 as a real
// number; point i starts trunc(i x bucket) ms after the start; a decision falls into
// floor(elapsed / bucket), at most 11.
std::array<SeriesPoint, 12> build_series(records::Timestamp start, records::Timestamp now2,
                                         std::span<const DecisionRow* const> decisions);

// One card per stored project, in the store's order, whatever the selection.
std::vector<ProjectCard> project_cards(const ViewScope& scope, const StateViewInput& input);

}  // namespace quor::control_plane
