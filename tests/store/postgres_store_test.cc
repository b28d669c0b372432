// What only the PostgreSQL backend has: URLs, passwords in them, a server that goes away.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "store/postgres_backend.h"
#include "store/store.h"
#include "store/write_stop.h"
#include "store_testing.h"
#include "support/postgres_server.h"
#include "support/tcp_relay.h"

namespace quor::store {
namespace {

constexpr std::string_view kPassword = "Sup3rSecretPassw0rd";

// Needs no server: nothing listens on port 1, and the name does not resolve. The text says what
// failed without the password, and without the server's address either.
TEST(PostgresStoreTest, ADeadServerFailsAtOpenWithATextThatHoldsNoPasswordNorAddress) {
  const struct {
    std::string url;
    std::string text;
    std::vector<std::string> absent;
  } kCases[] = {
      {"postgres://quor:" + std::string(kPassword) + "@127.0.0.1:1/quor?connect_timeout=5",
       "connection to server failed: Connection refused",
       {"127.0.0.1", "port 1 ", "\"1\""}},
      {"postgres://quor:" + std::string(kPassword) + "@no-such-host.invalid:5432/quor",
       "could not translate host name to address",
       {"no-such-host", "5432"}},
      {"host=/tmp/quor-no-such-socket-dir port=5999 user=quor password=" + std::string(kPassword),
       "connection to server failed: No such file or directory",
       {"quor-no-such-socket-dir", "5999"}},
  };
  for (const auto& c : kCases) {
    auto store = Store::open_postgres(c.url, StoreKeys::development());
    ASSERT_FALSE(store.has_value()) << c.url;
    const std::string& text = store.error().message;
    EXPECT_TRUE(text.starts_with(c.text)) << text;
    EXPECT_EQ(text.find("Secret"), std::string::npos) << text;
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    for (const auto& part : c.absent) EXPECT_EQ(text.find(part), std::string::npos) << text;
  }
}

// Every connection (the store's, its readers', the lock's: all made by PostgresConnection::connect)
// carries TCP keepalives and a user time-out, so that a server that went silent ends it also
// while nothing is asked and while a statement waits; so does the connection that replaces one
// the server ended. What the URL sets itself wins.
TEST(PostgresStoreTest, EveryConnectionNoticesASilentServerUnlessTheUrlSaysOtherwise) {
  testing::require_postgres();
  if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
  testing::TestDatabase db(testing::BackendKind::kPostgres);
  struct Option {
    const char* name;
    int level;
    int option;
  };
  const Option kOptions[] = {{"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE},
                             {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE},
                             {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL},
                             {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT},
                             {"TCP_USER_TIMEOUT", IPPROTO_TCP, TCP_USER_TIMEOUT}};
  const auto options_of = [&](int socket) {
    std::vector<int> values;
    for (const Option& option : kOptions) {
      int value = -1;
      socklen_t size = sizeof value;
      EXPECT_EQ(::getsockopt(socket, option.level, option.option, &value, &size), 0) << option.name;
      values.push_back(value);
    }
    return values;
  };
  const struct {
    std::string url_settings;
    std::vector<int> expected;  // in the order of kOptions
  } kCases[] = {
      {"", {1, 5, 1, 3, 5000}},
      {"&keepalives_idle=30&tcp_user_timeout=0", {1, 30, 1, 3, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url_settings);
    auto connection = PostgresConnection::connect(db.location() + c.url_settings);
    ASSERT_TRUE(connection.has_value()) << connection.error();
    EXPECT_EQ(options_of(connection->socket()), c.expected);

    auto pid = connection->query_one("SELECT pg_backend_pid()::text", {});
    ASSERT_TRUE(pid.has_value() && pid->has_value());
    ASSERT_EQ(db.raw_query("SELECT pg_terminate_backend(" + **pid + ")"),
              std::vector<std::string>{"t"});
    ASSERT_TRUE(connection->ping().has_value()) << "a new connection in place of the ended one";
    auto again = connection->query_one("SELECT pg_backend_pid()::text", {});
    ASSERT_TRUE(again.has_value() && again->has_value());
    EXPECT_NE(**again, **pid);
    EXPECT_EQ(options_of(connection->socket()), c.expected);
  }
}

// The server's side of every connection (and of one that replaces it) ends it when the gateway
// goes silent, within seconds: the server's keepalives and user time-out come with the
// connection. Server settings that the URL's `options` names win, and the rest of its options
// (the search path) still apply; the default options (PGOPTIONS) count only when the URL
// has no `options`.
TEST(PostgresStoreTest,
     EveryConnectionAsksTheServerToNoticeASilentGatewayUnlessTheUrlSaysOtherwise) {
  testing::require_postgres();
  if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
  testing::TestDatabase db(testing::BackendKind::kPostgres);
  const std::string schema = db.raw_query("SELECT current_schema()").at(0);
  const std::string search_path = "options=-csearch_path%3D" + schema + "&";
  const size_t at = db.location().find(search_path);
  ASSERT_NE(at, std::string::npos) << db.location();
  const std::string without_options = std::string(db.location()).erase(at, search_path.size());
  const std::string with_settings =
      std::string(db.location())
          .insert(at + std::string_view("options=").size(),
                  "-c%20tcp_keepalives_idle%3D7%20-c%20tcp_user_timeout%3D0%20");
  // tcp_keepalives_count, _idle, _interval, tcp_user_timeout, then the schema.
  const std::string kSettingsSql =
      "SELECT string_agg(setting, ' ' ORDER BY name) || ' ' || current_schema() FROM pg_settings "
      "WHERE name IN ('tcp_keepalives_idle', 'tcp_keepalives_interval', 'tcp_keepalives_count', "
      "'tcp_user_timeout')";
  const struct {
    const char* name;
    std::string url;
    std::optional<std::string> pgoptions;
    std::string expected;
  } kCases[] = {
      {"the defaults", db.location(), std::nullopt, "3 5 1 5000 " + schema},
      {"the URL's settings", with_settings, std::nullopt, "3 7 1 0 " + schema},
      {"PGOPTIONS beside the URL's options", db.location(), "-c tcp_keepalives_count=9",
       "3 5 1 5000 " + schema},
      {"PGOPTIONS alone", without_options, "-c tcp_keepalives_count=9 -c search_path=" + schema,
       "9 5 1 5000 " + schema},
  };
  const auto expect_settings = [&](PostgresConnection& connection, const std::string& expected) {
    auto settings = connection.query_one(kSettingsSql, {});
    ASSERT_TRUE(settings.has_value()) << settings.error();
    EXPECT_EQ(*settings, std::optional<std::string>(expected));
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto connection = PostgresConnection::connect(
        c.url, PostgresConnection::kDefaultStatementTimeout, c.pgoptions.value_or(""));
    ASSERT_TRUE(connection.has_value()) << connection.error();
    expect_settings(*connection, c.expected);

    auto pid = connection->query_one("SELECT pg_backend_pid()::text", {});
    ASSERT_TRUE(pid.has_value() && pid->has_value());
    ASSERT_EQ(db.raw_query("SELECT pg_terminate_backend(" + **pid + ")"),
              std::vector<std::string>{"t"});
    ASSERT_TRUE(connection->ping().has_value()) << "a new connection in place of the ended one";
    expect_settings(*connection, c.expected);
  }
}

TEST(PostgresStoreTest, AUrlThatDoesNotParseFailsWithoutQuotingIt) {
  const std::string urls[] = {
      "postgres://quor:" + std::string(kPassword) + "%zz@127.0.0.1:1/quor",
      "postgres://quor:" + std::string(kPassword) + "@127.0.0.1:1/quor?nosuchoption=1",
      "host=127.0.0.1 password=" + std::string(kPassword) + " 'unterminated",
      // Unencoded '@' and '/' in a password: libpq would read the rest as a host or a port
      // and quote it in its connection error.
      "postgres://quor:Sup3r@Secret@127.0.0.1:1/quor",
      "postgres://quor:Sup3r/Secret@127.0.0.1:1/quor",
  };
  for (const auto& url : urls) {
    auto store = Store::open_postgres(url, StoreKeys::development());
    ASSERT_FALSE(store.has_value()) << url;
    EXPECT_EQ(store.error().message, "invalid PostgreSQL connection URL") << url;
  }
}

TEST(PostgresStoreTest, ARefusedPayloadKeyIsReportedBeforeConnecting) {
  const StoreKeys refused{std::unexpected(std::string(kPayloadKeyRefusal)),
                          std::unexpected(std::string(kVaultKeyRefusal))};
  auto store = Store::open_postgres("postgres://quor@127.0.0.1:1/quor", refused);
  ASSERT_FALSE(store.has_value());
  EXPECT_TRUE(
      store.error().message.starts_with("QUOR_VAULT_KEY (or QUOR_VAULT_KEY_FILE) is not set."));
}

class PostgresServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::require_postgres();
    if (IsSkipped() || HasFatalFailure()) return;
    db_.emplace(testing::BackendKind::kPostgres);
  }
  std::optional<testing::TestDatabase> db_;
};

// The server sessions of this test's one store (its process opens no other).
const std::string kEndThisProcessSessions =
    "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE " +
    testing::sessions_of_process();

TEST_F(PostgresServerTest, ABrokenConnectionIsReplacedAtTheNextOperation) {
  auto store = db_->open();
  ASSERT_TRUE(store.has_value()) << store.error();
  ASSERT_TRUE(store->set_meta("k", "before").has_value());
  const auto ended = db_->raw_query(kEndThisProcessSessions);
  ASSERT_EQ(ended, std::vector<std::string>{"t"});
  EXPECT_TRUE(store->ping().has_value());
  EXPECT_EQ(store->get_meta("k").value(), "before");

  db_->raw_query(kEndThisProcessSessions);
  ASSERT_TRUE(store->set_meta("k", "after").has_value());
  EXPECT_EQ(store->get_meta("k").value(), "after");
}

TEST_F(PostgresServerTest, ATransactionCutByABrokenConnectionFailsAndLeavesNothing) {
  auto store = db_->open();
  ASSERT_TRUE(store.has_value()) << store.error();
  auto result = store->transaction([&]() -> Result<void> {
    if (auto done = store->set_meta("half", "1"); !done) return done;
    db_->raw_query(kEndThisProcessSessions);
    return store->set_meta("other", "1");
  });
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(store->get_meta("half").value(), std::nullopt);
  EXPECT_TRUE(store->set_meta("later", "ok").has_value());
}

// A transaction cut off while the server keeps its session: a relay in front of the server keeps
// its side open and silent (the server's keepalives reach the relay), so the session lives on
// with its open transaction and the row it wrote. The connection that replaces the one given up
// ends that session, and the next write of the row goes through instead of waiting for it.
TEST_F(PostgresServerTest, ASessionGivenUpBehindARelayIsEndedByTheConnectionThatReplacesIt) {
  const auto server_port = testing::postgres_url_port(db_->location());
  ASSERT_TRUE(server_port.has_value()) << db_->location();
  test_support::TcpRelay relay(*server_port);
  ASSERT_NE(relay.port(), 0);
  const std::string session = "FROM pg_stat_activity WHERE " + testing::sessions_of_process();
  constexpr std::chrono::milliseconds kTimeout{2000};
  auto store = Store::open_postgres(testing::postgres_url_with_port(db_->location(), relay.port()),
                                    StoreKeys::development(), kTimeout);
  ASSERT_TRUE(store.has_value()) << store.error();
  ASSERT_TRUE(store->set_meta("k", "before").has_value());

  const auto cut = store->transaction([&]() -> Result<void> {
    if (auto written = store->set_meta("k", "cut"); !written) return written;
    // The read waits for the write: the server holds the row's lock from here.
    if (auto read = store->get_meta("k"); !read) return std::unexpected(read.error());
    const auto port = db_->raw_query("SELECT client_port " + session);
    if (port.size() != 1 || !relay.stall(static_cast<uint16_t>(std::stoi(port[0])))) {
      return std::unexpected(Error(ErrorCode::kInvalid, "no session to silence"));
    }
    return {};
  });
  ASSERT_FALSE(cut.has_value());
  ASSERT_EQ(cut.error().message, PostgresConnection::timed_out_text(kTimeout));

  // Operations fail at once for a moment after a time-out; then the connection is replaced.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  Result<void> written = std::unexpected(Error(ErrorCode::kUnavailable, "not yet"));
  while (!(written = store->set_meta("k", "after")) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(store->get_meta("k").value(), "after");
  EXPECT_EQ(db_->raw_query("SELECT count(*) " + session + " AND state = 'idle in transaction'"),
            std::vector<std::string>{"0"});
}

// Two transactions that each wait for a row the other wrote: the server ends one to break the
// deadlock. That is no fault of its request (kind unavailable, answered 503, as a server that
// cannot be reached), and the other commits.
TEST_F(PostgresServerTest, ATransactionEndedToBreakADeadlockIsUnavailable) {
  auto first = db_->open();
  auto second = db_->open();
  ASSERT_TRUE(first.has_value() && second.has_value());
  std::latch both_wrote(2);
  const auto crosswise = [&](Store& store, const char* own, const char* other) {
    return store.transaction([&]() -> Result<void> {
      if (auto done = store.set_meta(own, "1"); !done) return done;
      // A read waits for the write before it: the row is locked from here on.
      if (auto read = store.get_meta(own); !read) return std::unexpected(read.error());
      both_wrote.arrive_and_wait();
      return store.set_meta(other, "1");
    });
  };
  Result<void> first_result;
  std::thread first_thread([&] { first_result = crosswise(*first, "a", "b"); });
  const Result<void> second_result = crosswise(*second, "b", "a");
  first_thread.join();
  ASSERT_NE(first_result.has_value(), second_result.has_value()) << "one of the two is ended";
  const Error& ended = first_result ? second_result.error() : first_result.error();
  EXPECT_EQ(ended.code, ErrorCode::kUnavailable);
  EXPECT_NE(ended.message.find("deadlock detected"), std::string::npos) << ended.message;
}

// A server short of resources (SQLSTATE class 53: 53100 disk full, 53200 out of memory) or
// failing in its system (class 58: 58030 an I/O error) cannot store now: kind storage, and the
// store is failing until a transaction commits. The statement's own refusals keep their kind.
TEST_F(PostgresServerTest, WritesTheServerCannotStoreAreOfKindStorage) {
  auto store = Store::open_postgres(db_->location(), StoreKeys::development());
  ASSERT_TRUE(store.has_value()) << store.error();
  db_->raw_execute(
      "CREATE FUNCTION refuse_with_state() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
      "'refused by test' USING ERRCODE = NEW.v; END $$ LANGUAGE plpgsql;");
  db_->raw_execute(
      "CREATE TRIGGER refuse_with_state BEFORE INSERT OR UPDATE ON meta FOR EACH ROW WHEN "
      "(NEW.k = 'refused') EXECUTE FUNCTION refuse_with_state();");
  const struct {
    const char* state;
    ErrorCode code;
  } kCases[] = {
      {"53100", ErrorCode::kStorage}, {"53200", ErrorCode::kStorage},
      {"58030", ErrorCode::kStorage}, {"P0001", ErrorCode::kIo},  // a trigger's own refusal
      {"23505", ErrorCode::kIo},                                  // a unique key the row breaks
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.state);
    auto refused = store->transaction([&] { return store->set_meta("refused", c.state); });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, c.code);
    EXPECT_NE(refused.error().message.find("refused by test"), std::string::npos)
        << refused.error().message;
    EXPECT_EQ(store->write_stop()->failing().has_value(), c.code == ErrorCode::kStorage);
    ASSERT_TRUE(store->transaction([&] { return store->set_meta("k", c.state); }).has_value());
    EXPECT_FALSE(store->write_stop()->failing().has_value());
  }
}

// Tests that freeze the server every other PostgreSQL test uses: each runs alone.
using PostgresServerFaults = PostgresServerTest;

// A stopped server never answers: an operation gives up after the statement time-out, drops
// the connection, and the calls right after fail at once instead of each waiting again; once
// the server answers, the next operation after the pause connects anew. A call that waited
// takes the whole time-out: the bounds below are the time-out itself (at once) and twice it
// (one wait), each with room to spare on a loaded machine.
TEST_F(PostgresServerFaults, AFrozenServerTimesOutAndTheConnectionIsReplacedOnceItAnswers) {
  const auto pid = test_support::postgres_server_pid();
  if (!pid) {
    if (testing::running_in_ci()) FAIL() << "QUOR_TEST_POSTGRES_DATA is not set";
    GTEST_SKIP() << "no server of this test run to freeze (scripts/with_postgres.sh)";
  }
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  constexpr milliseconds kTimeout{2000};
  auto store = Store::open_postgres(db_->location(), StoreKeys::development(), kTimeout);
  ASSERT_TRUE(store.has_value()) << store.error();
  ASSERT_TRUE(store->set_meta("k", "before").has_value());
  const std::string timed_out =
      "the database did not answer within " + std::to_string(kTimeout.count()) + " ms";
  {
    test_support::FrozenPostgres frozen(*pid);
    ASSERT_GT(frozen.processes(), 1u);
    auto started = Clock::now();
    auto written = store->set_meta("k", "frozen");
    const auto waited = Clock::now() - started;
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message, timed_out);
    EXPECT_GE(waited, kTimeout);
    EXPECT_LT(waited, 2 * kTimeout);

    started = Clock::now();
    auto ping = store->ping();
    ASSERT_FALSE(ping.has_value());
    EXPECT_EQ(ping.error().message, timed_out);
    auto scope = store->begin_transaction();
    EXPECT_FALSE(scope.has_value());
    // A second wait would last the time-out again.
    EXPECT_LT(Clock::now() - started, kTimeout) << "a second wait on a frozen server";

    // After the pause a new connection is tried, within the time-out too.
    std::this_thread::sleep_for(PostgresConnection::kRetryPause);
    started = Clock::now();
    EXPECT_FALSE(store->ping().has_value());
    EXPECT_LT(Clock::now() - started, 2 * kTimeout);
  }
  std::this_thread::sleep_for(PostgresConnection::kRetryPause);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!store->ping() && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_TRUE(store->ping().has_value());
  ASSERT_TRUE(store->set_meta("k", "after").has_value());
  EXPECT_EQ(store->get_meta("k").value(), "after");
}

TEST_F(PostgresServerTest, AUrlThatSetsItsOwnConnectTimeoutIsUsedAsIs) {
  auto store =
      Store::open_postgres(db_->location() + "&connect_timeout=3", StoreKeys::development());
  ASSERT_TRUE(store.has_value()) << store.error();
  EXPECT_TRUE(store->ping().has_value());
}

TEST_F(PostgresServerTest, AWrongPasswordFailsWithoutQuotingIt) {
  std::string url = db_->location();
  const size_t at = url.find('@');
  const size_t colon = url.rfind(':', at);
  ASSERT_NE(at, std::string::npos);
  url = url.substr(0, colon + 1) + std::string(kPassword) + url.substr(at);
  auto store = Store::open_postgres(url, StoreKeys::development());
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().message.find(kPassword), std::string::npos) << store.error();
  EXPECT_NE(store.error().message.find("password authentication failed"), std::string::npos)
      << store.error();
}

}  // namespace
}  // namespace quor::store
