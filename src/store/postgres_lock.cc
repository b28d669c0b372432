#include "store/postgres_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "store/postgres_session_name.h"
#include "util/log.h"

namespace quor::store {
namespace {

// The lock's key: two 32-bit numbers, this system's name and the schema, each hashed by the
// server (hashtext), so that each schema of a database has a lock of its own.
constexpr std::string_view kLockName = "quor-gateway";
constexpr std::string_view kTakeSql = "SELECT pg_try_advisory_lock(hashtext($1), hashtext($2))";
constexpr std::string_view kPlaceSql = "SELECT current_database(), coalesce(current_schema(), '')";
// The holding session's backend process id and the name it gave itself. pg_locks shows the two
// keys as unsigned numbers.
constexpr std::string_view kHolderSql =
    "SELECT l.pid, a.application_name FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
    "WHERE l.locktype = 'advisory' AND l.granted AND l.objsubid = 2 "
    "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
    "AND l.classid = (hashtext($1)::bigint & 4294967295)::oid "
    "AND l.objid = (hashtext($2)::bigint & 4294967295)::oid LIMIT 1";
// Between attempts to take the lock after its holder was ended, which lets it go as it exits.
constexpr int kAfterEndPollMs = 50;
// How long a start waits for the session it ended to let go of the lock.
constexpr std::chrono::milliseconds kEndedLetsGoWithin{10000};
// Whether this very session holds the lock: "1" or "0".
constexpr std::string_view kHeldSql =
    "SELECT count(*) FROM pg_locks WHERE pid = pg_backend_pid() AND locktype = 'advisory' "
    "AND granted AND objsubid = 2 "
    "AND classid = (hashtext($1)::bigint & 4294967295)::oid "
    "AND objid = (hashtext($2)::bigint & 4294967295)::oid";

// Ends the session given up ($1 to $3 as for PostgresConnection::kEndSessionSql) only while it
// holds the lock of $4 and $5 (a pooler's reset lets go of it too): the rows as for that
// statement.
const std::string kEndGivenUpSql =
    std::string(PostgresConnection::kEndSessionSql) +
    " AND pid IN (SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND granted "
    "AND objsubid = 2 AND classid = (hashtext($4)::bigint & 4294967295)::oid "
    "AND objid = (hashtext($5)::bigint & 4294967295)::oid)";
// Ends every session of this database but the asking one whose name begins with $1: the
// sessions of one process (store/postgres_session_name.h). The number signalled.
constexpr std::string_view kEndProcessSql =
    "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
    "WHERE datname = current_database() AND left(application_name, length($1)) = $1 "
    "AND pid <> pg_backend_pid()";

struct Session {
  PostgresConnection connection;
  PostgresLock::Place place;
  PostgresConnection::ServerSession server;
};

Result<Session> open_session(const std::string& url, std::string_view default_options,
                             std::chrono::milliseconds timeout) {
  auto connection = PostgresConnection::connect(url, timeout, default_options);
  if (!connection) return std::unexpected(connection.error());
  // The session by which a later one can end it (kEndGivenUpSql), named as every session of
  // this gateway (a refused gateway reads the holder's process from it).
  if (!connection->server_session()) {
    return std::unexpected(Error(ErrorCode::kCorrupt, "no session was answered"));
  }
  PostgresConnection::ServerSession server = *connection->server_session();
  auto place = connection->query_pairs(kPlaceSql);
  if (!place) return std::unexpected(place.error());
  if (place->size() != 1) {
    return std::unexpected(Error(ErrorCode::kCorrupt, "no database and schema were answered"));
  }
  PostgresLock::Place where{std::move(place->front().first), std::move(place->front().second)};
  return Session{std::move(*connection), std::move(where), std::move(server)};
}

Result<bool> take(PostgresConnection& connection, const std::string& schema) {
  auto taken = connection.query_one(kTakeSql, {kLockName, schema});
  if (!taken) return std::unexpected(taken.error());
  return *taken == std::optional<std::string>("t");
}

struct Holder {
  std::string backend;  // the server's process id for the holding session
  // The process its name names, when it reads as one of this system's.
  std::optional<util::ProcessIdentity> process;
};

std::optional<Holder> holder_of(PostgresConnection& connection, const std::string& schema) {
  auto found = connection.query_pairs(kHolderSql, {kLockName, schema});
  if (!found || found->empty()) return std::nullopt;
  return Holder{std::move(found->front().first), process_of_session(found->front().second)};
}

// A statement that ends the sessions of `holder` by hand: all of its process's when its name
// tells them, else the one that holds the lock.
std::string ending_by_hand(const Holder& holder) {
  if (holder.process && !holder.process->machine.empty() && !holder.process->started.empty()) {
    return "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name LIKE '" +
           session_name_prefix(*holder.process) + "%'";
  }
  return "SELECT pg_terminate_backend(" + holder.backend + ")";
}

std::string place_text(const PostgresLock::Place& place) {
  return "the PostgreSQL database " + place.database + " (schema " + place.schema + ")";
}

// The first line of a server's error, without its severity ("ERROR:  ").
std::string first_line(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  for (const std::string_view severity : {"ERROR:  ", "FATAL:  "}) {
    if (text.starts_with(severity)) text.remove_prefix(severity.size());
  }
  return std::string(text);
}

}  // namespace

Result<PostgresLock::Outcome> PostgresLock::acquire(const std::string& url,
                                                    std::chrono::milliseconds timeout,
                                                    std::chrono::milliseconds grace,
                                                    std::string_view default_options) {
  auto session = open_session(url, default_options, timeout);
  if (!session) return std::unexpected(session.error());
  auto until = std::chrono::steady_clock::now() + grace;
  bool ended_holder = false;
  for (;;) {
    auto taken = take(session->connection, session->place.schema);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) {
      Place place = session->place;
      std::unique_ptr<PostgresLock> lock(new PostgresLock(
          url, std::string(default_options), timeout, std::move(session->connection),
          session->place, std::move(session->server)));
      return Outcome{std::move(lock), std::move(place), std::nullopt, {}};
    }
    if (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    const auto holder = holder_of(session->connection, session->place.schema);
    // A holder whose process ran on this machine and has ended left its sessions behind: it
    // crashed while a relay, or a network that dropped its packets, kept them from the server.
    // Its sessions are ended, all of them (an open transaction of one would hold rows this
    // gateway writes), and the lock is taken once its session lets go. Any other holder may be
    // a gateway that runs, here or elsewhere: it is never ended.
    if (holder && !ended_holder && holder->process &&
        util::presence_of(*holder->process) == util::ProcessPresence::kGone) {
      ended_holder = true;
      const std::string held = "the lock on " + place_text(session->place) +
                               " was held by quor-gateway process " +
                               std::to_string(holder->process->pid) +
                               ", which no longer runs on this machine; this gateway ";
      auto ended =
          session->connection.query_one(kEndProcessSql, {session_name_prefix(*holder->process)});
      if (ended) {
        util::log_line(held + "ended its sessions at the server");
        until = std::chrono::steady_clock::now() + kEndedLetsGoWithin;
        continue;
      }
      util::log_line(held + "may not end its sessions: " + first_line(ended.error().message));
    }
    return Outcome{
        nullptr, std::move(session->place),
        holder && holder->process ? std::optional<long>(holder->process->pid) : std::nullopt,
        holder ? ending_by_hand(*holder) : std::string()};
  }
}

PostgresLock::PostgresLock(std::string url, std::string default_options,
                           std::chrono::milliseconds timeout, PostgresConnection connection,
                           Place place, PostgresConnection::ServerSession session)
    : url_(std::move(url)),
      default_options_(std::move(default_options)),
      timeout_(timeout),
      connection_(std::move(connection)),
      place_(std::move(place)),
      session_(std::move(session)) {}

PostgresLock::~PostgresLock() {
  stopping_.store(true, std::memory_order_release);
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (guard_.joinable()) guard_.join();
  for (const int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void PostgresLock::guard(std::shared_ptr<WriteStop> stop) {
  if (guard_.joinable() || !stop) return;
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    util::log_line("cannot watch the lock on " + place_text(place_) +
                   ": no pipe; a lost lock would go unnoticed");
    return;
  }
  stop_ = std::move(stop);
  stop_->set_lock_guarded();
  guard_ = std::thread([this] { run_guard(); });
}

bool PostgresLock::wait(int fd, int timeout_ms) {
  pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
  const nfds_t count = fd >= 0 ? 2 : 1;
  int ready;
  do {
    ready = ::poll(fds, count, timeout_ms);
  } while (ready < 0 && errno == EINTR && !stopping_.load(std::memory_order_acquire));
  return !stopping_.load(std::memory_order_acquire) && (fds[0].revents & POLLIN) == 0;
}

void PostgresLock::run_guard() {
  for (;;) {
    if (connection_) {
      // The session sends nothing unasked: readable means a message before the end, or the
      // end; else it is asked every kProbeEvery.
      if (!wait(connection_->socket(), static_cast<int>(kProbeEvery.count()))) return;
      const bool doubted = stop_->take_lock_doubt();
      if (still_held()) {
        // The gateway that wrote beside this one had lost its lock: its own guard or its fence
        // stops it. This one reads the chain's head anew with its next transaction.
        if (doubted) {
          stop_->resume();
          util::log_line("another gateway wrote to " + place_text(place_) +
                         " while this one holds its lock; this one goes on");
        }
      } else if (doubted) {
        lost("another gateway wrote to " + place_text(place_) +
             " while this one held its lock; every write is refused until the lock is taken "
             "again");
      } else {
        lost("the lock that keeps other gateways off " + place_text(place_) +
             " was lost; every write is refused until it is taken again");
      }
    } else {
      if (!wait(-1, static_cast<int>(kRetry.count()))) return;
      (void)stop_->take_lock_doubt();  // about the session already given up
      retake();
    }
  }
}

bool PostgresLock::still_held() {
  // A probe that meets no answer waits out its deadline: the destructor may wait as long.
  if (!connection_->consume_input()) return false;
  auto held = connection_->probe(kHeldSql, {kLockName, place_.schema}, kProbeDeadline);
  return held && *held == std::optional<std::string>("1");
}

void PostgresLock::lost(const std::string& text) {
  connection_.reset();
  holder_said_ = HolderSaid::kNothing;
  stop_->hold(Error(ErrorCode::kUnavailable, text));
  held_.store(false, std::memory_order_release);  // after the hold: not held means held back
  util::log_line(text);
}

void PostgresLock::say(HolderSaid said, const std::string& text) {
  if (holder_said_ == said) return;
  holder_said_ = said;
  util::log_line(text);
}

PostgresLock::Ending PostgresLock::end_given_up(PostgresConnection& connection) {
  auto ended = connection.query_all(
      kEndGivenUpSql, {session_.pid, session_.started, session_.name, kLockName, place_.schema});
  if (!ended) {
    if (ended.error().code == ErrorCode::kUnavailable) return Ending::kGone;  // the connection
    say(HolderSaid::kOursRefused,
        "the lock on " + place_text(place_) +
            " is still held by this gateway's previous session, which the server has not yet "
            "ended; writes are refused until it does (this gateway may not end it: " +
            first_line(ended.error().message) + ")");
    return Ending::kRefused;
  }
  if (ended->empty()) return Ending::kNotOurs;
  if (ended->front() != "t") return Ending::kGone;
  say(HolderSaid::kOursEnded, "the lock on " + place_text(place_) +
                                  " was still held by this gateway's previous session, which "
                                  "the server had not ended; this gateway ended it");
  return Ending::kEnded;
}

void PostgresLock::retake() {
  auto session = open_session(url_, default_options_, timeout_);
  if (!session) return;  // the server is not back yet
  auto taken = take(session->connection, place_.schema);
  if (!taken) return;
  if (!*taken) {
    // The session given up may live on at the server and hold the lock: a network that drops
    // packets told the server nothing, and a relay in between (a pooler, a proxy) answers the
    // server's keepalives for as long as it keeps its side open, hours with common ones. This
    // gateway then ends that session itself, known by its process id, start and name, and takes
    // the lock once it has let go. Any other holder is another gateway, and is never ended (one
    // given this session's backend by a pooler included). A holder that ended meanwhile is
    // neither: the next attempt may take the lock.
    const auto holder = holder_of(session->connection, place_.schema);
    if (!holder) return;
    const Ending ending =
        holder->backend == session_.pid ? end_given_up(session->connection) : Ending::kNotOurs;
    if (ending == Ending::kNotOurs) {
      say(HolderSaid::kAnother, "another quor-gateway now holds " + place_text(place_) +
                                    "; this one keeps refusing writes");
    }
    if (ending != Ending::kEnded) return;
    // The ended session lets go of the lock as its process exits.
    const auto until = std::chrono::steady_clock::now() + kRetry;
    do {
      if (!wait(-1, kAfterEndPollMs)) return;
      taken = take(session->connection, place_.schema);
      if (!taken) return;
    } while (!*taken && std::chrono::steady_clock::now() < until);
    if (!*taken) return;
  }
  connection_ = std::move(session->connection);
  session_ = std::move(session->server);
  stop_->resume();
  held_.store(true, std::memory_order_release);
  util::log_line("the lock on " + place_text(place_) + " is taken again; writes go on");
}

}  // namespace quor::store
