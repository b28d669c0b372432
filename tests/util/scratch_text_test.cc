#include "util/scratch_text.h"

#include <gtest/gtest.h>

#include <string>

namespace quor::util {
namespace {

TEST(ScratchText, AFreedBufferIsLentAgainEmptyAndANestedUseGetsItsOwn) {
  const char* kept = nullptr;
  {
    ScratchText first;
    first.text() = std::string(5000, 'a');
    kept = first.text().data();
    {
      // Inside a use of the thread's buffer: a buffer of its own, the outer text untouched.
      ScratchText nested;
      EXPECT_TRUE(nested.text().empty());
      EXPECT_NE(nested.text().data(), kept);
      nested.text() = "nested";
    }
    EXPECT_EQ(first.text(), std::string(5000, 'a'));
  }
  ScratchText again;
  EXPECT_TRUE(again.text().empty());
  EXPECT_EQ(again.text().data(), kept) << "the grown buffer is lent again";
  EXPECT_GE(again.text().capacity(), 5000u);
}

TEST(ScratchText, ABufferGrownPastTheBoundIsNotKept) {
  {
    ScratchText large;
    large.text().assign(ScratchText::kKeptBytes + 1, 'x');
  }
  ScratchText after;
  EXPECT_LE(after.text().capacity(), ScratchText::kKeptBytes);
}

}  // namespace
}  // namespace quor::util
