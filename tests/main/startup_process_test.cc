// What a new user meets when starting the real binary: the command line, settings that do not
// do what they say, secret files that cannot be used, start-up errors, and a second gateway on a
// database already in use.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "canonical/json.h"
#include "store/postgres_session_name.h"
#include "store/store_testing.h"
#include "support/gateway_process.h"
#include "support/git_repo.h"
#include "support/http_client.h"
#include "support/text_testing.h"
#include "util/process.h"
#include "util/process_identity.h"

namespace quor::test_support {
namespace {

constexpr char kBanner[] = "Zoltware: http://";

// The text at a JSON pointer, or "" when there is none.
std::string text_at(const canonical::Json& json, const std::string& pointer) {
  const canonical::Json::json_pointer at(pointer);
  return json.contains(at) && json.at(at).is_string() ? json.at(at).get<std::string>() : "";
}

using test_support::contains;
using test_support::kJsonHeaders;
using test_support::parse;

// Each row runs the binary once: a start-up refused before the banner (status 1, one line on
// standard error, nothing on standard output), or a start that serves after naming on standard
// error each value it does not understand.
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
    std::string err;  // the whole standard error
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
      {"a port that is no number",
       {},
       {{"PORT", "abc"}},
       false,
       "Error: PORT=abc is not a port number: give 1 to 65535, or 0 for a free port\n"},
      {"an empty port",
       {},
       {{"PORT", ""}},
       false,
       "Error: PORT=\"\" is not a port number: give 1 to 65535, or 0 for a free port\n"},
      {"a port out of range",
       {},
       {{"PORT", "65536"}},
       false,
       "Error: PORT=65536 is not a port number: give 1 to 65535, or 0 for a free port\n"},
      // Refusals that are messages read as sentences: no quotes, no escapes.
      {"postgres without its URL",
       {},
       {{"QUOR_DATA_STORE", "postgres"}},
       false,
       "Error: DATABASE_URL is required when QUOR_DATA_STORE=postgres\n"},
      {"half-configured authentication",
       {},
       {{"QUOR_GATEWAY_USER", "ops"}},
       false,
       "Error: Basic authentication is half configured: QUOR_GATEWAY_USER is set but no password "
       "is; set QUOR_GATEWAY_PASSWORD (or QUOR_GATEWAY_PASSWORD_FILE)\n"},
      {"a mistyped command",
       {"--mpc"},
       {},
       false,
       "Error: unknown argument --mpc; usage: quor-gateway [--mcp | --demo | --help | "
       "--version]\n"},
      // Help and version do not hide an argument that would stop any other start.
      {"help with a mistyped argument",
       {"--help", "--bogus"},
       {},
       false,
       "Error: unknown argument --bogus; usage: quor-gateway [--mcp | --demo | --help | "
       "--version]\n"},
      {"version after a mistyped command",
       {"--mpc", "--version"},
       {},
       false,
       "Error: unknown argument --mpc; usage: quor-gateway [--mcp | --demo | --help | "
       "--version]\n"},
      {"an argument besides a command",
       {"--demo", "serve now"},
       {},
       false,
       "Error: unknown argument \"serve now\"; usage: quor-gateway [--mcp | --demo | --help | "
       "--version]\n"},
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
      {"the defaults written out",
       {},
       {{"QUOR_GATEWAY_PROFILE", "local"},
        {"QUOR_DATA_STORE", "sqlite"},
        {"QUOR_WATCH", "0"},
        {"QUOR_EXPLAIN", "off"},
        {"QUOR_GITHUB_CHECKS", "false"},
        {"QUOR_PROMOTION_THRESHOLD", "10"}},
       true,
       ""},
      {"switches and numbers misread",
       {},
       {{"QUOR_WATCH", "true"},
        {"QUOR_EXPLAIN", "yes"},
        {"QUOR_GITHUB_CHECKS", "yes"},
        {"QUOR_PROMOTION_THRESHOLD", "-3"},
        {"QUOR_DB_STATEMENT_TIMEOUT_MS", "abc"}},
       true,
       "QUOR_WATCH=true is read as off\n"
       "QUOR_EXPLAIN=yes is read as off\n"
       "QUOR_GITHUB_CHECKS=yes is read as off\n"
       "QUOR_PROMOTION_THRESHOLD=-3 is read as 10\n"
       "QUOR_DB_STATEMENT_TIMEOUT_MS=abc is read as unset: only PostgreSQL has a statement "
       "time-out, and it refuses this value\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    GatewayProcess gw(QUOR_GATEWAY_BINARY, c.args, c.env);
    if (c.starts) {
      ASSERT_TRUE(gw.wait_ready()) << gw.err();
      EXPECT_EQ(gw.err(), c.err);
      EXPECT_TRUE(gw.out().starts_with(kBanner)) << gw.out();
    } else {
      EXPECT_EQ(gw.wait_exit(), 1);
      EXPECT_EQ(gw.err(), c.err);
      EXPECT_EQ(gw.out(), "");  // refused before the banner
      EXPECT_FALSE(std::filesystem::exists(gw.dir() / ".quor-gateway"));  // nothing opened
    }
  }
  std::filesystem::remove_all(files);
}

// With PORT 0 the first line printed names the port bound, whatever else start-up prints.
TEST(StartupProcess, OnAFreePortTheBannerIsTheFirstLine) {
  const struct {
    const char* name;
    Env env;
    std::string after;  // a line printed after the banner's
  } kCases[] = {
      {"folder watch",
       {{"QUOR_WATCH", "1"}},
       "This computer is also a project if folder watch is on.\n"},
      // A hub the loader refuses at once: the model's lines follow the banner.
      {"explanations",
       {{"QUOR_EXPLAIN", "1"}, {"QUOR_EXPLAIN_HUB", "http://example.com"}},
       "Explanations unavailable; decisions keep their standard reason.\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, c.env);
    ASSERT_TRUE(gw.wait_ready()) << gw.err();
    const std::string banner = "Zoltware: http://127.0.0.1:" + std::to_string(gw.port()) + "\n";
    EXPECT_TRUE(gw.out().starts_with(banner)) << gw.out();
    EXPECT_TRUE(contains(gw.out(), c.after)) << gw.out();
  }
}

// A bind address that does not resolve is a setting that cannot be used: refused before the
// banner and before the store is opened, on a fixed port as on a free one.
TEST(StartupProcess, ABindAddressThatDoesNotResolveIsRefusedBeforeTheBanner) {
  for (const std::string& port : {std::to_string(free_port()), std::string("0")}) {
    SCOPED_TRACE("PORT=" + port);
    GatewayProcess gw(QUOR_GATEWAY_BINARY, {},
                      {{"QUOR_BIND_HOST", "nohost.invalid"}, {"PORT", port}});
    EXPECT_EQ(gw.wait_exit(), 1);
    EXPECT_EQ(gw.out(), "");
    const std::string err = gw.err();
    EXPECT_TRUE(err.starts_with("Error: could not resolve nohost.invalid:" + port + ": ")) << err;
    EXPECT_TRUE(err.ends_with(" (the address comes from QUOR_BIND_HOST and PORT)\n")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(std::filesystem::exists(gw.dir() / ".quor-gateway"));  // nothing opened
  }
}

// The banner names QUOR_WATCH as it was given, and with the watch on is four lines, which the
// watch's own line follows once it watches (on a fixed port it may come first).
TEST(StartupProcess, TheBannerNamesTheWatchAsGiven) {
  GitRepo repo;
  const std::string advice =
      "Connect an adapter, watch actions, then turn on Protect when you are ready.\n";
  const std::string watching = "Watching folder: " + repo.path() +
                               "\nThis computer is also a project if folder watch is on.\n";
  const std::string watch_line = "Watching local workspace writes in " + repo.path() + "\n";
  const struct {
    const char* name;
    std::optional<std::string> watch;  // QUOR_WATCH, unset when empty
    bool fixed_port;
    std::string state;  // the banner's lines after the advice
  } kCases[] = {
      {"unset", std::nullopt, false, "Folder watch is off (QUOR_WATCH=0).\n"},
      {"0", "0", false, "Folder watch is off (QUOR_WATCH=0).\n"},
      {"true", "true", true, "Folder watch is off (QUOR_WATCH=true).\n"},
      {"off", "off", false, "Folder watch is off (QUOR_WATCH=off).\n"},
      {"1 with a space", "1 ", false, "Folder watch is off (QUOR_WATCH=\"1 \").\n"},
      {"empty", "", false, "Folder watch is off (QUOR_WATCH=\"\").\n"},
      {"on", "1", false, watching},
      {"on, fixed port", "1", true, watching},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Env env = {{"QUOR_WATCH_DIR", repo.path()}};
    if (c.watch) env["QUOR_WATCH"] = *c.watch;
    const uint16_t fixed = c.fixed_port ? free_port() : 0;
    if (c.fixed_port) env["PORT"] = std::to_string(fixed);
    GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, env);
    ASSERT_TRUE(c.fixed_port ? gw.wait_ready(fixed) : gw.wait_ready()) << gw.err();
    const std::string banner =
        "Zoltware: http://127.0.0.1:" + std::to_string(gw.port()) + "\n" + advice + c.state;
    if (c.watch != "1") {
      EXPECT_EQ(gw.out(), banner);
      continue;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!contains(gw.out(), watch_line) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string out = gw.out();
    if (c.fixed_port) {
      EXPECT_TRUE(out == banner + watch_line || out == watch_line + banner) << out;
    } else {
      EXPECT_EQ(out, banner + watch_line);
    }
  }
}

// Whatever port the gateway listens on, every link it hands out names that port; a public
// address that is set carries the review links with it.
TEST(StartupProcess, LinksNameTheGatewayTheyCameFrom) {
  const std::string held_write =
      R"({"origin":"claude_hook","actor_id":"claude","operation":"Write","payload":)"
      R"({"arguments":{"file_path":"src/payments/refunds.py","content":"FEE = 1\n"},)"
      R"("project_id":"links-room"}})";
  const auto review_url = [&](uint16_t port) -> std::string {
    const auto enforce =
        fetch(port, "POST", "/api/protect/classes", kJsonHeaders,
              R"({"classes":["business_logic"],"operator_id":"ops","project_id":"links-room"})");
    EXPECT_TRUE(enforce && enforce->status == 200) << (enforce ? enforce->body : "no answer");
    const auto held = fetch(port, "POST", "/v1/write-attempts", kJsonHeaders, held_write);
    if (!held || held->status != 200) {
      ADD_FAILURE() << (held ? held->body : "no answer");
      return "";
    }
    const canonical::Json answer = parse(held->body);
    EXPECT_EQ(text_at(answer, "/disposition"), "held_for_review") << held->body;
    return text_at(answer, "/review/url");
  };
  const auto environment = [](uint16_t port) {
    const auto answer = fetch(port, "GET", "/api/environment");
    EXPECT_TRUE(answer && answer->status == 200);
    return answer ? parse(answer->body) : canonical::Json();
  };

  // PORT 0: the port bound.
  {
    GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, {});
    ASSERT_TRUE(gw.wait_ready()) << gw.err();
    const std::string local = "http://127.0.0.1:" + std::to_string(gw.port());
    const canonical::Json view = environment(gw.port());
    EXPECT_EQ(text_at(view, "/public_gateway"), local);
    EXPECT_EQ(text_at(view, "/review_base_url"), local + "/reviews");
    EXPECT_EQ(text_at(view, "/connector_setup/local_dev"),
              "zolt attach cursor --gateway " + local + " --project owner/repo");
    EXPECT_TRUE(review_url(gw.port()).starts_with(local + "/reviews/attempt-"));
    const auto setup = fetch(gw.port(), "GET", "/api/setup/mcp");
    ASSERT_TRUE(setup);
    EXPECT_EQ(text_at(parse(setup->body), "/cursor/env/QUOR_GATEWAY"), local);
    const auto app = fetch(gw.port(), "GET", "/api/github/app");
    ASSERT_TRUE(app);
    EXPECT_TRUE(contains(app->body, "\"webhook_url\":\"" + local + "/api/github/webhook\""))
        << app->body;
  }
  // A port given: that port, also when a public address is set (the local Connect line).
  {
    const uint16_t port = free_port();
    GatewayProcess gw(
        QUOR_GATEWAY_BINARY, {},
        {{"PORT", std::to_string(port)}, {"QUOR_PUBLIC_GATEWAY", "https://gw.example.test"}});
    ASSERT_TRUE(gw.wait_ready(port)) << gw.err();
    const canonical::Json view = environment(port);
    EXPECT_EQ(text_at(view, "/public_gateway"), "https://gw.example.test");
    EXPECT_EQ(text_at(view, "/review_base_url"), "https://gw.example.test/reviews");
    EXPECT_EQ(text_at(view, "/connector_setup/local_dev"),
              "zolt attach cursor --gateway http://127.0.0.1:" + std::to_string(port) +
                  " --project owner/repo");
    EXPECT_TRUE(review_url(port).starts_with("https://gw.example.test/reviews/attempt-"));
  }
  // A review base that is set stays as set.
  {
    GatewayProcess gw(QUOR_GATEWAY_BINARY, {},
                      {{"QUOR_PUBLIC_GATEWAY", "https://gw.example.test"},
                       {"QUOR_REVIEW_BASE", "https://review.example.test/r"}});
    ASSERT_TRUE(gw.wait_ready()) << gw.err();
    EXPECT_TRUE(review_url(gw.port()).starts_with("https://review.example.test/r/attempt-"));
  }
}

// Whether a socket can listen on the IPv6 loopback address here.
bool ipv6_loopback_available() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// On a bind address other than 127.0.0.1, the banner, the review links and the Connect entries
// name that address as a URL does, and a review link reaches the gateway (followed by curl, as
// a browser would follow it).
void expect_links_reach_the_bind_address(const std::string& bind_host,
                                         const std::string& url_host) {
  GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, {{"QUOR_BIND_HOST", bind_host}});
  ASSERT_TRUE(gw.wait_ready()) << gw.out() << gw.err();
  const std::string base = "http://" + url_host + ":" + std::to_string(gw.port());
  EXPECT_TRUE(gw.out().starts_with("Zoltware: " + base + "\n")) << gw.out();

  const auto at = [&](const std::string& method, const std::string& target,
                      const std::string& body = "") {
    return fetch_at(gw.host(), gw.port(), method, target, kJsonHeaders, body);
  };
  const auto enforce =
      at("POST", "/api/protect/classes",
         R"({"classes":["business_logic"],"operator_id":"ops","project_id":"bind-room"})");
  ASSERT_TRUE(enforce && enforce->status == 200) << (enforce ? enforce->body : "no answer");
  const auto held = at("POST", "/v1/write-attempts",
                       R"({"origin":"claude_hook","actor_id":"claude","operation":"Write",)"
                       R"("payload":{"arguments":{"file_path":"src/payments/refunds.py",)"
                       R"("content":"FEE = 1\n"},"project_id":"bind-room"}})");
  ASSERT_TRUE(held && held->status == 200) << (held ? held->body : "no answer");
  const std::string link = text_at(parse(held->body), "/review/url");
  EXPECT_TRUE(link.starts_with(base + "/reviews/attempt-")) << link;

  util::ProcessSpec curl;
  curl.argv = {"curl",       "-sSL", "-o", "/dev/null", "-w", "%{http_code} %{url_effective}",
               "--max-time", "30",   link};
  const auto followed = util::run_process(curl);
  ASSERT_TRUE(followed) << followed.error();
  // The link opens the dashboard, on the same address.
  EXPECT_TRUE(followed->out.starts_with("200 " + base + "/")) << followed->out << followed->err;

  const auto setup = at("GET", "/api/setup/mcp");
  ASSERT_TRUE(setup && setup->status == 200);
  EXPECT_EQ(text_at(parse(setup->body), "/cursor/env/QUOR_GATEWAY"), base);
  const auto environment = at("GET", "/api/environment");
  ASSERT_TRUE(environment && environment->status == 200);
  const canonical::Json view = parse(environment->body);
  EXPECT_EQ(text_at(view, "/public_gateway"), base);
  EXPECT_EQ(text_at(view, "/connector_setup/local_dev"),
            "zolt attach cursor --gateway " + base + " --project owner/repo");
  EXPECT_EQ(text_at(view, "/profile"), "local_dev");
}

TEST(StartupProcess, LinksReachAnotherLoopbackAddress) {
  expect_links_reach_the_bind_address("127.0.0.2", "127.0.0.2");
}

TEST(StartupProcess, LinksReachAnIpv6BindAddress) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback address (::1) on this machine";
  expect_links_reach_the_bind_address("::1", "[::1]");
}

// DATABASE_URL selects a schema with its search path (options=-csearch_path%3D...); one that
// does not exist stops start-up with a sentence naming the fix, before anything is written,
// not with the server's quote of the first CREATE TABLE.
TEST(StartupProcess, APostgresSchemaThatDoesNotExistIsNamedWithTheFix) {
  store::testing::require_postgres();
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  store::testing::TestDatabase db(store::testing::BackendKind::kPostgres);
  const std::string url = store::testing::postgres_test_url().value_or("");
  const std::string missing = url + (url.find('?') == std::string::npos ? "?" : "&") +
                              "options=-csearch_path%3Dquor_no_such_schema";
  GatewayProcess gw(QUOR_GATEWAY_BINARY, {},
                    {{"QUOR_DATA_STORE", "postgres"}, {"DATABASE_URL", missing}});
  EXPECT_EQ(gw.wait_exit(), 1);
  EXPECT_EQ(gw.err(),
            "Error: DATABASE_URL selects no schema: no schema of its search path exists in the "
            "PostgreSQL database " +
                db.raw_query("SELECT current_database()").at(0) +
                ", or the role may not use it; create the schema first (CREATE SCHEMA name "
                "AUTHORIZATION role), or leave search_path out of the URL to use the schema "
                "public\n");
  EXPECT_EQ(gw.out(), "");
}

TEST(StartupProcess, HelpAndVersionPrintAndExitZero) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"--demo", "--help"}}) {
    GatewayProcess gw(QUOR_GATEWAY_BINARY, args, {});
    ASSERT_EQ(gw.wait_exit(), 0) << gw.err();
    const std::string out = gw.out();
    EXPECT_TRUE(out.starts_with("Usage: quor-gateway [--mcp | --demo | --help | --version]\n"))
        << out;
    for (const char* named :
         {"--mcp", "--demo", "--version", "PORT=8788", "QUOR_GATEWAY_DB", "QUOR_DATA_STORE=sqlite",
          "QUOR_GATEWAY_PROFILE=local ", "README.md"}) {
      EXPECT_TRUE(contains(out, named)) << named;
    }
    EXPECT_FALSE(contains(out, "local_dev"));  // the README's name of the default profile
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

  {
    GatewayProcess second(QUOR_GATEWAY_BINARY, {}, {{"QUOR_GATEWAY_DB", database}});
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

// The lock follows the file, whatever name reaches it: a hard link (alone, or in a copy of the
// folder made with links), a symbolic link, a relative path, a file: URI. Each later gateway is
// refused without opening the database, and the first one's data and service are untouched. A
// gateway on a file with more than one name says so.
TEST(StartupProcess, EveryNameOfAHeldDatabaseIsRefused) {
  GatewayProcess first(QUOR_GATEWAY_BINARY, {}, {});
  ASSERT_TRUE(first.wait_ready()) << first.err();
  const std::filesystem::path folder = first.dir() / ".quor-gateway";
  const std::string database = (folder / "zolt.sqlite").string();
  const auto decide = [&](const std::string& id) {
    const auto decided =
        fetch(first.port(), "POST", "/v1/write-attempts", {"Content-Type: application/json"},
              R"({"origin":"mcp","actor_id":")" + id +
                  R"(","operation":"read_file","payload":{"path":"README.md","repo":"acme/app"}})");
    return decided ? decided->status : 0;
  };
  ASSERT_EQ(decide("before"), 200);

  store::testing::TempDir names;
  const std::string hard_link = names.path() + "/hard-link.sqlite";
  std::filesystem::create_hard_link(database, hard_link);
  const std::string symbolic_link = names.path() + "/symbolic-link.sqlite";
  std::filesystem::create_symlink(database, symbolic_link);
  const std::string linked_copy = names.path() + "/copy";
  util::ProcessSpec copy;
  copy.argv = {"cp", "-al", folder.string(), linked_copy};
  const auto copied = util::run_process(copy);
  ASSERT_TRUE(copied && copied->success());
  // From the second gateway's own working folder, a sibling of the first one's.
  const std::string relative =
      "../" + first.dir().filename().string() + "/.quor-gateway/zolt.sqlite";

  const std::string refused = "Error: another quor-gateway (process " +
                              std::to_string(first.pid()) +
                              ") is already running on the SQLite database ";
  for (const std::string& name : {hard_link, symbolic_link, linked_copy + "/zolt.sqlite", relative,
                                  "file:" + database + "?mode=rwc"}) {
    SCOPED_TRACE(name);
    const std::string file = name.starts_with("file:") ? database : name;
    GatewayProcess second(QUOR_GATEWAY_BINARY, {}, {{"QUOR_GATEWAY_DB", name}});
    EXPECT_EQ(second.wait_exit(), 1);
    const std::string err = second.err();
    EXPECT_TRUE(contains(err, refused + file + " ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(second.out(), "");
  }
  // None of them opened the database: no log of its own beside another name.
  EXPECT_FALSE(std::filesystem::exists(hard_link + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(symbolic_link + "-wal"));
  EXPECT_EQ(decide("after"), 200);

  util::ProcessSpec shell;
  shell.argv = {"sqlite3", database, "SELECT count(*) FROM receipts; PRAGMA quick_check;"};
  const auto read = util::run_process(shell);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->out, "2\nok\n") << read->err;

  // The file now has three names (the hard link, the copy's, its own). Started again by the
  // same name (its log is named after it), the gateway says so; another name is refused.
  first.kill(SIGKILL);
  GatewayProcess next(QUOR_GATEWAY_BINARY, {}, {{"QUOR_GATEWAY_DB", database}});
  ASSERT_TRUE(next.wait_ready()) << next.err();
  EXPECT_TRUE(contains(next.err(), "the SQLite database " + database +
                                       " (QUOR_GATEWAY_DB) has 3 names (hard links, as cp -al "
                                       "makes): all of them are this one database, and a gateway "
                                       "started on any of them is refused while this one runs; "
                                       "start it by one name only, since its log file is named "
                                       "after the name given\n"))
      << next.err();
  GatewayProcess after(QUOR_GATEWAY_BINARY, {}, {{"QUOR_GATEWAY_DB", hard_link}});
  EXPECT_EQ(after.wait_exit(), 1);
  EXPECT_TRUE(contains(after.err(), "Error: another quor-gateway (process " +
                                        std::to_string(next.pid()) +
                                        ") is already running on the SQLite database " + hard_link))
      << after.err();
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

  // The first's sessions are named after its process, as this machine knows it.
  const auto holder = util::identity_of(first.pid());
  ASSERT_TRUE(holder.has_value());
  GatewayProcess second(QUOR_GATEWAY_BINARY, {}, env);
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_TRUE(contains(
      second.err(),
      "Error: another quor-gateway (process " + std::to_string(first.pid()) +
          ") is already running on the PostgreSQL database " +
          db.raw_query("SELECT current_database()").at(0) + " (schema " +
          db.raw_query("SELECT current_schema()").at(0) +
          "); stop it first, or give this gateway another database or schema with DATABASE_URL; "
          "if it no longer runs (it ran on another machine or in another container, and the "
          "server kept its session), end its sessions at the server: SELECT "
          "pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name LIKE '" +
          store::session_name_prefix(*holder) + "%'\n"))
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
