#pragma once

#include <optional>
#include <string>
#include <string_view>

// What the GitHub integration is configured with, read once at start-up by the process and
// handed to every GitHub call. The App's private key file is named here and read on every use,
// so it can be rotated without a restart.
namespace quor::github {

inline constexpr std::string_view kGithubApiBase = "https://api.github.com";
inline constexpr std::string_view kDefaultGithubWebHost = "github.com";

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
  std::optional<std::string> app_name;              // trimmed

  bool checks = false;           // publish decision check runs
  bool workflows_write = false;  // the App may write workflow files
  bool hosted_profile = false;   // development tokens are refused
  // The development fallback token of the environment, trimmed.
  std::optional<std::string> fallback_token;
};

}  // namespace quor::github
