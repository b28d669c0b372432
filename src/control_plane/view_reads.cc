#include "control_plane/view_reads.h"

#include <memory>
#include <utility>

namespace quor::control_plane {
namespace {

// The rows of a list read, each made into a view row; none when the read failed.
template <class Row, class Records, class Make>
RowList<Row> rows_of(Records records, Make make) {
  RowList<Row> rows;
  if (!records) return rows;
  auto& list = [&]() -> auto& {
    if constexpr (requires { records->records; }) {
      return records->records;
    } else {
      return *records;
    }
  }
  ();
  rows.reserve(list.size());
  for (auto& record : list) rows.push_back(std::make_shared<const Row>(make(std::move(record))));
  return rows;
}

template <class T>
T same(T record) {
  return record;
}

}  // namespace

ViewRows read_rows(const runtime::Runtime& rt) {
  ViewRows rows;
  rows.envelopes = rows_of<EnvelopeFacts>(
      rt.store().list_envelopes(),
      [](const records::CanonicalActionEnvelope& e) { return envelope_facts(e); });
  rows.decisions = rows_of<DecisionRow>(
      rt.list_decisions(), [](const records::GatewayDecision& d) { return decision_row(d); });
  rows.receipts = rows_of<ReceiptRow>(
      rt.list_receipts(), [](const records::ReceiptChain& c) { return receipt_row(c); });
  rows.escrow = rows_of<PendingRow>(
      rt.list_escrow(), [](records::EscrowRecord e) { return pending_row(std::move(e)); });
  rows.projects = rows_of<records::ProjectRecord>(rt.list_projects(), same<records::ProjectRecord>);
  rows.lanes = rows_of<records::SkillLane>(rt.list_lanes(), same<records::SkillLane>);
  rows.transitions = rows_of<TransitionRow>(
      rt.list_transitions(),
      [](const records::AutonomyTransition& t) { return transition_row(t); });
  return rows;
}

ViewFacts read_facts(const runtime::Runtime& rt, const ViewScope& scope) {
  ViewFacts facts;
  if (scope.project) {
    const std::string& project = *scope.project;
    if (auto mode = rt.mode(project)) facts.mode = *mode;
    facts.mode_operator = rt.mode_operator(project);
    if (auto classes = rt.protected_classes(project)) facts.protected_classes = std::move(*classes);
    facts.canary_found = rt.capture_canary(std::string_view(project)).has_value();
  } else {
    facts.canary_found = rt.capture_canary(std::nullopt).has_value();
  }
  facts.cursor_heartbeat = rt.connector_heartbeat("cursor_hook");
  facts.claude_heartbeat = rt.connector_heartbeat("claude_hook");
  if (!scope.decisions.empty()) facts.explanations = rt.explanations(scoped_attempt_ids(scope));
  return facts;
}

}  // namespace quor::control_plane
