// The one place the environment is read: what each setting becomes in the configuration.

#include "main/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "github/app_auth.h"
#include "main/config_testing.h"
#include "store/store_testing.h"
#include "support/git_repo.h"

namespace quor::main {
namespace {

using test_config::Variables;

using test_config::config_of;

// With an empty environment each part takes its default: loopback port 8788, SQLite under the
// gateway folder, the development key for both key texts, and every switch checked here off. The
// review and public addresses are built from the listen address, so changing the default port
// moves those expectations too.
TEST(ConfigTest, DefaultsWithNothingSet) {
  const GatewayConfig config = config_of({});
  EXPECT_EQ(config.listen.text(), "127.0.0.1:8788");
  EXPECT_EQ(config.basic_auth.state, http::BasicAuthConfig::State::kOff);
  EXPECT_EQ(config.store.kind, StoreConfig::Kind::kSqlite);
  EXPECT_EQ(config.store.sqlite_path, ".quor-gateway/zolt.sqlite");
  // With no key set and no hosted profile, both key texts fall back to the same development key
  // instead of refusing. HostedProfilesRefuseTheDevelopmentKeys below covers the refusal.
  EXPECT_EQ(config.store.keys.payload_key_text, std::string(store::kDevelopmentVaultKey));
  EXPECT_EQ(config.store.keys.vault_key_text, std::string(store::kDevelopmentVaultKey));
  EXPECT_EQ(config.runtime.review_base_url, "http://127.0.0.1:8788/reviews");
  EXPECT_EQ(config.runtime.promotion_threshold, 10u);
  // No receipt signing secret is set, so the runtime reports that it signs with its placeholder.
  EXPECT_TRUE(config.runtime.uses_placeholder_secret());
  EXPECT_EQ(config.service.public_gateway, "http://127.0.0.1:8788");
  EXPECT_EQ(config.service.support_email, "support@zoltware.dev");
  EXPECT_FALSE(config.service.allow_payload_export);
  EXPECT_EQ(config.service.github.api_base, "https://api.github.com");
  EXPECT_EQ(config.service.github.web_base, "https://github.com");
  EXPECT_FALSE(config.service.github.test_base);
  EXPECT_FALSE(config.service.github.checks);
  EXPECT_FALSE(config.explain.enabled);
  EXPECT_FALSE(config.watch.enabled);
}

// Each row sets some variables and checks what one part of the configuration became.
TEST(ConfigTest, WhatEachSettingBecomes) {
  // The temporary folder holds the key files that the table names. It must outlive the loop at the
  // end of the test, because configurations built there read these files.
  store::testing::TempDir dir;
  const std::string key_file = dir.path() + "/vault.key";
  // The file ends in a newline, but the rows expect "file-secret" without it. Reading a key file
  // therefore drops the trailing line break.
  std::ofstream(key_file) << "file-secret\n";
  const std::string app_key_file = dir.path() + "/app.pem";
  // The App key file holds a literal backslash-n and a final newline. The file rows expect both
  // back unchanged, so unlike the inline variable, the file's text is neither unescaped nor
  // trimmed.
  std::ofstream(app_key_file) << "FROM\\nFILE\n";

  // One row of the table. `variables` is the whole environment for that row. `read` turns the part
  // under test into text, so every row compares strings. `label` names the row when it fails.
  struct Case {
    std::string label;
    Variables variables;
    std::function<std::string(const GatewayConfig&)> read;
    std::string expected;
  };
  // A refused payload key becomes "<refused: reason>" rather than being dereferenced. A refusal
  // then shows up as a plain mismatch that carries its reason.
  const auto payload_key = [](const GatewayConfig& c) {
    return c.store.keys.payload_key_text.value_or(
        "<refused: " + c.store.keys.payload_key_text.error() + ">");
  };
  // The vault key hides its reason. The rows only need to know whether it was refused.
  const auto vault_key = [](const GatewayConfig& c) {
    return c.store.keys.vault_key_text.value_or("<refused>");
  };
  const auto token = [](const GatewayConfig& c) {
    return c.service.github.fallback_token.value_or("<none>");
  };
  // The App key goes through github_app_private_key, the point where a key file is read when the
  // key is used. The file still exists while the loop runs, so its content comes back.
  const auto app_key = [](const GatewayConfig& c) {
    return github::github_app_private_key(c.service.github).value_or("<none>");
  };
  // Maps a switch to "on" or "off" so that all switch rows share one vocabulary. Those rows
  // capture by reference only to reach this lambda.
  const auto flag = [](bool value) { return std::string(value ? "on" : "off"); };
  // Rows run in table order but are independent: each builds its configuration from its own
  // variables alone.
  const Case kCases[] = {
      // The payload key keeps blanks around the variable; the vault key trims them.
      {"payload key untrimmed", {{"QUOR_VAULT_KEY", "  secret\t"}}, payload_key, "  secret\t"},
      {"vault key trimmed", {{"QUOR_VAULT_KEY", "  secret\t"}}, vault_key, "secret"},
      {"blank key",
       {{"QUOR_VAULT_KEY", " \t\u3000 "}},
       payload_key,
       std::string(store::kDevelopmentVaultKey)},
      {"key not UTF-8",
       {{"QUOR_VAULT_KEY", "\xff\xfe"}},
       payload_key,
       std::string(store::kDevelopmentVaultKey)},
      {"key file", {{"QUOR_VAULT_KEY_FILE", key_file}}, payload_key, "file-secret"},
      {"key file for the vault", {{"QUOR_VAULT_KEY_FILE", key_file}}, vault_key, "file-secret"},
      // The vault trims the path (a secret setting); the payload key uses it unchanged.
      {"padded path, payload",
       {{"QUOR_VAULT_KEY_FILE", " " + key_file + " "}},
       payload_key,
       std::string(store::kDevelopmentVaultKey)},
      {"padded path, vault",
       {{"QUOR_VAULT_KEY_FILE", " " + key_file + " "}},
       vault_key,
       "file-secret"},
      // The fallback GitHub token: the first variable that is set, even blank.
      {"github token", {{"GITHUB_TOKEN", " gh \n"}}, token, "gh"},
      {"quor token wins", {{"QUOR_GITHUB_TOKEN", " quor "}, {"GITHUB_TOKEN", "gh"}}, token, "quor"},
      {"blank quor token", {{"QUOR_GITHUB_TOKEN", "  "}, {"GITHUB_TOKEN", "gh"}}, token, "<none>"},
      {"quor token not UTF-8",
       {{"QUOR_GITHUB_TOKEN", "\xff"}, {"GITHUB_TOKEN", "gh"}},
       token,
       "gh"},
      // The App key: escaped line breaks inline, else the file, read when used.
      {"inline key", {{"QUOR_GITHUB_APP_PRIVATE_KEY", "A\\nB"}}, app_key, "A\nB"},
      {"blank inline key falls back",
       {{"QUOR_GITHUB_APP_PRIVATE_KEY", "\\n \\n\t"},
        {"QUOR_GITHUB_APP_PRIVATE_KEY_FILE", app_key_file}},
       app_key,
       "FROM\\nFILE\n"},
      {"key file path trimmed",
       {{"QUOR_GITHUB_APP_PRIVATE_KEY_FILE", "  " + app_key_file}},
       app_key,
       "FROM\\nFILE\n"},
      {"no key", {{"QUOR_GITHUB_APP_PRIVATE_KEY_FILE", "   "}}, app_key, "<none>"},
      {"app id trimmed",
       {{"QUOR_GITHUB_APP_ID", "  12  "}},
       [](const GatewayConfig& c) { return c.service.github.app_id.value_or("<none>"); },
       "12"},
      // The connection settings of the App view, OAuth and webhooks.
      {"app name as set",
       {{"QUOR_GITHUB_APP_NAME", " "}},
       [](const GatewayConfig& c) {
         // The brackets make a single blank visible. The app name is kept exactly as set: it is
         // neither trimmed nor dropped when blank.
         return "[" + c.service.github.app_name.value_or("<none>") + "]";
       },
       "[ ]"},
      {"webhook secret trimmed",
       {{"QUOR_GITHUB_WEBHOOK_SECRET", " hook \n"}, {"QUOR_GITHUB_WEBHOOK_SECRET_FILE", key_file}},
       [](const GatewayConfig& c) {
         // The inline secret wins over its file while it has text after trimming: " hook \n" gives
         // "hook" even though the file also exists.
         return c.service.github.webhook_secret.read().value_or("<none>");
       },
       "hook"},
      {"webhook secret from its file",
       {{"QUOR_GITHUB_WEBHOOK_SECRET", "  "}, {"QUOR_GITHUB_WEBHOOK_SECRET_FILE", " " + key_file}},
       [](const GatewayConfig& c) {
         // A blank inline secret falls through to the file. The file path's leading blank is
         // trimmed, so " path" still finds the file.
         return c.service.github.webhook_secret.read().value_or("<none>");
       },
       "file-secret"},
      {"oauth client trimmed, blank secret unset",
       {{"GITHUB_OAUTH_CLIENT_ID", " Iv1.x "}, {"GITHUB_OAUTH_CLIENT_SECRET", " "}},
       [](const GatewayConfig& c) {
         return c.service.github.oauth_client_id.value_or("<none>") + "|" +
                c.service.github.oauth_client_secret.value_or("<none>");
       },
       "Iv1.x|<none>"},
      {"oauth scope by default",
       {},
       [](const GatewayConfig& c) { return c.service.github.oauth_scope; },
       "read:user"},
      {"oauth scope as set",
       {{"QUOR_GITHUB_OAUTH_SCOPE", ""}},
       [](const GatewayConfig& c) { return "[" + c.service.github.oauth_scope + "]"; },
       "[]"},
      // GitHub's addresses.
      {"test base",
       {{"QUOR_GITHUB_TEST_BASE", "http://127.0.0.1:4321/"}},
       [](const GatewayConfig& c) {
         // The trailing "/" of the test base is dropped, and that one address serves as both the
         // API and the web base. The test flag records that it replaced the real addresses. The
         // next row shows a host off the machine being ignored.
         return c.service.github.api_base + " " + c.service.github.web_base + " " +
                (c.service.github.test_base ? "test" : "real");
       },
       "http://127.0.0.1:4321 http://127.0.0.1:4321 test"},
      {"test base off the machine is ignored",
       {{"QUOR_GITHUB_TEST_BASE", "http://example.com"}},
       [](const GatewayConfig& c) { return c.service.github.api_base; },
       "https://api.github.com"},
      {"web host",
       {{"QUOR_GITHUB_WEB_HOST", " ghe.example.com "}},
       [](const GatewayConfig& c) { return c.service.github.web_base; },
       "https://ghe.example.com"},
      // Switches: "1" or "true" in any case, untrimmed; the watch only for exactly "1".
      {"checks",
       {{"QUOR_GITHUB_CHECKS", "TRUE"}},
       [&](const GatewayConfig& c) { return flag(c.service.github.checks); },
       "on"},
      {"checks padded",
       {{"QUOR_GITHUB_CHECKS", " 1"}},
       [&](const GatewayConfig& c) { return flag(c.service.github.checks); },
       "off"},
      {"workflows",
       {{"QUOR_GITHUB_WORKFLOWS_WRITE", "tRuE"}},
       [&](const GatewayConfig& c) { return flag(c.service.github.workflows_write); },
       "on"},
      {"hosted profile",
       {{"QUOR_GATEWAY_PROFILE", "self hosted"}},
       [&](const GatewayConfig& c) { return flag(c.service.github.hosted_profile); },
       "off"},
      {"payload export",
       {{"QUOR_ALLOW_PAYLOAD_EXPORT", "yes"}},
       [&](const GatewayConfig& c) { return flag(c.service.allow_payload_export); },
       "off"},
      {"explain",
       {{"QUOR_EXPLAIN", "True"}},
       [&](const GatewayConfig& c) { return flag(c.explain.enabled); },
       "on"},
      {"watch true",
       {{"QUOR_WATCH", "true"}},
       [&](const GatewayConfig& c) { return flag(c.watch.enabled); },
       "off"},
      {"watch 1",
       {{"QUOR_WATCH", "1"}},
       [&](const GatewayConfig& c) { return flag(c.watch.enabled); },
       "on"},
      {"watch 1 padded",
       {{"QUOR_WATCH", "1 "}},
       [&](const GatewayConfig& c) { return flag(c.watch.enabled); },
       "off"},
      // The watch's texts exactly as set; the watch itself derives their forms.
      {"watch folder",
       {{"QUOR_WATCH_DIR", " ./sub "}},
       [](const GatewayConfig& c) { return c.watch.dir.value_or("<none>"); },
       " ./sub "},
      {"watch folder not UTF-8",
       {{"QUOR_WATCH_DIR", "d\xff"}},
       [](const GatewayConfig& c) { return c.watch.dir.value_or("<none>"); },
       "<none>"},
      {"agent ids",
       {{"QUOR_AGENT_ID", " Codex "}, {"QUOR_AGENT_SESSION_ID", ""}},
       [](const GatewayConfig& c) {
         return c.watch.agent_id.value_or("<none>") + "|" + c.watch.session_id.value_or("<none>");
       },
       " Codex |"},
      {"watch web host",
       {{"QUOR_GITHUB_WEB_HOST", " ghe.example.com "},
        {"QUOR_GITHUB_TEST_BASE", "http://127.0.0.1:4321"}},
       [](const GatewayConfig& c) { return c.watch.github_web_host; },
       "ghe.example.com"},
      {"watch web host by default",
       {{"QUOR_GITHUB_WEB_HOST", "bad host/"}},
       [](const GatewayConfig& c) { return c.watch.github_web_host; },
       "github.com"},
      // Texts kept as set, or trimmed where they are names.
      {"listen",
       {{"PORT", "9000"}, {"QUOR_BIND_HOST", "0.0.0.0"}},
       [](const GatewayConfig& c) { return c.listen.text(); },
       "0.0.0.0:9000"},
      {"listen on IPv6",
       {{"PORT", "9000"}, {"QUOR_BIND_HOST", "::1"}},
       [](const GatewayConfig& c) { return c.listen.host + " " + c.listen.text(); },
       "::1 [::1]:9000"},
      {"listen on IPv6 in brackets",
       {{"PORT", "9000"}, {"QUOR_BIND_HOST", "[::1]"}},
       [](const GatewayConfig& c) { return c.listen.text(); },
       "[::1]:9000"},
      {"port not UTF-8",
       {{"PORT", "80\xff"}},
       [](const GatewayConfig& c) { return c.listen.port; },
       "8788"},

      {"state view settings",
       {{"QUOR_ORG", " Acme "}, {"QUOR_CUSTODY", ""}, {"QUOR_GATEWAY_PROFILE", " staging"}},
       [](const GatewayConfig& c) {
         // All three texts are kept as set: " Acme" keeps its blank, custody stays an empty
         // string, and the profile keeps its leading blank. Joined, they give " Acme || staging".
         const service::StateViewConfig& v = c.service.state_view;
         return v.org.value_or("<none>") + "|" + v.custody.value_or("<none>") + "|" +
                c.service.views.gateway_profile.value_or("<none>");
       },
       " Acme || staging"},
      {"state view settings blank or not UTF-8",
       {{"QUOR_ORG", "  "}, {"QUOR_CUSTODY", "c\xff"}},
       [](const GatewayConfig& c) {
         const service::StateViewConfig& v = c.service.state_view;
         return v.org.value_or("<none>") + "|" + v.custody.value_or("<none>") + "|" +
                c.service.views.gateway_profile.value_or("<none>");
       },
       "<none>|<none>|<none>"},
      {"home folder, absolute only",
       {{"HOME", "/home/ana"}},
       [](const GatewayConfig& c) { return c.service.home_folder; },
       "/home/ana"},
      {"home folder relative: none",
       {{"HOME", "ana"}},
       [](const GatewayConfig& c) { return "[" + c.service.home_folder + "]"; },
       "[]"},
      {"git alternates in the environment",
       {{"GIT_ALTERNATE_OBJECT_DIRECTORIES", "/srv/objects"}},
       [](const GatewayConfig& c) { return std::string(c.watch.git_alternates ? "yes" : "no"); },
       "yes"},
      {"git alternates empty: none",
       {{"GIT_ALTERNATE_OBJECT_DIRECTORIES", ""}},
       [](const GatewayConfig& c) { return std::string(c.watch.git_alternates ? "yes" : "no"); },
       "no"},
      {"support email",
       {{"QUOR_SUPPORT_EMAIL", " help@example.test "}},
       [](const GatewayConfig& c) { return c.service.support_email; },
       "help@example.test"},
      {"threshold",
       {{"QUOR_PROMOTION_THRESHOLD", "+25"}},
       [](const GatewayConfig& c) { return std::to_string(c.runtime.promotion_threshold); },
       "25"},
      {"threshold too large",
       {{"QUOR_PROMOTION_THRESHOLD", "4294967296"}},
       [](const GatewayConfig& c) { return std::to_string(c.runtime.promotion_threshold); },
       "10"},
      {"signing",
       {{"QUOR_RECEIPT_HMAC_SECRET", " s "}, {"QUOR_RECEIPT_HMAC_KEY_ID", " kid "}},
       [](const GatewayConfig& c) { return c.runtime.hmac_secret + "|" + c.runtime.hmac_key_id; },
       "s|kid"},
      {"database path",
       {{"QUOR_GATEWAY_DB", "x/y.sqlite"}},
       [](const GatewayConfig& c) { return c.store.sqlite_path; },
       "x/y.sqlite"},
      {"postgres",
       {{"QUOR_DATA_STORE", "postgres"}, {"DATABASE_URL", " postgres://h/db "}},
       [](const GatewayConfig& c) { return c.store.postgres_url; },
       "postgres://h/db"},
      {"postgres server options",
       {{"QUOR_DATA_STORE", "postgres"},
        {"DATABASE_URL", "postgres://h/db"},
        {"PGOPTIONS", "-c search_path=gw "}},
       [](const GatewayConfig& c) { return c.store.postgres_options; },
       "-c search_path=gw "},
      {"postgres server options unset",
       {{"QUOR_DATA_STORE", "postgres"}, {"DATABASE_URL", "postgres://h/db"}},
       [](const GatewayConfig& c) { return c.store.postgres_options; },
       ""},
      {"statement time-out",
       {{"QUOR_DATA_STORE", "postgres"},
        {"DATABASE_URL", "postgres://h/db"},
        {"QUOR_DB_STATEMENT_TIMEOUT_MS", "1500"}},
       [](const GatewayConfig& c) { return std::to_string(c.store.statement_timeout.count()); },
       "1500"},
      {"statement time-out by default",
       {{"QUOR_DATA_STORE", "postgres"}, {"DATABASE_URL", "postgres://h/db"}},
       [](const GatewayConfig& c) { return std::to_string(c.store.statement_timeout.count()); },
       "30000"},
      {"not quite postgres",
       {{"QUOR_DATA_STORE", "Postgres"}, {"DATABASE_URL", "x"}},
       [](const GatewayConfig& c) {
         // The store kind is compared case-sensitively: "Postgres" is not "postgres". The store
         // stays SQLite even though DATABASE_URL is set.
         return std::string(c.store.kind == StoreConfig::Kind::kSqlite ? "sqlite" : "postgres");
       },
       "sqlite"},
  };
  // The label is streamed into the failure message, so a mismatch names its row rather than only
  // the two strings.
  for (const Case& c : kCases) EXPECT_EQ(c.read(config_of(c.variables)), c.expected) << c.label;
}

// A hosted profile is refused at start-up unless fully configured; its key texts refuse the
// development key on their own too.
TEST(ConfigTest, HostedProfilesRefuseTheDevelopmentKeys) {
  // The key-text functions are called directly on an environment with the profile "production" and
  // no key. Each refuses with its own refusal constant instead of falling back to the development
  // key.
  const util::Env bare = util::Env::of({{"QUOR_GATEWAY_PROFILE", "production"}});
  EXPECT_EQ(payload_key_text(bare).error(), store::kPayloadKeyRefusal);
  EXPECT_EQ(vault_key_text(bare).error(), store::kVaultKeyRefusal);
  // With a key set, both texts take it. As in the table, the payload key keeps the blanks of " k "
  // and the vault key trims them to "k".
  const util::Env keyed =
      util::Env::of({{"QUOR_GATEWAY_PROFILE", "Self_Hosted"}, {"QUOR_VAULT_KEY", " k "}});
  EXPECT_EQ(payload_key_text(keyed), " k ");
  EXPECT_EQ(vault_key_text(keyed), "k");
}

// A set watch folder is returned exactly as set: relative, with a trailing blank, or empty. Only
// an unset folder is resolved from the current directory.
TEST(ConfigTest, WatchedFolder) {
  test_support::GitRepo repo;
  repo.make_dir("sub/deeper");
  WatchConfig watch;
  watch.dir = "relative/as set ";
  EXPECT_EQ(watch_root_dir(watch), "relative/as set ");
  watch.dir = "";
  EXPECT_EQ(watch_root_dir(watch), "");

  // Unset: the current directory raised to its repository's top level.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // watch_root_dir reads the process's current directory, so the test moves into a nested folder
  // of a fresh repository before asking.
  ASSERT_EQ(::chdir(repo.at("sub/deeper").c_str()), 0);
  // Resetting makes the folder unset, which is the case that is resolved; an empty string is
  // returned as it is, as shown above.
  watch.dir.reset();
  // Both results are captured before the directory is restored. The comparisons then run from the
  // original folder.
  const std::string raised = watch_root_dir(watch);
  test_support::TempFolder plain;
  ASSERT_EQ(::chdir(plain.path().c_str()), 0);
  const std::string unraised = watch_root_dir(watch);
  ASSERT_EQ(::chdir(cwd), 0);
  // Inside a repository the result is the top level in canonical form, so symbolic links in the
  // temporary path are resolved. Outside any repository the result equals the folder's path as the
  // helper gives it.
  EXPECT_EQ(raised, std::filesystem::canonical(repo.path()).string());
  EXPECT_EQ(unraised, plain.path());
}

// Start-up errors are one line; from PostgreSQL, without the server's quote of the statement.
TEST(ConfigTest, ErrorTextsAsOneLine) {
  // Each row holds a raw error text, its flattening by one_line, and its flattening by
  // postgres_one_line.
  const struct {
    std::string text;
    std::string line;
    std::string postgres_line;
  } kCases[] = {
      {"connection to server failed: Connection refused\n\tIs the server running on that host and "
       "accepting TCP/IP connections?\n",
       "connection to server failed: Connection refused. Is the server running on that host and "
       "accepting TCP/IP connections?",
       "connection to server failed: Connection refused. Is the server running on that host and "
       "accepting TCP/IP connections?"},
      {"ERROR:  permission denied for schema zolt\nLINE 2:             CREATE TABLE IF NOT EXISTS "
       "schema_migrations (\n                    ^\n",
       "ERROR:  permission denied for schema zolt. LINE 2:             CREATE TABLE IF NOT EXISTS "
       "schema_migrations (. ^",
       "ERROR:  permission denied for schema zolt"},
      {"a line\n\n  with LINE 3: inside\n", "a line. with LINE 3: inside",
       "a line. with LINE 3: inside"},
      {"", "", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(one_line(c.text), c.line);
    EXPECT_EQ(postgres_one_line(c.text), c.postgres_line);
  }
}

// A statement time-out is plain digits from 1 to 3600000 ms. Zero, empty, a sign, a leading blank,
// or a number too large to hold are refused; none of them is clamped or wrapped.
TEST(ConfigTest, StatementTimeOutsAndDatabaseFiles) {
  for (const auto& [text, valid] :
       std::vector<std::pair<std::string, bool>>{{"1", true},
                                                 {"3600000", true},
                                                 {"0", false},
                                                 {"3600001", false},
                                                 {"", false},
                                                 {"+5", false},
                                                 {" 5", false},
                                                 {"99999999999999999999", false}}) {
    EXPECT_EQ(parse_statement_timeout(text).has_value(), valid) << text;
  }
  // A "file:" URI names its path, decoded, without the query; a plain name is the file.
  const std::pair<std::string, std::string> kFiles[] = {
      {"data/zolt.sqlite", "data/zolt.sqlite"},
      {"file:data/zolt.sqlite?psow=0", "data/zolt.sqlite"},
      {"file:/var/lib/q%20g/zolt.sqlite#frag", "/var/lib/q g/zolt.sqlite"},
      {"file:///var/lib/zolt.sqlite", "/var/lib/zolt.sqlite"},
      {"file://localhost/var/lib/zolt.sqlite?mode=rwc", "/var/lib/zolt.sqlite"},
  };
  for (const auto& [name, file] : kFiles) EXPECT_EQ(sqlite_file_path(name).value(), file) << name;
  // A URI with any other host is refused instead of being read as a local path. The diagnostic
  // names the host and the setting.
  auto remote = sqlite_file_path("file://db.example/zolt.sqlite");
  ASSERT_FALSE(remote.has_value());
  EXPECT_EQ(remote.error().diagnostic,
            "QUOR_GATEWAY_DB names a file on another host (db.example); give a local path or a "
            "file: URI without a host");
}

// Refusals are plain sentences (no quotes, one line), in the order of the checks.
TEST(ConfigTest, StartUpRefusalsInOrder) {
  // Each row breaks more than one rule, and the expected diagnostic is the first check's. Row one
  // is refused for the hosted profile before its half-set basic auth and bad port. Row two is
  // refused for basic auth before the port, and row three for the port before the missing
  // DATABASE_URL.
  const struct {
    Variables variables;
    std::string diagnostic;
  } kCases[] = {
      {{{"QUOR_GATEWAY_PROFILE", "production"}, {"QUOR_GATEWAY_USER", "ops"}, {"PORT", "abc"}},
       "Self-hosted startup refused. Configure: QUOR_DATA_STORE=postgres, QUOR_PUBLIC_GATEWAY, "
       "QUOR_RECEIPT_HMAC_KEY_ID, QUOR_GITHUB_APP_ID, QUOR_GITHUB_APP_SLUG, DATABASE_URL, "
       "QUOR_GATEWAY_PASSWORD, QUOR_VAULT_KEY, QUOR_RECEIPT_HMAC_SECRET, "
       "QUOR_GITHUB_APP_PRIVATE_KEY, QUOR_GITHUB_WEBHOOK_SECRET, QUOR_GITHUB_CHECKS=1"},
      {{{"QUOR_GATEWAY_USER", "ops"}, {"QUOR_DATA_STORE", "postgres"}},
       "Basic authentication is half configured: QUOR_GATEWAY_USER is set but no password is; "
       "set QUOR_GATEWAY_PASSWORD (or QUOR_GATEWAY_PASSWORD_FILE)"},
      {{{"PORT", "abc"}, {"QUOR_DATA_STORE", "postgres"}},
       "PORT=abc is not a port number: give 1 to 65535, or 0 for a free port"},
      {{{"QUOR_DATA_STORE", "postgres"}, {"DATABASE_URL", "  "}},
       "DATABASE_URL is required when QUOR_DATA_STORE=postgres"},
      {{{"QUOR_DATA_STORE", "postgres"},
        {"DATABASE_URL", "postgres://h/db"},
        {"QUOR_DB_STATEMENT_TIMEOUT_MS", "30s"}},
       "QUOR_DB_STATEMENT_TIMEOUT_MS must be a whole number of milliseconds from 1 to 3600000"},
  };
  // ASSERT stops the loop at a row that unexpectedly succeeds, because calling error() on a
  // configuration that holds a value is not meaningful.
  for (const auto& c : kCases) {
    auto config = GatewayConfig::from_env(util::Env::of(c.variables));
    ASSERT_FALSE(config.has_value()) << c.diagnostic;
    EXPECT_EQ(config.error().diagnostic, c.diagnostic);
  }
  // StartupError::message flattens its text the same way one_line does, as the first row of
  // ErrorTextsAsOneLine shows.
  EXPECT_EQ(StartupError::message("connection failed: refused\n\tIs the server up?\n").diagnostic,
            "connection failed: refused. Is the server up?");
}

// PORT is a port number or start-up stops, naming it; the value is shown as the notices show
// values.
TEST(ConfigTest, PortMustBeAPortNumber) {
  // Leading zeros are accepted ("00000" is 0, "080" is 80). Blanks, signs, letters, 65536 and six
  // digits are refused, so the value always fits in uint16_t.
  const struct {
    const char* port;
    std::optional<uint16_t> number;
  } kCases[] = {
      {"8788", 8788}, {"0", 0},   {"00000", 0},   {"65535", 65535}, {"080", 80},
      {"65536", {}},  {"", {}},   {"abc", {}},    {" 80", {}},      {"80 ", {}},
      {"+80", {}},    {"-1", {}}, {"123456", {}}, {"8o", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(parse_port(c.port), c.number);
    // With PORT as the only variable, start-up fails exactly for the rows parse_port refuses. Its
    // diagnostic then starts with "PORT=".
    auto config = GatewayConfig::from_env(util::Env::of({{"PORT", c.port}}));
    EXPECT_EQ(config.has_value(), c.number.has_value());
    if (!config) {
      EXPECT_TRUE(config.error().diagnostic.starts_with("PORT=")) << config.error().diagnostic;
    }
  }
  // A value with blanks is quoted in the diagnostic, as notices quote "postgres "; "abc" appears
  // unquoted in StartUpRefusalsInOrder.
  EXPECT_EQ(GatewayConfig::from_env(util::Env::of({{"PORT", " 80"}})).error().diagnostic,
            "PORT=\" 80\" is not a port number: give 1 to 65535, or 0 for a free port");
}

// Every address that names the gateway follows the address and port it listens on unless it is
// set; a set public address carries the review links with it.
TEST(ConfigTest, AddressesFollowThePortListenedOn) {
  // `bound` stands for the port the gateway got after PORT=0. When it is set, name_port is called
  // before the addresses are compared.
  const struct {
    const char* name;
    Variables variables;
    std::optional<uint16_t> bound;  // PORT 0: the port the gateway bound
    std::string public_gateway;
    std::string review_base;
    std::string local_gateway;
  } kCases[] = {
      {"defaults",
       {},
       {},
       "http://127.0.0.1:8788",
       "http://127.0.0.1:8788/reviews",
       "http://127.0.0.1:8788"},
      {"a port",
       {{"PORT", "18999"}},
       {},
       "http://127.0.0.1:18999",
       "http://127.0.0.1:18999/reviews",
       "http://127.0.0.1:18999"},
      {"leading zeros",
       {{"PORT", "09000"}},
       {},
       "http://127.0.0.1:9000",
       "http://127.0.0.1:9000/reviews",
       "http://127.0.0.1:9000"},
      {"a free port",
       {{"PORT", "0"}},
       41234,
       "http://127.0.0.1:41234",
       "http://127.0.0.1:41234/reviews",
       "http://127.0.0.1:41234"},
      {"a public address",
       {{"PORT", "18999"}, {"QUOR_PUBLIC_GATEWAY", "https://gw.example.test"}},
       {},
       "https://gw.example.test",
       "https://gw.example.test/reviews",
       "http://127.0.0.1:18999"},
      // Every address is the public one with a path appended: its trailing "/"s go.
      {"a public address with a slash, on a free port",
       {{"PORT", "0"}, {"QUOR_PUBLIC_GATEWAY", "https://gw.example.test//"}},
       41234,
       "https://gw.example.test",
       "https://gw.example.test/reviews",
       "http://127.0.0.1:41234"},
      {"a public address with a path and a slash",
       {{"QUOR_PUBLIC_GATEWAY", "https://example.test/zolt/"}},
       {},
       "https://example.test/zolt",
       "https://example.test/zolt/reviews",
       "http://127.0.0.1:8788"},
      {"set values stay as set",
       {{"QUOR_PUBLIC_GATEWAY", " https://gw.example/ "},
        {"QUOR_REVIEW_BASE", "https://review.example/r/"}},
       {},
       " https://gw.example/ ",
       "https://review.example/r/",
       "http://127.0.0.1:8788"},
      // The bind address is where this gateway can be reached, unless it is a wildcard.
      {"an IPv6 bind address",
       {{"QUOR_BIND_HOST", "::1"}},
       {},
       "http://[::1]:8788",
       "http://[::1]:8788/reviews",
       "http://[::1]:8788"},
      {"an IPv6 bind address in brackets, on a free port",
       {{"QUOR_BIND_HOST", "[::1]"}, {"PORT", "0"}},
       41234,
       "http://[::1]:41234",
       "http://[::1]:41234/reviews",
       "http://[::1]:41234"},
      {"an IPv6 bind address with a zone",
       {{"QUOR_BIND_HOST", "fe80::1%eth0"}},
       {},
       "http://[fe80::1%25eth0]:8788",
       "http://[fe80::1%25eth0]:8788/reviews",
       "http://[fe80::1%25eth0]:8788"},
      {"an IPv4 bind address",
       {{"QUOR_BIND_HOST", "192.168.1.20"}},
       {},
       "http://192.168.1.20:8788",
       "http://192.168.1.20:8788/reviews",
       "http://192.168.1.20:8788"},
      {"a bind name",
       {{"QUOR_BIND_HOST", "localhost"}},
       {},
       "http://localhost:8788",
       "http://localhost:8788/reviews",
       "http://localhost:8788"},
      {"a bind address and a public address",
       {{"QUOR_BIND_HOST", "::1"}, {"QUOR_PUBLIC_GATEWAY", "https://gw.example.test"}},
       {},
       "https://gw.example.test",
       "https://gw.example.test/reviews",
       "http://[::1]:8788"},
      {"every IPv4 address",
       {{"QUOR_BIND_HOST", "0.0.0.0"}},
       {},
       "http://127.0.0.1:8788",
       "http://127.0.0.1:8788/reviews",
       "http://127.0.0.1:8788"},
      {"every IPv6 address",
       {{"QUOR_BIND_HOST", "::"}},
       {},
       "http://127.0.0.1:8788",
       "http://127.0.0.1:8788/reviews",
       "http://127.0.0.1:8788"},
      {"every IPv6 address in brackets",
       {{"QUOR_BIND_HOST", "[::]"}},
       {},
       "http://127.0.0.1:8788",
       "http://127.0.0.1:8788/reviews",
       "http://127.0.0.1:8788"},
      // Every other spelling the resolver reads as a wildcard is one.
      {"::0",
       {{"QUOR_BIND_HOST", "::0"}},
       {},
       "http://127.0.0.1:8788",
       "http://127.0.0.1:8788/reviews",
       "http://127.0.0.1:8788"},
      {"0:0:0:0:0:0:0:0",
       {{"QUOR_BIND_HOST", "0:0:0:0:0:0:0:0"}},
       {},
       "http://127.0.0.1:8788",
       "http://127.0.0.1:8788/reviews",
       "http://127.0.0.1:8788"},
      {"[0::0]",
       {{"QUOR_BIND_HOST", "[0::0]"}},
       {9},
       "http://127.0.0.1:9",
       "http://127.0.0.1:9/reviews",
       "http://127.0.0.1:9"},
      {"0",
       {{"QUOR_BIND_HOST", "0"}},
       {},
       "http://127.0.0.1:8788",
       "http://127.0.0.1:8788/reviews",
       "http://127.0.0.1:8788"},
      {"0.0",
       {{"QUOR_BIND_HOST", "0.0"}},
       {},
       "http://127.0.0.1:8788",
       "http://127.0.0.1:8788/reviews",
       "http://127.0.0.1:8788"},
      {"0x0",
       {{"QUOR_BIND_HOST", "0x0"}},
       {},
       "http://127.0.0.1:8788",
       "http://127.0.0.1:8788/reviews",
       "http://127.0.0.1:8788"},
      {"IPv4-mapped 0.0.0.0",
       {{"QUOR_BIND_HOST", "::ffff:0.0.0.0"}},
       {},
       "http://127.0.0.1:8788",
       "http://127.0.0.1:8788/reviews",
       "http://127.0.0.1:8788"},
      // Addresses next to it, and a name, are no wildcard.
      {"0.0.0.1",
       {{"QUOR_BIND_HOST", "0.0.0.1"}},
       {},
       "http://0.0.0.1:8788",
       "http://0.0.0.1:8788/reviews",
       "http://0.0.0.1:8788"},
      {"::0:1",
       {{"QUOR_BIND_HOST", "::0:1"}},
       {},
       "http://[::0:1]:8788",
       "http://[::0:1]:8788/reviews",
       "http://[::0:1]:8788"},
      {"a name made of zeros",
       {{"QUOR_BIND_HOST", "0.example"}},
       {},
       "http://0.example:8788",
       "http://0.example:8788/reviews",
       "http://0.example:8788"},
      {"an empty review base stays empty",
       {{"QUOR_REVIEW_BASE", ""}},
       {},
       "http://127.0.0.1:8788",
       "",
       "http://127.0.0.1:8788"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The local gateway always follows the bind address and port. The public and review addresses
    // follow it only when they are not set.
    GatewayConfig config = config_of(c.variables);
    // Naming the bound port after the configuration is built updates every address derived from
    // the port. Addresses that were set keep their values.
    if (c.bound) config.name_port(*c.bound);
    EXPECT_EQ(config.service.public_gateway, c.public_gateway);
    EXPECT_EQ(config.runtime.review_base_url, c.review_base);
    // Both copies of the review base are compared with one expected value in every row, so they
    // must be kept in step.
    EXPECT_EQ(config.service.views.review_base, c.review_base);
    EXPECT_EQ(config.service.views.local_gateway, c.local_gateway);
  }
}

// A secret named by its file companion is read from that file, or start-up stops there: the
// file's setting, path and reason are named, before every other check.
TEST(ConfigTest, SecretFilesReadAtStartMustGiveTheirValue) {
  // The four files cover a path that does not exist, a file with only a blank and newline, a file
  // that is not UTF-8, and a good file.
  store::testing::TempDir dir;
  const std::string missing = dir.path() + "/missing";
  const std::string empty = dir.path() + "/empty";
  // A blank and a newline are refused as empty, so emptiness is judged after trimming.
  std::ofstream(empty) << " \n";
  const std::string latin1 = dir.path() + "/latin1";
  std::ofstream(latin1) << "caf\xe9\n";
  const std::string good = dir.path() + "/good";
  std::ofstream(good) << "from-file\n";

  const struct {
    Variables variables;
    // In each refusal the file's setting, path and reason appear in one sentence. For a failed
    // read, the reason is the system's error text.
    std::string refusal;  // empty: the configuration reads
  } kCases[] = {
      {{{"QUOR_VAULT_KEY_FILE", missing}},
       "QUOR_VAULT_KEY_FILE names " + missing +
           ", which cannot be read: No such file or directory"},
      {{{"QUOR_RECEIPT_HMAC_SECRET_FILE", empty}},
       "QUOR_RECEIPT_HMAC_SECRET_FILE names " + empty + ", which is empty"},
      {{{"QUOR_GATEWAY_USER", "ops"}, {"QUOR_GATEWAY_PASSWORD_FILE", dir.path()}},
       "QUOR_GATEWAY_PASSWORD_FILE names " + dir.path() + ", which cannot be read: Is a directory"},
      {{{"QUOR_BASIC_USERNAME", "ops"}, {"QUOR_BASIC_PASSWORD_FILE", latin1}},
       "QUOR_BASIC_PASSWORD_FILE names " + latin1 + ", which is not UTF-8 text"},
      {{{"QUOR_DATA_STORE", "postgres"}, {"DATABASE_URL_FILE", missing}},
       "DATABASE_URL_FILE names " + missing + ", which cannot be read: No such file or directory"},
      // Before the self-hosted check, which would only call the key missing.
      {{{"QUOR_GATEWAY_PROFILE", "production"},
        {"QUOR_VAULT_KEY", " "},
        {"QUOR_VAULT_KEY_FILE", missing}},
       "QUOR_VAULT_KEY_FILE names " + missing +
           ", which cannot be read: No such file or directory"},
      // Files that are not read at start.
      {{{"QUOR_VAULT_KEY", "k"}, {"QUOR_VAULT_KEY_FILE", missing}}, ""},
      {{{"QUOR_GATEWAY_USER", "ops"},
        {"QUOR_GATEWAY_PASSWORD_FILE", good},
        {"QUOR_BASIC_PASSWORD_FILE", missing}},
       ""},
      {{{"DATABASE_URL_FILE", missing}}, ""},
      {{{"QUOR_GITHUB_WEBHOOK_SECRET_FILE", missing},
        {"QUOR_GITHUB_APP_PRIVATE_KEY_FILE", missing}},
       ""},
      {{{"QUOR_VAULT_KEY_FILE", good}, {"QUOR_RECEIPT_HMAC_SECRET_FILE", good}}, ""},
  };
  // Rows with inline values or their file companions show which files are read at start. An inline
  // vault key wins over its missing file, and the gateway password file wins over the basic one.
  // DATABASE_URL_FILE is read only with the PostgreSQL store. The webhook and App key files are
  // not read at start.
  for (const auto& c : kCases) {
    auto config = GatewayConfig::from_env(util::Env::of(c.variables));
    if (c.refusal.empty()) {
      // The streamed diagnostic is evaluated only when the expectation fails, so error() is called
      // only on a configuration that was refused.
      EXPECT_TRUE(config.has_value()) << config.error().diagnostic;
    } else {
      ASSERT_FALSE(config.has_value()) << c.refusal;
      EXPECT_EQ(config.error().diagnostic, c.refusal);
    }
  }
}

// Values the gateway does not understand are named with what they are read as; understood
// values, the defaults written out among them, are not.
TEST(ConfigTest, MisreadValuesAreNamed) {
  // The profile spellings "local_dev", "LOCAL_DEV", "local" and "Local" raise no notice, and
  // neither do defaults that are written out. "prod" or " production" is named as read as local.
  // When several notices appear, the store's comes before the profile's, as the "gcs" row fixes.
  const struct {
    Variables variables;
    std::vector<std::string> notices;
  } kCases[] = {
      {{}, {}},
      {{{"QUOR_DATA_STORE", "sqlite"}, {"QUOR_GATEWAY_PROFILE", "local_dev"}}, {}},
      {{{"QUOR_GATEWAY_PROFILE", "LOCAL_DEV"}}, {}},
      {{{"QUOR_GATEWAY_PROFILE", "local"}}, {}},
      {{{"QUOR_GATEWAY_PROFILE", "Local"}}, {}},
      {{{"QUOR_DATA_STORE", "Postgress"}}, {"QUOR_DATA_STORE=Postgress is read as sqlite"}},
      {{{"QUOR_DATA_STORE", "postgres "}}, {"QUOR_DATA_STORE=\"postgres \" is read as sqlite"}},
      {{{"QUOR_DATA_STORE", ""}}, {"QUOR_DATA_STORE=\"\" is read as sqlite"}},
      {{{"QUOR_GATEWAY_PROFILE", "prod"}},
       {"QUOR_GATEWAY_PROFILE=prod is read as local: no production checks"}},
      {{{"QUOR_GATEWAY_PROFILE", " production"}, {"QUOR_DATA_STORE", "gcs"}},
       {"QUOR_DATA_STORE=gcs is read as sqlite",
        "QUOR_GATEWAY_PROFILE=\" production\" is read as local: no production checks"}},
      // Switches: on and the ways of writing off are understood; the watch takes only "1".
      {{{"QUOR_WATCH", "1"},
        {"QUOR_EXPLAIN", "TRUE"},
        {"QUOR_GITHUB_CHECKS", "1"},
        {"QUOR_GITHUB_WORKFLOWS_WRITE", "true"},
        {"QUOR_ALLOW_PAYLOAD_EXPORT", "True"}},
       {}},
      {{{"QUOR_WATCH", "0"},
        {"QUOR_EXPLAIN", "off"},
        {"QUOR_GITHUB_CHECKS", "FALSE"},
        {"QUOR_GITHUB_WORKFLOWS_WRITE", ""},
        {"QUOR_ALLOW_PAYLOAD_EXPORT", "Off"}},
       {}},
      {{{"QUOR_WATCH", "true"}}, {"QUOR_WATCH=true is read as off"}},
      {{{"QUOR_WATCH", "yes"}}, {"QUOR_WATCH=yes is read as off"}},
      {{{"QUOR_WATCH", "1 "}}, {"QUOR_WATCH=\"1 \" is read as off"}},
      {{{"QUOR_EXPLAIN", "yes"},
        {"QUOR_GITHUB_CHECKS", "on"},
        {"QUOR_GITHUB_WORKFLOWS_WRITE", " 1"},
        {"QUOR_ALLOW_PAYLOAD_EXPORT", "enabled"}},
       {"QUOR_EXPLAIN=yes is read as off", "QUOR_GITHUB_CHECKS=on is read as off",
        "QUOR_GITHUB_WORKFLOWS_WRITE=\" 1\" is read as off",
        "QUOR_ALLOW_PAYLOAD_EXPORT=enabled is read as off"}},
      // Numbers.
      {{{"QUOR_PROMOTION_THRESHOLD", "+7"}}, {}},
      {{{"QUOR_PROMOTION_THRESHOLD", "10"}}, {}},
      {{{"QUOR_PROMOTION_THRESHOLD", "abc"}}, {"QUOR_PROMOTION_THRESHOLD=abc is read as 10"}},
      {{{"QUOR_PROMOTION_THRESHOLD", "-3"}}, {"QUOR_PROMOTION_THRESHOLD=-3 is read as 10"}},
      {{{"QUOR_PROMOTION_THRESHOLD", "4294967296"}},
       {"QUOR_PROMOTION_THRESHOLD=4294967296 is read as 10"}},
      // Explanations are written only with SQLite: switched on with PostgreSQL, they are named.
      {{{"QUOR_DATA_STORE", "postgres"},
        {"DATABASE_URL", "postgres://h/db"},
        {"QUOR_EXPLAIN", "1"}},
       {"QUOR_EXPLAIN=1 is read as off: only the SQLite store has explanations"}},
      {{{"QUOR_DATA_STORE", "postgres"},
        {"DATABASE_URL", "postgres://h/db"},
        {"QUOR_EXPLAIN", "True"}},
       {"QUOR_EXPLAIN=True is read as off: only the SQLite store has explanations"}},
      {{{"QUOR_DATA_STORE", "postgres"},
        {"DATABASE_URL", "postgres://h/db"},
        {"QUOR_EXPLAIN", "0"}},
       {}},
      {{{"QUOR_DATA_STORE", "postgres"},
        {"DATABASE_URL", "postgres://h/db"},
        {"QUOR_EXPLAIN", "yes"}},
       {"QUOR_EXPLAIN=yes is read as off"}},
      {{{"QUOR_DB_STATEMENT_TIMEOUT_MS", "30000"}}, {}},
      {{{"QUOR_DB_STATEMENT_TIMEOUT_MS", "abc"}},
       {"QUOR_DB_STATEMENT_TIMEOUT_MS=abc is read as unset: only PostgreSQL has a statement "
        "time-out, and it refuses this value"}},
  };
  for (const auto& c : kCases) {
    // The whole list is compared, so order matters and any extra notice fails the row.
    EXPECT_EQ(config_of(c.variables).notices, c.notices);
  }
}

}  // namespace
}  // namespace quor::main
