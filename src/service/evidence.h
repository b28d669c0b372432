#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "canonical/json.h"
#include "records/decision.h"
#include "service/error.h"
#include "service/services.h"

namespace quor::service {

inline constexpr std::string_view kEvidenceSchema = "zolt.evidence_export.v1";
// Exports written at the same time; a further one is refused (unavailable) with
// kTooManyExportsText.
inline constexpr unsigned kMaxConcurrentExports = 4;
inline constexpr std::string_view kTooManyExportsText =
    "4 evidence exports are already running; try again when one has finished";

// A held write as the export shows it: its review link, release mode and chain, never its
// envelope.
canonical::Json evidence_review_item(const records::EscrowRecord& record);

// The evidence document an auditor checks the gateway's decisions against: every decision,
// receipt chain, lane and transition, the pending reviews and each project's mode and
// protected classes, keys sorted at every level, written compactly.
//
// It is read from one snapshot of the database, begun while the runtime lock is held for a
// moment (so every group commit is durable first and no operation is half done), then read off
// the lock on a connection of its own: decisions go on meanwhile. A first pass reads every row
// and checks it; an audit record is never exported incomplete, so a failed read, or a row that
// does not read, fails the export (internal) naming the table and the row, before anything is
// written. Then the document is written a piece at a time from the same snapshot to an
// unlinked temporary file, so memory holds a piece, not the document, and the snapshot ends
// before the first byte is sent: however slowly the client reads, it holds no snapshot (nor a
// growing SQLite log) meanwhile. The answer is then read back from the file, a piece at a time.
// A temporary file that cannot be made or written refuses the export (unavailable). An
// in-memory database has no second connection: there the document is read and written under
// the lock, as it is small.
class EvidenceExport {
 public:
  static constexpr size_t kPieceBytes = 64 * 1024;  // about, per piece

  struct State;
  explicit EvidenceExport(std::unique_ptr<State> state);
  ~EvidenceExport();
  EvidenceExport(const EvidenceExport&) = delete;
  EvidenceExport& operator=(const EvidenceExport&) = delete;

  // Appends the next piece of the document to `out`: true while more follows, false with the
  // last piece. An error (the temporary file could no longer be read) leaves the document
  // unfinished.
  std::expected<bool, std::string> next(std::string& out);

 private:
  std::unique_ptr<State> state_;
};

// Takes one of the kMaxConcurrentExports places (held until the export is destroyed), begins
// the snapshot, checks every row and writes the document to its temporary file.
ServiceResult<std::unique_ptr<EvidenceExport>> export_evidence(Services& services);

}  // namespace quor::service
