/*
 * Builds the view's slim row types from stored records. Each row keeps only the ids, timestamps
 * and flags the view sorts and counts by, plus, for decisions, receipts, escrow and transitions,
 * the JSON text the view answers with.
 */
#include "control_plane/view_rows.h"

#include <utility>

#include "canonical/json_writer.h"
#include "runtime/project_key.h"
#include "skill/lanes.h"

namespace quor::control_plane {

EnvelopeFacts envelope_facts(const records::CanonicalActionEnvelope& envelope) {
  EnvelopeFacts facts;
  facts.attempt_id = envelope.attempt_id;
  facts.project_key = runtime::envelope_project_key(envelope);
  facts.skill_id = skill::skill_id_for(envelope);
  facts.action_class = envelope.action_class;
  // Only a flag is kept; the payload itself does not reach the view.
  facts.data_surfaces = records::payload_has_data_surfaces(envelope.payload);
  return facts;
}

DecisionRow decision_row(const records::GatewayDecision& decision) {
  DecisionRow row;
  row.attempt_id = decision.attempt_id;
  row.received_at = decision.receipt.attempt.received_at;
  row.status = decision.status;
  row.advisory = decision.advisory;
  row.skill_id = decision.skill_id;
  decision.write_json(row.json);
  return row;
}

ReceiptRow receipt_row(const records::ReceiptChain& chain) {
  ReceiptRow row;
  row.attempt_id = chain.attempt.attempt_id;
  row.received_at = chain.attempt.received_at;
  // approved_at is set only when a review exists and approved; a rejecting review leaves it empty.
  if (chain.review && chain.review->approved) row.approved_at = chain.review->reviewed_at;
  row.executed = chain.execution.has_value();
  chain.write_json(row.json);
  return row;
}

PendingRow pending_row(records::EscrowRecord escrow) {
  PendingRow row;
  row.attempt_id = escrow.attempt_id;
  row.received_at = escrow.receipt.attempt.received_at;
  // The key comes from the real payload, before it is replaced.
  row.project_key = runtime::envelope_project_key(escrow.envelope);
  row.to_github = records::releases_to_github(escrow);
  // Both derived fields above are taken before this swap; after it, the JSON written below carries
  // the attempt's metadata in place of the payload.
  escrow.envelope.payload = escrow.receipt.attempt.metadata;
  escrow.write_json(row.json);
  return row;
}

TransitionRow transition_row(const records::AutonomyTransition& transition) {
  // Transitions go through the untyped value and the compact writer, so their keys come out
  // sorted, unlike the typed rows above.
  return TransitionRow{canonical::to_compact_json(transition.to_value())};
}

}  // namespace quor::control_plane
