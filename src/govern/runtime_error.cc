#include "govern/runtime_error.h"

#include <cstdint>
#include <utility>

#include "govern/text_util.h"
#include "util/utf8.h"

namespace quor::govern {
namespace {

// Characters a debug string shows as \u{..}: controls, and invisible format and combining
// characters that would otherwise change how the surrounding text reads.
bool needs_unicode_escape(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  if (cp == 0xAD || cp == 0xFEFF) return true;
  if (cp >= 0x300 && cp <= 0x36F) return true;    // combining diacritical marks
  if (cp >= 0x200B && cp <= 0x200F) return true;  // zero-width and direction marks
  if (cp >= 0x2028 && cp <= 0x202E) return true;  // separators and embeddings
  if (cp >= 0x2060 && cp <= 0x2064) return true;  // word joiner and invisible operators
  return false;
}

// "\u{" + lowercase hex without leading zeros + "}".
void append_unicode_escape(std::string& out, char32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  int shift = 20;
  while (shift > 0 && ((cp >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
  out += '}';
}

}  // namespace

void append_debug_string(std::string& out, std::string_view text) {
  out += '"';
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t len = util::utf8_sequence_length(text, pos);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      pos += util::utf8_maximal_subpart(text, pos);
      continue;
    }
    const char32_t cp = decode_utf8(text, pos, len);
    switch (cp) {
      case U'\0':
        out += "\\0";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'"':
        out += "\\\"";
        break;
      default:
        if (needs_unicode_escape(cp)) {
          append_unicode_escape(out, cp);
        } else {
          out.append(text.substr(pos, len));
        }
    }
    pos += len;
  }
  out += '"';
}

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
RuntimeError RuntimeError::signing_key() { return RuntimeError(Kind::kSigningKey, {}, {}); }
RuntimeError RuntimeError::store(std::string text) {
  return RuntimeError(Kind::kStore, std::move(text), {});
}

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
  return text_;
}

std::string RuntimeError::debug() const {
  std::string out;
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

std::optional<std::string_view> RuntimeError::source() const {
  if (kind_ == Kind::kSerialization) return std::string_view(text_);
  return std::nullopt;
}

}  // namespace quor::govern
