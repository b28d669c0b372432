#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/env.h"

// What the GitHub integration is configured with, read once at start-up by the process and
// handed to every GitHub call. The App's private key file is named here and read on every use,
// so it can be rotated without a restart.
namespace quor::github {

inline constexpr std::string_view kGithubApiBase = "https://api.github.com";
inline constexpr std::string_view kDefaultGithubWebHost = "github.com";

inline constexpr std::string_view kDefaultOauthScope = "read:user";

// A secret that may be kept in a file: the variable's trimmed value when it is not blank, else
// the trimmed, non-blank contents of the file its NAME_FILE companion names, read on every use
// so that the file can be rotated without a restart.
struct SecretSetting {
  std::optional<std::string> value;  // NAME, trimmed, not blank
  std::optional<std::string> file;   // NAME_FILE, trimmed, not blank

  std::optional<std::string> read() const {
    if (value) return value;
    if (!file) return std::nullopt;
    const auto contents = util::read_utf8_file(*file);
    return contents ? util::nonblank_trimmed(*contents) : std::nullopt;
  }
};

struct GithubConfig {
  // The REST API base and the web base (OAuth, App installation), without a trailing "/".
  std::string api_base = std::string(kGithubApiBase);
  std::string web_base = "https://" + std::string(kDefaultGithubWebHost);
  // A loopback test base serves both: plain HTTP is then allowed to loopback hosts.
  bool test_base = false;
  // The configured web host ("github.com", or a host with an optional port) that names
  // repositories in clone URLs and remotes; unchanged by a test base.
  std::string web_host = std::string(kDefaultGithubWebHost);

  std::optional<std::string> app_id;                // trimmed; the JWT's issuer
  std::optional<std::string> app_private_key;       // the key text, when given inline
  std::optional<std::string> app_private_key_file;  // else this file, read when used
  std::optional<std::string> app_slug;              // trimmed
  std::optional<std::string> app_name;              // as set: a blank name stays blank
  SecretSetting webhook_secret;                     // the key of webhook signatures

  bool checks = false;           // publish decision check runs
  bool workflows_write = false;  // the App may write workflow files
  bool hosted_profile = false;   // development tokens are refused
  // The development fallback token of the environment, trimmed.
  std::optional<std::string> fallback_token;

  // The OAuth App through which an operator connects an account (both trimmed), and the scope
  // it asks for, as set (a blank scope asks for none).
  std::optional<std::string> oauth_client_id;
  std::optional<std::string> oauth_client_secret;
  std::string oauth_scope = std::string(kDefaultOauthScope);
};

}  // namespace quor::github
