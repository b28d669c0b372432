/*
 * Implements the refusals that guard read_json_body. refuse_before_parse checks the Content-Type
 * and the size before any parsing. refuse_body maps a reader failure to 400 or 422 with a prefixed
 * message. is_json_content_type parses the media type by hand: it splits the essence at the first
 * ';', requires type and subtype to be tokens and each non-empty parameter to be token=value, then
 * matches case-insensitively.
 */
#include "api/body_reader.h"

#include <optional>
#include <string>

namespace quor::api {
namespace {

// ASCII-only folding, independent of locale: only A to Z change.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// An RFC 9110 token character.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  // A header value is visible ASCII, blanks and tabs.
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Rejects control characters other than tab, DEL, and every byte at or above 0x80.
    if ((byte < 0x20 && c != '\t') || byte >= 0x7f) return false;
  }
  const size_t semicolon = value.find(';');
  const std::string_view essence = trim_ows(value.substr(0, semicolon));
  const size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype)) return false;
  // Parameters, when present, are name=value pairs.
  if (semicolon != std::string_view::npos) {
    std::string_view rest = value.substr(semicolon + 1);
    while (true) {
      const size_t next = rest.find(';');
      const std::string_view param = trim_ows(rest.substr(0, next));
      if (!param.empty()) {
        const size_t eq = param.find('=');
        // A parameter needs a token name and a non-empty value, so "charset=" fails; empty
        // segments such as ";;" are skipped.
        if (eq == std::string_view::npos || !is_token(param.substr(0, eq)) ||
            eq + 1 == param.size()) {
          return false;
        }
      }
      if (next == std::string_view::npos) break;
      rest.remove_prefix(next + 1);
    }
  }
  if (lower(type) != "application") return false;
  const std::string sub = lower(subtype);
  // Example: "Application/vnd.api+json; charset=utf-8" passes; "application/+json" fails because
  // its subtype is only the five-character suffix.
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

std::optional<http::Response> refuse_before_parse(const http::Request& request) {
  const auto content_type = request.headers.get("content-type");
  // Type is checked before size, so an oversized body with a wrong type gets 415, not 413.
  if (!content_type || !is_json_content_type(*content_type)) {
    return http::text_response(415, kUnsupportedMediaType);
  }
  if (request.body.size() > kBodyLimit) return http::text_response(413, kBodyTooLarge);
  return std::nullopt;
}

http::Response refuse_body(const records::TrackedJsonError& failure) {
  const bool data = failure.error.kind == canonical::JsonErrorKind::kData;
  std::string text(data ? kDataPrefix : kSyntaxPrefix);
  text += failure.to_string();
  return http::text_response(data ? 422 : 400, text);
}

}  // namespace quor::api
