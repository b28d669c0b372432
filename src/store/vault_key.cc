#include "store/vault_key.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include "util/unicode.h"
#include "util/utf8.h"

namespace quor::store {
namespace {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> read_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!util::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The trimmed contents of the file when it reads whole as UTF-8 and is not blank.
std::optional<std::string> read_key_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !util::is_valid_utf8(contents)) return std::nullopt;
  const std::string_view trimmed = util::trim_unicode(contents);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool is_hosted_profile() {
  const std::string profile = read_env("QUOR_GATEWAY_PROFILE").value_or("");
  return equals_ignoring_ascii_case(profile, "production") ||
         equals_ignoring_ascii_case(profile, "self-hosted") ||
         equals_ignoring_ascii_case(profile, "self_hosted");
}

std::expected<std::string, std::string> payload_key_text() {
  if (auto value = read_env("QUOR_VAULT_KEY"); value && !util::trim_unicode(*value).empty()) {
    return *value;  // untrimmed
  }
  if (auto path = read_env("QUOR_VAULT_KEY_FILE")) {
    if (auto contents = read_key_file(*path)) return *contents;
  }
  if (is_hosted_profile()) return std::unexpected(std::string(kPayloadKeyRefusal));
  return std::string(kDevelopmentVaultKey);
}

std::expected<AeadKey, std::string> load_payload_key() {
  auto text = payload_key_text();
  if (!text) return std::unexpected(text.error());
  return key_from_text(*text);
}

std::expected<std::string, std::string> vault_key_text() {
  if (auto value = read_env("QUOR_VAULT_KEY")) {
    const std::string_view trimmed = util::trim_unicode(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (auto path = read_env("QUOR_VAULT_KEY_FILE")) {
    const std::string_view trimmed = util::trim_unicode(*path);
    if (!trimmed.empty()) {
      if (auto contents = read_key_file(std::string(trimmed))) return *contents;
    }
  }
  if (is_hosted_profile()) return std::unexpected(std::string(kVaultKeyRefusal));
  return std::string(kDevelopmentVaultKey);
}

std::expected<AeadKey, std::string> load_vault_key() {
  auto text = vault_key_text();
  if (!text) return std::unexpected(text.error());
  return key_from_text(*text);
}

}  // namespace quor::store
