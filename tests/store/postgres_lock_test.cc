#include "store/postgres_lock.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/meta_keys.h"
#include "store/postgres_session_name.h"
#include "store/store_testing.h"
#include "support/postgres_server.h"
#include "support/tcp_relay.h"
#include "util/log.h"
#include "util/process_identity.h"

namespace quor::store {
namespace {

using std::chrono::milliseconds;
using testing::BackendKind;
using testing::TestDatabase;

constexpr milliseconds kTimeout{5000};

// Polls `done` until it holds or 20 s have passed (a condition, not a timing: the bound only
// ends a test that would otherwise hang).
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// The condition of pg_locks that names the gateway lock of the schema of the URL's session.
constexpr const char* kOurLock =
    "locktype = 'advisory' AND objsubid = 2 "
    "AND classid = (hashtext('quor-gateway')::bigint & 4294967295)::oid "
    "AND objid = (hashtext(current_schema())::bigint & 4294967295)::oid";

TEST(PostgresLock, OneGatewayPerSchemaNamingTheHolder) {
  testing::require_postgres();
  if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
  TestDatabase db(BackendKind::kPostgres);
  TestDatabase other(BackendKind::kPostgres);
  const std::string schema = db.raw_query("SELECT current_schema()").at(0);
  const std::string database = db.raw_query("SELECT current_database()").at(0);

  auto first = PostgresLock::acquire(db.location(), kTimeout, milliseconds(0));
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_NE(first->lock, nullptr);
  EXPECT_TRUE(first->lock->held());
  EXPECT_EQ(first->place.schema, schema);
  EXPECT_EQ(first->place.database, database);

  // Refused after the grace, naming this process as the holder.
  auto second = PostgresLock::acquire(db.location(), kTimeout, milliseconds(200));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->lock, nullptr);
  EXPECT_EQ(second->holder, ::getpid());
  EXPECT_EQ(second->place.schema, schema);

  // Another schema of the same database has a lock of its own.
  auto elsewhere = PostgresLock::acquire(other.location(), kTimeout, milliseconds(0));
  ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error();
  EXPECT_NE(elsewhere->lock, nullptr);

  // Released with its holder; a waiting gateway takes it within its grace.
  std::thread release([&] {
    std::this_thread::sleep_for(milliseconds(300));
    first->lock.reset();
  });
  auto next = PostgresLock::acquire(db.location(), kTimeout, std::chrono::seconds(20));
  release.join();
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_NE(next->lock, nullptr);
}

// The lock's session ends while the gateway runs: every write is held, with the loss said once
// on the log, while another session holds the lock; once that one lets go the lock is taken
// again and writes go on. The other session waits for the lock before the loss, so the server
// hands it over at the loss itself, before the guard can try to take it again. It names itself
// as a session of this very gateway process: it is still another session, and the guard never
// ends it.
TEST(PostgresLock, ALostLockHoldsEveryWriteUntilItIsTakenAgain) {
  testing::require_postgres();
  if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
  TestDatabase db(BackendKind::kPostgres);
  auto store = db.open();
  ASSERT_TRUE(store.has_value()) << store.error();
  auto acquired = PostgresLock::acquire(db.location(), kTimeout, milliseconds(0));
  ASSERT_TRUE(acquired.has_value() && acquired->lock) << "not taken";
  PostgresLock& lock = *acquired->lock;
  std::mutex logged_mutex;
  std::vector<std::string> logged;
  util::set_log_sink([&](std::string_view line) {
    std::lock_guard hold(logged_mutex);
    logged.emplace_back(line);
  });
  lock.guard(store->write_stop());
  ASSERT_TRUE(store->set_meta("before", "1").has_value());

  std::unique_ptr<PGconn, decltype(&PQfinish)> waiter(PQconnectdb(db.location().c_str()),
                                                      &PQfinish);
  ASSERT_EQ(PQstatus(waiter.get()), CONNECTION_OK) << PQerrorMessage(waiter.get());
  const auto run = [&](const std::string& sql) {
    PGresult* result = PQexec(waiter.get(), sql.c_str());
    const bool ran = PQresultStatus(result) == PGRES_TUPLES_OK;
    std::string value = ran && PQntuples(result) == 1 ? PQgetvalue(result, 0, 0) : "";
    PQclear(result);
    return value;
  };
  const std::string waiter_pid =
      run("SELECT pg_backend_pid() FROM (SELECT set_config('application_name', '" +
          new_session_name() + "', false)) AS named");
  ASSERT_FALSE(waiter_pid.empty()) << PQerrorMessage(waiter.get());
  ASSERT_EQ(PQsendQuery(waiter.get(),
                        "SELECT pg_advisory_lock(hashtext('quor-gateway'), "
                        "hashtext(current_schema()))"),
            1);
  ASSERT_TRUE(eventually([&] {
    return db.raw_query(std::string("SELECT count(*) FROM pg_locks WHERE NOT granted AND ") +
                        kOurLock) == std::vector<std::string>{"1"};
  }));
  db.raw_execute(std::string("SELECT pg_terminate_backend(pid) FROM pg_locks WHERE granted AND ") +
                 kOurLock);
  // The waiter's statement ends when the server has handed the lock over.
  while (PGresult* result = PQgetResult(waiter.get())) {
    EXPECT_EQ(PQresultStatus(result), PGRES_TUPLES_OK) << PQresultErrorMessage(result);
    PQclear(result);
  }
  ASSERT_TRUE(eventually([&] { return !lock.held(); }));

  const std::string place = "the PostgreSQL database " +
                            db.raw_query("SELECT current_database()").at(0) + " (schema " +
                            db.raw_query("SELECT current_schema()").at(0) + ")";
  const std::string lost = "the lock that keeps other gateways off " + place +
                           " was lost; every write is refused until it is taken again";
  auto refused = store->set_meta("during", "1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ErrorCode::kUnavailable);
  EXPECT_EQ(refused.error().message, lost);
  EXPECT_FALSE(store->begin_transaction().has_value());
  EXPECT_TRUE(store->get_meta("before").has_value()) << "reads go on";

  const std::string elsewhere =
      "another quor-gateway now holds " + place + "; this one keeps refusing writes";
  ASSERT_TRUE(eventually([&] {
    std::lock_guard hold(logged_mutex);
    return std::find(logged.begin(), logged.end(), elsewhere) != logged.end();
  })) << "the guard never tried to take the lock again";
  EXPECT_FALSE(store->set_meta("during", "2").has_value());
  EXPECT_EQ(run("SELECT pg_backend_pid()"), waiter_pid) << "the other session was ended";
  EXPECT_EQ(db.raw_query(std::string("SELECT pid FROM pg_locks WHERE granted AND ") + kOurLock),
            std::vector<std::string>{waiter_pid});

  waiter.reset();  // lets go of the lock
  ASSERT_TRUE(eventually([&] { return lock.held(); }));
  EXPECT_TRUE(store->set_meta("after", "1").has_value());
  util::set_log_sink({});
  std::lock_guard hold(logged_mutex);
  EXPECT_EQ(logged,
            (std::vector<std::string>{lost, elsewhere,
                                      "the lock on " + place + " is taken again; writes go on"}));
}

// Collects the lines said on the log for the life of the scope.
class LogLines {
 public:
  LogLines() {
    util::set_log_sink([this](std::string_view line) {
      std::lock_guard hold(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { util::set_log_sink({}); }
  std::vector<std::string> lines() {
    std::lock_guard hold(mutex_);
    return lines_;
  }
  bool said(const std::string& line) {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A store and the gateway's lock, guarding the store's writes, whose session reaches the server
// through a relay that a test can silence; the log is collected from the guard's start.
struct RelayedLock {
  TestDatabase db{BackendKind::kPostgres};
  std::unique_ptr<test_support::TcpRelay> relay;
  std::optional<Store> store;
  std::optional<PostgresLock::Outcome> acquired;
  LogLines log;  // declared last: its sink ends before the lock does

  // The lock on `lock_url` (else the store's database), through the relay. Fatal failures end
  // the calling test (check HasFatalFailure()).
  void open(const std::string& lock_url = {}) {
    const std::string url = lock_url.empty() ? db.location() : lock_url;
    const auto server_port = testing::postgres_url_port(url);
    ASSERT_TRUE(server_port.has_value()) << db.location();
    relay = std::make_unique<test_support::TcpRelay>(*server_port);
    ASSERT_NE(relay->port(), 0);
    auto opened = db.open();
    ASSERT_TRUE(opened.has_value()) << opened.error();
    store.emplace(std::move(*opened));
    auto taken = PostgresLock::acquire(testing::postgres_url_with_port(url, relay->port()),
                                       kTimeout, milliseconds(0));
    ASSERT_TRUE(taken.has_value() && taken->lock) << "not taken";
    acquired.emplace(std::move(*taken));
    lock().guard(store->write_stop());
  }
  PostgresLock& lock() { return *acquired->lock; }
  // Stalls the link of the lock's session and waits until the lock notices; `pid`: that
  // session's backend. Fatal failures end the calling test (check HasFatalFailure()).
  void silence(std::string& pid) {
    const auto pids = of_session("pid");
    const auto client_port = of_session("client_port");
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_EQ(client_port.size(), 1u);
    pid = pids[0];
    ASSERT_TRUE(relay->stall(static_cast<uint16_t>(std::stoi(client_port[0]))));
    ASSERT_TRUE(eventually([&] { return !lock().held(); })) << "the silent session went unnoticed";
  }
  // `column` of the lock's session in pg_stat_activity: the session of this process that holds
  // a gateway lock (of any schema, as the lock may be in another database).
  std::vector<std::string> of_session(const std::string& column) const {
    return db.raw_query("SELECT " + column + " FROM pg_stat_activity WHERE " +
                        testing::sessions_of_process() + " AND " + testing::kHoldsAGatewayLock);
  }
};

std::string place_of(const TestDatabase& db) {
  return "the PostgreSQL database " + db.raw_query("SELECT current_database()").at(0) +
         " (schema " + db.raw_query("SELECT current_schema()").at(0) + ")";
}

// The server ends the lock's session while the gateway's socket stays open and silent (a relay
// closes the server's side only): no closed socket tells the guard, but its probe meets no
// answer. Writes are then held, and the lock is taken again on a new connection (which the
// relay forwards as before), after which writes go on.
TEST(PostgresLock, AHalfOpenSessionIsNoticedAndTheLockTakenAgain) {
  testing::require_postgres();
  if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
  RelayedLock relayed;
  relayed.open();
  if (HasFatalFailure()) return;
  const TestDatabase& db = relayed.db;
  PostgresLock& lock = relayed.lock();
  LogLines& log = relayed.log;
  const auto client_port = relayed.of_session("client_port");
  const auto pid = relayed.of_session("pid");
  ASSERT_EQ(client_port.size(), 1u);
  ASSERT_EQ(pid.size(), 1u);
  ASSERT_TRUE(relayed.relay->half_open(static_cast<uint16_t>(std::stoi(client_port[0]))));
  ASSERT_TRUE(eventually([&] { return !lock.held(); })) << "the silent session went unnoticed";
  const std::string lost = "the lock that keeps other gateways off " + place_of(db) +
                           " was lost; every write is refused until it is taken again";
  ASSERT_TRUE(eventually([&] { return log.said(lost); }));
  ASSERT_TRUE(eventually([&] { return lock.held(); })) << "never taken again";
  EXPECT_TRUE(relayed.store->set_meta("after", "1").has_value());
  const auto holder = relayed.of_session("pid");
  EXPECT_EQ(holder.size(), 1u);
  EXPECT_NE(holder, pid) << "a new session holds the lock";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{lost, "the lock on " + place_of(db) +
                                                             " is taken again; writes go on"}));
}

// The lock's session goes silent both ways while the server keeps it open (a relay in front of
// the server answers the server's keepalives for hours, or a network drops every packet before
// they end it): the guard gives the session up and then finds the lock held by that very
// session. It ends it itself, says so, and takes the lock: writes go on.
TEST(PostgresLock, ALockKeptByTheSessionGivenUpIsTakenOnceTheGatewayEndsIt) {
  testing::require_postgres();
  if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
  RelayedLock relayed;
  relayed.open();
  if (HasFatalFailure()) return;
  const TestDatabase& db = relayed.db;
  PostgresLock& lock = relayed.lock();
  LogLines& log = relayed.log;
  std::string pid;
  relayed.silence(pid);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return lock.held(); }))
      << "never taken again; said: " << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(relayed.store->set_meta("after", "1").has_value());
  EXPECT_TRUE(eventually([&] {
    return db.raw_query("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid) ==
           std::vector<std::string>{"0"};
  })) << "the session given up lives on";
  EXPECT_EQ(relayed.of_session("count(*)"), std::vector<std::string>{"1"}) << "none holds it";
  const std::string lost = "the lock that keeps other gateways off " + place_of(db) +
                           " was lost; every write is refused until it is taken again";
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                lost,
                "the lock on " + place_of(db) +
                    " was still held by this gateway's previous session, which the server had "
                    "not ended; this gateway ended it",
                "the lock on " + place_of(db) + " is taken again; writes go on"}));
}

// A database of the test's own where no role but a superuser may end a session
// (pg_terminate_backend revoked from PUBLIC in it).
struct NoEndingDatabase : test_support::OwnPostgresDatabase {
  NoEndingDatabase() {
    if (available() &&
        !run("REVOKE EXECUTE ON FUNCTION pg_terminate_backend(integer, bigint) FROM PUBLIC")) {
      ADD_FAILURE() << why();
    }
  }
};

// As above, where the server refuses to end a session for this role: the guard says so once,
// with the server's reason, and holds every write, trying again each second, until the server
// ends the session given up (as a superuser does here); then it takes the lock.
TEST(PostgresLock, WhereTheServerRefusesToEndTheSessionGivenUpTheGuardSaysSoOnceAndWaits) {
  testing::require_postgres();
  if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
  NoEndingDatabase database;
  if (!database.available()) {
    if (testing::running_in_ci()) FAIL() << database.why();
    GTEST_SKIP() << database.why();
  }
  RelayedLock relayed;
  relayed.open(database.url());
  if (HasFatalFailure()) return;
  PostgresLock& lock = relayed.lock();
  LogLines& log = relayed.log;
  std::string pid;
  relayed.silence(pid);
  if (HasFatalFailure()) return;

  const std::string place = "the PostgreSQL database " + database.name() + " (schema public)";
  const std::string refused = "the lock on " + place +
                              " is still held by this gateway's previous session, which the "
                              "server has not yet ended; writes are refused until it does (this "
                              "gateway may not end it: permission denied for function "
                              "pg_terminate_backend)";
  ASSERT_TRUE(eventually([&] { return log.said(refused); }))
      << "said: " << ::testing::PrintToString(log.lines());
  // Each attempt connects anew through the relay: two more have met the same refusal.
  const size_t attempts = relayed.relay->forwarded();
  ASSERT_TRUE(eventually([&] { return relayed.relay->forwarded() >= attempts + 2; }));
  EXPECT_EQ(relayed.db.raw_query("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND "
                                 "granted AND pid = " +
                                 pid),
            std::vector<std::string>{"1"})
      << "the session given up was ended";
  const auto during = relayed.store->set_meta("during", "1");
  ASSERT_FALSE(during.has_value());
  EXPECT_EQ(during.error().code, ErrorCode::kUnavailable);

  // The server ends the session given up, as its keepalives would without a relay.
  ASSERT_TRUE(database.run("SELECT pg_terminate_backend(" + pid + ")"));
  ASSERT_TRUE(eventually([&] { return lock.held(); })) << "never taken again";
  EXPECT_TRUE(relayed.store->set_meta("after", "1").has_value());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "the lock that keeps other gateways off " + place +
                                 " was lost; every write is refused until it is taken again",
                             refused, "the lock on " + place + " is taken again; writes go on"}));
}

// The store finds the chain head moved under it (another gateway, whose own lock was gone,
// appended): its writes are held at once, the guard asks its session, which still holds the
// lock, and writes go on with the same session; said once on the log.
TEST(PostgresLock, ADoubtedLockThatIsStillHeldLetsWritesGoOn) {
  testing::require_postgres();
  if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
  TestDatabase db(BackendKind::kPostgres);
  auto store = db.open();
  auto other = db.open();
  ASSERT_TRUE(store.has_value() && other.has_value());
  auto acquired = PostgresLock::acquire(db.location(), kTimeout, milliseconds(0));
  ASSERT_TRUE(acquired.has_value() && acquired->lock) << "not taken";
  PostgresLock& lock = *acquired->lock;
  LogLines log;
  lock.guard(store->write_stop());
  const std::string session = std::string("SELECT pid FROM pg_stat_activity WHERE ") +
                              testing::kHoldsAGatewayLock + " AND " +
                              testing::sessions_of_process();
  const auto holder = db.raw_query(session);
  ASSERT_EQ(holder.size(), 1u);

  const auto move = [](Store& s, std::optional<std::string_view> from, std::string_view to) {
    return s.transaction([&]() -> Result<void> { return s.move_chain_head(from, to); });
  };
  ASSERT_TRUE(move(*store, std::nullopt, "sha256:h1").has_value());
  ASSERT_TRUE(move(*other, "sha256:h1", "sha256:h2").has_value());
  const auto refused = move(*store, "sha256:h1", "sha256:h3");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, kChainHeadMovedText);

  const std::string goes_on = "another gateway wrote to " + place_of(db) +
                              " while this one holds its lock; this one goes on";
  ASSERT_TRUE(eventually([&] { return log.said(goes_on); }));
  EXPECT_TRUE(lock.held());
  EXPECT_TRUE(store->set_meta("after", "1").has_value());
  EXPECT_EQ(db.raw_query(session), holder) << "the same session holds the lock";
  EXPECT_EQ(db.raw_query("SELECT v FROM meta WHERE k = '" + std::string(meta::kChainHead) + "'"),
            std::vector<std::string>{"sha256:h2"});
  EXPECT_EQ(log.lines(), std::vector<std::string>{goes_on});
}

// A session of the test's own, outside any store, named `name`: it holds the gateway lock of its
// schema (`holds_lock`), or has a transaction open, as a store's session may have when its
// gateway crashed.
class NamedSession {
 public:
  NamedSession(const std::string& url, const std::string& name, bool holds_lock)
      : conn_(PQconnectdb(url.c_str()), &PQfinish) {
    pid_ = run("SELECT pg_backend_pid() FROM (SELECT set_config('application_name', '" + name +
               "', false)) AS named");
    run(holds_lock ? "SELECT pg_advisory_lock(hashtext('quor-gateway'), hashtext(current_schema()))"
                   : "BEGIN");
  }
  const std::string& pid() const { return pid_; }
  bool alive(const TestDatabase& db) const {
    return db.raw_query("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid_) ==
           std::vector<std::string>{"1"};
  }

 private:
  std::string run(const std::string& sql) {
    PGresult* result = PQexec(conn_.get(), sql.c_str());
    std::string value = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1
                            ? PQgetvalue(result, 0, 0)
                            : "";
    PQclear(result);
    return value;
  }
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
  std::string pid_;
};

// A process that has ended and was reaped (`reap`), or not yet (a zombie, reaped at the end of
// the scope).
class EndedChild {
 public:
  explicit EndedChild(bool reap) : pid_(::fork()) {
    if (pid_ == 0) ::_exit(0);
    if (reap) {
      ::waitpid(pid_, nullptr, 0);
    } else {
      // Ended once /proc tells it so.
      eventually([&] {
        const auto child = util::identity_of(pid_);
        return child && util::presence_of(*child) == util::ProcessPresence::kGone;
      });
    }
    reaped_ = reap;
  }
  ~EndedChild() {
    if (!reaped_ && pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  EndedChild(const EndedChild&) = delete;
  EndedChild& operator=(const EndedChild&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
  bool reaped_ = true;
};

// Who holds the lock when a gateway starts decides whether it ends the holder's sessions: only
// those of a gateway process of this machine that has ended (crashed, its sessions kept by a
// relay or a network that dropped its packets). A holder that runs, one of another machine or
// container, or one whose name does not tell, is refused, with a statement that ends its
// sessions by hand, which then lets a start take the lock. A session of another process is never
// ended either way.
TEST(PostgresLock, AStartEndsOnlyTheSessionsOfAGatewayOfThisMachineThatHasEnded) {
  testing::require_postgres();
  if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
  const util::ProcessIdentity& self = util::this_process();
  ASSERT_FALSE(self.machine.empty() || self.started.empty()) << "this machine is not known";
  const EndedChild reaped(/*reap=*/true);
  const EndedChild zombie(/*reap=*/false);
  const std::string elsewhere = "0123456789abcdef";
  ASSERT_NE(self.machine, elsewhere);
  const auto name_of = [](long pid, const std::string& machine, const std::string& started,
                          const std::string& token) {
    return session_name_prefix({pid, machine, started}) + token;
  };
  const struct {
    std::string what;
    std::string name;
    bool ended;
    std::optional<long> named;
  } cases[] = {
      {"a gateway of this machine that runs",
       name_of(self.pid, self.machine, self.started, "0123456789ab"), false, self.pid},
      {"one of another machine or container",
       name_of(reaped.pid(), elsewhere, self.started, "0123456789ab"), false, reaped.pid()},
      {"one of this machine that has ended",
       name_of(reaped.pid(), self.machine, self.started, "0123456789ab"), true, reaped.pid()},
      {"one that has ended and is not yet reaped",
       name_of(zombie.pid(), self.machine, util::identity_of(zombie.pid())->started,
               "0123456789ab"),
       true, zombie.pid()},
      {"one whose process id a later process of this machine has",
       name_of(self.pid, self.machine, "1", "0123456789ab"), true, self.pid},
      {"an earlier release's", "quor-gateway " + std::to_string(reaped.pid()), false, reaped.pid()},
      {"no gateway's", "psql", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestDatabase db(BackendKind::kPostgres);
    const NamedSession holder(db.location(), c.name, /*holds_lock=*/true);
    ASSERT_FALSE(holder.pid().empty()) << "the lock was not taken";
    // Another session of the holder's process (its token differs), and one of another process.
    const std::string sibling_name = c.name.size() > 12 && c.name.starts_with("quor-gateway ") &&
                                             c.name.ends_with("0123456789ab")
                                         ? c.name.substr(0, c.name.size() - 12) + "ba9876543210"
                                         : c.name;
    const NamedSession sibling(db.location(), sibling_name, /*holds_lock=*/false);
    const NamedSession bystander(db.location(),
                                 name_of(reaped.pid(), self.machine, "2", "0123456789ab"), false);
    LogLines log;

    auto started = PostgresLock::acquire(db.location(), kTimeout, milliseconds(0));
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ(started->lock != nullptr, c.ended);
    EXPECT_TRUE(bystander.alive(db));
    if (c.ended) {
      EXPECT_FALSE(holder.alive(db));
      EXPECT_TRUE(eventually([&] { return !sibling.alive(db); }));
      EXPECT_EQ(log.lines(), std::vector<std::string>{
                                 "the lock on " + place_of(db) +
                                 " was held by quor-gateway process " + std::to_string(*c.named) +
                                 ", which no longer runs on this machine; this gateway ended its "
                                 "sessions at the server"});
      continue;
    }
    EXPECT_EQ(started->holder, c.named);
    EXPECT_TRUE(holder.alive(db));
    EXPECT_TRUE(sibling.alive(db));
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
    // The statement given to end the holder's sessions by hand, run as an operator would.
    db.raw_query(started->end_by_hand);
    auto next = PostgresLock::acquire(db.location(), kTimeout, std::chrono::seconds(20));
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_NE(next->lock, nullptr) << started->end_by_hand;
    EXPECT_TRUE(bystander.alive(db));
  }
}

}  // namespace
}  // namespace quor::store
