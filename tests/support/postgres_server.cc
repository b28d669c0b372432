#include "support/postgres_server.h"

#include <libpq-fe.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "store/store_testing.h"
#include "util/random.h"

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

OwnPostgresDatabase::OwnPostgresDatabase() {
  const char* data = std::getenv("QUOR_TEST_POSTGRES_DATA");
  const auto base = store::testing::postgres_test_url();
  const auto port = base ? store::testing::postgres_url_port(*base) : std::nullopt;
  if (data == nullptr || !port) return;
  socket_ = "host=" + std::filesystem::path(data).parent_path().string() +
            " port=" + std::to_string(*port) + " user=postgres dbname=";
  // postgres://ROLE:PASSWORD@...
  const size_t role = base->find("://") + 3;
  const std::string owner = base->substr(role, base->find_first_of(":@", role) - role);
  std::string id = util::uuid_v4();
  std::erase(id, '-');
  if (!run_in("postgres", "CREATE DATABASE quor_own_" + id + " OWNER " + owner)) return;
  name_ = "quor_own_" + id;
  url_ = base->substr(0, base->rfind('/') + 1) + name_;
}

OwnPostgresDatabase::~OwnPostgresDatabase() {
  if (!name_.empty()) run_in("postgres", "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
}

std::string OwnPostgresDatabase::why() const {
  return socket_.empty() ? "QUOR_TEST_POSTGRES_DATA is not set (scripts/with_postgres.sh)"
                         : "the database could not be made: " + error_;
}

bool OwnPostgresDatabase::run(const std::string& sql) { return run_in(name_, sql); }

bool OwnPostgresDatabase::run_in(const std::string& database, const std::string& sql) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb((socket_ + database).c_str()),
                                                    &PQfinish);
  PGresult* result = PQexec(conn.get(), sql.c_str());
  const ExecStatusType status = PQresultStatus(result);
  const bool ran = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  if (!ran) error_ = PQerrorMessage(conn.get());
  PQclear(result);
  return ran;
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
