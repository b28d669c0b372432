#pragma once

#include <optional>
#include <string>

#include "canonical/json.h"
#include "service/error.h"
#include "service/services.h"

// Repositories that the gateway's GitHub credential can see, turned into governed projects.
// With the App: every repository of every installation. Without it, the development token's
// repositories, of which only the one the caller names is imported, so that a personal token
// never floods the gateway with every repository its user can see.
namespace quor::service {

inline constexpr std::string_view kDiscoveryNeedsRepo =
    "Local/dev token discovery requires the current owner/repo to avoid importing every visible "
    "repository.";

// POST /api/github/discover passes the body's repo; the webhook route passes nothing after an
// installation event. Listing runs without the runtime lock (the vault token is read under a
// short hold); the import runs under one hold: the stored projects are read, each listed
// repository that no project names (ASCII case ignored) gets a new GitHub project, and a name
// listed twice creates one project.
//
// Returns {"created": [ProjectRecord...], "existing": [ProjectRecord...],
// "total_installed_repositories": projects of kind "github" after the call}. Fails (invalid)
// with a listing's text, "Install the GitHub App first, or connect a local/dev fallback
// token.", the texts of a missing or inaccessible repo argument, or the store's text: a project
// list that cannot be read creates nothing; a refused write keeps the projects stored before it.
ServiceResult<canonical::Json> discover_github_projects(Services& services,
                                                        const std::optional<std::string>& repo);

}  // namespace quor::service
