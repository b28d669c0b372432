#pragma once

// The four receipts of an attempt. They travel only inside a ReceiptChain: the attempt
// receipt and the policy decision open every chain, the review and execution receipts are
// added later. Readers accept any text in a text field; content is the builders' business.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "canonical/json.h"
#include "canonical/json_reader.h"
#include "records/codec.h"
#include "records/enums.h"
#include "records/json_names.h"
#include "records/timestamp.h"

namespace quor::records {

// The attempt arrived, bound to the digest of its exact payload.
struct AttemptReceipt {
  static constexpr std::string_view kTypeName = "AttemptReceipt";

  std::string schema;
  std::string attempt_id;
  std::string payload_digest;
  std::string tool_schema_hash;
  Timestamp received_at;
  Json metadata;  // opaque; a missing key or array element reads as null

  static std::span<const FieldSpec<AttemptReceipt>> fields();

  Json to_value() const;
  void write_json(std::string& out) const;
  static JsonResult<AttemptReceipt> from_json(std::string_view input);
  void fmt_debug(std::string& out) const;
};

// The policy's verdict on the attempt.
struct PolicyDecision {
  static constexpr std::string_view kTypeName = "PolicyDecision";

  std::string schema;
  std::string decision_id;
  std::string attempt_id;
  DecisionStatus status;
  std::string reason;
  std::string policy_id;
  std::string policy_version;
  AuthorityState authority_state;
  std::string payload_digest;
  std::optional<Timestamp> expires_at;  // written as null when absent

  static std::span<const FieldSpec<PolicyDecision>> fields();

  Json to_value() const;
  void write_json(std::string& out) const;
  static JsonResult<PolicyDecision> from_json(std::string_view input);
  PolicyDecision clone() const { return *this; }
  void fmt_debug(std::string& out) const;
};

// A reviewer's approval or rejection of a held attempt.
struct ReviewReceipt {
  static constexpr std::string_view kTypeName = "ReviewReceipt";

  std::string schema;
  std::string review_id;
  std::string attempt_id;
  std::string reviewer_id;
  bool approved = false;
  std::string reason;
  std::string payload_digest;
  Timestamp reviewed_at;

  static std::span<const FieldSpec<ReviewReceipt>> fields();

  Json to_value() const;
  void write_json(std::string& out) const;
  static JsonResult<ReviewReceipt> from_json(std::string_view input);
  void fmt_debug(std::string& out) const;
};

// An approved held write was carried out.
struct ExecutionReceipt {
  static constexpr std::string_view kTypeName = "ExecutionReceipt";

  std::string schema;
  std::string execution_id;
  std::string attempt_id;
  std::string executor;
  std::string payload_digest;
  Timestamp executed_at;
  // Three states: absent (the member is left out of both forms), present with a JSON null
  // (written as null, but reads back as absent), present with any other value.
  std::optional<Json> detail;

  static std::span<const FieldSpec<ExecutionReceipt>> fields();

  Json to_value() const;
  void write_json(std::string& out) const;
  static JsonResult<ExecutionReceipt> from_json(std::string_view input);
  void fmt_debug(std::string& out) const;
};

}  // namespace quor::records
