#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "explain/model_loader.h"
#include "http/basic_auth.h"
#include "http/host_policy.h"
#include "runtime/runtime_config.h"
#include "service/services.h"
#include "store/store.h"
#include "store/vault_key.h"
#include "util/env.h"

// The gateway's whole configuration, read from the environment once at start-up and then only
// handed down in slices: nothing below this file reads the environment. The process's
// environment cannot change from outside, so reading it once gives the same results as reading
// it on every request. Secret files named by *_FILE settings are read here too, except the
// GitHub App's private key, which is read when used so it can be rotated.
namespace quor::main {

// A start-up failure, printed as "Error: " + diagnostic, after which the process exits 1. Always
// plain text on one line: a failure of the file system or the store is one sentence naming the
// path or setting and the system's reason, a refusal names the setting.
struct StartupError {
  std::string diagnostic;

  // A message as it reads, its lines joined into one (one_line()).
  static StartupError message(std::string_view text);
};

// A text of several lines as one: the lines trimmed and joined by a space, each ending in a
// full stop unless it has a mark of its own (PostgreSQL's texts come as "...failed: Connection
// refused\n\tIs the server running...?\n"); blank lines dropped.
std::string one_line(std::string_view text);

// A PostgreSQL error text as one line (one_line), without the server's quote of the statement
// ("LINE 2: CREATE TABLE ...") and the line of its "^" marker: they show the gateway's own SQL,
// never what an operator can change.
std::string postgres_one_line(std::string_view text);

template <class T>
using StartupResult = std::expected<T, StartupError>;

// A port number as PORT gives it: one to five ASCII digits, at most 65535 (0: any free port).
// Nothing else (no sign, no white space, no empty text).
std::optional<uint16_t> parse_port(std::string_view text);

// Whether a bind host listens on every address of the machine: "", or any spelling of the IPv4
// or IPv6 unspecified address (util::is_unspecified_address: "0.0.0.0", "0", "::", "::0", "[::]",
// "0:0:0:0:0:0:0:0", ...).
bool is_wildcard_host(std::string_view host);

// `host` as the host part of a URL: an IPv6 address (a host holding ":") in brackets, with the
// "%" of a zone written "%25"; a host already in brackets, and any other, unchanged.
std::string url_host(std::string_view host);

// Where the gateway listens: PORT and QUOR_BIND_HOST unchanged, defaulting to "8788" and
// "127.0.0.1". PORT is checked at start (parse_port); the host is resolved when binding.
struct ListenAddress {
  std::string host = "127.0.0.1";
  std::string port = "8788";

  // "host:port" as a URL names it (an IPv6 host in brackets), as the banner shows it.
  std::string text() const { return url_host(host) + ":" + port; }
  // PORT asks for any free port ("0"): the banner then shows the port bound.
  bool any_port() const { return parse_port(port) == 0; }
};

struct StoreConfig {
  enum class Kind { kSqlite, kPostgres };
  Kind kind = Kind::kSqlite;
  std::string sqlite_path = ".quor-gateway/zolt.sqlite";  // QUOR_GATEWAY_DB
  std::string postgres_url;                               // DATABASE_URL, kPostgres only
  // PGOPTIONS as set, kPostgres only: libpq's server options for a DATABASE_URL that names none
  // (libpq would read it itself, but the gateway always gives `options` of its own).
  std::string postgres_options;
  // The longest wait for the PostgreSQL server on one operation: QUOR_DB_STATEMENT_TIMEOUT_MS,
  // whole milliseconds from 1 to 3600000 (anything else refuses start-up).
  std::chrono::milliseconds statement_timeout = store::Store::kDefaultStatementTimeout;
  store::StoreKeys keys = store::StoreKeys::development();
};

struct ExplainConfig {
  // QUOR_EXPLAIN is_truthy, untrimmed; read only for the SQLite store (the worker writes
  // through a connection of its own to the database file).
  bool enabled = false;
  // Where the model comes from and is kept: QUOR_EXPLAIN_REPO and QUOR_EXPLAIN_FILE unchanged
  // when set, the cache folder (QUOR_EXPLAIN_CACHE, else under HOME or USERPROFILE) and the
  // hub (QUOR_EXPLAIN_HUB); read only when explanations are on.
  explain::ExplainSettings model;
};

struct WatchConfig {
  bool enabled = false;                   // QUOR_WATCH exactly "1"
  std::optional<std::string> setting;     // QUOR_WATCH as set, for the banner
  std::optional<std::string> dir;         // QUOR_WATCH_DIR as set
  std::optional<std::string> agent_id;    // QUOR_AGENT_ID as set
  std::optional<std::string> session_id;  // QUOR_AGENT_SESSION_ID as set
  // The GitHub web host (QUOR_GITHUB_WEB_HOST), which names repositories in HTTPS remotes.
  std::string github_web_host = std::string(github::kDefaultGithubWebHost);
  // GIT_ALTERNATE_OBJECT_DIRECTORIES set and not empty (git's runs inherit it).
  bool git_alternates = false;
};

// QUOR_DB_STATEMENT_TIMEOUT_MS's value, or the refusal naming the setting.
StartupResult<std::chrono::milliseconds> parse_statement_timeout(std::string_view text);

// The file a SQLite database name stands for: the name unchanged, or for a "file:" URI (which
// the store opens as a URI) its path, percent-decoded, without the query and fragment; an
// authority other than "localhost" is refused, naming the setting.
StartupResult<std::string> sqlite_file_path(std::string_view name);

// The watched folder, computed at every start whether or not the watch runs: QUOR_WATCH_DIR
// exactly as set (not trimmed, not checked); else the current directory ("." when it cannot be
// found) raised to its repository's top level. Runs git.
std::string watch_root_dir(const WatchConfig& watch);

// The banner's line for a watch that is off, naming QUOR_WATCH as given (quoted when empty or
// holding white space): "Folder watch is off (QUOR_WATCH=true).", and "(QUOR_WATCH=0)" when
// unset.
std::string watch_off_line(const WatchConfig& watch);

struct GatewayConfig {
  ListenAddress listen;
  size_t server_workers = 0;  // the HTTP server's worker pool; 0 picks its default
  http::BasicAuthConfig basic_auth;
  http::HostPolicy allowed_hosts;  // the Host names served (see host_policy())
  StoreConfig store;
  runtime::RuntimeConfig runtime = default_runtime_config();
  service::ServiceConfig service;
  ExplainConfig explain;
  WatchConfig watch;
  // QUOR_PUBLIC_GATEWAY and QUOR_REVIEW_BASE as set, unchanged (an empty value included);
  // nothing when unset: the address then follows the address listened on (name_port()).
  std::optional<std::string> public_gateway_setting;
  std::optional<std::string> review_base_setting;
  // One line each, printed on standard error at start: a setting whose value the gateway does
  // not understand, with what it is read as (see misread_notices()).
  std::vector<std::string> notices;

  // Names this gateway by `port`, the port it listens on (PORT's number, or for PORT 0 the port
  // bound), and the bind host: the public gateway is QUOR_PUBLIC_GATEWAY without its trailing
  // "/"s (every address is composed by appending a path to it), else the local gateway
  // (local_gateway_url); the review base is QUOR_REVIEW_BASE, else the public gateway +
  // "/reviews". Sets every copy of them: the runtime's review links, the use cases' public
  // address (Connect entries, the GitHub App's and OAuth's URLs) and the views.
  void name_port(uint16_t port);

  // In order: a secret file that cannot be used (check_secret_files), the self-hosted start-up
  // check, half-configured Basic authentication, a PostgreSQL store without DATABASE_URL. Key
  // refusals of a hosted profile are carried in store.keys and reported when the store opens.
  static StartupResult<GatewayConfig> from_env(const util::Env& env);

  // The runtime defaults of a gateway: RuntimeConfig's with the local review base.
  static runtime::RuntimeConfig default_runtime_config();
};

inline constexpr std::string_view kDefaultReviewBase = "http://127.0.0.1:8788/reviews";

// The gateway on this machine listening on `bind_host` and `port`: "http://" + the bind host
// as a URL names it (url_host) + ":" + port; for a wildcard bind host, 127.0.0.1.
std::string local_gateway_url(std::string_view bind_host, uint16_t port);

// Refuses a self-hosted or production profile that still runs on development defaults,
// naming every missing setting at once (never a value).
StartupResult<void> check_self_hosted_startup(const util::Env& env);

// The secrets read once at start from a NAME_FILE companion (the receipt secret, the vault key,
// the Basic password and, for PostgreSQL, DATABASE_URL) must come from that file when it is
// named: a missing, unreadable, non-UTF-8 or blank file refuses start-up, naming the setting, the
// path and the reason, instead of leaving the setting to its development default. The GitHub
// App's key and the webhook secret are read again at each use and keep that behaviour.
StartupResult<void> check_secret_files(const util::Env& env);

// The values of switches, numbers and words that the gateway does not understand, one line each
// in the form "NAME=value is read as what": QUOR_DATA_STORE other than "postgres" or "sqlite"
// ("QUOR_DATA_STORE=Postgress is read as sqlite"); QUOR_GATEWAY_PROFILE other than a hosted
// profile, "local" or "local_dev" ("QUOR_GATEWAY_PROFILE=prod is read as local: no production
// checks"); a switch (QUOR_WATCH, QUOR_EXPLAIN, QUOR_GITHUB_CHECKS, QUOR_GITHUB_WORKFLOWS_WRITE,
// QUOR_ALLOW_PAYLOAD_EXPORT) that is neither on nor one of the ways of writing off ("", "0",
// "false", "off" in any letter case), as in "QUOR_WATCH=true is read as off";
// QUOR_PROMOTION_THRESHOLD that is no number ("... is read as 10"); with PostgreSQL,
// QUOR_EXPLAIN on (explanations need the SQLite store); and, with SQLite,
// QUOR_DB_STATEMENT_TIMEOUT_MS that PostgreSQL would refuse. A value written as the default
// is never named. A value that is empty or holds white space or control characters is shown
// in double quotes with backslash escapes.
std::vector<std::string> misread_notices(const util::Env& env);

// Basic authentication as the environment gives it. The user is QUOR_GATEWAY_USER, or
// QUOR_BASIC_USERNAME when that is unset, as set (untrimmed), and counts only when not blank;
// a blank QUOR_GATEWAY_USER does not fall back. The password is the secret
// QUOR_GATEWAY_PASSWORD, else QUOR_BASIC_PASSWORD.
http::BasicAuthConfig basic_auth_config(const util::Env& env);

// The Host names a request may carry: loopback names and addresses, the bind address unless it
// is a wildcard, the hosts of the public gateway and review addresses, and each name of
// QUOR_ALLOWED_HOSTS (comma-separated, trimmed, any letter case; "*" serves every host).
http::HostPolicy host_policy(const util::Env& env, std::string_view bind_host,
                             std::string_view public_gateway, std::string_view review_base);

// The fallback GitHub token: QUOR_GITHUB_TOKEN when it is set (even blank), else GITHUB_TOKEN;
// trimmed; nothing when the one consulted is blank or absent.
std::optional<std::string> github_token_from_env(const util::Env& env);

// The GitHub slice: test base (loopback only), web host, App identity and key, switches.
github::GithubConfig github_config(const util::Env& env);

// The payload key text, first match wins: QUOR_VAULT_KEY when it is not blank after trimming
// (the whole value, untrimmed); the trimmed contents of the file QUOR_VAULT_KEY_FILE names (the
// path used unchanged) when readable UTF-8 and not blank; the refusal kPayloadKeyRefusal under
// a hosted profile; the development key.
std::expected<std::string, std::string> payload_key_text(const util::Env& env);

// The vault key text: the secret QUOR_VAULT_KEY; else kVaultKeyRefusal under a hosted profile;
// else the development key. With blanks around the value the two keys differ.
std::expected<std::string, std::string> vault_key_text(const util::Env& env);

// QUOR_PROMOTION_THRESHOLD's value: "+"? digits, at most 4294967295; nothing otherwise.
std::optional<uint32_t> parse_promotion_threshold(std::string_view text);

}  // namespace quor::main
