// Process entry: the mode is chosen from the arguments ("--mcp" before "--demo"), then the
// connector, the demonstration or the gateway runs. Exit status 0 on success, 1 after a
// start-up error ("Error: " + diagnostic on standard error), 101 after a fatal error.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "main/config.h"
#include "main/demo.h"
#include "main/gateway.h"
#include "main/mcp_config.h"
#include "mcp/connector.h"
#include "util/env.h"
#include "util/utf8.h"

namespace {

using quor::main::StartupError;
using quor::main::StartupResult;

void print_error(const std::string& diagnostic) {
  std::fflush(stdout);
  std::fprintf(stderr, "Error: %s\n", diagnostic.c_str());
}

void print_banner(const std::string& address, const quor::main::Gateway& gateway,
                  const std::string& watch_root) {
  std::printf("Zoltware: http://%s\n", address.c_str());
  std::printf("Connect an adapter, watch actions, then turn on Protect when you are ready.\n");
  if (gateway.config().watch.enabled) {
    std::printf("Watching folder: %s\n", watch_root.c_str());
    std::printf("This computer is also a project if folder watch is on.\n");
  } else {
    std::printf("Folder watch is off (QUOR_WATCH=0).\n");
  }
  std::fflush(stdout);
}

// Each client connection takes a descriptor: use all the room the hard limit gives, so that
// the server's connection cap (which leaves a reserve for the store and child processes) is
// what refuses clients, not a failing accept.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

StartupResult<void> run_gateway() {
  using namespace quor::main;
  raise_descriptor_limit();
  auto config = GatewayConfig::from_env(quor::util::Env::process());
  if (!config) return std::unexpected(config.error());
  const ListenAddress listen = config->listen;

  auto gateway = Gateway::open(std::move(*config));
  if (!gateway) return std::unexpected(gateway.error());
  Gateway& running = **gateway;

  if (listen.any_port()) {
    // The banner names the port the system picked, so it comes after the bind.
    if (auto bound = running.listen(); !bound) return bound;
    print_banner(listen.host + ":" + std::to_string(running.port()), running,
                 running.services().watch_root);
  } else {
    // Printed before the bind, so a failed bind shows the banner followed by the error.
    print_banner(listen.text(), running, running.services().watch_root);
    if (auto bound = running.listen(); !bound) return bound;
  }
  running.serve();  // serves until the process is killed
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::vector<std::string> args(argv, argv + argc);
  for (const auto& arg : args) {
    if (!quor::util::is_valid_utf8(arg)) {
      std::fprintf(stderr, "fatal: a command-line argument is not valid Unicode\n");
      return 101;
    }
  }
  const auto has = [&](std::string_view flag) {
    for (const auto& arg : args) {
      if (arg == flag) return true;
    }
    return false;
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
