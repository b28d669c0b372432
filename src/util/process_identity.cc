#include "util/process_identity.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include "util/hash.h"
#include "util/hex.h"

namespace quor::util {
namespace {

std::string first_line_of(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The state letter and the start (field 22) of /proc/<pid>/stat. The command name (field 2) is
// in parentheses and may hold spaces and parentheses itself: the fields are read after the last
// ')'.
struct Stat {
  char state = '?';
  std::string started;
};
std::optional<Stat> stat_of(long pid) {
  const std::string line = first_line_of("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  Stat stat;
  std::string field;
  // Field 3 is the state; the start is the 20th field from there.
  for (int at = 3; at <= 22 && fields >> field; ++at) {
    if (at == 3) stat.state = field.empty() ? '?' : field[0];
    if (at == 22) stat.started = field;
  }
  if (stat.started.empty() || stat.started.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return stat;
}

// The machine: SHA-256 over the boot id and the pid namespace, 8 bytes in hex.
std::string this_machine() {
  const std::string boot = first_line_of("/proc/sys/kernel/random/boot_id");
  std::array<char, 64> link{};
  const ssize_t n = ::readlink("/proc/self/ns/pid", link.data(), link.size() - 1);
  if (boot.empty() || n <= 0) return {};
  const Sha256Digest digest = sha256(boot + " " + std::string(link.data(), static_cast<size_t>(n)));
  return hex_lower(digest_bytes(digest).substr(0, 8));
}

}  // namespace

const ProcessIdentity& this_process() {
  static const ProcessIdentity self = [] {
    ProcessIdentity found = identity_of(::getpid()).value_or(ProcessIdentity{});
    found.pid = ::getpid();
    return found;
  }();
  return self;
}

std::optional<ProcessIdentity> identity_of(long pid) {
  if (pid <= 0) return std::nullopt;
  const auto stat = stat_of(pid);
  if (!stat) return std::nullopt;
  static const std::string machine = this_machine();
  return ProcessIdentity{pid, machine, stat->started};
}

ProcessPresence presence_of(const ProcessIdentity& process) {
  const ProcessIdentity& self = this_process();
  if (self.machine.empty() || process.machine != self.machine || process.started.empty() ||
      process.pid <= 0 || process.pid > INT_MAX) {
    return ProcessPresence::kUnknown;
  }
  if (::kill(static_cast<pid_t>(process.pid), 0) != 0 && errno == ESRCH) {
    return ProcessPresence::kGone;
  }
  const auto stat = stat_of(process.pid);
  if (!stat) return ProcessPresence::kRunning;  // hidden from this user: it may be the one
  if (stat->started != process.started || stat->state == 'Z' || stat->state == 'X') {
    return ProcessPresence::kGone;  // the id is another process's now, or the process ended
  }
  return ProcessPresence::kRunning;
}

}  // namespace quor::util
