#pragma once

// What the state view keeps of each stored row: only the facts it uses and, for the rows it
// answers, the text it answers. Never a payload: an envelope leaves only its facts, and a held
// record's envelope carries the attempt's summary in place of its payload.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "records/chain.h"
#include "records/decision.h"
#include "records/enums.h"
#include "records/envelope.h"
#include "records/project.h"
#include "records/skill.h"
#include "records/timestamp.h"

namespace quor::control_plane {

// One stored envelope.
struct EnvelopeFacts {
  std::string attempt_id;
  std::string project_key;  // runtime::envelope_project_key
  std::string skill_id;     // skill::skill_id_for
  records::ActionClass action_class;
  bool data_surfaces = false;  // the payload's "data_surfaces" is an array with an element
};

// One decisions row.
struct DecisionRow {
  std::string attempt_id;
  records::Timestamp received_at;  // the attempt's arrival, from its receipt
  records::DecisionStatus status;
  std::optional<records::DecisionStatus> advisory;
  std::string skill_id;
  std::string json;  // the typed form, keys in declared order
};

// One receipts row (one signing of a chain).
struct ReceiptRow {
  std::string attempt_id;
  records::Timestamp received_at;
  std::optional<records::Timestamp> approved_at;  // reviewed_at of an approving review
  bool executed = false;                          // an execution part is present
  std::string json;                               // the typed form
};

// One escrow row as the view shows it.
struct PendingRow {
  std::string attempt_id;
  records::Timestamp received_at;
  std::string project_key;  // of its own envelope, payload and all
  bool to_github = false;   // approving it sends the write to GitHub (records::releases_to_github)
  // The typed form, with the envelope's payload replaced by a copy of the attempt receipt's
  // metadata.
  std::string json;
};

// One transitions row.
struct TransitionRow {
  std::string json;  // the untyped form: keys sorted at every depth
};

EnvelopeFacts envelope_facts(const records::CanonicalActionEnvelope& envelope);
DecisionRow decision_row(const records::GatewayDecision& decision);
ReceiptRow receipt_row(const records::ReceiptChain& chain);
// Consumes the record: its payload is dropped here.
PendingRow pending_row(records::EscrowRecord escrow);
TransitionRow transition_row(const records::AutonomyTransition& transition);

template <class T>
using RowList = std::vector<std::shared_ptr<const T>>;

// What a narrow read (one project, through the store's index) counts in the store instead of
// in the lists, which then hold only the project's rows.
struct StoreCounts {
  std::unordered_map<std::string, uint64_t> writes_by_project;   // decisions in the window
  std::unordered_map<std::string, uint64_t> pending_by_project;  // escrow rows of any age
  uint64_t project_receipts = 0;  // receipt rows of the selected project, of any age
  std::unordered_set<std::string> skill_ids_seen;  // of the selected project's envelopes
};

// The figures of a narrowed view (a limit on its lists), counted by the store over the whole
// window and project, so that the lists can hold only the newest rows.
struct StoreFigures {
  uint32_t limit = 0;  // the most rows a list holds
  // Decisions in scope.
  uint64_t decisions = 0;
  uint64_t held = 0;         // status or advisory REVIEW_REQUIRED
  uint64_t blocked = 0;      // status BLOCK
  uint64_t would_block = 0;  // status or advisory BLOCK
  struct Point {
    uint64_t observed = 0;
    uint64_t held = 0;
    uint64_t blocked = 0;  // status or advisory BLOCK
  };
  std::array<Point, 12> series;
  records::Timestamp series_now;  // the series' second clock reading, its bucket's end
  // Decisions with a known envelope, by (decision skill id, envelope action class name).
  std::map<std::pair<std::string, std::string>, uint64_t> seen_by_lane;
  uint64_t code_writes = 0;
  uint64_t risk_writes = 0;
  uint64_t data_writes = 0;
  // Receipt rows in scope.
  uint64_t receipts = 0;
  uint64_t released = 0;  // approved and executed
  std::optional<int64_t> time_to_sign_ms_p50;
  // Held attempts in scope.
  uint64_t pending = 0;
  uint64_t pending_awaiting_github = 0;              // approved, waiting for GitHub
  std::optional<records::Timestamp> oldest_pending;  // the earliest arrival
};

// Every readable row of every table the view reads, in the store's order. Rows are shared and
// immutable, so a list outlives the cache that lent it.
struct ViewRows {
  RowList<EnvelopeFacts> envelopes;
  RowList<DecisionRow> decisions;
  RowList<ReceiptRow> receipts;
  RowList<PendingRow> escrow;
  RowList<records::ProjectRecord> projects;
  RowList<records::SkillLane> lanes;
  RowList<TransitionRow> transitions;
  // Set by a narrow read; then decisions, receipts and escrow hold only the selected project's
  // rows from the window's start on, and envelopes the facts of those decisions.
  std::optional<StoreCounts> counted;
  // Set by a narrowed read; then decisions, receipts and escrow hold only the newest rows in
  // scope (at most figured->limit each, in the store's order), and envelopes none.
  std::optional<StoreFigures> figured;
};

}  // namespace quor::control_plane
