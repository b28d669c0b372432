/*
 * Builds RuntimeError values through one factory per kind and renders them in two forms. to_string
 * gives the operator-facing sentence, and debug gives a structural form with each text quoted and
 * escaped by append_debug_string. Only PayloadDigestMismatch fills the second text. Only the
 * two-argument store factory sets a code other than the constructor's default kInvalid.
 */
#include "govern/runtime_error.h"

#include <cstdint>
#include <utility>

#include "govern/text_util.h"
#include "util/utf8.h"

namespace quor::govern {

RuntimeError RuntimeError::missing_rule(std::string class_name) {
  return RuntimeError(Kind::kMissingRule, std::move(class_name), {});
}
RuntimeError RuntimeError::escrow_not_found(std::string attempt_id) {
  return RuntimeError(Kind::kEscrowNotFound, std::move(attempt_id), {});
}
RuntimeError RuntimeError::payload_digest_mismatch(std::string expected, std::string actual) {
  return RuntimeError(Kind::kPayloadDigestMismatch, std::move(expected), std::move(actual));
}
RuntimeError RuntimeError::not_approved(std::string attempt_id) {
  return RuntimeError(Kind::kNotApproved, std::move(attempt_id), {});
}
RuntimeError RuntimeError::serialization(std::string json_error) {
  return RuntimeError(Kind::kSerialization, std::move(json_error), {});
}
// SigningKey carries no text, so text() is empty and both renderings are fixed strings.
RuntimeError RuntimeError::signing_key() { return RuntimeError(Kind::kSigningKey, {}, {}); }
RuntimeError RuntimeError::store(std::string text) {
  return RuntimeError(Kind::kStore, std::move(text), {});
}

// The code is kept for store_code(); the one-argument overload leaves it at kInvalid.
RuntimeError RuntimeError::store(util::ErrorCode code, std::string text) {
  return RuntimeError(Kind::kStore, std::move(text), {}, code);
}

// Store adds no prefix, so a refusal text reaches the operator exactly as written.
std::string RuntimeError::to_string() const {
  switch (kind_) {
    case Kind::kMissingRule:
      return "no policy rule for action class " + text_;
    case Kind::kEscrowNotFound:
      return "attempt " + text_ + " is not in escrow";
    case Kind::kPayloadDigestMismatch:
      return "payload digest mismatch: expected " + text_ + ", got " + actual_;
    case Kind::kNotApproved:
      return "attempt " + text_ + " was not approved";
    case Kind::kSerialization:
      return "serialization failed: " + text_;
    case Kind::kSigningKey:
      return "signing key failed";
    case Kind::kStore:
      return text_;
  }
  // Reached only if kind_ holds a value outside the seven enumerators.
  return text_;
}

std::string RuntimeError::debug() const {
  std::string out;
  // Shared by the four kinds rendered as Name("text"); MissingRule with text deploy gives
  // MissingRule("deploy").
  const auto one = [&](std::string_view name) {
    out += name;
    out += '(';
    append_debug_string(out, text_);
    out += ')';
  };
  switch (kind_) {
    case Kind::kMissingRule:
      one("MissingRule");
      break;
    case Kind::kEscrowNotFound:
      one("EscrowNotFound");
      break;
    case Kind::kNotApproved:
      one("NotApproved");
      break;
    case Kind::kStore:
      one("Store");
      break;
    case Kind::kPayloadDigestMismatch:
      out += "PayloadDigestMismatch { expected: ";
      append_debug_string(out, text_);
      out += ", actual: ";
      append_debug_string(out, actual_);
      out += " }";
      break;
    case Kind::kSerialization:
      out += "Serialization(Error(";
      append_debug_string(out, text_);
      out += ", line: 0, column: 0))";
      break;
    case Kind::kSigningKey:
      out += "SigningKey";
      break;
  }
  return out;
}

// The view points into text_, so it is valid only while this error lives.
std::optional<std::string_view> RuntimeError::source() const {
  if (kind_ == Kind::kSerialization) return std::string_view(text_);
  return std::nullopt;
}

}  // namespace quor::govern
