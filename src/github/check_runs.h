#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "canonical/json.h"
#include "github/config.h"
#include "records/decision.h"
#include "records/envelope.h"

// Decisions as completed GitHub check runs. "Quor / ZOLT" on the attempt's commit lets branch
// rules that require it hold a merge until the gateway has published success for that commit;
// "Quor / ZOLT Verify" on the default branch's head proves that the App can publish checks at
// all. Both are made with App installation tokens only, never with a development token.
namespace quor::github {

inline constexpr std::string_view kDecisionCheckName = "Quor / ZOLT";
inline constexpr std::string_view kVerificationCheckName = "Quor / ZOLT Verify";

// The body of the decision check run: name, head_sha (the envelope's head_sha, else its
// base_sha), status "completed", conclusion and output {title, summary} by the decision.
// `head_sha` is the commit already chosen by the caller.
canonical::Json decision_check_body(const records::GatewayDecision& decision,
                                    std::string_view head_sha);

// Posts the decision check run to /repos/{owner}/{name}/check-runs with an installation token
// limited to {"checks": "write"} on the repository (three requests: installation lookup,
// token, check run). Returns GitHub's answer. Fails, before any request, with "GitHub App is
// not configured.", "envelope missing repo", "envelope missing head_sha/base_sha for
// check-run publication" or "repo must be owner/name"; then with the texts of the requests.
std::expected<canonical::Json, std::string> publish_decision_check(
    const GithubConfig& github, const records::CanonicalActionEnvelope& envelope,
    const records::GatewayDecision& decision);

// Posts a successful "Quor / ZOLT Verify" check run on the head of the repository's default
// branch ("main" when GitHub names none). Six requests: installation lookup, a read token,
// the repository, the branch reference, a checks-write token, the check run. Fails with
// "repo must be owner/name", "GitHub did not return the default branch head SHA." or the
// texts of the requests.
std::expected<canonical::Json, std::string> publish_verification_check(const GithubConfig& github,
                                                                       std::string_view repo);

}  // namespace quor::github
