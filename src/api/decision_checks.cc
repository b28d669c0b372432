/*
 * Reads the check-run switch from the environment on each call, and wraps the publish call so any
 * failure becomes JSON null, letting the caller still answer with the decision.
 */
#include "api/decision_checks.h"

#include <utility>

#include "github/check_runs.h"
#include "util/env.h"

namespace quor::api {

bool decision_checks_enabled() {
  const auto value = util::env_unchanged("QUOR_GITHUB_CHECKS");
  return value && util::is_truthy(*value);
}

records::Json publish_check_or_null(const records::CanonicalActionEnvelope& envelope,
                                    const records::GatewayDecision& decision) {
  auto published = github::publish_decision_check(envelope, decision);
  if (!published) return nullptr;
  return std::move(*published);
}

}  // namespace quor::api
