#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/codec.h"
#include "service/services.h"

// How far the GitHub App is set up and how to install it, for the operator console: which App
// settings are present, the install link, the webhook address to enter at GitHub, the
// permissions the App asks for, and whether the fallbacks are available. Built from the
// configuration alone: no lock, no store, no GitHub call, and no secret's value.
namespace quor::service {

inline constexpr std::string_view kDefaultAppName = "Quor Gateway";
inline constexpr std::string_view kWebhookPath = "/api/github/webhook";
inline constexpr std::string_view kRulesetNote =
    "For real enforcement, protect branches so the GitHub App or a Quor check is the required "
    "door.";

// One permission the App asks for, and why.
struct AppPermissionView {
  static constexpr std::string_view kTypeName = "AppPermissionView";
  std::string name;
  std::string access;
  std::string why;
  static std::span<const records::FieldSpec<AppPermissionView>> fields();
};

// Written in this declared order.
struct GithubAppView {
  static constexpr std::string_view kTypeName = "GithubAppView";
  bool configured = false;  // slug, App id and private key all present
  std::string app_name;
  std::optional<std::string> app_slug;  // without surrounding blanks and leading "@"
  bool app_id_present = false;
  bool private_key_present = false;  // inline or as a file name; the file is not opened
  bool webhook_secret_present = false;
  std::optional<std::string> install_url;
  std::string webhook_url;
  std::vector<AppPermissionView> permissions;
  std::string ruleset_note;
  bool dev_fallback_available = false;  // the environment's token; the vault is not consulted
  bool oauth_configured = false;        // client id and secret
  static std::span<const records::FieldSpec<GithubAppView>> fields();
};

// The view as the configuration gives it now (the webhook secret's file is read again).
GithubAppView github_app_view(const ServiceConfig& config);

}  // namespace quor::service
