/*
 * Reads settings through the stored lookup function and turns raw values into checked forms.
 * unchanged drops values that are not UTF-8, nonblank trims on top of it, and secret, flag and
 * hosted_profile are built on those two. A secret falls back from NAME to the file that NAME_FILE
 * names, read whole with stdio and checked for UTF-8. secret_file_problem retraces that same path
 * but keeps the reason the file was passed over. The only state is the lookup, so an Env from
 * process() sees changes to the environment between calls.
 */
#include "util/env.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "util/ascii.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace quor::util {
namespace {

// Turns an errno value into the platform's message, e.g. ENOENT into "No such file or directory".
std::string unreadable(int error) {
  return "cannot be read: " + std::system_category().message(error);
}

}  // namespace

std::optional<std::string> nonblank_trimmed(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::expected<std::string, std::string> read_utf8_file_or_reason(const std::string& path) {
  // Plain stdio: a stream's read of a folder throws instead of failing.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  // errno is read at once, before any other call can overwrite it.
  if (file == nullptr) return std::unexpected(unreadable(errno));
  std::string contents;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) contents.append(chunk, n);
  // errno is taken before fclose, which may change it; a clean end of file leaves ferror at zero,
  // so only a real read failure is reported.
  const int read_errno = std::ferror(file) != 0 ? errno : 0;
  std::fclose(file);
  if (read_errno != 0) return std::unexpected(unreadable(read_errno));
  // The check runs on the whole contents, so a file that is not text is refused as a whole rather
  // than cut short.
  if (!is_valid_utf8(contents)) return std::unexpected(std::string("is not UTF-8 text"));
  return contents;
}

std::optional<std::string> read_utf8_file(const std::string& path) {
  auto contents = read_utf8_file_or_reason(path);
  if (!contents) return std::nullopt;
  return std::move(*contents);
}

Env Env::process() {
  // The lambda captures nothing, so every lookup goes back to getenv.
  return Env([](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

Env Env::of(std::map<std::string, std::string, std::less<>> values) {
  // The map is moved into the lambda, so the Env owns its own values.
  return Env([values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  });
}

std::optional<std::string> Env::unchanged(std::string_view name) const {
  auto value = lookup_(std::string(name));
  // Every other reader goes through this method, so none of them ever sees a value that is not
  // UTF-8.
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> Env::nonblank(std::string_view name) const {
  const auto value = unchanged(name);
  if (!value) return std::nullopt;
  return nonblank_trimmed(*value);
}

std::optional<std::string> Env::secret(std::string_view name) const {
  // A non-blank NAME wins, and the file is then never opened.
  if (auto value = nonblank(name)) return value;
  const auto path = nonblank(std::string(name) + "_FILE");
  if (!path) return std::nullopt;
  const auto contents = read_utf8_file(*path);
  if (!contents) return std::nullopt;
  return nonblank_trimmed(*contents);
}

// Keeps the same order of checks as secret, so it reports a problem only where secret gives
// nothing because of the file.
std::optional<std::string> Env::secret_file_problem(std::string_view name) const {
  if (nonblank(name)) return std::nullopt;
  const auto path = nonblank(std::string(name) + "_FILE");
  if (!path) return std::nullopt;
  const auto contents = read_utf8_file_or_reason(*path);
  if (!contents) return "names " + *path + ", which " + contents.error();
  if (!nonblank_trimmed(*contents)) return "names " + *path + ", which is empty";
  return std::nullopt;
}

bool Env::flag(std::string_view name) const {
  const auto value = unchanged(name);
  return value && is_truthy(*value);
}

bool Env::hosted_profile() const {
  auto profile = unchanged("QUOR_GATEWAY_PROFILE");
  if (!profile) return false;
  // Only ASCII letters are lowered, so "PRODUCTION" matches but " production" does not.
  ascii_lower_in_place(*profile);
  return *profile == "production" || *profile == "self-hosted" || *profile == "self_hosted";
}

bool is_truthy(std::string_view text) {
  return text == "1" || equals_ignoring_ascii_case(text, "true");
}

}  // namespace quor::util
