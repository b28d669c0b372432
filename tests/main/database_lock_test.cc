#include "main/database_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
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

std::string read_file(const std::string& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// The lock follows the file, not the name: every other name of a held database is refused,
// through the lock of the file itself, while the holder's side file and the database stay as
// they were.
TEST(DatabaseLockTest, EveryNameOfAHeldFileIsRefused) {
  store::testing::TempDir dir;
  const std::string database = dir.path() + "/zolt.sqlite";
  std::ofstream(database) << "the holder's bytes";
  std::filesystem::create_directory(dir.path() + "/copy");
  std::filesystem::create_hard_link(database, dir.path() + "/copy/zolt.sqlite");
  std::filesystem::create_symlink(database, dir.path() + "/link.sqlite");
  std::filesystem::create_directory_symlink(dir.path(), dir.path() + "/folder-link");

  auto held = DatabaseLock::acquire(database);
  ASSERT_TRUE(held.has_value()) << held.error().diagnostic;
  EXPECT_EQ(held->names(), 2u);
  const std::string pid = std::to_string(::getpid());
  const std::string side = database + "-gateway.lock";

  const struct {
    const char* name;
    std::string path;
    std::string held_how;  // the end of the refusal's first sentence
  } kCases[] = {
      {"a hard link in another folder", dir.path() + "/copy/zolt.sqlite",
       " through another of its names (it holds the file itself, which has 2 hard links)"},
      {"a symbolic link", dir.path() + "/link.sqlite",
       " through another of its names (it holds the file itself, which has 2 hard links)"},
      // The same side file, reached through the folder's link: refused as before.
      {"a folder reached through a link", dir.path() + "/folder-link/zolt.sqlite",
       " (it holds " + dir.path() + "/folder-link/zolt.sqlite-gateway.lock)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto second = DatabaseLock::acquire(c.path);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().diagnostic,
              "another quor-gateway (process " + pid +
                  ") is already running on the SQLite database " + c.path + c.held_how +
                  "; stop it first, or give this gateway another database with QUOR_GATEWAY_DB");
  }
  EXPECT_EQ(read_file(side), pid + "\n");
  EXPECT_EQ(read_file(database), "the holder's bytes");
  EXPECT_TRUE(held->held());

  // Released with the holder: another name takes it then.
  *held = DatabaseLock();
  auto next = DatabaseLock::acquire(dir.path() + "/copy/zolt.sqlite");
  ASSERT_TRUE(next.has_value()) << next.error().diagnostic;
  EXPECT_FALSE(DatabaseLock::acquire(database).has_value());
}

// A database that does not exist yet is created empty and locked at once: a link that points at
// it before it exists reaches the same locked file.
TEST(DatabaseLockTest, ANewDatabaseIsLockedWhenCreated) {
  store::testing::TempDir dir;
  const std::string database = dir.path() + "/zolt.sqlite";
  std::filesystem::create_symlink(database, dir.path() + "/early-link.sqlite");

  auto held = DatabaseLock::acquire(dir.path() + "/early-link.sqlite");
  ASSERT_TRUE(held.has_value()) << held.error().diagnostic;
  EXPECT_EQ(held->names(), 1u);
  ASSERT_TRUE(std::filesystem::is_regular_file(database));
  EXPECT_EQ(std::filesystem::file_size(database), 0u);
  auto second = DatabaseLock::acquire(database);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().diagnostic.find(" through another of its names (it holds the file "
                                           "itself); stop it first"),
            std::string::npos)
      << second.error().diagnostic;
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
