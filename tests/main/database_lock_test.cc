#include "main/database_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "store/store_testing.h"

namespace quor::main {
namespace {

TEST(DatabaseLockTest, OneHolderAtATimeAndTheNextAfterIt) {
  store::testing::TempDir dir;
  const std::string database = dir.path() + "/zolt.sqlite";
  const std::string side = database + "-gateway.lock";
  EXPECT_EQ(DatabaseLock::side_file(database), side);
  {
    auto first = DatabaseLock::acquire(database);
    ASSERT_TRUE(first.has_value()) << first.error().diagnostic;
    EXPECT_TRUE(first->held());
    std::stringstream holder;
    holder << std::ifstream(side).rdbuf();
    EXPECT_EQ(holder.str(), std::to_string(::getpid()) + "\n");

    // Another open of the side file is another holder, even in this process.
    auto second = DatabaseLock::acquire(database);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().diagnostic,
              "another quor-gateway (process " + std::to_string(::getpid()) +
                  ") is already running on the SQLite database " + database + " (it holds " + side +
                  "); stop it first, or give this gateway another database with " +
                  "QUOR_GATEWAY_DB");

    DatabaseLock moved = std::move(*first);
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(first->held());
    EXPECT_FALSE(DatabaseLock::acquire(database).has_value());
  }
  // Released with the last holder; the side file stays and is taken over.
  auto again = DatabaseLock::acquire(database);
  EXPECT_TRUE(again.has_value());

  auto nowhere = DatabaseLock::acquire(dir.path() + "/missing/zolt.sqlite");
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error().diagnostic,
            "cannot open the SQLite database " + dir.path() +
                "/missing/zolt.sqlite (QUOR_GATEWAY_DB): its lock file " + dir.path() +
                "/missing/zolt.sqlite-gateway.lock cannot be created: No such file or directory");
}

TEST(DatabaseLockTest, MemoryDatabasesHaveNoFileToLock) {
  const std::pair<const char*, bool> kNames[] = {
      {":memory:", true},
      {"", true},
      {"file::memory:", true},
      {"file::memory:?cache=shared", true},
      {"file:shared-db?mode=memory&cache=shared", true},
      {"file:db?cache=shared&mode=memory", true},
      {"zolt.sqlite", false},
      {".quor-gateway/zolt.sqlite", false},
      {"file:zolt.sqlite?mode=rwc", false},
      {"file:zolt.sqlite#mode=memory", false},
      {"file:mode=memory", false},
  };
  for (const auto& [name, memory] : kNames) {
    EXPECT_EQ(names_memory_database(name), memory) << name;
  }
}

}  // namespace
}  // namespace quor::main
