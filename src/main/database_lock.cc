#include "main/database_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

namespace quor::main {
namespace {

std::string system_reason(int error) { return std::system_category().message(error); }

// The process id the holder wrote into the side file, when it reads as one.
std::optional<long> holder_of(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  long pid = 0;
  for (ssize_t i = 0; i < n && text[i] != '\n'; ++i) {
    if (text[i] < '0' || text[i] > '9' || pid > 999999999) return std::nullopt;
    pid = pid * 10 + (text[i] - '0');
  }
  if (pid <= 0) return std::nullopt;
  return pid;
}

// The process holding the flock(2) write lock of the file with `status`, as the kernel lists it
// in /proc/locks ("1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF", the device in
// hexadecimal); nothing when it is not listed or its process is not visible from here.
std::optional<long> flock_holder(const struct stat& status) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string ordinal, type, mode, access, device;
    long pid = 0;
    if (!(fields >> ordinal >> type >> mode >> access >> pid >> device)) continue;
    if (type != "FLOCK" || access != "WRITE" || pid <= 0) continue;
    unsigned major_id = 0, minor_id = 0;
    unsigned long long inode = 0;
    if (std::sscanf(device.c_str(), "%x:%x:%llu", &major_id, &minor_id, &inode) != 3) continue;
    if (major_id == major(status.st_dev) && minor_id == minor(status.st_dev) &&
        inode == status.st_ino) {
      return pid;
    }
  }
  return std::nullopt;
}

int flock_now(int fd) {
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  return locked == 0 ? 0 : errno;
}

std::string held_by(std::optional<long> holder, const std::string& database_file) {
  return "another quor-gateway" +
         (holder ? " (process " + std::to_string(*holder) + ")" : std::string()) +
         " is already running on the SQLite database " + database_file;
}

constexpr char kStopIt[] =
    "; stop it first, or give this gateway another database with QUOR_GATEWAY_DB";

// A descriptor of the database file for its lock. Read-only is enough for flock(2), so a file
// this user may only read is locked as well (the store then names why it cannot write it); a
// file that does not exist yet is created empty, which the engine takes for a new database.
// Non-blocking, so that a pipe in its place cannot hold the start.
int open_database_file(const std::string& database_file) {
  int fd;
  do {
    fd = ::open(database_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 || errno != ENOENT) return fd;
  do {
    fd = ::open(database_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::string DatabaseLock::side_file(std::string_view database_file) {
  return std::string(database_file) + "-gateway.lock";
}

StartupResult<DatabaseLock> DatabaseLock::acquire(const std::string& database_file) {
  const std::string path = side_file(database_file);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    const int error = errno;
    return std::unexpected(StartupError{"cannot open the SQLite database " + database_file +
                                        " (QUOR_GATEWAY_DB): its lock file " + path +
                                        " cannot be created: " + system_reason(error)});
  }
  DatabaseLock lock(fd);  // closes its descriptors on every refusal below
  if (const int error = flock_now(fd); error != 0) {
    if (error != EWOULDBLOCK) {
      return std::unexpected(StartupError{"cannot lock the SQLite database " + database_file +
                                          " (QUOR_GATEWAY_DB) through " + path + ": " +
                                          system_reason(error)});
    }
    return std::unexpected(StartupError{held_by(holder_of(fd), database_file) + " (it holds " +
                                        path + ")" + kStopIt});
  }

  // The side file is named after the name given; the file itself is locked too, so that a
  // gateway on another name of it (which locks another side file) is refused as well.
  lock.file_fd_ = open_database_file(database_file);
  struct stat status {};
  if (lock.file_fd_ < 0 || ::fstat(lock.file_fd_, &status) != 0) {
    const int error = errno;
    return std::unexpected(StartupError{"cannot open the SQLite database " + database_file +
                                        " (QUOR_GATEWAY_DB): " + system_reason(error)});
  }
  // A folder's link count is no count of names; the store refuses it later anyway.
  const unsigned long names = S_ISREG(status.st_mode) ? status.st_nlink : 1;
  if (const int error = flock_now(lock.file_fd_); error != 0) {
    if (error != EWOULDBLOCK) {
      return std::unexpected(StartupError{"cannot lock the SQLite database " + database_file +
                                          " (QUOR_GATEWAY_DB): " + system_reason(error)});
    }
    const std::string links =
        names > 1 ? ", which has " + std::to_string(names) + " hard links" : std::string();
    return std::unexpected(StartupError{held_by(flock_holder(status), database_file) +
                                        " through another of its names (it holds the file "
                                        "itself" +
                                        links + ")" + kStopIt});
  }
  lock.names_ = names;
  // Only for the refusal text of a later gateway: a failed write leaves the lock as good.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return lock;
}

StartupResult<DatabaseLock> DatabaseLock::acquire_postgres(const std::string& url,
                                                           std::chrono::milliseconds timeout,
                                                           std::string_view default_options) {
  auto outcome = store::PostgresLock::acquire(url, timeout, kPostgresGrace, default_options);
  if (!outcome) {
    return std::unexpected(
        StartupError{"cannot open the PostgreSQL database named by DATABASE_URL: " +
                     postgres_one_line(outcome.error().message)});
  }
  // The server's search path names no schema this role can create its tables in; its own
  // error would come only later, quoting the first CREATE TABLE.
  if (outcome->place.schema.empty()) {
    return std::unexpected(StartupError{
        "DATABASE_URL selects no schema: no schema of its search path exists in the PostgreSQL "
        "database " +
        outcome->place.database +
        ", or the role may not use it; create the schema first (CREATE SCHEMA name "
        "AUTHORIZATION role), or leave search_path out of the URL to use the schema public"});
  }
  if (!outcome->lock) {
    const store::PostgresLock::Place& place = outcome->place;
    return std::unexpected(StartupError{
        "another quor-gateway" +
        (outcome->holder ? " (process " + std::to_string(*outcome->holder) + ")" : std::string()) +
        " is already running on the PostgreSQL database " + place.database + " (schema " +
        place.schema +
        "); stop it first, or give this gateway another database or schema with DATABASE_URL" +
        (outcome->end_by_hand.empty()
             ? std::string()
             : "; if it no longer runs (it ran on another machine or in another container, and "
               "the server kept its session), end its sessions at the server: " +
                   outcome->end_by_hand)});
  }
  DatabaseLock lock;
  lock.postgres_ = std::move(outcome->lock);
  return lock;
}

void DatabaseLock::guard_writes(std::shared_ptr<store::WriteStop> stop) {
  if (postgres_) postgres_->guard(std::move(stop));
}

DatabaseLock::DatabaseLock(DatabaseLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      file_fd_(std::exchange(other.file_fd_, -1)),
      names_(std::exchange(other.names_, 0)),
      postgres_(std::move(other.postgres_)) {}

DatabaseLock& DatabaseLock::operator=(DatabaseLock&& other) noexcept {
  if (this != &other) {
    close_files();
    fd_ = std::exchange(other.fd_, -1);
    file_fd_ = std::exchange(other.file_fd_, -1);
    names_ = std::exchange(other.names_, 0);
    postgres_ = std::move(other.postgres_);
  }
  return *this;
}

DatabaseLock::~DatabaseLock() { close_files(); }

void DatabaseLock::close_files() {
  // Closing the only descriptor of each releases its lock.
  if (file_fd_ >= 0) ::close(std::exchange(file_fd_, -1));
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

bool names_memory_database(std::string_view name) {
  if (name.empty() || name == ":memory:") return true;
  if (!name.starts_with("file:")) return false;
  const size_t end = name.find_first_of("?#");
  if (name.substr(5, end == std::string_view::npos ? std::string_view::npos : end - 5) ==
      ":memory:") {
    return true;
  }
  if (end == std::string_view::npos || name[end] != '?') return false;
  std::string_view query = name.substr(end + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const size_t amp = query.find('&');
    if (query.substr(0, amp) == "mode=memory") return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

}  // namespace quor::main
