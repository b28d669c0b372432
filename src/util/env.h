#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quor::util {

// A source of settings: the process environment, or a fixed map in tests. Only the process's
// configuration code reads one; everything below it is handed the values it needs.
//
// Every reader treats a value that is not valid UTF-8 as unset, and "trimmed" always means
// Unicode White_Space removed at both ends.
class Env {
 public:
  using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

  // The process environment, read through getenv on every call.
  static Env process();
  // Exactly these variables; every other name is unset.
  static Env of(std::map<std::string, std::string, std::less<>> values);

  // The variable exactly as set.
  std::optional<std::string> unchanged(std::string_view name) const;
  // The variable trimmed; blank counts as unset.
  std::optional<std::string> nonblank(std::string_view name) const;
  // Set and not blank after trimming.
  bool is_set(std::string_view name) const { return nonblank(name).has_value(); }
  // A secret setting: NAME trimmed when not blank, else the trimmed, non-blank UTF-8 contents of
  // the file that NAME_FILE (trimmed) names. Unreadable files give nothing.
  std::optional<std::string> secret(std::string_view name) const;
  // Why secret(name) passes over the file that NAME_FILE names, as the end of a sentence that
  // begins with the setting's name: "names PATH, which cannot be read: REASON", "... which is
  // not UTF-8 text" or "... which is empty". Nothing when NAME gives the value itself, when
  // NAME_FILE is unset or blank, or when the file gives the value.
  std::optional<std::string> secret_file_problem(std::string_view name) const;
  // Set and is_truthy, untrimmed.
  bool flag(std::string_view name) const;
  // QUOR_GATEWAY_PROFILE, untrimmed, is "production", "self-hosted" or "self_hosted" in any
  // ASCII letter case: the deployments that must not run on development defaults.
  bool hosted_profile() const;

 private:
  explicit Env(Lookup lookup) : lookup_(std::move(lookup)) {}
  Lookup lookup_;
};

// "1", or "true" in any ASCII letter case; not trimmed.
bool is_truthy(std::string_view text);

// The whole file as text; nothing when it cannot be read (a folder included) or is not UTF-8.
std::optional<std::string> read_utf8_file(const std::string& path);

// The same, or why not, as a phrase: "cannot be read: " with the system's reason ("No such file
// or directory", "Is a directory"), or "is not UTF-8 text".
std::expected<std::string, std::string> read_utf8_file_or_reason(const std::string& path);

// The trimmed text when not blank.
std::optional<std::string> nonblank_trimmed(std::string_view text);

}  // namespace quor::util
