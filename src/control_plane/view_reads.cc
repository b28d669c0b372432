/*
 * Reads what the state view shows, from the store and from the gateway's Runtime. read_rows turns
 * each table's list into shared, immutable view rows through one generic helper. read_moment_facts
 * fills ViewFacts and StateViewInput from the Runtime's per-project and connector reads.
 * read_explanations adds stored explanations, but only when the scope holds decisions. The caller
 * fixes the moment at which these reads happen.
 */
#include "control_plane/view_reads.h"

#include <memory>
#include <utility>

#include "service/github_access.h"

namespace quor::control_plane {
namespace {

// The rows of a list read, each made into a view row; none when the read failed.
template <class Row, class Records, class Make>
RowList<Row> rows_of(Records records, Make make) {
  RowList<Row> rows;
  // A read whose result tests false gives an empty list rather than an error.
  if (!records) return rows;
  auto& list = [&]() -> auto& {
    // Some reads return a wrapper with a records member and others return the list itself; this
    // picks the list either way at compile time.
    if constexpr (requires { records->records; }) {
      return records->records;
    } else {
      return *records;
    }
  }
  ();
  rows.reserve(list.size());
  // Records is owned by value here, so each record is moved into make; the reserve keeps the row
  // list to one allocation.
  for (auto& record : list) rows.push_back(std::make_shared<const Row>(make(std::move(record))));
  return rows;
}

// Identity maker for the tables whose view row is the stored record itself, here projects and
// lanes.
template <class T>
T same(T record) {
  return record;
}

}  // namespace

ViewRows read_rows(const store::Store& store) {
  ViewRows rows;
  rows.envelopes = rows_of<EnvelopeFacts>(
      store.list_envelopes(),
      [](const records::CanonicalActionEnvelope& e) { return envelope_facts(e); });
  rows.decisions = rows_of<DecisionRow>(
      store.list_decisions(), [](const records::GatewayDecision& d) { return decision_row(d); });
  rows.receipts = rows_of<ReceiptRow>(
      store.list_receipts(), [](const records::ReceiptChain& c) { return receipt_row(c); });
  rows.escrow = rows_of<PendingRow>(
      store.list_escrow(), [](records::EscrowRecord e) { return pending_row(std::move(e)); });
  rows.projects =
      rows_of<records::ProjectRecord>(store.list_projects(), same<records::ProjectRecord>);
  rows.lanes = rows_of<records::SkillLane>(store.list_lanes(), same<records::SkillLane>);
  rows.transitions = rows_of<TransitionRow>(
      store.list_transitions(),
      [](const records::AutonomyTransition& t) { return transition_row(t); });
  return rows;
}

void read_moment_facts(const runtime::Runtime& rt, const service::ServiceConfig& config,
                       bool app_configured, ViewFacts& facts, StateViewInput& input) {
  if (input.project) {
    const std::string& project = *input.project;
    auto mode = rt.mode(project);
    // A mode read that does not succeed becomes no mode, leaving the card's default.
    facts.mode = mode ? std::optional(*mode) : std::nullopt;
    facts.mode_operator = rt.mode_operator(project);
    if (auto classes = rt.protected_classes(project)) facts.protected_classes = std::move(*classes);
    // Without a selected project, the canary looked up is the latest one, whatever its project.
    facts.canary_found = rt.capture().canary(std::string_view(project)).has_value();
  } else {
    facts.canary_found = rt.capture().canary(std::nullopt).has_value();
  }
  facts.cursor_heartbeat = rt.capture().connector_heartbeat("cursor_hook");
  facts.claude_heartbeat = rt.capture().connector_heartbeat("claude_hook");
  facts.explanations_enabled = rt.explanations_enabled();
  input.github_login = rt.github().login();
  // A GitHub credential counts as available when the App is configured or a development token is
  // found for this runtime and config.
  input.github_vault = app_configured || service::development_token(rt, config).has_value();
}

void read_explanations(const store::Store& store, const ViewScope& scope, ViewFacts& facts) {
  // With no decisions in scope, the read is skipped and the facts' explanations stay as they were.
  if (!scope.decisions.empty()) {
    facts.explanations = runtime::read_explanations(store, scoped_attempt_ids(scope));
  }
}

}  // namespace quor::control_plane
