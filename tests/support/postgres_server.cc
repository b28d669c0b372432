#include "support/postgres_server.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quor::test_support {
namespace {

// The direct children of `pid`, as the kernel lists them.
std::vector<pid_t> children_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (pid_t child; in >> child;) out.push_back(child);
  return out;
}

}  // namespace

std::optional<pid_t> postgres_server_pid() {
  const char* data = std::getenv("QUOR_TEST_POSTGRES_DATA");
  if (data == nullptr) return std::nullopt;
  std::ifstream in(std::string(data) + "/postmaster.pid");
  pid_t pid = 0;
  if (!(in >> pid) || pid <= 0) return std::nullopt;
  return pid;
}

bool restart_postgres_server() {
  const char* command = std::getenv("QUOR_TEST_POSTGRES_RESTART");
  if (command == nullptr) return false;
  return std::system(command) == 0;
}

FrozenPostgres::FrozenPostgres(pid_t server) {
  // Parent first, so it starts no process that would escape; then its children, level by level.
  std::vector<pid_t> level{server};
  while (!level.empty()) {
    std::vector<pid_t> next;
    for (pid_t pid : level) {
      if (::kill(pid, SIGSTOP) != 0) continue;
      stopped_.push_back(pid);
      for (pid_t child : children_of(pid)) next.push_back(child);
    }
    level = std::move(next);
  }
}

FrozenPostgres::~FrozenPostgres() { thaw(); }

void FrozenPostgres::thaw() {
  for (pid_t pid : stopped_) ::kill(pid, SIGCONT);
  stopped_.clear();
}

}  // namespace quor::test_support
