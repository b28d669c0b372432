#include "util/env.h"

#include <cstdio>
#include <cstdlib>

#include "util/unicode.h"
#include "util/utf8.h"

namespace quor::util {
namespace {

std::optional<std::string> nonblank_trimmed(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::optional<std::string> read_utf8_file(const std::string& path) {
  // Plain stdio: a stream's read of a folder throws instead of failing.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  std::string contents;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) contents.append(chunk, n);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed || !is_valid_utf8(contents)) return std::nullopt;
  return contents;
}

std::optional<std::string> env_unchanged(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> env_nonblank(std::string_view name) {
  const auto value = env_unchanged(name);
  if (!value) return std::nullopt;
  return nonblank_trimmed(*value);
}

bool env_is_set(std::string_view name) { return env_nonblank(name).has_value(); }

std::optional<std::string> read_secret(std::string_view name) {
  if (auto value = env_nonblank(name)) return value;
  const auto path = env_nonblank(std::string(name) + "_FILE");
  if (!path) return std::nullopt;
  const auto contents = read_utf8_file(*path);
  if (!contents) return std::nullopt;
  return nonblank_trimmed(*contents);
}

bool is_truthy(std::string_view text) {
  if (text == "1") return true;
  if (text.size() != 4) return false;
  static constexpr std::string_view kTrue = "true";
  for (size_t i = 0; i < 4; ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != kTrue[i]) return false;
  }
  return true;
}

bool is_hosted_profile() {
  auto profile = env_unchanged("QUOR_GATEWAY_PROFILE");
  if (!profile) return false;
  for (char& c : *profile) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return *profile == "production" || *profile == "self-hosted" || *profile == "self_hosted";
}

}  // namespace quor::util
