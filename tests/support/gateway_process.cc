/*
 * Runs the gateway binary as a forked child in a temporary folder named after this process and a
 * counter, with input from /dev/null and output sent to files in that folder, and follows it until
 * it ends. The constructor forks and execs. wait_ready() polls the stdout file for the banner,
 * then polls /healthz until it answers 200. wait_exit(), kill() and the destructor reap the child,
 * and exited_ records that it is reaped so later calls leave it alone. free_port() finds a
 * loopback port below the kernel's outgoing range by binding test sockets and closing them, and
 * memory figures come from the child's /proc status file.
 */
#include "support/gateway_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "support/exec_child.h"
#include "support/http_client.h"
#include "util/http_client.h"

namespace quor::test_support {
namespace {

// Gives the whole file, read with read(2) in 4096-byte chunks. A file that cannot be opened gives
// an empty string, and a read error ends the text early, so callers see a missing file as text
// without the line they look for.
std::string read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Counts the instances made in this process; with the pid it keeps the folders of concurrent
// instances and concurrent test processes apart.
std::atomic<int> folder_counter{0};

// Binds a loopback socket to `port` (0: one the kernel picks) and closes it again: the port
// bound, or 0 when it could not be.
uint16_t bind_and_close(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  // Both calls must succeed. getsockname reads back the port the kernel chose when `port` is 0,
  // and echoes a fixed port otherwise.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  // The socket is closed before the caller uses the port, so the port was only free at the moment
  // of the bind.
  return bound ? ntohs(addr.sin_port) : 0;
}

}  // namespace

// Below the kernel's range of ports for outgoing connections (ip_local_port_range): a port the
// kernel picks comes from that range, and any connection this machine makes (the tests' own to
// their servers included) may take it before the process meant to listen there binds it.
uint16_t free_port() {
  constexpr int kLowest = 10000;
  int outgoing_low = 32768;
  // Only the file's first number, the lowest outgoing port, is read.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> outgoing_low;
  // Random picks happen only when at least 1000 ports lie between 10000 and that low end; the
  // usual 32768 leaves 22768 candidates. If the gap is smaller, or all 100 picks fail to bind, the
  // kernel chooses the port.
  if (outgoing_low - kLowest >= 1000) {
    // thread_local gives each thread its own generator, seeded once, so concurrent test threads
    // share no engine state.
    thread_local std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> below(kLowest, outgoing_low - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (const uint16_t port = bind_and_close(static_cast<uint16_t>(below(pick)))) return port;
    }
  }
  return bind_and_close(0);
}

GatewayProcess::GatewayProcess(const std::string& binary, std::vector<std::string> args, Env env,
                               ProcessLimits limits) {
  dir_ = std::filesystem::temp_directory_path() /
         ("quor-process-" + std::to_string(::getpid()) + "-" + std::to_string(folder_counter++));
  std::filesystem::create_directories(dir_);
  // emplace leaves a caller's PATH or PORT as it is; only missing keys get these values.
  env.emplace("PATH", "/usr/bin:/bin");
  env.emplace("PORT", "0");
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // The binary's path becomes argv[0].
  args.insert(args.begin(), binary);
  // The child works only between fork and exec, and it ends with a distinct code if setup fails:
  // 126 when it cannot enter the folder, 125 when a limit is refused. wait_exit() reports these
  // codes.
  pid_ = ::fork();
  if (pid_ == 0) {
    // Relative paths the gateway uses, such as its default database, land in the fresh folder.
    if (::chdir(dir_.c_str()) != 0) ::_exit(126);
    const int out = ::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Nothing reads the test runner's input: a connector sees end of input at once.
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // getrlimit fills in the current pair first, so only the half that was given changes and the
    // other keeps its inherited value.
    if (limits.descriptors_soft || limits.descriptors_hard) {
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      if (limits.descriptors_hard) limit.rlim_max = *limits.descriptors_hard;
      if (limits.descriptors_soft) limit.rlim_cur = *limits.descriptors_soft;
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(125);
    }
    if (limits.file_size) {
      rlimit limit{};
      ::getrlimit(RLIMIT_FSIZE, &limit);
      // Only the soft limit is set; the hard limit stays as inherited.
      limit.rlim_cur = *limits.file_size;
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(125);
    }
    test_support::exec_child(args, env_text);
  }
}

GatewayProcess::~GatewayProcess() {
  // A child that was never reaped is killed and then waited for, so no zombie is left and the
  // folder can go.
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The stdout and stderr files go with the folder, so out() and err() return nothing after this.
  std::filesystem::remove_all(dir_);
}

std::optional<int> GatewayProcess::wait_exit(std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // Polls every 20 ms with WNOHANG. On timeout the process keeps running and exited_ stays false.
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      // Death by signal follows the shell convention of 128 plus the signal number; SIGKILL (9)
      // gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

namespace {

// The host and port of the banner line "Zoltware: http://{host}:{port}" (an IPv6 host in
// brackets).
std::optional<std::pair<std::string, uint16_t>> banner_address(const std::string& out) {
  constexpr std::string_view kBanner = "Zoltware: http://";
  const size_t start = out.find(kBanner);
  if (start == std::string::npos) return std::nullopt;
  const size_t end = out.find('\n', start);
  if (end == std::string::npos) return std::nullopt;
  // The text between the prefix and the newline, such as "[::1]:8080". A banner without its
  // newline yet is treated as not there.
  const std::string address = out.substr(start + kBanner.size(), end - start - kBanner.size());
  // rfind takes the last colon, so the colons inside a bracketed IPv6 host stay in the host:
  // "[::1]:8080" gives "[::1]" and 8080.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string digits = address.substr(colon + 1);
  // The port may have five digits at most, checked before stoul so stoul cannot throw. "99999"
  // passes this check and is refused below.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long value = std::stoul(digits);
  if (value == 0 || value > 65535) return std::nullopt;
  return std::pair(address.substr(0, colon), static_cast<uint16_t>(value));
}

}  // namespace

bool GatewayProcess::wait_ready() {
  const auto until = std::chrono::steady_clock::now() + kReadyLimit;
  while (std::chrono::steady_clock::now() < until) {
    // The whole stdout file is read again on each 20 ms round until a complete banner line
    // appears.
    if (const auto address = banner_address(out())) {
      // A wildcard is reached on loopback.
      const std::string& host = address->first;
      // A host other than empty or a wildcard is kept as written, brackets included.
      host_ = host.empty() || util::is_unspecified_address(host) ? "127.0.0.1" : host;
      // The health check gets its own kReadyLimit, so the two phases together can take twice that
      // long.
      return wait_ready(address->second);
    }
    int status = 0;
    // A child that ends before its banner is reaped here, and the destructor then skips the kill.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<uint64_t> GatewayProcess::memory_kib(const std::string& field) const {
  const std::string status = read_file("/proc/" + std::to_string(pid_) + "/status");
  // The leading "\n" ties the name to the start of a line, so a field whose name merely contains
  // `field` does not match.
  const size_t at = status.find("\n" + field + ":");
  if (at == std::string::npos) return std::nullopt;
  const size_t digits = status.find_first_of("0123456789", at);
  if (digits == std::string::npos) return std::nullopt;
  // stoull reads the digits and stops at the unit: "VmRSS:\t  1234 kB" gives 1234.
  return std::stoull(status.substr(digits));
}

bool GatewayProcess::wait_ready(uint16_t port) {
  port_ = port;
  const auto until = std::chrono::steady_clock::now() + kReadyLimit;
  while (std::chrono::steady_clock::now() < until) {
    // Only status 200 ends the wait; another status or a refused connection means polling goes on.
    if (auto r = fetch_at(host_, port, "GET", "/healthz"); r && r->status == 200) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void GatewayProcess::kill(int signal) {
  if (exited_) return;
  ::kill(pid_, signal);
  ::waitpid(pid_, nullptr, 0);
  exited_ = true;
}

long GatewayProcess::peak_rss_kib() const {
  if (exited_) return 0;
  const std::string status = read_file("/proc/" + std::to_string(pid_) + "/status");
  const size_t at = status.find("VmHWM:");
  if (at == std::string::npos) return 0;
  // The offset of 6 skips "VmHWM:". strtol skips the following blanks and stops before " kB". A
  // status file that cannot be read or lacks the field gives 0.
  return std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// Reads the file on each call, so it shows the output written so far.
std::string GatewayProcess::out() const { return read_file(dir_ / "stdout"); }
std::string GatewayProcess::err() const { return read_file(dir_ / "stderr"); }

}  // namespace quor::test_support
