#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The real quor-gateway binary as a child process, for process-level tests: started with
// exactly the given environment (plus PATH) in a temporary working folder, so its default
// database is a fresh file; input is /dev/null, output goes to files read back on demand.
namespace quor::test_support {

using Env = std::map<std::string, std::string>;

// A loopback port that was free a moment ago.
uint16_t free_port();

class GatewayProcess {
 public:
  // `binary` is the gateway's path (the test target's QUOR_GATEWAY_BINARY).
  GatewayProcess(const std::string& binary, std::vector<std::string> args, Env env);
  // Kills the process if it still runs and removes the folder.
  ~GatewayProcess();
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  // Exit status once the process ends by itself (within the deadline), else nothing.
  std::optional<int> wait_exit(std::chrono::seconds deadline = std::chrono::seconds(20));

  // Waits until the port answers /healthz; false when the process ended first or never did.
  bool wait_ready(uint16_t port);

  // Sends `signal` (SIGKILL: a crash at this very moment) and waits for the process to end.
  void kill(int signal);
  // The most resident memory the process has had so far (VmHWM), in KiB; 0 once it ended.
  long peak_rss_kib() const;

  std::string out() const;
  std::string err() const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace quor::test_support
