// What only the PostgreSQL backend has: URLs, passwords in them, a server that goes away.

#include <gtest/gtest.h>

#include "store/store.h"
#include "store_testing.h"
#include "util/random.h"

namespace quor::store {
namespace {

constexpr std::string_view kPassword = "Sup3rSecretPassw0rd";

// Needs no server: nothing listens on port 1.
TEST(PostgresStoreTest, ADeadServerFailsAtOpenWithATextThatHoldsNoPassword) {
  const std::string url =
      "postgres://quor:" + std::string(kPassword) + "@127.0.0.1:1/quor?connect_timeout=5";
  auto store = Store::open_postgres(url, StoreKeys::development());
  ASSERT_FALSE(store.has_value());
  EXPECT_FALSE(store.error().message.empty());
  EXPECT_NE(store.error().message.find("127.0.0.1"), std::string::npos) << store.error();
  EXPECT_EQ(store.error().message.find("Secret"), std::string::npos) << store.error();
  EXPECT_EQ(store.error().message.find(kPassword), std::string::npos) << store.error();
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

TEST_F(PostgresServerTest, ABrokenConnectionIsReplacedAtTheNextOperation) {
  // A name of our own lets the test end exactly this store's server session.
  std::string app = "quor_reconnect_" + util::uuid_v4();
  std::erase(app, '-');
  auto store =
      Store::open_postgres(db_->location() + "&application_name=" + app, StoreKeys::development());
  ASSERT_TRUE(store.has_value()) << store.error();
  ASSERT_TRUE(store->set_meta("k", "before").has_value());
  const auto ended = db_->raw_query(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" + app +
      "'");
  ASSERT_EQ(ended, std::vector<std::string>{"t"});
  EXPECT_TRUE(store->ping().has_value());
  EXPECT_EQ(store->get_meta("k").value(), "before");

  db_->raw_query(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" + app +
      "'");
  ASSERT_TRUE(store->set_meta("k", "after").has_value());
  EXPECT_EQ(store->get_meta("k").value(), "after");
}

TEST_F(PostgresServerTest, ATransactionCutByABrokenConnectionFailsAndLeavesNothing) {
  std::string app = "quor_txcut_" + util::uuid_v4();
  std::erase(app, '-');
  auto store =
      Store::open_postgres(db_->location() + "&application_name=" + app, StoreKeys::development());
  ASSERT_TRUE(store.has_value()) << store.error();
  auto result = store->transaction([&]() -> Result<void> {
    if (auto done = store->set_meta("half", "1"); !done) return done;
    db_->raw_query(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" + app +
        "'");
    return store->set_meta("other", "1");
  });
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(store->get_meta("half").value(), std::nullopt);
  EXPECT_TRUE(store->set_meta("later", "ok").has_value());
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
