#include "util/random.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

namespace quor::util {
namespace {

TEST(RandomTest, RandomBytesHaveTheAskedLengthAndDiffer) {
  EXPECT_EQ(random_bytes(0), "");
  const std::string a = random_bytes(32);
  const std::string b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

// Small draws come from a per-thread block of random bytes: none may repeat across block
// refills, and a forked child must not hand out the bytes its parent hands out next.
TEST(RandomTest, SmallDrawsNeverRepeatAndAForkedChildDrawsOtherBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {  // about seven blocks of 12-byte nonces
    ASSERT_TRUE(seen.insert(random_bytes(12)).second);
  }
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string drawn = random_bytes(16);
    const bool written = write(pipe_fds[1], drawn.data(), drawn.size()) == 16;
    _exit(written ? 0 : 1);
  }
  const std::string parent = random_bytes(16);
  std::string from_child(16, '\0');
  EXPECT_EQ(read(pipe_fds[0], from_child.data(), from_child.size()), 16);
  int status = 0;
  waitpid(child, &status, 0);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_NE(parent, from_child);
}

TEST(RandomTest, UuidV4HasTheVersionAndVariantBitsAndLowercaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    for (size_t j = 0; j < id.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        EXPECT_EQ(id[j], '-') << id;
      } else {
        EXPECT_TRUE((id[j] >= '0' && id[j] <= '9') || (id[j] >= 'a' && id[j] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace quor::util
