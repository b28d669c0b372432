/*
 * Connects the gateway to a GitHub account without the App, and lists the repositories its
 * credential reaches. A pasted token or an OAuth exchange first asks GitHub for the token's login
 * with no lock held, then takes the runtime lock only to store the token and the login. The OAuth
 * flow shares one pending state in the runtime's GitHub account: start_github_oauth writes it with
 * an expiry, and finish_github_oauth checks it, replaces it with a fresh random value and only
 * then posts the code. State refusals are marked apart from other errors.
 */
#include "service/github_connection.h"

#include <optional>
#include <utility>
#include <vector>

#include "github/app_auth.h"
#include "github/repo_reads.h"
#include "github/transport.h"
#include "runtime/github_account.h"
#include "service/github_access.h"
#include "util/percent.h"
#include "util/random.h"
#include "util/unicode.h"

namespace quor::service {
namespace {

using canonical::Json;

constexpr std::string_view kAppLogin = "github-app";
constexpr std::string_view kTokenEndpoint = "/login/oauth/access_token";

// A state without a readable expiry is never accepted: it was written before expiry existed or
// its record is damaged.
bool accepts(const runtime::GithubAccount::PendingOauth& pending, std::string_view given,
             const records::Timestamp& now) {
  // A state is accepted only when it matches, has an expiry and now is strictly before that
  // expiry; at the expiry second itself it is refused.
  const bool matches = runtime::oauth_state_matches(pending.state, given);
  return matches && pending.expires && now < *pending.expires;
}

// Adds whole seconds only: with kOauthStateLifetime of 600, a state started at second t expires at
// t+600, the Timestamp's other fields kept as they are.
records::Timestamp plus(records::Timestamp at, std::chrono::seconds span) {
  at.seconds += span.count();
  return at;
}

Json repo_item(const github::GithubRepoSummary& summary) {
  Json item = Json::object();
  item["full_name"] = summary.full_name;
  item["html_url"] = summary.html_url;
  item["private"] = summary.is_private;
  // A repository with no push time gets null rather than a missing key.
  item["pushed_at"] = summary.pushed_at ? Json(*summary.pushed_at) : Json();
  return item;
}

Json repo_items(const std::vector<github::GithubRepoSummary>& repos) {
  Json items = Json::array();
  for (const github::GithubRepoSummary& summary : repos) items.push_back(repo_item(summary));
  return items;
}

// The flag marks the refusal for the caller's 401; refused() below leaves it false for an ordinary
// error.
OauthRefusal state_refused() {
  return {true, ServiceError::invalid(std::string(kOauthStateMismatch))};
}

OauthRefusal refused(ServiceError error) { return {false, std::move(error)}; }

}  // namespace

std::string public_gateway_url(const ServiceConfig& config, std::string_view path) {
  std::string_view base = config.public_gateway;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url(base);
  url += path;
  return url;
}

ServiceResult<std::string> connect_github_token(Services& services, std::string_view token) {
  auto login = github::github_login_for_token(services.config.github, token);
  if (!login) return std::unexpected(ServiceError::invalid(std::move(login.error())));
  // The lock is taken only after GitHub answered, so a slow or failing look-up holds nothing and
  // stores nothing.
  auto rt = services.runtime.lock();
  if (auto stored = rt->github().store_token(token); !stored) {
    return std::unexpected(ServiceError::from(stored.error()));
  }
  (void)rt->github().set_login(*login);  // the token is connected whether or not this is kept
  return std::move(*login);
}

ServiceResult<std::string> start_github_oauth(Services& services, const Clock& now) {
  const github::GithubConfig& github = services.config.github;
  if (!github.oauth_client_id) {
    return std::unexpected(ServiceError::invalid(std::string(kOauthClientIdMissing)));
  }
  // The state and its expiry are made before the lock; begin_oauth replaces any earlier pending
  // state.
  const std::string state = util::uuid_v4();
  const records::Timestamp expires = plus(now(), kOauthStateLifetime);
  auto stored = services.runtime.with(
      [&](runtime::Runtime& rt) { return rt.github().begin_oauth(state, expires); });
  if (!stored) return std::unexpected(ServiceError::from(stored.error()));
  return github.web_base +
         "/login/oauth/authorize?client_id=" + util::percent_encode(*github.oauth_client_id) +
         "&redirect_uri=" +
         util::percent_encode(public_gateway_url(services.config, kOauthCallbackPath)) +
         "&scope=" + util::percent_encode(github.oauth_scope) +
         "&state=" + util::percent_encode(state);
}

std::expected<std::string, OauthRefusal> finish_github_oauth(Services& services,
                                                             std::string_view code,
                                                             std::string_view state,
                                                             const Clock& now) {
  const github::GithubConfig& github = services.config.github;
  {
    // This first check, under a short hold, refuses a wrong or stale state before the
    // configuration is looked at, so a missing client id or secret never hides a state refusal and
    // leaves a good state pending.
    const auto pending =
        services.runtime.with([](runtime::Runtime& rt) { return rt.github().pending_oauth(); });
    if (!accepts(pending, state, now())) return std::unexpected(state_refused());
  }
  if (!github.oauth_client_id) {
    return std::unexpected(refused(ServiceError::invalid(std::string(kOauthClientIdMissing))));
  }
  if (!github.oauth_client_secret) {
    return std::unexpected(refused(ServiceError::invalid(std::string(kOauthClientSecretMissing))));
  }

  // Used up before the exchange: a second callback with the same state, even one racing this
  // one, finds it gone. The replacement is a value no one was given.
  {
    // Checked again under the hold that uses it up: since the first check, another callback may
    // have used it or it may have expired.
    auto rt = services.runtime.lock();
    if (!accepts(rt->github().pending_oauth(), state, now())) {
      return std::unexpected(state_refused());
    }
    // If this write fails, the state stays pending and the code is not exchanged.
    if (auto used = rt->github().set_oauth_state(util::uuid_v4()); !used) {
      return std::unexpected(refused(ServiceError::from(used.error())));
    }
  }

  // No lock is held during the POST: the hold above ended with its block.
  auto answer = github::github_web_post_form(
      github, github.web_base + std::string(kTokenEndpoint),
      {{"client_id", *github.oauth_client_id},
       {"client_secret", *github.oauth_client_secret},
       {"code", std::string(code)},
       {"redirect_uri", public_gateway_url(services.config, kOauthCallbackPath)}});
  if (!answer) return std::unexpected(refused(ServiceError::invalid(std::move(answer.error()))));
  const Json* token = nullptr;
  // Any other answer, GitHub's error object included, becomes kNoAccessToken, and the answer's
  // text is not passed on.
  if (answer->is_object()) {
    const auto it = answer->find("access_token");
    if (it != answer->end() && it->is_string() &&
        !util::is_blank(it->get_ref<const std::string&>())) {
      token = &*it;
    }
  }
  if (token == nullptr) {
    return std::unexpected(refused(ServiceError::invalid(std::string(kNoAccessToken))));
  }
  const std::string& access_token = token->get_ref<const std::string&>();

  auto login = github::github_login_for_token(github, access_token);
  if (!login) return std::unexpected(refused(ServiceError::invalid(std::move(login.error()))));

  auto rt = services.runtime.lock();
  // The token and its login are kept under one hold; the ignored set_login result means its
  // failure still returns the login.
  if (auto stored = rt->github().store_token_as("oauth:" + *login, access_token); !stored) {
    return std::unexpected(refused(ServiceError::from(stored.error())));
  }
  (void)rt->github().set_login(*login);
  return std::move(*login);
}

ServiceResult<Json> list_github_repos(Services& services) {
  const github::GithubConfig& github = services.config.github;
  Json answer = Json::object();
  // With the App configured, no development token is consulted and the login is the fixed
  // kAppLogin.
  if (github::github_app_configured(github)) {
    auto repos = github::list_installation_repos(github);
    if (!repos) return std::unexpected(ServiceError::invalid(std::move(repos.error())));
    answer["login"] = kAppLogin;
    answer["repos"] = repo_items(*repos);
    return answer;
  }
  // The token and the login are each read under their own short hold; the listing call that
  // follows holds no lock.
  const std::optional<std::string> token = development_token(services);
  if (!token) return std::unexpected(ServiceError::invalid(std::string(kNoGithubCredential)));
  const std::optional<std::string> login =
      services.runtime.with([](runtime::Runtime& rt) { return rt.github().login(); });
  auto repos = github::list_user_repos(github, *token);
  if (!repos) return std::unexpected(ServiceError::invalid(std::move(repos.error())));
  // With no recorded login the answer still carries "login": null.
  answer["login"] = login ? Json(*login) : Json();
  answer["repos"] = repo_items(*repos);
  return answer;
}

}  // namespace quor::service
