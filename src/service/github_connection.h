#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "canonical/json.h"
#include "records/timestamp.h"
#include "service/error.h"
#include "service/services.h"

// Connecting the gateway to a GitHub account when the App is not used: a token pasted by the
// operator, or GitHub's OAuth web flow; and the repositories that the gateway's credential
// reaches. No GitHub call is made under the runtime lock, and no token, client secret or code
// ever appears in a result or an error text.
namespace quor::service {

inline constexpr std::string_view kOauthStateMismatch = "GitHub OAuth state mismatch.";
inline constexpr std::string_view kOauthClientIdMissing =
    "GITHUB_OAUTH_CLIENT_ID is not configured.";
inline constexpr std::string_view kOauthClientSecretMissing =
    "GITHUB_OAUTH_CLIENT_SECRET is not configured.";
inline constexpr std::string_view kNoAccessToken = "GitHub did not return an access token.";
// Where the browser goes after a connection: always this dashboard address, never one taken
// from the request.
inline constexpr std::string_view kOauthConnectedLocation = "/?github=connected";
inline constexpr std::string_view kOauthCallbackPath = "/api/connect/github/callback";
// How long a started flow may come back; GitHub's authorization codes live as long.
inline constexpr std::chrono::seconds kOauthStateLifetime{600};

// The time as the OAuth flow sees it; tests move it forward instead of sleeping.
using Clock = std::function<records::Timestamp()>;

// The gateway's public base URL, without trailing "/", followed by `path`.
std::string public_gateway_url(const ServiceConfig& config, std::string_view path);

// POST /api/github/connect: the token's GitHub login (asked of GitHub without the lock), then
// the token in the vault under "dev-fallback" and the login recorded (a failure of that last
// write is ignored). Returns the login. Fails (invalid) with the login look-up's text or the
// vault's refusal; nothing is stored then.
ServiceResult<std::string> connect_github_token(Services& services, std::string_view token);

// GET /api/connect/github: a new random state, pending for kOauthStateLifetime and replacing
// any earlier one, and the authorize URL on the GitHub web host carrying the client id, the
// redirect URI, the scope and the state, each percent-encoded. Fails (invalid) with
// kOauthClientIdMissing or the store's text.
ServiceResult<std::string> start_github_oauth(Services& services,
                                              const Clock& now = Clock(records::Timestamp::now));

// Why a callback was refused: `state_refused` (the state is not the pending one, has expired
// or was used) is the caller's 401; any other refusal is an ordinary error.
struct OauthRefusal {
  bool state_refused = false;
  ServiceError error;
};

// GET /api/connect/github/callback. In order: the state must be the pending one and still
// live (checked before any setting, compared in constant time); the client id and secret must
// be configured, else the state stays pending; the state is then used up, so the code is
// exchanged at most once per state whatever GitHub answers; the code is exchanged on the web
// host's token endpoint (a form POST that follows no redirect, so the secret goes nowhere
// else); the access token's login is asked of GitHub; and, under one lock hold, the token is
// stored under "oauth:{login}" and becomes the preferred credential, and the login is
// recorded (its failure ignored). Returns the login.
std::expected<std::string, OauthRefusal> finish_github_oauth(
    Services& services, std::string_view code, std::string_view state,
    const Clock& now = Clock(records::Timestamp::now));

// GET /api/github/repos. With the App: every installation's repositories, login "github-app".
// Without it: the development token's first page of repositories and the recorded login
// (null when none). Returns {"login", "repos": [{full_name, html_url, private, pushed_at}]}
// in the listing's order. Fails (invalid) with kNoGithubCredential or the listing's text.
ServiceResult<canonical::Json> list_github_repos(Services& services);

}  // namespace quor::service
