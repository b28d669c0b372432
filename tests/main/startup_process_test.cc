// What a new user meets when starting the real binary: the command line, settings that do not
// do what they say, secret files that cannot be used, start-up errors, and a second gateway on a
// database already in use.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "store/store_testing.h"
#include "support/gateway_process.h"
#include "support/http_client.h"
#include "support/text_testing.h"
#include "util/process.h"

namespace quor::test_support {
namespace {

constexpr char kBanner[] = "Zoltware: http://";

using test_support::contains;

// Each row runs the binary once: a start-up refused before the banner (status 1, its text on
// standard error), or a start that serves after printing its line on standard error.
TEST(StartupProcess, SettingsAndArgumentsAsANewUserGivesThem) {
  const std::filesystem::path files =
      std::filesystem::temp_directory_path() / ("quor-startup-" + std::to_string(::getpid()));
  std::filesystem::create_directories(files);
  const std::string missing = (files / "missing.key").string();
  const std::string empty = (files / "empty.key").string();
  std::ofstream(empty) << "\n";

  const struct {
    const char* name;
    std::vector<std::string> args;
    Env env;
    bool starts;
    std::string err;  // the whole standard error when refused, else a line it holds
  } kCases[] = {
      {"missing vault key file",
       {},
       {{"QUOR_VAULT_KEY_FILE", missing}},
       false,
       "Error: QUOR_VAULT_KEY_FILE names " + missing +
           ", which cannot be read: No such file or directory\n"},
      {"receipt secret file that is a folder",
       {},
       {{"QUOR_RECEIPT_HMAC_SECRET_FILE", files.string()}},
       false,
       "Error: QUOR_RECEIPT_HMAC_SECRET_FILE names " + files.string() +
           ", which cannot be read: Is a directory\n"},
      {"empty password file",
       {},
       {{"QUOR_GATEWAY_USER", "ops"}, {"QUOR_GATEWAY_PASSWORD_FILE", empty}},
       false,
       "Error: QUOR_GATEWAY_PASSWORD_FILE names " + empty + ", which is empty\n"},
      {"misspelt store",
       {},
       {{"QUOR_DATA_STORE", "Postgress"}},
       true,
       "QUOR_DATA_STORE=Postgress is read as sqlite\n"},
      {"unknown profile",
       {},
       {{"QUOR_GATEWAY_PROFILE", "prod"}},
       true,
       "QUOR_GATEWAY_PROFILE=prod is read as local: no production checks\n"},
      {"ignored arguments",
       {"--verbose", "serve now"},
       {},
       true,
       "Ignoring the argument --verbose (quor-gateway --help lists the commands)\n"
       "Ignoring the argument \"serve now\" (quor-gateway --help lists the commands)\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    GatewayProcess gw(QUOR_GATEWAY_BINARY, c.args, c.env);
    if (c.starts) {
      ASSERT_TRUE(gw.wait_ready()) << gw.err();
      EXPECT_TRUE(contains(gw.err(), c.err)) << gw.err();
      EXPECT_TRUE(gw.out().starts_with(kBanner)) << gw.out();
    } else {
      EXPECT_EQ(gw.wait_exit(), 1);
      EXPECT_EQ(gw.err(), c.err);
      EXPECT_EQ(gw.out(), "");  // refused before the banner
    }
  }
  std::filesystem::remove_all(files);
}

TEST(StartupProcess, HelpAndVersionPrintAndExitZero) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"--demo", "--help"}}) {
    GatewayProcess gw(QUOR_GATEWAY_BINARY, args, {});
    ASSERT_EQ(gw.wait_exit(), 0) << gw.err();
    const std::string out = gw.out();
    EXPECT_TRUE(out.starts_with("Usage: quor-gateway [--mcp | --demo | --help | --version]\n"))
        << out;
    for (const char* named : {"--mcp", "--demo", "--version", "PORT=8788", "QUOR_GATEWAY_DB",
                              "QUOR_DATA_STORE=sqlite", "README.md"}) {
      EXPECT_TRUE(contains(out, named)) << named;
    }
    EXPECT_EQ(gw.err(), "");
    EXPECT_FALSE(std::filesystem::exists(gw.dir() / ".quor-gateway"));  // no gateway started
  }
  GatewayProcess version(QUOR_GATEWAY_BINARY, {"--version"}, {});
  ASSERT_EQ(version.wait_exit(), 0);
  EXPECT_EQ(version.out(), "quor-gateway 0.5.4\n");
  EXPECT_EQ(version.err(), "");
}

// Errors from the file system and the store name the path or the setting and the system's
// reason, on one line.
TEST(StartupProcess, StoreErrorsAreOneReadableSentence) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quor-startup-db-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "a-folder");
  std::ofstream(dir / "a-file") << "x";
  const std::string folder = (dir / "a-folder").string();
  const std::string under_file = (dir / "a-file" / "zolt.sqlite").string();
  const uint16_t closed_port = free_port();

  const struct {
    const char* name;
    Env env;
    std::string err;
  } kCases[] = {
      {"database path is a folder",
       {{"QUOR_GATEWAY_DB", folder}},
       "Error: cannot open the SQLite database " + folder + " (QUOR_GATEWAY_DB): Is a directory\n"},
      {"database folder under a file",
       {{"QUOR_GATEWAY_DB", under_file}},
       "Error: cannot create the folder " + (dir / "a-file").string() + " of the SQLite database " +
           under_file + " (QUOR_GATEWAY_DB): Not a directory\n"},
      {"PostgreSQL server not running",
       {{"QUOR_DATA_STORE", "postgres"},
        {"DATABASE_URL",
         "postgresql://quor:secret-pw@127.0.0.1:" + std::to_string(closed_port) + "/quor"}},
       // The store keeps the server's address out of its texts.
       "Error: cannot open the PostgreSQL database named by DATABASE_URL: connection to server "
       "failed: Connection refused. Is the server running on that host and accepting TCP/IP "
       "connections?\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, c.env);
    EXPECT_EQ(gw.wait_exit(), 1);
    EXPECT_EQ(gw.err(), c.err);
    EXPECT_FALSE(contains(gw.err(), "secret-pw"));
    EXPECT_EQ(gw.out(), "");
  }
  std::filesystem::remove_all(dir);
}

// One gateway per SQLite file: a second one is refused while the first serves, the sqlite3
// shell still reads the file, and the lock ends with the first process.
TEST(StartupProcess, ASecondGatewayOnAHeldDatabaseIsRefused) {
  GatewayProcess first(QUOR_GATEWAY_BINARY, {}, {});
  ASSERT_TRUE(first.wait_ready()) << first.err();
  const std::string database = (first.dir() / ".quor-gateway" / "zolt.sqlite").string();
  const auto decided =
      fetch(first.port(), "POST", "/v1/write-attempts", {"Content-Type: application/json"},
            R"({"origin":"mcp","actor_id":"a","operation":"read_file",)"
            R"("payload":{"path":"README.md","repo":"acme/app"}})");
  ASSERT_TRUE(decided);
  ASSERT_EQ(decided->status, 200) << decided->body;

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--verbose"}}) {
    GatewayProcess second(QUOR_GATEWAY_BINARY, args, {{"QUOR_GATEWAY_DB", database}});
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_TRUE(contains(second.err(), "Error: another quor-gateway (process " +
                                           std::to_string(first.pid()) +
                                           ") is already running on the SQLite database " +
                                           database + " (it holds " + database +
                                           "-gateway.lock); stop it first, or give this gateway "
                                           "another database with QUOR_GATEWAY_DB\n"))
        << second.err();
    EXPECT_EQ(second.out(), "");
  }

  util::ProcessSpec shell;
  shell.argv = {"sqlite3", database, "SELECT count(*) FROM receipts; PRAGMA quick_check;"};
  const auto read = util::run_process(shell);
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->success()) << read->err;
  EXPECT_EQ(read->out, "1\nok\n");

  first.kill(SIGKILL);
  GatewayProcess next(QUOR_GATEWAY_BINARY, {}, {{"QUOR_GATEWAY_DB", database}});
  EXPECT_TRUE(next.wait_ready()) << next.err();
}

// One gateway per PostgreSQL database and schema: the receipts of two would fork one chain. The
// second is refused with a line naming the database, never the URL's password; the lock ends
// with the first process.
TEST(StartupProcess, ASecondGatewayOnAHeldPostgresDatabaseIsRefused) {
  store::testing::require_postgres();
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  store::testing::TestDatabase db(store::testing::BackendKind::kPostgres);
  const Env env = {{"QUOR_DATA_STORE", "postgres"}, {"DATABASE_URL", db.location()}};
  GatewayProcess first(QUOR_GATEWAY_BINARY, {}, env);
  ASSERT_TRUE(first.wait_ready()) << first.err();
  const auto decided =
      fetch(first.port(), "POST", "/v1/write-attempts", {"Content-Type: application/json"},
            R"({"origin":"mcp","actor_id":"a","operation":"read_file",)"
            R"("payload":{"path":"README.md","repo":"acme/app"}})");
  ASSERT_TRUE(decided);
  ASSERT_EQ(decided->status, 200) << decided->body;

  // The password of postgres://role:password@host...
  const std::string url = store::testing::postgres_test_url().value_or("");
  const size_t role = url.find("://") + 3;
  const size_t colon = url.find(':', role);
  const std::string password = url.substr(colon + 1, url.find('@', role) - colon - 1);
  ASSERT_GE(password.size(), 4u) << url;

  GatewayProcess second(QUOR_GATEWAY_BINARY, {}, env);
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_TRUE(
      contains(second.err(), "Error: another quor-gateway (process " + std::to_string(first.pid()) +
                                 ") is already running on the PostgreSQL database " +
                                 db.raw_query("SELECT current_database()").at(0) + " (schema " +
                                 db.raw_query("SELECT current_schema()").at(0) +
                                 "); stop it first, or give this gateway another database "
                                 "or schema with DATABASE_URL\n"))
      << second.err();
  EXPECT_FALSE(contains(second.err(), password));
  EXPECT_EQ(second.out(), "");
  EXPECT_EQ(db.raw_query("SELECT count(*) FROM receipts"), std::vector<std::string>{"1"});

  first.kill(SIGKILL);
  GatewayProcess next(QUOR_GATEWAY_BINARY, {}, env);
  EXPECT_TRUE(next.wait_ready()) << next.err();
}

}  // namespace
}  // namespace quor::test_support
