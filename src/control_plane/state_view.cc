/*
 * Turns the loaded rows into the state view's answer in three steps. select_scope filters the rows
 * into a ViewScope by time window and by the optional project. state_figures derives the lane
 * views, key figures, project cards, rollups and series from that scope, using the store's own
 * counts (rows->figured, rows->counted) whenever they are present instead of counting rows.
 * write_state_view then streams one JSON object into a Spool, which spills as the stream flushes.
 * The scope and the project cards point into ViewRows, so those rows must outlive both.
 */
#include "control_plane/state_view.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "canonical/json_stream.h"
#include "control_plane/lane_advice.h"
#include "control_plane/status_cards.h"
#include "service/governance.h"

namespace quor::control_plane {

using canonical::JsonStream;
using records::DecisionStatus;
using records::Timestamp;

namespace {

constexpr int64_t kDaySeconds = 86400;
constexpr int64_t kNanosPerMilli = 1'000'000;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Computed in 128 bits, so seconds times a billion cannot overflow for any int64 seconds value.
__int128 nanos_of(Timestamp t) {
  return static_cast<__int128>(t.seconds) * kNanosPerSecond + t.nanos;
}

int64_t clamp_to_int64(__int128 value) {
  constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
  constexpr __int128 kMin = std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::clamp(value, kMin, kMax));
}

// C++ division truncates toward zero, so a negative total leaves a negative remainder that must be
// corrected. For example, -1.5e9 ns first gives seconds -1 and nanos -5e8; the correction turns
// this into seconds -2 and nanos 5e8.
Timestamp plus_millis(Timestamp t, int64_t millis) {
  const __int128 total = nanos_of(t) + static_cast<__int128>(millis) * kNanosPerMilli;
  __int128 seconds = total / kNanosPerSecond;
  __int128 nanos = total % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  return Timestamp{clamp_to_int64(seconds), static_cast<uint32_t>(nanos)};
}

// Truncates toward zero, and the result is negative when `to` comes before `from`.
int64_t whole_seconds(Timestamp from, Timestamp to) {
  return clamp_to_int64((nanos_of(to) - nanos_of(from)) / kNanosPerSecond);
}

bool is(std::optional<DecisionStatus> status, DecisionStatus::Value value) {
  return status && status->value() == value;
}
// Either the decision's own status or its advisory counts. A decision with no advisory is judged
// by its status alone.
bool held(const DecisionRow& d) {
  return d.status.value() == DecisionStatus::kReviewRequired ||
         is(d.advisory, DecisionStatus::kReviewRequired);
}
bool would_block(const DecisionRow& d) {
  return d.status.value() == DecisionStatus::kBlock || is(d.advisory, DecisionStatus::kBlock);
}

// Stops at the top instead of wrapping: max-1 plus 5 gives max.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// --- the JSON writer's small parts -------------------------------------------------------

void put_time(JsonStream& json, Timestamp t) { json.string(records::format_rfc3339(t)); }

// The value, or null.
template <class T>
void put_optional(JsonStream& json, const std::optional<T>& value) {
  // The branch is chosen at compile time from T. Any other T goes to number(), so it must be a
  // type that JsonStream::number accepts.
  if (!value) {
    json.null();
  } else if constexpr (std::is_same_v<T, std::string>) {
    json.string(*value);
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    put_time(json, *value);
  } else {
    json.number(*value);
  }
}

// An object of text keys and their counts, in the map's order.
template <class Map>
void put_count_map(JsonStream& json, const Map& map) {
  json.begin_object();
  // Keys are written in the map's iteration order, which for a std::map is sorted.
  for (const auto& [name, count] : map) json.key(name).number(count);
  json.end_object();
}

// The stored texts of `rows`, as they are, handed on as they grow.
template <class Rows>
void put_texts(JsonStream& json, const Rows& rows) {
  json.begin_array();
  for (const auto& row : rows) {
    // The stored text is copied as it is, without re-encoding. Flushing after each row hands the
    // text to the stream's callback before the list ends.
    json.raw(row->json);
    json.flush();
  }
  json.end_array();
}

// --- the derived blocks ------------------------------------------------------------------

void key_figures_of_rows(const ViewScope& scope, const Clock& clock, KeyFigures& k);

// Store figures replace the row counts when present. Mismatches and trust always come from the
// lanes and the lane views.
KeyFigures key_figures(const ViewScope& scope, const std::vector<LaneView>& views,
                       const Clock& clock) {
  KeyFigures k;
  if (const std::optional<StoreFigures>& f = scope.rows->figured) {
    k.observed = f->decisions;
    k.held = f->held;
    k.blocked = f->blocked;
    k.would_block = f->would_block;
    k.released = f->released;
    k.unsigned_count = f->pending;
    // The age is measured against a fresh clock reading. With no oldest pending time the age stays
    // unset and is written as null.
    if (f->oldest_pending) k.oldest_unsigned_seconds = whole_seconds(*f->oldest_pending, clock());
    k.time_to_sign_ms_p50 = f->time_to_sign_ms_p50;
  } else {
    key_figures_of_rows(scope, clock, k);
  }
  // Summed wide; the figure is a 32-bit count, so a larger sum stops at its top.
  int64_t mismatches = 0;
  // For example, lanes summing to 5,000,000,000 give a figure of 4,294,967,295.
  for (const records::SkillLane* lane : scope.lanes) mismatches += lane->mismatches;
  k.mismatches =
      static_cast<uint32_t>(std::min<int64_t>(mismatches, std::numeric_limits<uint32_t>::max()));
  k.trust = weighted_trust(views);
  return k;
}

// The decision, receipt and pending figures, from every row in scope.
void key_figures_of_rows(const ViewScope& scope, const Clock& clock, KeyFigures& k) {
  // One decision can count as both held and would_block. blocked counts the status alone, while
  // would_block also counts the advisory.
  k.observed = scope.decisions.size();
  for (const DecisionRow* d : scope.decisions) {
    if (held(*d)) ++k.held;
    if (d->status.value() == DecisionStatus::kBlock) ++k.blocked;
    if (would_block(*d)) ++k.would_block;
  }
  // Every signing is its own row: a released attempt counts once, by its execution row.
  for (const ReceiptRow* r : scope.receipts) {
    // Counted only when the row has both an approval time and an execution.
    if (r->approved_at && r->executed) ++k.released;
  }
  k.unsigned_count = scope.pending.size();
  for (const PendingRow* p : scope.pending) {
    const int64_t age = whole_seconds(p->received_at, clock());
    // Keeps the largest age. With no pending rows it stays unset.
    if (!k.oldest_unsigned_seconds || age > *k.oldest_unsigned_seconds) {
      k.oldest_unsigned_seconds = age;
    }
  }
  k.time_to_sign_ms_p50 = time_to_sign_p50(scope.receipts);
}

bool project_matches_key(std::string_view key, const records::ProjectRecord& project,
                         const std::unordered_set<std::string_view>& skill_ids_seen) {
  // A key matches in four ways: the project's non-empty skill id, any skill id seen for the
  // project, the repo itself, or the repo behind a "repo:" prefix. For repo "org/app", both
  // "org/app" and "repo:org/app" match.
  if (!project.skill_id.empty() && project.skill_id == key) return true;
  if (skill_ids_seen.contains(key)) return true;
  if (project.repo) {
    if (key == *project.repo) return true;
    if (key.size() == 5 + project.repo->size() && key.starts_with("repo:") &&
        key.substr(5) == *project.repo) {
      return true;
    }
  }
  return false;
}

void put_lane_view(JsonStream& json, const LaneView& v) {
  // Keys in bytewise order: the lane views are answered as untyped values.
  json.begin_object();
  json.key("action_class").string(v.action_class);
  json.key("clean_approvals").number(v.clean_approvals);
  json.key("files").number(v.files);
  json.key("mismatches").number(v.mismatches);
  json.key("never_graduate").boolean(v.never_graduate);
  json.key("promotion_eligible").boolean(v.promotion_eligible);
  json.key("protected").boolean(v.is_protected);
  json.key("recommendation").string(v.recommendation);
  json.key("rejects").number(v.rejects);
  json.key("seen").number(v.seen);
  json.key("skill_id").string(v.skill_id);
  json.key("state").string(v.state.name());
  json.key("tone").string(v.tone);
  put_optional(json.key("trust"), v.trust);
  json.end_object();
}

void put_rollup(JsonStream& json, const Rollup& r, std::string_view tone,
                std::string_view recommendation) {
  json.begin_object();
  json.key("files").number(r.files);
  json.key("writes").number(r.writes);
  put_optional(json.key("trust"), r.trust);
  json.key("tone").string(tone);
  json.key("recommendation").string(recommendation);
  json.end_object();
}

// Lane views, from the decisions in scope whose envelope is stored.
std::vector<LaneView> lane_views(const ViewScope& scope, const ViewFacts& facts,
                                 const ViewSettings& settings) {
  // Keyed by skill id and action-class name. Decisions without a stored envelope are not counted,
  // and a lane with no entry gets seen = 0.
  std::map<std::pair<std::string_view, std::string_view>, uint64_t> seen_by_lane;
  if (const std::optional<StoreFigures>& f = scope.rows->figured) {
    for (const auto& [lane, count] : f->seen_by_lane) seen_by_lane[lane] = count;
  } else {
    for (const DecisionRow* d : scope.decisions) {
      if (const EnvelopeFacts* envelope = scope.envelope(d->attempt_id)) {
        ++seen_by_lane[{d->skill_id, envelope->action_class.name()}];
      }
    }
  }
  std::vector<LaneView> views;
  views.reserve(scope.lanes.size());
  for (const records::SkillLane* lane : scope.lanes) {
    uint64_t seen = 0;
    if (auto it = seen_by_lane.find({lane->skill_id, lane->action_class});
        it != seen_by_lane.end()) {
      seen = it->second;
    }
    uint64_t files = 0;
    // files is the selected project's count for the lane's action class. It stays 0 when there is
    // no selection or the class is absent.
    if (scope.selected) {
      if (auto it = scope.selected->class_counts.find(lane->action_class);
          it != scope.selected->class_counts.end()) {
        files = it->second;
      }
    }
    views.push_back(lane_advice(*lane, seen, files,
                                facts.protected_classes.contains(lane->action_class),
                                settings.promotion_threshold));
  }
  return views;
}

// The code, risk and data families: writes in scope, the selected project's classified files
// and the trust of their lanes.
void fill_rollups(const ViewScope& scope, StateFigures& figures) {
  Rollup& code = figures.code;
  Rollup& risk = figures.risk;
  Rollup& data = figures.data;
  if (const std::optional<StoreFigures>& f = scope.rows->figured) {
    code.writes = f->code_writes;
    risk.writes = f->risk_writes;
    data.writes = f->data_writes;
  } else {
    for (const DecisionRow* d : scope.decisions) {
      const EnvelopeFacts* envelope = scope.envelope(d->attempt_id);
      if (envelope == nullptr) continue;
      // Each decision with an envelope counts in exactly one of risk or code. A decision with data
      // surfaces also counts in data, so it can appear in two families.
      ++(in_risk_family(envelope->action_class.name()) ? risk : code).writes;
      if (envelope->data_surfaces) ++data.writes;
    }
  }
  if (const records::ProjectRecord* selected = scope.selected) {
    for (const auto& [name, count] : selected->class_counts) {
      Rollup& family = in_risk_family(name) ? risk : code;
      family.files = saturating_add(family.files, count);
    }
    for (const auto& [name, count] : selected->data_surface_counts) {
      data.files = saturating_add(data.files, count);
    }
  }
  std::vector<LaneView> code_views, risk_views;
  for (const LaneView& v : figures.lanes) {
    (in_risk_family(v.action_class) ? risk_views : code_views).push_back(v);
  }
  code.trust = weighted_trust(code_views);
  risk.trust = weighted_trust(risk_views);
  // Data trust is taken over every lane, and only once there is a data write. Otherwise it stays
  // unset and is written as null.
  if (data.writes > 0) data.trust = weighted_trust(figures.lanes);
}

// What the Protect gate counts: the selected project's receipt rows of any age, one per
// signing; none without a selection.
uint64_t protect_observed(const ViewScope& scope) {
  // Without store counts, the loop reads every loaded receipt rather than the windowed list,
  // matching the envelope's project key.
  if (scope.rows->counted) return scope.rows->counted->project_receipts;
  uint64_t observed = 0;
  if (scope.project) {
    for (const auto& receipt : scope.rows->receipts) {
      const EnvelopeFacts* envelope = scope.envelope(receipt->attempt_id);
      if (envelope != nullptr && envelope->project_key == *scope.project) ++observed;
    }
  }
  return observed;
}

void put_kpis(JsonStream& json, const KeyFigures& kpis) {
  json.begin_object();
  json.key("observed").number(kpis.observed);
  json.key("held").number(kpis.held);
  json.key("released").number(kpis.released);
  json.key("blocked").number(kpis.blocked);
  json.key("would_block").number(kpis.would_block);
  json.key("unsigned").number(kpis.unsigned_count);
  put_optional(json.key("oldest_unsigned_seconds"), kpis.oldest_unsigned_seconds);
  put_optional(json.key("time_to_sign_ms_p50"), kpis.time_to_sign_ms_p50);
  json.key("mismatches").number(kpis.mismatches);
  // Left out, not null, when no lane has a trust.
  if (kpis.trust) json.key("trust").number(int{*kpis.trust});
  json.end_object();
}

// Writes every point in order, each with its bucket start time and its three counts.
void put_series(JsonStream& json, const std::array<SeriesPoint, 12>& series) {
  json.begin_array();
  for (const auto& at : series) {
    json.begin_object();
    put_time(json.key("t"), at.t);
    json.key("observed").number(at.observed);
    json.key("held").number(at.held);
    json.key("blocked").number(at.blocked);
    json.end_object();
  }
  json.end_array();
}

void put_project_card(JsonStream& json, const ProjectCard& card) {
  const records::ProjectRecord& p = *card.record;
  json.begin_object();
  json.key("id").string(p.id);
  json.key("name").string(p.name);
  json.key("kind").string(p.kind);
  put_optional(json.key("repo"), p.repo);
  json.key("agents").begin_array();
  for (const std::string& agent : p.agents) json.string(agent);
  json.end_array();
  put_optional(json.key("system"), p.system);
  json.key("status").string(card.status);
  json.key("detail").string(card.detail);
  json.key("writes").number(card.writes);
  json.key("unsigned").number(card.unsigned_count);
  put_optional(json.key("last_sync_at"), p.last_sync_at);
  json.key("observing").boolean(p.observing);
  json.key("classified_files").number(p.classified_files);
  json.end_object();
}

// The selected project's classification; all empty without a selection.
void put_observation(JsonStream& json, const records::ProjectRecord* selected) {
  json.begin_object();
  // Without a selection, every flag is false and files is 0.
  json.key("observing").boolean(selected && selected->observing);
  json.key("classified").boolean(selected && selected->classified_at.has_value());
  json.key("truncated").boolean(selected && selected->classified_truncated);
  json.key("files").number(selected ? selected->classified_files : 0);
  if (selected) {
    put_count_map(json.key("class_counts"), selected->class_counts);
    put_count_map(json.key("data_surface_counts"), selected->data_surface_counts);
    put_optional(json.key("classify_error"), selected->classify_error);
  } else {
    json.key("class_counts").begin_object().end_object();
    json.key("data_surface_counts").begin_object().end_object();
    json.key("classify_error").null();
  }
  json.end_object();
}

}  // namespace

// Unknown or empty text falls back to "24h". "all" maps to a fixed window of 3650 days.
RangeWindow parse_range_window(std::string_view text) {
  if (text == "7d") return {"7d", 7 * kDaySeconds};
  if (text == "30d") return {"30d", 30 * kDaySeconds};
  if (text == "all") return {"all", 3650 * kDaySeconds};
  return {"24h", kDaySeconds};
}

int64_t whole_millis(Timestamp from, Timestamp to) {
  return clamp_to_int64((nanos_of(to) - nanos_of(from)) / kNanosPerMilli);
}

// Takes the vector by value, so the caller's samples keep their order. nth_element places the
// element at size/2, which is the upper middle for an even count: {10,40,20,30} gives index 2,
// which is 30.
std::optional<int64_t> upper_median(std::vector<int64_t> samples) {
  if (samples.empty()) return std::nullopt;
  const size_t middle = samples.size() / 2;
  std::nth_element(samples.begin(), samples.begin() + static_cast<ptrdiff_t>(middle),
                   samples.end());
  return samples[middle];
}

std::optional<int64_t> time_to_sign_p50(std::span<const ReceiptRow* const> receipts) {
  std::vector<int64_t> samples;
  for (const ReceiptRow* r : receipts) {
    if (!r->approved_at) continue;
    // A receipt approved before it was received counts as 0 ms. Receipts without an approval are
    // skipped.
    samples.push_back(std::max<int64_t>(0, whole_millis(r->received_at, *r->approved_at)));
  }
  return upper_median(std::move(samples));
}

// Splits the span into 12 equal buckets measured in fractional milliseconds, with the span floored
// at 1 ms so the bucket width is never zero. Each point's t is the start of its bucket. For 24h, a
// bucket is 7,200,000 ms, and a decision 15,000,000 ms after the start falls into floor(2.08) = 2.
std::array<SeriesPoint, 12> build_series(Timestamp start, Timestamp now2,
                                         std::span<const DecisionRow* const> decisions) {
  const int64_t span = whole_millis(start, now2);
  const double bucket = static_cast<double>(std::max<int64_t>(span, 1)) / 12.0;
  std::array<SeriesPoint, 12> points;
  for (size_t i = 0; i < points.size(); ++i) {
    points[i].t = plus_millis(start, static_cast<int64_t>(static_cast<double>(i) * bucket));
  }
  for (const DecisionRow* d : decisions) {
    // Decisions before the start fall into bucket 0. Those at or past the end are pinned to bucket
    // 11.
    const int64_t elapsed = std::max<int64_t>(0, whole_millis(start, d->received_at));
    const double slot = std::floor(static_cast<double>(elapsed) / bucket);
    const size_t index = slot >= 11.0 ? 11 : static_cast<size_t>(slot);
    SeriesPoint& point = points[index];
    ++point.observed;
    if (held(*d)) ++point.held;
    // The series' blocked counts would_block, not blocked-by-status as the key figures do.
    if (would_block(*d)) ++point.blocked;
  }
  return points;
}

const EnvelopeFacts* ViewScope::envelope(std::string_view attempt_id) const {
  const auto found = envelopes_by_attempt.find(attempt_id);
  return found == envelopes_by_attempt.end() ? nullptr : found->second;
}

ViewScope select_scope(const ViewRows& rows, const StateViewInput& input, Timestamp now) {
  ViewScope scope;
  scope.rows = &rows;
  scope.window = parse_range_window(input.range);
  scope.now = now;
  // Only whole seconds are subtracted, so the start keeps now's nanos.
  scope.start = Timestamp{now.seconds - scope.window.seconds, now.nanos};
  scope.project = input.project;

  scope.envelopes_by_attempt.reserve(rows.envelopes.size());
  for (const auto& envelope : rows.envelopes) {
    // When several envelopes share an attempt id, the last one loaded wins.
    scope.envelopes_by_attempt.insert_or_assign(envelope->attempt_id, envelope.get());
  }
  // With a project selected, a record stays only when its envelope is found and belongs to
  // the project (compared as a key, not as a project id). The rows of a narrow read are the
  // project's already.
  const auto in_project = [&](std::string_view attempt_id) {
    if (!scope.project || rows.counted) return true;
    const EnvelopeFacts* envelope = scope.envelope(attempt_id);
    return envelope != nullptr && envelope->project_key == *scope.project;
  };
  for (const auto& decision : rows.decisions) {
    // in_window keeps the decisions of every project and feeds the project cards. scope.decisions
    // keeps only the selected project's.
    if (decision->received_at < scope.start) continue;
    scope.in_window.push_back(decision.get());
    if (in_project(decision->attempt_id)) scope.decisions.push_back(decision.get());
  }
  for (const auto& receipt : rows.receipts) {
    if (receipt->received_at >= scope.start && in_project(receipt->attempt_id)) {
      scope.receipts.push_back(receipt.get());
    }
  }
  for (const auto& pending : rows.escrow) {
    // Pending rows carry their own project key and are matched on it directly, with no envelope
    // lookup.
    if (pending->received_at >= scope.start &&
        (!scope.project || pending->project_key == *scope.project)) {
      scope.pending.push_back(pending.get());
    }
  }
  if (scope.project) {
    for (const auto& project : rows.projects) {
      // The project is matched by id. When no project has that id, selected stays null.
      if (project->id == *scope.project) {
        scope.selected = project.get();
        break;
      }
    }
  }
  if (scope.selected) {
    std::unordered_set<std::string_view> skill_ids_seen;
    // The set holds only string views, so the store counts or envelopes it views must outlive it.
    if (rows.counted) {
      for (const std::string& skill_id : rows.counted->skill_ids_seen) {
        skill_ids_seen.insert(skill_id);
      }
    } else {
      for (const auto& envelope : rows.envelopes) {
        if (envelope->project_key == *scope.project) skill_ids_seen.insert(envelope->skill_id);
      }
    }
    for (const auto& lane : rows.lanes) {
      if (project_matches_key(lane->skill_id, *scope.selected, skill_ids_seen)) {
        scope.lanes.push_back(lane.get());
      }
    }
  } else {
    for (const auto& lane : rows.lanes) scope.lanes.push_back(lane.get());
  }
  return scope;
}

// The ids are copied as owned strings, so they outlive the scope.
std::vector<std::string> scoped_attempt_ids(const ViewScope& scope) {
  std::vector<std::string> ids;
  ids.reserve(scope.decisions.size());
  for (const DecisionRow* d : scope.decisions) ids.push_back(d->attempt_id);
  return ids;
}

std::vector<ProjectCard> project_cards(const ViewScope& scope, const StateViewInput& input) {
  // Both maps are keyed by envelope project key and looked up by project id. Without store counts,
  // writes come from every project's windowed decisions, and pending rows come from the whole
  // escrow regardless of time.
  std::unordered_map<std::string_view, uint64_t> writes_by_project;
  std::unordered_map<std::string_view, uint64_t> pending_by_project;
  if (const std::optional<StoreCounts>& counted = scope.rows->counted) {
    for (const auto& [key, count] : counted->writes_by_project) writes_by_project[key] = count;
    for (const auto& [key, count] : counted->pending_by_project) pending_by_project[key] = count;
  } else {
    for (const DecisionRow* d : scope.in_window) {
      if (const EnvelopeFacts* envelope = scope.envelope(d->attempt_id)) {
        ++writes_by_project[envelope->project_key];
      }
    }
    for (const auto& pending : scope.rows->escrow) ++pending_by_project[pending->project_key];
  }

  std::vector<ProjectCard> cards;
  cards.reserve(scope.rows->projects.size());
  for (const auto& project : scope.rows->projects) {
    ProjectCard card;
    card.record = project.get();
    // Status and detail depend on the kind. Only workspaces follow watch_live, and any other kind
    // is shown as connected, with the kind itself as detail.
    if (project->kind == "github") {
      card.status = "connected";
      card.detail = project->repo ? *project->repo : "GitHub repository";
    } else if (project->kind == "workspace") {
      card.status = input.watch_live ? "connected" : "paused";
      card.detail = "Files saved on this computer · " + input.watch_root;
    } else {
      card.status = "connected";
      card.detail = project->kind;
    }
    if (auto it = writes_by_project.find(project->id); it != writes_by_project.end()) {
      card.writes = it->second;
    }
    if (auto it = pending_by_project.find(project->id); it != pending_by_project.end()) {
      card.unsigned_count = it->second;
    }
    cards.push_back(std::move(card));
  }
  return cards;
}

StateFigures state_figures(const ViewScope& scope, const ViewFacts& facts,
                           const StateViewInput& input, const ViewSettings& settings,
                           const Clock& clock) {
  StateFigures figures;
  // Lanes are built first because key_figures and fill_rollups both read them.
  figures.lanes = lane_views(scope, facts, settings);
  figures.kpis = key_figures(scope, figures.lanes, clock);
  figures.projects = project_cards(scope, input);
  fill_rollups(scope, figures);
  // Live only when the watch is on and the canary was found.
  figures.watcher_live = input.watch_live && facts.canary_found;
  figures.ide_hook_live = heartbeat_counts(facts.cursor_heartbeat, input.project) ||
                          heartbeat_counts(facts.claude_heartbeat, input.project);
  figures.org_name = org_display_name(settings.org, input.watch_root);
  figures.environment = gateway_profile_label(settings.profile);
  figures.custody = custody_sentence(settings.custody, figures.environment);
  figures.protect_observed = protect_observed(scope);
  // Unlocks once the count reaches the threshold, with equality included.
  figures.protect_unlocked = figures.protect_observed >= service::kProtectThreshold;
  if (const std::optional<StoreFigures>& f = scope.rows->figured) {
    // Counted by the store up to its own second clock reading.
    figures.series = build_series(scope.start, f->series_now, {});
    for (size_t i = 0; i < figures.series.size(); ++i) {
      figures.series[i].observed = f->series[i].observed;
      figures.series[i].held = f->series[i].held;
      figures.series[i].blocked = f->series[i].blocked;
    }
    figures.decisions_total = f->decisions;
    figures.receipts_total = f->receipts;
    figures.pending_total = f->pending;
    figures.pending_awaiting_github = f->pending_awaiting_github;
  } else {
    // The series is measured after the key figures, with the clock read again.
    figures.series = build_series(scope.start, clock(), scope.decisions);
    // The totals are the sizes of the scoped lists.
    figures.decisions_total = scope.decisions.size();
    figures.receipts_total = scope.receipts.size();
    figures.pending_total = scope.pending.size();
  }
  return figures;
}

void write_state_view(Spool& spool, const ViewScope& scope, const ViewFacts& facts,
                      const StateViewInput& input, const ViewSettings& settings,
                      const StateFigures& figures) {
  // The spool takes the text a piece at a time; flushed after each row of the long lists.
  JsonStream json(spool.out(), Spool::kPieceBytes, [&spool](std::string&) { spool.spill(); });
  json.begin_object();
  json.key("product").begin_object();
  json.key("name").string("Zoltware");
  json.key("line").string("ZOLT");
  json.key("promise").string("A trust system for agent actions.");
  json.end_object();
  json.key("org").begin_object();
  json.key("name").string(figures.org_name);
  json.key("environment").string(figures.environment);
  json.key("custody").string(figures.custody);
  json.end_object();
  json.key("range").string(scope.window.label);
  // Integer division: "24h" gives 24 and "7d" gives 168.
  json.key("range_hours").number(scope.window.seconds / 3600);
  // Without a project the mode is always "observe", whatever facts.mode holds.
  if (!scope.project) {
    json.key("mode").string("observe");
  } else if (facts.mode) {
    json.key("mode").string(facts.mode->name());
  } else {
    json.key("mode").null();  // its row does not read: the store named it
  }
  // The operator is written only for a selected project and is null otherwise.
  if (scope.project && facts.mode_operator) {
    json.key("mode_operator").string(*facts.mode_operator);
  } else {
    json.key("mode_operator").null();
  }
  json.key("watch_root").string(input.watch_root);
  json.key("watch_live").boolean(input.watch_live);
  json.key("github_vault").boolean(input.github_vault);
  put_optional(json.key("github_login"), input.github_login);
  put_optional(json.key("selected_project"), input.project);
  json.key("protected_action_classes").begin_array();
  // The array stays empty without a selected project.
  if (scope.project) {
    for (const std::string& name : facts.protected_classes) json.string(name);
  }
  json.end_array();
  json.key("promotion_threshold").number(settings.promotion_threshold);
  json.key("signing").begin_object();
  json.key("key_id").string(settings.hmac_key_id);
  json.key("local_dev").boolean(settings.local_dev);
  json.key("note").string(settings.local_dev
                              ? "Proof is stored here. Rotate signing before you go live."
                              : "Signing key is set.");
  json.end_object();
  json.key("protect_gate").begin_object();
  json.key("observed").number(figures.protect_observed);
  json.key("threshold").number(service::kProtectThreshold);
  json.key("unlocked").boolean(figures.protect_unlocked);
  json.end_object();
  put_kpis(json.key("kpis"), figures.kpis);
  put_series(json.key("series"), figures.series);
  json.key("projects").begin_array();
  for (const ProjectCard& card : figures.projects) put_project_card(json, card);
  json.end_array();
  put_observation(json.key("observation"), scope.selected);
  json.key("rollups").begin_object();
  put_rollup(json.key("code"), figures.code, "blue",
             "Review changed source where judgment affects product behavior.");
  put_rollup(json.key("data"), figures.data, "purple",
             "Regulated-data surfaces are path-derived and always require human review.");
  put_rollup(json.key("risk"), figures.risk, "amber",
             "Keep IAM, secrets, dependencies, automation and deploy under human control.");
  json.end_object();
  json.key("capture_health").begin_object();
  json.key("watcher_live").boolean(figures.watcher_live);
  json.key("ide_hook_live").boolean(figures.ide_hook_live);
  json.key("github_connector_configured").boolean(input.github_vault);
  json.end_object();
  json.key("lanes").begin_array();
  for (const LaneView& lane : figures.lanes) {
    put_lane_view(json, lane);
    json.flush();
  }
  json.end_array();
  put_texts(json.key("pending"), scope.pending);
  put_texts(json.key("decisions"), scope.decisions);
  json.key("explanations").begin_object();
  for (const auto& [attempt_id, text] : facts.explanations) {
    json.key(attempt_id).string(text);
    json.flush();
  }
  json.end_object();
  json.key("explanations_enabled").boolean(facts.explanations_enabled);
  put_texts(json.key("receipts"), scope.receipts);
  const RowList<TransitionRow>& transitions = scope.rows->transitions;
  // A limit smaller than the list keeps its last N transitions.
  if (input.limit && transitions.size() > *input.limit) {
    put_texts(json.key("transitions"),
              std::span(transitions).last(static_cast<size_t>(*input.limit)));
  } else {
    put_texts(json.key("transitions"), transitions);
  }
  json.key("metrics").begin_object();
  json.key("blocked").number(figures.kpis.blocked);
  json.key("lanes").number(uint64_t{scope.lanes.size()});
  json.key("pending").number(figures.pending_total);
  json.key("receipts").number(figures.receipts_total);
  json.end_object();
  // The totals and the list of pending rows bound for GitHub appear only when a limit was
  // requested.
  if (input.limit) {
    json.key("limit").number(*input.limit);
    json.key("totals").begin_object();
    json.key("decisions").number(figures.decisions_total);
    json.key("pending").number(figures.pending_total);
    json.key("pending_for_github").number(figures.pending_awaiting_github);
    json.key("receipts").number(figures.receipts_total);
    json.key("transitions").number(uint64_t{transitions.size()});
    json.end_object();
    json.key("pending_to_github").begin_array();
    // Lists the attempt ids of in-scope pending rows flagged for GitHub.
    for (const PendingRow* pending : scope.pending) {
      if (pending->to_github) json.string(pending->attempt_id);
    }
    json.end_array();
  }
  json.end_object();
}

}  // namespace quor::control_plane
