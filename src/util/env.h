#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quor::util {

// The variable exactly as set; unset, or not valid UTF-8, gives nothing.
std::optional<std::string> env_unchanged(std::string_view name);
// The variable trimmed of Unicode white space; blank counts as unset.
std::optional<std::string> env_nonblank(std::string_view name);
// Set, valid UTF-8 and not blank after trimming.
bool env_is_set(std::string_view name);
// A secret setting: NAME trimmed when not blank, else the trimmed, non-blank UTF-8 contents of
// the file that NAME_FILE names. Never fails: unreadable files give nothing.
std::optional<std::string> read_secret(std::string_view name);
// "1", or "true" in any ASCII letter case; not trimmed.
bool is_truthy(std::string_view text);

// True when QUOR_GATEWAY_PROFILE, untrimmed, is "production", "self-hosted" or "self_hosted"
// in any ASCII letter case: the deployments that must not run on development defaults.
bool is_hosted_profile();

// The whole file as text; nothing when it cannot be read (a folder included) or is not UTF-8.
std::optional<std::string> read_utf8_file(const std::string& path);

}  // namespace quor::util
