#include "control_plane/state_view.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_set>
#include <utility>

#include "canonical/json_writer.h"
#include "control_plane/lane_advice.h"
#include "control_plane/status_cards.h"
#include "service/governance.h"

namespace quor::control_plane {

using records::DecisionStatus;
using records::Timestamp;

namespace {

constexpr int64_t kDaySeconds = 86400;
constexpr int64_t kNanosPerMilli = 1'000'000;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

__int128 nanos_of(Timestamp t) {
  return static_cast<__int128>(t.seconds) * kNanosPerSecond + t.nanos;
}

int64_t clamp_to_int64(__int128 value) {
  constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
  constexpr __int128 kMin = std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::clamp(value, kMin, kMax));
}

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

int64_t whole_seconds(Timestamp from, Timestamp to) {
  return clamp_to_int64((nanos_of(to) - nanos_of(from)) / kNanosPerSecond);
}

bool is(std::optional<DecisionStatus> status, DecisionStatus::Value value) {
  return status && status->value() == value;
}
bool held(const DecisionRow& d) {
  return d.status.value() == DecisionStatus::kReviewRequired ||
         is(d.advisory, DecisionStatus::kReviewRequired);
}
bool would_block(const DecisionRow& d) {
  return d.status.value() == DecisionStatus::kBlock || is(d.advisory, DecisionStatus::kBlock);
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// --- the JSON writer's small parts -------------------------------------------------------

void put_string(std::string& out, std::string_view text) {
  canonical::append_json_string(out, text);
}

template <class T>
void put_int(std::string& out, T value) {
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

void put_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void put_time(std::string& out, Timestamp t) {
  out += '"';
  records::append_rfc3339(out, t);
  out += '"';
}

template <class T, class F>
void put_optional(std::string& out, const std::optional<T>& value, F put) {
  if (value) {
    put(out, *value);
  } else {
    out += "null";
  }
}

// An object whose keys are plain ASCII literals, written in the order they are added.
class Object {
 public:
  explicit Object(std::string& out) : out_(out) { out_ += '{'; }
  std::string& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
    return out_;
  }
  void end() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

// An array whose items are written in the order they are added.
class Array {
 public:
  explicit Array(std::string& out) : out_(out) { out_ += '['; }
  std::string& item() {
    if (!first_) out_ += ',';
    first_ = false;
    return out_;
  }
  void end() { out_ += ']'; }

 private:
  std::string& out_;
  bool first_ = true;
};

// An object of text keys (escaped) and the values `put_value` writes, in the map's order.
template <class Map, class PutValue>
void put_map(std::string& out, const Map& map, PutValue put_value) {
  out += '{';
  bool first = true;
  for (const auto& [name, value] : map) {
    if (!first) out += ',';
    first = false;
    put_string(out, name);
    out += ':';
    put_value(out, value);
  }
  out += '}';
}

template <class Map>
void put_count_map(std::string& out, const Map& map) {
  put_map(out, map, [](std::string& s, const auto& count) { put_int(s, count); });
}

// The stored texts of `rows`, as they are, moved to the spool as they grow.
template <class Rows>
void put_texts(Spool& spool, std::string& out, const Rows& rows) {
  Array list(out);
  for (const auto& row : rows) {
    list.item() += row->json;
    spool.spill();
  }
  list.end();
}

// --- the derived blocks ------------------------------------------------------------------

KeyFigures key_figures(const ViewScope& scope, const std::vector<LaneView>& views,
                       const Clock& clock) {
  KeyFigures k;
  k.observed = scope.decisions.size();
  for (const DecisionRow* d : scope.decisions) {
    if (held(*d)) ++k.held;
    if (d->status.value() == DecisionStatus::kBlock) ++k.blocked;
    if (would_block(*d)) ++k.would_block;
  }
  // Every signing is its own row: a released attempt counts once, by its execution row.
  for (const ReceiptRow* r : scope.receipts) {
    if (r->approved_at && r->executed) ++k.released;
  }
  k.unsigned_count = scope.pending.size();
  for (const PendingRow* p : scope.pending) {
    const int64_t age = whole_seconds(p->received_at, clock());
    if (!k.oldest_unsigned_seconds || age > *k.oldest_unsigned_seconds) {
      k.oldest_unsigned_seconds = age;
    }
  }
  k.time_to_sign_ms_p50 = time_to_sign_p50(scope.receipts);
  // Summed wide; the figure is a 32-bit count, so a larger sum stops at its top.
  int64_t mismatches = 0;
  for (const records::SkillLane* lane : scope.lanes) mismatches += lane->mismatches;
  k.mismatches =
      static_cast<uint32_t>(std::min<int64_t>(mismatches, std::numeric_limits<uint32_t>::max()));
  k.trust = weighted_trust(views);
  return k;
}

bool project_matches_key(std::string_view key, const records::ProjectRecord& project,
                         const std::unordered_set<std::string_view>& skill_ids_seen) {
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

void put_lane_view(std::string& out, const LaneView& v) {
  // Keys in bytewise order: the lane views are answered as untyped values.
  Object o(out);
  put_string(o.key("action_class"), v.action_class);
  put_int(o.key("clean_approvals"), v.clean_approvals);
  put_int(o.key("files"), v.files);
  put_int(o.key("mismatches"), v.mismatches);
  put_bool(o.key("never_graduate"), v.never_graduate);
  put_bool(o.key("promotion_eligible"), v.promotion_eligible);
  put_bool(o.key("protected"), v.is_protected);
  put_string(o.key("recommendation"), v.recommendation);
  put_int(o.key("rejects"), v.rejects);
  put_int(o.key("seen"), v.seen);
  put_string(o.key("skill_id"), v.skill_id);
  put_string(o.key("state"), v.state.name());
  put_string(o.key("tone"), v.tone);
  put_optional(o.key("trust"), v.trust, [](std::string& s, uint8_t t) { put_int(s, int{t}); });
  o.end();
}

void put_rollup(std::string& out, const Rollup& r, std::string_view tone,
                std::string_view recommendation) {
  Object o(out);
  put_int(o.key("files"), r.files);
  put_int(o.key("writes"), r.writes);
  put_optional(o.key("trust"), r.trust, [](std::string& s, uint8_t t) { put_int(s, int{t}); });
  put_string(o.key("tone"), tone);
  put_string(o.key("recommendation"), recommendation);
  o.end();
}

// Lane views, from the decisions in scope whose envelope is stored.
std::vector<LaneView> lane_views(const ViewScope& scope, const ViewFacts& facts,
                                 const ViewSettings& settings) {
  std::map<std::pair<std::string_view, std::string_view>, uint64_t> seen_by_lane;
  for (const DecisionRow* d : scope.decisions) {
    if (const EnvelopeFacts* envelope = scope.envelope(d->attempt_id)) {
      ++seen_by_lane[{d->skill_id, envelope->action_class.name()}];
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
  for (const DecisionRow* d : scope.decisions) {
    const EnvelopeFacts* envelope = scope.envelope(d->attempt_id);
    if (envelope == nullptr) continue;
    ++(in_risk_family(envelope->action_class.name()) ? risk : code).writes;
    if (envelope->data_surfaces) ++data.writes;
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
  if (data.writes > 0) data.trust = weighted_trust(figures.lanes);
}

// What the Protect gate counts: the selected project's receipt rows of any age, one per
// signing; none without a selection.
uint64_t protect_observed(const ViewScope& scope) {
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

void put_kpis(std::string& out, const KeyFigures& kpis) {
  Object k(out);
  put_int(k.key("observed"), kpis.observed);
  put_int(k.key("held"), kpis.held);
  put_int(k.key("released"), kpis.released);
  put_int(k.key("blocked"), kpis.blocked);
  put_int(k.key("would_block"), kpis.would_block);
  put_int(k.key("unsigned"), kpis.unsigned_count);
  put_optional(k.key("oldest_unsigned_seconds"), kpis.oldest_unsigned_seconds, put_int<int64_t>);
  put_optional(k.key("time_to_sign_ms_p50"), kpis.time_to_sign_ms_p50, put_int<int64_t>);
  put_int(k.key("mismatches"), kpis.mismatches);
  // Left out, not null, when no lane has a trust.
  if (kpis.trust) put_int(k.key("trust"), int{*kpis.trust});
  k.end();
}

void put_series(std::string& out, const std::array<SeriesPoint, 12>& series) {
  Array list(out);
  for (const auto& at : series) {
    Object point(list.item());
    put_time(point.key("t"), at.t);
    put_int(point.key("observed"), at.observed);
    put_int(point.key("held"), at.held);
    put_int(point.key("blocked"), at.blocked);
    point.end();
  }
  list.end();
}

void put_project_card(std::string& out, const ProjectCard& card) {
  const records::ProjectRecord& p = *card.record;
  Object o(out);
  put_string(o.key("id"), p.id);
  put_string(o.key("name"), p.name);
  put_string(o.key("kind"), p.kind);
  put_optional(o.key("repo"), p.repo, put_string);
  {
    Array agents(o.key("agents"));
    for (const std::string& agent : p.agents) put_string(agents.item(), agent);
    agents.end();
  }
  put_optional(o.key("system"), p.system, put_string);
  put_string(o.key("status"), card.status);
  put_string(o.key("detail"), card.detail);
  put_int(o.key("writes"), card.writes);
  put_int(o.key("unsigned"), card.unsigned_count);
  put_optional(o.key("last_sync_at"), p.last_sync_at, put_time);
  put_bool(o.key("observing"), p.observing);
  put_int(o.key("classified_files"), p.classified_files);
  o.end();
}

// The selected project's classification; all empty without a selection.
void put_observation(std::string& out, const records::ProjectRecord* selected) {
  Object o(out);
  put_bool(o.key("observing"), selected && selected->observing);
  put_bool(o.key("classified"), selected && selected->classified_at.has_value());
  put_bool(o.key("truncated"), selected && selected->classified_truncated);
  put_int(o.key("files"), selected ? selected->classified_files : 0);
  if (selected) {
    put_count_map(o.key("class_counts"), selected->class_counts);
    put_count_map(o.key("data_surface_counts"), selected->data_surface_counts);
    put_optional(o.key("classify_error"), selected->classify_error, put_string);
  } else {
    o.key("class_counts") += "{}";
    o.key("data_surface_counts") += "{}";
    o.key("classify_error") += "null";
  }
  o.end();
}

}  // namespace

RangeWindow parse_range_window(std::string_view text) {
  if (text == "7d") return {"7d", 7 * kDaySeconds};
  if (text == "30d") return {"30d", 30 * kDaySeconds};
  if (text == "all") return {"all", 3650 * kDaySeconds};
  return {"24h", kDaySeconds};
}

int64_t whole_millis(Timestamp from, Timestamp to) {
  return clamp_to_int64((nanos_of(to) - nanos_of(from)) / kNanosPerMilli);
}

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
    samples.push_back(std::max<int64_t>(0, whole_millis(r->received_at, *r->approved_at)));
  }
  return upper_median(std::move(samples));
}

std::array<SeriesPoint, 12> build_series(Timestamp start, Timestamp now2,
                                         std::span<const DecisionRow* const> decisions) {
  const int64_t span = whole_millis(start, now2);
  const double bucket = static_cast<double>(std::max<int64_t>(span, 1)) / 12.0;
  std::array<SeriesPoint, 12> points;
  for (size_t i = 0; i < points.size(); ++i) {
    points[i].t = plus_millis(start, static_cast<int64_t>(static_cast<double>(i) * bucket));
  }
  for (const DecisionRow* d : decisions) {
    const int64_t elapsed = std::max<int64_t>(0, whole_millis(start, d->received_at));
    const double slot = std::floor(static_cast<double>(elapsed) / bucket);
    const size_t index = slot >= 11.0 ? 11 : static_cast<size_t>(slot);
    SeriesPoint& point = points[index];
    ++point.observed;
    if (held(*d)) ++point.held;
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
  scope.start = Timestamp{now.seconds - scope.window.seconds, now.nanos};
  scope.project = input.project;

  scope.envelopes_by_attempt.reserve(rows.envelopes.size());
  for (const auto& envelope : rows.envelopes) {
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
    if (pending->received_at >= scope.start &&
        (!scope.project || pending->project_key == *scope.project)) {
      scope.pending.push_back(pending.get());
    }
  }
  if (scope.project) {
    for (const auto& project : rows.projects) {
      if (project->id == *scope.project) {
        scope.selected = project.get();
        break;
      }
    }
  }
  if (scope.selected) {
    std::unordered_set<std::string_view> skill_ids_seen;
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

std::vector<std::string> scoped_attempt_ids(const ViewScope& scope) {
  std::vector<std::string> ids;
  ids.reserve(scope.decisions.size());
  for (const DecisionRow* d : scope.decisions) ids.push_back(d->attempt_id);
  return ids;
}

std::vector<ProjectCard> project_cards(const ViewScope& scope, const StateViewInput& input) {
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
  figures.lanes = lane_views(scope, facts, settings);
  figures.kpis = key_figures(scope, figures.lanes, clock);
  figures.projects = project_cards(scope, input);
  fill_rollups(scope, figures);
  figures.watcher_live = input.watch_live && facts.canary_found;
  figures.ide_hook_live = heartbeat_counts(facts.cursor_heartbeat, input.project) ||
                          heartbeat_counts(facts.claude_heartbeat, input.project);
  figures.org_name = org_display_name(settings.org, input.watch_root);
  figures.environment = gateway_profile_label(settings.profile);
  figures.custody = custody_sentence(settings.custody, figures.environment);
  figures.protect_observed = protect_observed(scope);
  figures.protect_unlocked = figures.protect_observed >= service::kProtectThreshold;
  // The series is measured after the key figures, with the clock read again.
  figures.series = build_series(scope.start, clock(), scope.decisions);
  return figures;
}

void write_state_view(Spool& spool, const ViewScope& scope, const ViewFacts& facts,
                      const StateViewInput& input, const ViewSettings& settings,
                      const StateFigures& figures) {
  std::string& out = spool.out();
  Object view(out);
  {
    Object product(view.key("product"));
    put_string(product.key("name"), "Zoltware");
    put_string(product.key("line"), "ZOLT");
    put_string(product.key("promise"), "A trust system for agent actions.");
    product.end();
  }
  {
    Object org(view.key("org"));
    put_string(org.key("name"), figures.org_name);
    put_string(org.key("environment"), figures.environment);
    put_string(org.key("custody"), figures.custody);
    org.end();
  }
  put_string(view.key("range"), scope.window.label);
  put_int(view.key("range_hours"), scope.window.seconds / 3600);
  put_string(view.key("mode"), scope.project ? facts.mode.name() : "observe");
  if (scope.project && facts.mode_operator) {
    put_string(view.key("mode_operator"), *facts.mode_operator);
  } else {
    view.key("mode_operator") += "null";
  }
  put_string(view.key("watch_root"), input.watch_root);
  put_bool(view.key("watch_live"), input.watch_live);
  put_bool(view.key("github_vault"), input.github_vault);
  put_optional(view.key("github_login"), input.github_login, put_string);
  put_optional(view.key("selected_project"), input.project, put_string);
  {
    Array list(view.key("protected_action_classes"));
    if (scope.project) {
      for (const std::string& name : facts.protected_classes) put_string(list.item(), name);
    }
    list.end();
  }
  put_int(view.key("promotion_threshold"), settings.promotion_threshold);
  {
    Object signing(view.key("signing"));
    put_string(signing.key("key_id"), settings.hmac_key_id);
    put_bool(signing.key("local_dev"), settings.local_dev);
    put_string(signing.key("note"), settings.local_dev
                                        ? "Proof is stored here. Rotate signing before you go live."
                                        : "Signing key is set.");
    signing.end();
  }
  {
    Object gate(view.key("protect_gate"));
    put_int(gate.key("observed"), figures.protect_observed);
    put_int(gate.key("threshold"), service::kProtectThreshold);
    put_bool(gate.key("unlocked"), figures.protect_unlocked);
    gate.end();
  }
  put_kpis(view.key("kpis"), figures.kpis);
  put_series(view.key("series"), figures.series);
  {
    Array list(view.key("projects"));
    for (const ProjectCard& card : figures.projects) put_project_card(list.item(), card);
    list.end();
  }
  put_observation(view.key("observation"), scope.selected);
  {
    Object o(view.key("rollups"));
    put_rollup(o.key("code"), figures.code, "blue",
               "Review changed source where judgment affects product behavior.");
    put_rollup(o.key("data"), figures.data, "purple",
               "Regulated-data surfaces are path-derived and always require human review.");
    put_rollup(o.key("risk"), figures.risk, "amber",
               "Keep IAM, secrets, dependencies, automation and deploy under human control.");
    o.end();
  }
  {
    Object o(view.key("capture_health"));
    put_bool(o.key("watcher_live"), figures.watcher_live);
    put_bool(o.key("ide_hook_live"), figures.ide_hook_live);
    put_bool(o.key("github_connector_configured"), input.github_vault);
    o.end();
  }
  {
    Array list(view.key("lanes"));
    for (const LaneView& lane : figures.lanes) {
      put_lane_view(list.item(), lane);
      spool.spill();
    }
    list.end();
  }
  put_texts(spool, view.key("pending"), scope.pending);
  put_texts(spool, view.key("decisions"), scope.decisions);
  put_map(view.key("explanations"), facts.explanations,
          [&](std::string& s, const std::string& text) {
            put_string(s, text);
            spool.spill();
          });
  put_bool(view.key("explanations_enabled"), facts.explanations_enabled);
  put_texts(spool, view.key("receipts"), scope.receipts);
  put_texts(spool, view.key("transitions"), scope.rows->transitions);
  {
    Object o(view.key("metrics"));
    put_int(o.key("blocked"), figures.kpis.blocked);
    put_int(o.key("lanes"), uint64_t{scope.lanes.size()});
    put_int(o.key("pending"), uint64_t{scope.pending.size()});
    put_int(o.key("receipts"), uint64_t{scope.receipts.size()});
    o.end();
  }
  view.end();
}

}  // namespace quor::control_plane
