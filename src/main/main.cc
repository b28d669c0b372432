// Process entry: the mode is chosen from the arguments ("--mcp" before "--demo"), then the
// connector, the demonstration or the gateway runs. Exit status 0 on success, 1 after a
// start-up error ("Error: " + diagnostic on standard error), 101 after a fatal error.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "api/api_routes.h"
#include "main/app_state.h"
#include "main/basic_auth.h"
#include "main/demo.h"
#include "main/env.h"
#include "main/http_server.h"
#include "main/routes.h"
#include "main/startup.h"
#include "util/utf8.h"

namespace {

using quor::gateway::StartupError;
using quor::gateway::StartupResult;

void print_error(const std::string& diagnostic) {
  std::fflush(stdout);
  std::fprintf(stderr, "Error: %s\n", diagnostic.c_str());
}

StartupResult<void> run_gateway() {
  using namespace quor::gateway;
  if (auto ok = check_self_hosted_startup(); !ok) return ok;
  // Half-configured Basic authentication would leave every route open: refuse to start.
  if (auto half = basic_auth_config_error()) return std::unexpected(StartupError::message(*half));

  auto runtime = runtime_from_env();
  if (!runtime) return std::unexpected(runtime.error());
  AppState state{std::filesystem::current_path().string(),
                 quor::govern::SharedRuntime(std::move(*runtime)), false};
  if (env_unchanged("QUOR_WATCH") == "1") {
    std::fprintf(stderr, "folder watch unavailable: this build has no folder watch\n");
  }

  Router router = build_router([&](Router& r) { quor::api::register_routes(r, state); });

  const ListenAddress address = listen_address_from_env();
  std::printf("Zoltware: http://%s\n", address.text().c_str());
  std::printf("Connect an adapter, watch actions, then turn on Protect when you are ready.\n");
  std::printf("Folder watch is off (QUOR_WATCH=0).\n");
  std::fflush(stdout);

  auto server = HttpServer::bind(address.host, address.port, std::move(router));
  if (!server) return std::unexpected(StartupError{server.error()});
  (*server)->run();  // serves until the process is killed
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
    print_error(
        StartupError::message("the MCP connector is not part of this build yet").diagnostic);
    return 1;
  }
  if (has("--demo")) {
    auto done = quor::gateway::run_demo();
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
