#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/debug_text.h"
#include "util/error_code.h"

namespace quor::govern {

// The one error value of every Runtime operation. A kind and the texts it
// carries; the display form reaches operators verbatim as {"error": text}, the debug form is
// printed after "Error: " when start-up fails.
class RuntimeError {
 public:
  // The seven variants, in their fixed order.
  enum class Kind {
    kMissingRule,            // carries the action-class name
    kEscrowNotFound,         // carries the attempt id
    kPayloadDigestMismatch,  // carries expected (escrowed) then actual (submitted) digest
    kNotApproved,            // carries the attempt id
    kSerialization,          // carries the JSON writer's error text
    kSigningKey,             // carries nothing
    kStore,                  // carries a text: store failures and lane/vault refusals
  };

  static RuntimeError missing_rule(std::string class_name);
  static RuntimeError escrow_not_found(std::string attempt_id);
  static RuntimeError payload_digest_mismatch(std::string expected, std::string actual);
  static RuntimeError not_approved(std::string attempt_id);
  static RuntimeError serialization(std::string json_error);
  static RuntimeError signing_key();
  // A refusal carried as a store text (lanes, vault, blank names): kind invalid.
  static RuntimeError store(std::string text);
  // A failure of the store itself, or a record it does not hold (not_found), with its kind.
  static RuntimeError store(util::ErrorCode code, std::string text);

  Kind kind() const { return kind_; }
  // For Store: what kind of store failure (invalid for refusals, not_found for a missing
  // record); nothing for other kinds.
  std::optional<util::ErrorCode> store_code() const {
    if (kind_ != Kind::kStore) return std::nullopt;
    return code_;
  }
  // The carried text: class name, attempt id, expected digest, JSON error or store text;
  // empty for SigningKey.
  const std::string& text() const { return text_; }
  // The submitted payload's digest of PayloadDigestMismatch; empty for every other kind.
  const std::string& actual() const { return actual_; }

  // Display form: "no policy rule for action class deploy", "attempt a-1 is not in escrow",
  // "payload digest mismatch: expected X, got Y", "attempt a-1 was not approved",
  // "serialization failed: <json error>", "signing key failed", or the Store text unchanged.
  std::string to_string() const;

  // Debug form, structural:
  //   MissingRule("deploy")   EscrowNotFound("a-1")   NotApproved("a-1")   Store("text")
  //   PayloadDigestMismatch { expected: "X", actual: "Y" }
  //   Serialization(Error("<json error>", line: 0, column: 0))   SigningKey
  // Texts are quoted and escaped as debug strings (\" \\ \n \r \t \0, \u{..} for control and
  // invisible characters). A writer error has no position, so line and column are 0.
  std::string debug() const;

  // The underlying error: the JSON writer's error text for Serialization, nothing otherwise.
  std::optional<std::string_view> source() const;

 private:
  RuntimeError(Kind kind, std::string text, std::string actual,
               util::ErrorCode code = util::ErrorCode::kInvalid)
      : kind_(kind), code_(code), text_(std::move(text)), actual_(std::move(actual)) {}

  Kind kind_;
  util::ErrorCode code_;
  std::string text_;
  std::string actual_;
};

using util::append_debug_string;

}  // namespace quor::govern
