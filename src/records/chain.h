#pragma once

// The sealed record of one attempt's life, and the signature over its digest. Sealing (empty
// receipt_digest and no signature while the digest is taken) is the governance engine's job;
// these records neither check nor compute digests or signatures.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "canonical/json.h"
#include "canonical/json_reader.h"
#include "records/codec.h"
#include "records/json_names.h"
#include "records/receipts.h"

namespace quor::records {

struct ReceiptSignature {
  static constexpr std::string_view kTypeName = "ReceiptSignature";

  std::string algorithm;  // "HMAC-SHA256"
  std::string key_id;
  std::string value;  // "hmac:" + 64 lowercase hex digits

  static std::span<const FieldSpec<ReceiptSignature>> fields();

  Json to_value() const;
  void write_json(std::string& out) const;
  static JsonResult<ReceiptSignature> from_json(std::string_view input);
  void fmt_debug(std::string& out) const;
};

struct ReceiptChain {
  static constexpr std::string_view kTypeName = "ReceiptChain";

  AttemptReceipt attempt;
  PolicyDecision policy_decision;
  std::optional<ReviewReceipt> review;
  std::optional<ExecutionReceipt> execution;
  std::optional<std::string> previous_receipt_digest;  // absent for the gateway's first chain
  std::string receipt_digest;                          // empty while the chain is being sealed
  std::optional<ReceiptSignature> signature;

  static std::span<const FieldSpec<ReceiptChain>> fields();

  // All seven members, absent parts as null: the input of the chain digest.
  Json to_value() const;
  void write_json(std::string& out) const;
  static JsonResult<ReceiptChain> from_json(std::string_view input);
  ReceiptChain clone() const { return *this; }
  void fmt_debug(std::string& out) const;
};

}  // namespace quor::records
