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
// exactly the given environment (plus PATH, and PORT=0 unless given) in a temporary working
// folder, so its default database is a fresh file; input is /dev/null, output goes to files
// read back on demand. With PORT=0 the gateway binds a free port itself and names it in its
// banner, which wait_ready() reads: no other process can take the port in between.
namespace quor::test_support {

using Env = std::map<std::string, std::string>;

// A loopback port that was free a moment ago, outside the ports the kernel gives outgoing
// connections. PORT=0 (the gateway binds a free port itself) is safer still where a test need
// not know the port before the gateway starts.
uint16_t free_port();

// Limits set in the child before the binary starts.
struct ProcessLimits {
  std::optional<uint64_t> descriptors_soft;  // RLIMIT_NOFILE
  std::optional<uint64_t> descriptors_hard;
  std::optional<uint64_t> file_size =
      std::nullopt;  // RLIMIT_FSIZE's soft limit, bytes (raised with prlimit)
};

class GatewayProcess {
 public:
  // How long wait_ready() waits for the banner, and then for an answer: a start takes a few
  // seconds under the sanitizers on a machine busy on every core, and more at times.
  static constexpr std::chrono::seconds kReadyLimit{120};

  // `binary` is the gateway's path (the test target's QUOR_GATEWAY_BINARY).
  GatewayProcess(const std::string& binary, std::vector<std::string> args, Env env,
                 ProcessLimits limits = {});
  // Kills the process if it still runs and removes the folder.
  ~GatewayProcess();
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  // Exit status once the process ends by itself (within the deadline), else nothing.
  std::optional<int> wait_exit(std::chrono::seconds deadline = std::chrono::seconds(20));

  // Waits for the banner's address, then until it answers /healthz there; false when the
  // process ended first, or the banner or the answer did not come within kReadyLimit.
  bool wait_ready();
  // The same on a port the caller chose (at 127.0.0.1).
  bool wait_ready(uint16_t port);
  // The port the banner named (after wait_ready()).
  uint16_t port() const { return port_; }
  // The address the banner named, where the gateway answers (after wait_ready()): 127.0.0.1
  // for the default bind address and for a wildcard; an IPv6 address in brackets.
  const std::string& host() const { return host_; }
  pid_t pid() const { return pid_; }

  // A "Vm..." line of the process's /proc status in KiB ("VmRSS", "VmHWM"); nothing when it
  // cannot be read.
  std::optional<uint64_t> memory_kib(const std::string& field) const;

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
  uint16_t port_ = 0;
  std::string host_ = "127.0.0.1";
};

}  // namespace quor::test_support
