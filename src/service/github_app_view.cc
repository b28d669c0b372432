/*
 * Builds the operator console's GitHub App status from configuration. github_app_view fills a
 * GithubAppView member by member, and each fields() table gives the records codec a struct's
 * members with their written names. The permission list is fixed text, built again on each call.
 */
#include "service/github_app_view.h"

#include <array>

#include "service/github_connection.h"
#include "util/unicode.h"

namespace quor::service {

using records::field;
using records::FieldSpec;

std::span<const FieldSpec<AppPermissionView>> AppPermissionView::fields() {
  static const std::array<FieldSpec<AppPermissionView>, 3> kFields{
      field<&AppPermissionView::name>("name"),
      field<&AppPermissionView::access>("access"),
      field<&AppPermissionView::why>("why"),
  };
  return kFields;
}

std::span<const FieldSpec<GithubAppView>> GithubAppView::fields() {
  // One entry for each of the twelve members, in declaration order; app_slug and install_url, the
  // two std::optional members, are marked kOptional.
  static const std::array<FieldSpec<GithubAppView>, 12> kFields{
      field<&GithubAppView::configured>("configured"),
      field<&GithubAppView::app_name>("app_name"),
      field<&GithubAppView::app_slug>("app_slug", records::Presence::kOptional),
      field<&GithubAppView::app_id_present>("app_id_present"),
      field<&GithubAppView::private_key_present>("private_key_present"),
      field<&GithubAppView::webhook_secret_present>("webhook_secret_present"),
      field<&GithubAppView::install_url>("install_url", records::Presence::kOptional),
      field<&GithubAppView::webhook_url>("webhook_url"),
      field<&GithubAppView::permissions>("permissions"),
      field<&GithubAppView::ruleset_note>("ruleset_note"),
      field<&GithubAppView::dev_fallback_available>("dev_fallback_available"),
      field<&GithubAppView::oauth_configured>("oauth_configured"),
  };
  return kFields;
}

namespace {

std::vector<AppPermissionView> requested_permissions() {
  return {
      {"Metadata", "read", "Identify installations and selected repositories."},
      {"Contents", "read/write", "Read context and execute signed payloads through the App."},
      {"Pull requests", "write",
       "Open or update reviewed changes without giving the agent a repo token."},
      {"Checks", "write", "Report Watch/Protect receipts as branch-protection evidence."},
      {"Administration", "read", "Verify that a repository ruleset requires the Quor check."},
      {"Workflows", "write only if enabled",
       "Release GitHub Actions changes only when the project protects that lane."},
  };
}

}  // namespace

GithubAppView github_app_view(const ServiceConfig& config) {
  const github::GithubConfig& github = config.github;
  GithubAppView view;
  view.app_name = github.app_name.value_or(std::string(kDefaultAppName));
  if (github.app_slug) {
    // Example: "  @@my-app " is trimmed to "@@my-app", both '@' go, giving "my-app". A slug made
    // only of blanks and '@' leaves app_slug unset, so configured is false and there is no
    // install_url.
    std::string_view slug = util::trim_unicode(*github.app_slug);
    while (slug.starts_with('@')) slug.remove_prefix(1);
    if (!slug.empty()) view.app_slug = std::string(slug);
  }
  view.app_id_present = github.app_id.has_value();
  // A blank inline key counts as absent; a key file counts by its name alone.
  view.private_key_present = (github.app_private_key && !util::is_blank(*github.app_private_key)) ||
                             github.app_private_key_file.has_value();
  view.webhook_secret_present = github.webhook_secret.read().has_value();
  // The webhook secret and the OAuth settings do not count toward configured.
  view.configured = view.app_slug.has_value() && view.app_id_present && view.private_key_present;
  if (view.app_slug) {
    // For slug "my-app" this is web_base followed by "/apps/my-app/installations/new".
    view.install_url = github.web_base + "/apps/" + *view.app_slug + "/installations/new";
  }
  // public_gateway_url drops every trailing '/' from the base, so a base ending in '/' still gives
  // a single slash before the path.
  view.webhook_url = public_gateway_url(config, kWebhookPath);
  view.permissions = requested_permissions();
  view.ruleset_note = std::string(kRulesetNote);
  view.dev_fallback_available = github.fallback_token.has_value();
  view.oauth_configured =
      github.oauth_client_id.has_value() && github.oauth_client_secret.has_value();
  return view;
}

}  // namespace quor::service
