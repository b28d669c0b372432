#pragma once

// The outcome of evaluating one attempt, and the escrow record of an attempt held for review.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "canonical/json_reader.h"
#include "records/chain.h"
#include "records/codec.h"
#include "records/enums.h"
#include "records/envelope.h"
#include "records/json_names.h"

namespace quor::records {

struct GatewayDecision {
  static constexpr std::string_view kTypeName = "GatewayDecision";

  DecisionStatus status;
  std::string attempt_id;
  std::optional<std::string> review_url;  // present exactly when the attempt is in escrow
  std::string reason;
  ReceiptChain receipt;
  GatewayMode mode;
  // The policy's verdict when the decision was not enforced (status then reads ALLOW).
  // Left out of both written forms when absent.
  std::optional<DecisionStatus> advisory;
  std::string skill_id;
  AuthorityState autonomy_state;
  bool executed = false;

  static std::span<const FieldSpec<GatewayDecision>> fields();

  Json to_value() const;
  void write_json(std::string& out) const;
  // A decisions row (text only).
  static JsonResult<GatewayDecision> from_json(std::string_view input);
};

// Written compactly and read back only; there is no value form.
struct EscrowRecord {
  static constexpr std::string_view kTypeName = "EscrowRecord";

  std::string attempt_id;
  std::string review_url;
  ReleaseMode release_mode;
  CanonicalActionEnvelope envelope;
  ReceiptChain receipt;
  bool binds_execution = true;  // also the read default

  static std::span<const FieldSpec<EscrowRecord>> fields();

  void write_json(std::string& out) const;
  // An escrow row: decrypted bytes or, for a row stored before encryption, its text.
  static JsonResult<EscrowRecord> from_json(std::string_view input);
};

// The one rule of the writes that wait for GitHub. A held write goes to GitHub once approved
// when it binds execution and names a GitHub repository (names_github_repository); any other
// approval is closed locally. An approved write of that kind that is still held waits for
// GitHub (its release failed, or has not been retried).
bool releases_to_github(const EscrowRecord& escrow);
bool awaits_github(const EscrowRecord& escrow);

}  // namespace quor::records
