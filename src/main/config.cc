/*
 * Reads the gateway's settings from the environment and checks them before start-up.
 * GatewayConfig::from_env drives it. It first refuses on problems with secret files and on an
 * incomplete self-hosted setup, then collects notices for values read otherwise than written, and
 * refuses half-configured Basic authentication. After that it fills the listen address, runtime,
 * store, GitHub, service, host policy, watch and view settings in turn. Helpers parse ports,
 * thresholds, time-outs and SQLite file: URIs and build the local and public gateway URLs, and
 * name_port() derives the public and review URLs from a port number. Errors come back as
 * StartupError values flattened to one line.
 */
#include "main/config.h"

#include <vector>

#include "explain/model_files.h"
#include "github/app_auth.h"
#include "github/base_url.h"
#include "util/ascii.h"
#include "util/debug_text.h"
#include "util/http_client.h"
#include "util/unicode.h"
#include "workspace/git.h"
#include "workspace/paths.h"

namespace quor::main {
namespace {

// The trimmed contents of the file when it reads whole as UTF-8 and is not blank.
std::optional<std::string> read_key_file(const std::string& path) {
  auto contents = util::read_utf8_file(path);
  if (!contents) return std::nullopt;
  return util::nonblank_trimmed(*contents);
}

}  // namespace

// Every message built this way goes through one_line, so a multi-line text becomes a single line.
StartupError StartupError::message(std::string_view text) { return StartupError{one_line(text)}; }

// Splits on newlines, trims each line, drops blank ones and joins the rest with a space, adding a
// full stop when the previous line ends without . ? ! : or ;; for example "Bad value\n\n  try 1\n"
// gives "Bad value. try 1".
std::string one_line(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = util::trim_unicode(text.substr(0, end));
    // The last piece has no newline, so npos empties the remaining text and ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) continue;
    if (!out.empty()) {
      const char last = out.back();
      if (last != '.' && last != '?' && last != '!' && last != ':' && last != ';') out += '.';
      out += ' ';
    }
    out += line;
  }
  return out;
}

// Drops the lines of a PostgreSQL error that quote the statement, that is a line starting "LINE "
// that holds a colon, and a marker line that trims to "^"; the remaining lines are joined by
// one_line.
std::string postgres_one_line(std::string_view text) {
  std::string kept;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::string_view trimmed = util::trim_unicode(line);
    const bool quote = line.starts_with("LINE ") && line.find(':') != std::string_view::npos;
    if (quote || trimmed == "^") continue;
    kept.append(line);
    kept += '\n';
  }
  return one_line(kept);
}

std::optional<uint16_t> parse_port(std::string_view text) {
  // More than five characters is refused before parsing, so "08788" passes but "008788" does not,
  // although both hold the same value; parse_decimal is given 65535 as its bound, and "0" passes
  // as well.
  if (text.size() > 5) return std::nullopt;
  const std::optional<uint64_t> value = util::parse_decimal(text, 65535);
  if (!value) return std::nullopt;
  return static_cast<uint16_t>(*value);
}

bool is_wildcard_host(std::string_view host) {
  // An empty host or an unspecified address counts as a wildcard bind.
  return host.empty() || util::is_unspecified_address(host);
}

std::string url_host(std::string_view host) {
  // A host with a colon, as an IPv6 literal has, is bracketed unless it already starts with "[",
  // and a '%' is written "%25", so "fe80::1%eth0" becomes "[fe80::1%25eth0]".
  if (host.find(':') == std::string_view::npos || host.starts_with('[')) return std::string(host);
  std::string bracketed = "[";
  for (char c : host) {
    if (c == '%') {
      bracketed += "%25";
    } else {
      bracketed += c;
    }
  }
  bracketed += ']';
  return bracketed;
}

std::string local_gateway_url(std::string_view bind_host, uint16_t port) {
  const std::string host = is_wildcard_host(bind_host) ? "127.0.0.1" : url_host(bind_host);
  return "http://" + host + ":" + std::to_string(port);
}

StartupResult<void> check_secret_files(const util::Env& env) {
  // The first problem found stops start-up with a message of the form "QUOR_VAULT_KEY_FILE "
  // followed by the problem text.
  std::vector<std::string_view> names = {"QUOR_RECEIPT_HMAC_SECRET", "QUOR_VAULT_KEY",
                                         "QUOR_GATEWAY_PASSWORD"};
  // The second choice of password is read only when the first gives nothing.
  if (!env.secret("QUOR_GATEWAY_PASSWORD")) names.push_back("QUOR_BASIC_PASSWORD");
  // DATABASE_URL is checked only for the PostgreSQL store, the only branch of from_env that reads
  // it.
  if (env.unchanged("QUOR_DATA_STORE") == "postgres") names.push_back("DATABASE_URL");
  for (std::string_view name : names) {
    if (auto problem = env.secret_file_problem(name)) {
      return std::unexpected(StartupError{std::string(name) + "_FILE " + *problem});
    }
  }
  return {};
}

namespace {

// The ways of writing a switch off that are not named: "", "0", "false", "off" (any case).
bool reads_as_off(std::string_view text) {
  return text.empty() || text == "0" || util::equals_ignoring_ascii_case(text, "false") ||
         util::equals_ignoring_ascii_case(text, "off");
}

// For a plain value this gives, for example, "QUOR_WATCH=yes is read as off".
std::string misread(std::string_view name, std::string_view value, std::string_view read_as) {
  return std::string(name) + "=" + util::plain_or_debug_string(value) + " is read as " +
         std::string(read_as);
}

}  // namespace

// Collects one warning per setting whose value is accepted but read otherwise than written;
// nothing here stops start-up.
std::vector<std::string> misread_notices(const util::Env& env) {
  std::vector<std::string> notices;
  // The comparison is case-sensitive, so any other value, "Postgres" included, runs as SQLite in
  // from_env.
  if (auto store = env.unchanged("QUOR_DATA_STORE");
      store && *store != "postgres" && *store != "sqlite") {
    notices.push_back(misread("QUOR_DATA_STORE", *store, "sqlite"));
  }
  // A profile that is neither the hosted one nor local or local_dev in any case runs as local,
  // without the checks of check_self_hosted_startup.
  if (auto profile = env.unchanged("QUOR_GATEWAY_PROFILE");
      profile && !env.hosted_profile() && !util::equals_ignoring_ascii_case(*profile, "local") &&
      !util::equals_ignoring_ascii_case(*profile, "local_dev")) {
    notices.push_back(misread("QUOR_GATEWAY_PROFILE", *profile, "local: no production checks"));
  }
  // The watch is on only for exactly "1"; the other switches for "1" or "true" in any case.
  if (auto watch = env.unchanged("QUOR_WATCH"); watch && *watch != "1" && !reads_as_off(*watch)) {
    // So "true" for QUOR_WATCH is reported, while "0" and "off" stay silent.
    notices.push_back(misread("QUOR_WATCH", *watch, "off"));
  }
  for (std::string_view name : {"QUOR_EXPLAIN", "QUOR_GITHUB_CHECKS", "QUOR_GITHUB_WORKFLOWS_WRITE",
                                "QUOR_ALLOW_PAYLOAD_EXPORT"}) {
    // Truthy values and the off spellings are silent; anything else is reported as read as off.
    if (auto value = env.unchanged(name);
        value && !util::is_truthy(*value) && !reads_as_off(*value)) {
      notices.push_back(misread(name, *value, "off"));
    }
  }
  if (auto threshold = env.unchanged("QUOR_PROMOTION_THRESHOLD");
      threshold && !parse_promotion_threshold(*threshold)) {
    notices.push_back(misread("QUOR_PROMOTION_THRESHOLD", *threshold,
                              std::to_string(runtime::kDefaultPromotionThreshold)));
  }
  // The explanation worker writes through a connection of its own to the SQLite file.
  if (auto explain = env.unchanged("QUOR_EXPLAIN");
      explain && util::is_truthy(*explain) && env.unchanged("QUOR_DATA_STORE") == "postgres") {
    // from_env reads QUOR_EXPLAIN only in its SQLite branch, so with PostgreSQL the switch has no
    // effect.
    notices.push_back(
        misread("QUOR_EXPLAIN", *explain, "off: only the SQLite store has explanations"));
  }
  // PostgreSQL refuses to start on such a value; SQLite has no statement time-out to set.
  if (auto timeout = env.unchanged("QUOR_DB_STATEMENT_TIMEOUT_MS");
      timeout && env.unchanged("QUOR_DATA_STORE") != "postgres" &&
      !parse_statement_timeout(*timeout)) {
    // The check is skipped for PostgreSQL because from_env refuses a bad time-out there instead of
    // ignoring it.
    notices.push_back(misread("QUOR_DB_STATEMENT_TIMEOUT_MS", *timeout,
                              "unset: only PostgreSQL has a statement time-out, and it refuses "
                              "this value"));
  }
  return notices;
}

StartupResult<void> check_self_hosted_startup(const util::Env& env) {
  // Only the hosted profile is checked, and every missing item is gathered so that one refusal
  // lists them all.
  if (!env.hosted_profile()) return {};

  std::vector<std::string_view> missing;
  if (env.unchanged("QUOR_DATA_STORE") != "postgres") {
    missing.push_back("QUOR_DATA_STORE=postgres");
  }
  for (std::string_view name :
       {"QUOR_GATEWAY_USER", "QUOR_PUBLIC_GATEWAY", "QUOR_RECEIPT_HMAC_KEY_ID",
        "QUOR_GITHUB_APP_ID", "QUOR_GITHUB_APP_SLUG"}) {
    // These need only be set; the next group must yield a value through env.secret.
    if (!env.is_set(name)) missing.push_back(name);
  }
  for (std::string_view name :
       {"DATABASE_URL", "QUOR_GATEWAY_PASSWORD", "QUOR_VAULT_KEY", "QUOR_RECEIPT_HMAC_SECRET",
        "QUOR_GITHUB_APP_PRIVATE_KEY", "QUOR_GITHUB_WEBHOOK_SECRET"}) {
    if (!env.secret(name)) missing.push_back(name);
  }
  if (env.is_set("QUOR_PUBLIC_GATEWAY") &&
      !env.unchanged("QUOR_PUBLIC_GATEWAY")->starts_with("https://")) {
    missing.push_back("QUOR_PUBLIC_GATEWAY=https://...");
  }
  // The hosted profile requires GitHub checks to be switched on.
  if (!env.flag("QUOR_GITHUB_CHECKS")) missing.push_back("QUOR_GITHUB_CHECKS=1");

  if (missing.empty()) return {};
  // For example, a missing QUOR_VAULT_KEY and QUOR_GITHUB_CHECKS give "Self-hosted startup
  // refused. Configure: QUOR_VAULT_KEY, QUOR_GITHUB_CHECKS=1".
  std::string text = "Self-hosted startup refused. Configure: ";
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i) text += ", ";
    text += missing[i];
  }
  return std::unexpected(StartupError::message(text));
}

// QUOR_BASIC_USERNAME is consulted only when QUOR_GATEWAY_USER is unset, and the blank test runs
// after that choice, so a blank QUOR_GATEWAY_USER leaves no user; one half present gives kHalf
// with a message naming the variable actually read, and neither leaves kOff.
http::BasicAuthConfig basic_auth_config(const util::Env& env) {
  http::BasicAuthConfig config;
  std::string_view user_variable = "QUOR_GATEWAY_USER";
  std::optional<std::string> user = env.unchanged(user_variable);
  if (!user) {
    user_variable = "QUOR_BASIC_USERNAME";
    user = env.unchanged(user_variable);
  }
  if (user && util::is_blank(*user)) user.reset();

  std::optional<std::string> password = env.secret("QUOR_GATEWAY_PASSWORD");
  if (!password) password = env.secret("QUOR_BASIC_PASSWORD");

  if (user && password) {
    config.state = http::BasicAuthConfig::State::kOn;
    config.user = std::move(*user);
    config.password = std::move(*password);
  } else if (user) {
    config.state = http::BasicAuthConfig::State::kHalf;
    config.error = "Basic authentication is half configured: " + std::string(user_variable) +
                   " is set but no password is; set QUOR_GATEWAY_PASSWORD (or "
                   "QUOR_GATEWAY_PASSWORD_FILE)";
  } else if (password) {
    config.state = http::BasicAuthConfig::State::kHalf;
    config.error =
        "Basic authentication is half configured: a password is set but the user is unset or "
        "blank; set QUOR_GATEWAY_USER";
  }
  return config;
}

// A set QUOR_GITHUB_TOKEN takes precedence even when blank: it does not fall back to GITHUB_TOKEN,
// and nonblank_trimmed then yields nothing.
std::optional<std::string> github_token_from_env(const util::Env& env) {
  auto token = env.unchanged("QUOR_GITHUB_TOKEN");
  if (!token) token = env.unchanged("GITHUB_TOKEN");
  if (!token) return std::nullopt;
  return util::nonblank_trimmed(*token);
}

github::GithubConfig github_config(const util::Env& env) {
  github::GithubConfig config;
  const auto host = env.nonblank("QUOR_GITHUB_WEB_HOST");
  config.web_base =
      github::web_base_for_host(host ? std::optional<std::string_view>(*host) : std::nullopt);
  config.web_host = config.web_base.substr(std::string_view("https://").size());
  const auto test_base = env.unchanged("QUOR_GITHUB_TEST_BASE");
  // A test base that does not parse is ignored and the real bases stay.
  if (auto base = test_base ? github::parse_test_base(*test_base) : std::nullopt) {
    config.api_base = *base;
    config.web_base = *base;
    config.test_base = true;
  }
  config.app_id = env.nonblank("QUOR_GITHUB_APP_ID");
  if (const auto raw = env.unchanged("QUOR_GITHUB_APP_PRIVATE_KEY")) {
    config.app_private_key = github::unescape_private_key(*raw);
  }
  config.app_private_key_file = env.nonblank("QUOR_GITHUB_APP_PRIVATE_KEY_FILE");
  config.app_slug = env.nonblank("QUOR_GITHUB_APP_SLUG");
  config.app_name = env.unchanged("QUOR_GITHUB_APP_NAME");
  config.webhook_secret = {env.nonblank("QUOR_GITHUB_WEBHOOK_SECRET"),
                           env.nonblank("QUOR_GITHUB_WEBHOOK_SECRET_FILE")};
  config.checks = env.flag("QUOR_GITHUB_CHECKS");
  config.workflows_write = env.flag("QUOR_GITHUB_WORKFLOWS_WRITE");
  config.hosted_profile = env.hosted_profile();
  config.fallback_token = github_token_from_env(env);
  config.oauth_client_id = env.nonblank("GITHUB_OAUTH_CLIENT_ID");
  config.oauth_client_secret = env.nonblank("GITHUB_OAUTH_CLIENT_SECRET");
  if (auto scope = env.unchanged("QUOR_GITHUB_OAUTH_SCOPE")) config.oauth_scope = *scope;
  return config;
}

std::expected<std::string, std::string> payload_key_text(const util::Env& env) {
  // A non-blank QUOR_VAULT_KEY is used untrimmed, otherwise the trimmed key file; a file that
  // cannot be read, is not UTF-8 or is blank falls through to the refusal in the hosted profile or
  // to the development key elsewhere.
  if (auto value = env.unchanged("QUOR_VAULT_KEY"); value && !util::is_blank(*value)) {
    return *value;  // untrimmed
  }
  if (auto path = env.unchanged("QUOR_VAULT_KEY_FILE")) {
    if (auto contents = read_key_file(*path)) return *contents;
  }
  if (env.hosted_profile()) return std::unexpected(std::string(store::kPayloadKeyRefusal));
  return std::string(store::kDevelopmentVaultKey);
}

std::expected<std::string, std::string> vault_key_text(const util::Env& env) {
  // Unlike payload_key_text, this goes only through env.secret; without a key the hosted profile
  // is refused and other profiles get the development key.
  if (auto value = env.secret("QUOR_VAULT_KEY")) return *value;
  if (env.hosted_profile()) return std::unexpected(std::string(store::kVaultKeyRefusal));
  return std::string(store::kDevelopmentVaultKey);
}

std::optional<uint32_t> parse_promotion_threshold(std::string_view text) {
  // One leading '+' is allowed, so "+5" reads as 5; parse_decimal is given UINT32_MAX as its
  // bound.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const std::optional<uint64_t> value = util::parse_decimal(text, UINT32_MAX);
  if (!value) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

StartupResult<std::chrono::milliseconds> parse_statement_timeout(std::string_view text) {
  constexpr uint64_t kLongest = 3600000;
  // More than seven characters is refused before parsing, which admits "3600000" but refuses a
  // zero-padded "00001000"; zero is refused below, leaving 1 to 3600000 ms.
  const std::optional<uint64_t> value =
      text.size() <= 7 ? util::parse_decimal(text, kLongest) : std::nullopt;
  if (!value || *value == 0) {
    return std::unexpected(StartupError::message(
        "QUOR_DB_STATEMENT_TIMEOUT_MS must be a whole number of milliseconds from 1 to 3600000"));
  }
  return std::chrono::milliseconds(*value);
}

StartupResult<std::string> sqlite_file_path(std::string_view name) {
  // A name not starting with "file:" is a path as it stands; for a URI the query and fragment are
  // cut first, so "file:data.db?mode=ro" leaves "data.db".
  if (!name.starts_with("file:")) return std::string(name);
  std::string_view rest = name.substr(5);
  rest = rest.substr(0, rest.find_first_of("?#"));
  // After "//" the text up to the next slash is the host: empty or "localhost" is dropped, keeping
  // the path from that slash on, and any other host is refused; with no further slash the path is
  // empty.
  if (rest.starts_with("//")) {
    const size_t slash = rest.find('/', 2);
    const std::string_view authority =
        rest.substr(2, slash == std::string_view::npos ? std::string_view::npos : slash - 2);
    if (!authority.empty() && authority != "localhost") {
      return std::unexpected(StartupError::message(
          "QUOR_GATEWAY_DB names a file on another host (" + std::string(authority) +
          "); give a local path or a file: URI without a host"));
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    // Only a '%' followed by two hex digits is decoded, so "my%20db" gives "my db", while a
    // trailing "%2" or "%zz" is copied as it stands.
    if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) >= 0 && hex(rest[i + 2]) >= 0) {
      path += static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2]));
      i += 2;
    } else {
      path += rest[i];
    }
  }
  return path;
}

std::string watch_root_dir(const WatchConfig& watch) {
  if (watch.dir) return *watch.dir;
  return workspace::git_toplevel(workspace::absolute_path(""));
}

std::string watch_off_line(const WatchConfig& watch) {
  // An unset QUOR_WATCH shows as "0", giving "Folder watch is off (QUOR_WATCH=0).".
  const std::string value = watch.setting ? util::plain_or_debug_string(*watch.setting) : "0";
  return "Folder watch is off (QUOR_WATCH=" + value + ").";
}

void GatewayConfig::name_port(uint16_t port) {
  const std::string local = local_gateway_url(listen.host, port);
  // The public gateway setting wins over the local URL; trailing slashes are stripped so that each
  // derived URL adds its own "/".
  std::string_view base = public_gateway_setting ? *public_gateway_setting : local;
  while (base.ends_with('/')) base.remove_suffix(1);
  service.public_gateway = std::string(base);
  // Without QUOR_REVIEW_BASE the review base is the public gateway plus "/reviews", and the views
  // get the same value.
  runtime.review_base_url = review_base_setting.value_or(service.public_gateway + "/reviews");
  service.views.review_base = runtime.review_base_url;
  service.views.local_gateway = local;
}

runtime::RuntimeConfig GatewayConfig::default_runtime_config() {
  runtime::RuntimeConfig config = runtime::RuntimeConfig::default_config();
  config.review_base_url = std::string(kDefaultReviewBase);
  return config;
}

http::HostPolicy host_policy(const util::Env& env, std::string_view bind_host,
                             std::string_view public_gateway, std::string_view review_base) {
  http::HostPolicy policy;
  // The bound host is allowed only when it names one address; the hosts of both public URLs and
  // any QUOR_ALLOWED_HOSTS list are added.
  if (!is_wildcard_host(bind_host)) policy.allow(bind_host);
  policy.allow_url_host(public_gateway);
  policy.allow_url_host(review_base);
  if (auto listed = env.unchanged("QUOR_ALLOWED_HOSTS")) policy.allow_list(*listed);
  return policy;
}

StartupResult<GatewayConfig> GatewayConfig::from_env(const util::Env& env) {
  // These two refusals run before anything else is read, so they are reported ahead of any other
  // start-up error.
  if (auto ok = check_secret_files(env); !ok) return std::unexpected(ok.error());
  if (auto ok = check_self_hosted_startup(env); !ok) return std::unexpected(ok.error());
  GatewayConfig config;
  config.notices = misread_notices(env);
  // Half-configured Basic authentication would leave every route open: refuse to start.
  config.basic_auth = basic_auth_config(env);
  if (config.basic_auth.state == http::BasicAuthConfig::State::kHalf) {
    return std::unexpected(StartupError::message(config.basic_auth.error));
  }

  config.listen.host = env.unchanged("QUOR_BIND_HOST").value_or("127.0.0.1");
  // The port text is kept as given for the views, while only the parsed value names the URLs;
  // PORT=70000 or PORT=http fails just below.
  config.listen.port = env.unchanged("PORT").value_or("8788");
  const auto port = parse_port(config.listen.port);
  if (!port) {
    return std::unexpected(
        StartupError{"PORT=" + util::plain_or_debug_string(config.listen.port) +
                     " is not a port number: give 1 to 65535, or 0 for a free port"});
  }

  if (auto threshold = env.unchanged("QUOR_PROMOTION_THRESHOLD")) {
    // A bad threshold falls back to the default; misread_notices has already reported it.
    config.runtime.promotion_threshold =
        parse_promotion_threshold(*threshold).value_or(runtime::kDefaultPromotionThreshold);
  }
  if (auto secret = env.secret("QUOR_RECEIPT_HMAC_SECRET")) config.runtime.hmac_secret = *secret;
  if (auto key_id = env.nonblank("QUOR_RECEIPT_HMAC_KEY_ID")) config.runtime.hmac_key_id = *key_id;

  // Both keys are resolved for either store; a refusal travels inside the expected values instead
  // of stopping start-up here.
  config.store.keys = store::StoreKeys{payload_key_text(env), vault_key_text(env)};
  if (env.unchanged("QUOR_DATA_STORE") == "postgres") {
    config.store.kind = StoreConfig::Kind::kPostgres;
    auto url = env.secret("DATABASE_URL");
    if (!url) {
      return std::unexpected(
          StartupError::message("DATABASE_URL is required when QUOR_DATA_STORE=postgres"));
    }
    config.store.postgres_url = std::move(*url);
    config.store.postgres_options = env.unchanged("PGOPTIONS").value_or("");
    if (auto timeout = env.unchanged("QUOR_DB_STATEMENT_TIMEOUT_MS")) {
      auto parsed = parse_statement_timeout(*timeout);
      // For PostgreSQL a bad time-out stops start-up.
      if (!parsed) return std::unexpected(parsed.error());
      config.store.statement_timeout = *parsed;
    }
  } else {
    config.store.sqlite_path =
        env.unchanged("QUOR_GATEWAY_DB").value_or(".quor-gateway/zolt.sqlite");
    // Explanations are read only in this branch, so they stay off for PostgreSQL whatever
    // QUOR_EXPLAIN says.
    config.explain.enabled = env.flag("QUOR_EXPLAIN");
    if (config.explain.enabled) {
      explain::ExplainSettings& model = config.explain.model;
      if (auto repo = env.unchanged("QUOR_EXPLAIN_REPO")) model.repo = *repo;
      if (auto file = env.unchanged("QUOR_EXPLAIN_FILE")) model.file = *file;
      model.cache_dir = explain::resolve_cache_dir(
          env.unchanged("QUOR_EXPLAIN_CACHE"), env.unchanged("HOME"), env.unchanged("USERPROFILE"));
      if (auto hub = env.unchanged("QUOR_EXPLAIN_HUB")) model.hub = *hub;
    }
  }

  config.service.github = github_config(env);
  config.service.allow_payload_export = env.flag("QUOR_ALLOW_PAYLOAD_EXPORT");
  config.service.support_email =
      env.nonblank("QUOR_SUPPORT_EMAIL").value_or(std::string(service::kDefaultSupportEmail));
  config.public_gateway_setting = env.unchanged("QUOR_PUBLIC_GATEWAY");
  config.review_base_setting = env.unchanged("QUOR_REVIEW_BASE");
  // For PORT 0 these name port 0 until the gateway has bound its port and names that one.
  config.name_port(*port);
  if (env.is_set("QUOR_ORG")) config.service.state_view.org = env.unchanged("QUOR_ORG");
  config.service.state_view.custody = env.unchanged("QUOR_CUSTODY");
  // HOME counts only when it begins with '/'.
  if (auto home = env.unchanged("HOME"); home && home->starts_with('/')) {
    config.service.home_folder = std::move(*home);
  }
  config.allowed_hosts = host_policy(env, config.listen.host, config.service.public_gateway,
                                     config.runtime.review_base_url);

  config.watch.setting = env.unchanged("QUOR_WATCH");
  // Only exactly "1" turns the watch on; the raw setting is kept for watch_off_line.
  config.watch.enabled = config.watch.setting == "1";
  config.watch.dir = env.unchanged("QUOR_WATCH_DIR");
  config.watch.agent_id = env.unchanged("QUOR_AGENT_ID");
  config.watch.session_id = env.unchanged("QUOR_AGENT_SESSION_ID");
  config.watch.github_web_host = config.service.github.web_host;
  const auto alternates = env.unchanged("GIT_ALTERNATE_OBJECT_DIRECTORIES");
  // A set but empty GIT_ALTERNATE_OBJECT_DIRECTORIES counts as none.
  config.watch.git_alternates = alternates && !alternates->empty();

  // What the deployment and connector views show.
  service::ViewSettings& views = config.service.views;
  views.gateway_profile = env.unchanged("QUOR_GATEWAY_PROFILE");
  if (auto backend = env.unchanged("QUOR_VAULT_BACKEND")) views.vault_backend = *backend;
  if (auto store = env.unchanged("QUOR_DATA_STORE")) views.data_store = *store;
  views.gcs_bucket = env.unchanged("QUOR_GCS_BUCKET");
  if (auto command = env.unchanged("QUOR_MCP_GITHUB")) views.mcp_command = *command;
  if (auto cli = env.unchanged("QUOR_ZOLT_CLI")) views.zolt_cli = *cli;
  views.bind_host = config.listen.host;
  views.port = config.listen.port;
  return config;
}

}  // namespace quor::main
