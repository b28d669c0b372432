// Process entry: the mode is chosen from the arguments ("--mcp", then "--help" or "-h", then
// "--version", then "--demo"), then the connector, the usage, the version, the demonstration or
// the gateway runs. The connector ignores every other argument (its streams belong to its
// client); otherwise an argument that is not one of these stops the process before anything
// starts, whatever other command is given with it, so that a mistyped "--mcp" never starts a
// gateway whose banner an MCP client would read as its connector's output. Exit status 0 on
// success, 1 after a start-up error ("Error: " + diagnostic on standard error), 101 after a fatal
// error.
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_server.h"
#include "main/config.h"
#include "main/demo.h"
#include "main/gateway.h"
#include "main/mcp_config.h"
#include "main/process_limits.h"
#include "mcp/connector.h"
#include "util/debug_text.h"
#include "util/env.h"
#include "util/log.h"
#include "util/utf8.h"

namespace {

using quor::main::StartupError;
using quor::main::StartupResult;

constexpr char kUsage[] =
    "Usage: quor-gateway [--mcp | --demo | --help | --version]\n"
    "\n"
    "Without a command, starts the gateway: the dashboard and the API on http://127.0.0.1:8788,\n"
    "records in the SQLite file .quor-gateway/zolt.sqlite.\n"
    "\n"
    "  --mcp          run the MCP connector on standard input and output (quor-mcp-github)\n"
    "  --demo         run the scripted demonstration of four attempts, then exit\n"
    "  --help, -h     print this text, then exit\n"
    "  --version      print the version, then exit\n"
    "\n"
    "Settings come from environment variables; the main ones, with their defaults:\n"
    "  PORT=8788, QUOR_BIND_HOST=127.0.0.1     where the gateway listens\n"
    "  QUOR_GATEWAY_DB=.quor-gateway/zolt.sqlite\n"
    "                                          the SQLite database (one gateway per file)\n"
    "  QUOR_DATA_STORE=sqlite                  postgres: PostgreSQL at DATABASE_URL\n"
    "  QUOR_GATEWAY_USER, QUOR_GATEWAY_PASSWORD\n"
    "                                          Basic authentication (off when unset)\n"
    "  QUOR_RECEIPT_HMAC_SECRET, QUOR_VAULT_KEY\n"
    "                                          receipt signing and encryption at rest\n"
    "                                          (built-in development values when unset)\n"
    "  QUOR_GATEWAY_PROFILE=local              production or self_hosted refuse to start\n"
    "                                          on development values\n"
    "  QUOR_WATCH=0                            1 watches the current folder\n"
    "Secrets may be given in files instead, as NAME_FILE=path.\n"
    "README.md lists every setting.\n";

void print_error(const std::string& diagnostic) {
  std::fflush(stdout);
  quor::util::log_line(std::string("Error: ") + diagnostic.c_str());
}

StartupResult<void> run_gateway() {
  using namespace quor::main;
  // Each client connection takes a descriptor: the server's cap (which leaves a reserve for the
  // store and child processes) is what refuses clients, not a failing accept.
  raise_descriptor_limit(quor::http::kMaxConnections + quor::http::kReservedDescriptors);
  bound_allocator_arenas();
  auto config = GatewayConfig::from_env(quor::util::Env::process());
  if (!config) return std::unexpected(config.error());
  for (const std::string& notice : config->notices) quor::util::log_line(notice.c_str());

  StartupHooks hooks;
  hooks.banner = stdout;
  auto gateway = Gateway::open(std::move(*config), hooks);
  if (!gateway) return std::unexpected(gateway.error());
  if (auto bound = (*gateway)->listen(); !bound) return bound;
  (*gateway)->serve();  // serves until the process is killed
  return {};
}

// The first argument other than the program's name that is not one of `known`.
std::optional<std::string> unknown_argument(const std::vector<std::string>& args,
                                            std::initializer_list<std::string_view> known) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (std::find(known.begin(), known.end(), args[i]) == known.end()) return args[i];
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // A write past the file-size limit (RLIMIT_FSIZE) then fails with EFBIG, which the store
  // answers as a storage fault, instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::vector<std::string> args(argv, argv + argc);
  for (const auto& arg : args) {
    if (!quor::util::is_valid_utf8(arg)) {
      quor::util::log_line("fatal: a command-line argument is not valid Unicode");
      return 101;
    }
  }
  const auto has = [&](std::string_view flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
  };

  if (has("--mcp")) {
    // Before any gateway step: no start-up check, no store, no server, no banner.
    auto done = quor::mcp::run_connector(quor::main::mcp_settings(quor::util::Env::process()),
                                         std::cin, std::cout);
    // std::cin reports a failed read of the descriptor as the end of input.
    if (done && std::ferror(stdin)) done = std::unexpected("standard input: the read failed");
    if (!done) {
      print_error(StartupError::message(done.error()).diagnostic);
      return 1;
    }
    return 0;
  }
  if (auto unknown = unknown_argument(args, {"--demo", "--help", "-h", "--version"})) {
    print_error("unknown argument " + quor::util::plain_or_debug_string(*unknown) +
                "; usage: quor-gateway [--mcp | --demo | --help | --version]");
    return 1;
  }
  if (has("--help") || has("-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (has("--version")) {
    std::printf("quor-gateway %s\n", std::string(quor::mcp::kServerVersion).c_str());
    return 0;
  }
  if (has("--demo")) {
    auto done = quor::main::run_demo();
    if (!done) {
      print_error(done.error().debug());
      return 1;
    }
    return 0;
  }
  if (auto served = run_gateway(); !served) {
    print_error(served.error().diagnostic);
    return 1;
  }
  return 0;
}
