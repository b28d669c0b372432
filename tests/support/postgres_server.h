#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// The test's own throwaway PostgreSQL server (scripts/with_postgres.sh), for tests that stop,
// freeze or restart it. Every other PostgreSQL test uses that server too: a test that does
// belongs to a suite named PostgresServerFaults, which CTest runs alone (tests/CMakeLists.txt).
// Nothing here touches any other server.
namespace quor::test_support {

// The server's process id (the first line of postmaster.pid in QUOR_TEST_POSTGRES_DATA), or
// nothing when the variable is unset or the file cannot be read.
std::optional<pid_t> postgres_server_pid();

// Restarts the server at once, as after a crash, and waits until it accepts connections
// (QUOR_TEST_POSTGRES_RESTART); false when that is not possible or fails.
bool restart_postgres_server();

// A database of the test's own on that server, owned by the test's role (QUOR_TEST_DATABASE_URL's),
// made over the server's Unix socket as its superuser and dropped, its sessions ended, at the end
// of the scope: for a test that needs the server's defaults (a pooler drops the libpq `options`
// that give other tests a schema of their own) or changes what a role may do. available() is
// false, and why() says why, when the server was not started by scripts/with_postgres.sh.
class OwnPostgresDatabase {
 public:
  OwnPostgresDatabase();
  ~OwnPostgresDatabase();
  OwnPostgresDatabase(const OwnPostgresDatabase&) = delete;
  OwnPostgresDatabase& operator=(const OwnPostgresDatabase&) = delete;

  bool available() const { return !url_.empty(); }
  std::string why() const;
  // QUOR_TEST_DATABASE_URL naming this database.
  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }
  // Runs `sql` in this database as the superuser; false on failure (why() then says why).
  bool run(const std::string& sql);

 private:
  bool run_in(const std::string& database, const std::string& sql);
  std::string socket_;  // libpq's keywords of the superuser's connection, but the database's
  std::string name_;
  std::string url_;
  std::string error_;
};

// The server and every process it started, stopped with SIGSTOP (as a machine under a hung
// disk would leave it: connections open, nothing answered) until thaw() or the end of the
// scope, which send SIGCONT.
class FrozenPostgres {
 public:
  explicit FrozenPostgres(pid_t server);
  ~FrozenPostgres();
  FrozenPostgres(const FrozenPostgres&) = delete;
  FrozenPostgres& operator=(const FrozenPostgres&) = delete;

  // How many processes were stopped.
  size_t processes() const { return stopped_.size(); }
  void thaw();

 private:
  std::vector<pid_t> stopped_;
};

}  // namespace quor::test_support
