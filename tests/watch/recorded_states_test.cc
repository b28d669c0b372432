#include "watch/recorded_states.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/git_repo.h"

namespace quor::watch {
namespace {

using test_support::TempFolder;

// A rescan gives what is not as recorded; a file rewritten since differs even with the same size
// and contents, and a gone file recorded as gone does not.
TEST(RecordedStates, ARescanGivesWhatChangedSinceItWasRecorded) {
  TempFolder folder;
  folder.write("same.txt", "a\n");
  folder.write("rewritten.txt", "b\n");
  RecordedStates recorded(folder.path());
  for (const char* name : {"same.txt", "rewritten.txt", "gone.txt"}) {
    recorded.record(name, path_state(folder.at(name)));
  }
  // A new inode: what a rename over the file, as editors save, gives.
  folder.remove("rewritten.txt");
  folder.write("rewritten.txt", "b\n");
  const std::vector<std::string> found = {"gone.txt", "never-recorded.txt", "rewritten.txt",
                                          "same.txt"};
  EXPECT_EQ(recorded.changed_since_recorded(found),
            (std::vector<std::string>{"never-recorded.txt", "rewritten.txt"}));
  // The changed ones are forgotten until their batch records them again.
  EXPECT_EQ(recorded.changed_since_recorded(found),
            (std::vector<std::string>{"never-recorded.txt", "rewritten.txt"}));
  // One not found is forgotten too.
  EXPECT_EQ(recorded.changed_since_recorded({"same.txt"}), std::vector<std::string>{});
  EXPECT_EQ(recorded.changed_since_recorded({"gone.txt"}), std::vector<std::string>{"gone.txt"});
}

// Files made and removed under ever new names do not make the record grow without end, and do
// not push out what still exists; past the bound with names that exist, the earlier ones stay.
TEST(RecordedStates, StayBoundedGoneNamesFirst) {
  TempFolder folder;
  folder.write("first.txt", "f\n");
  folder.write("late.txt", "l\n");
  RecordedStates recorded(folder.path());
  recorded.record("first.txt", path_state(folder.at("first.txt")));
  for (size_t i = 0; i < RecordedStates::kMaxKept; ++i) {
    recorded.record("tmp-" + std::to_string(i), PathState{});
  }
  EXPECT_EQ(recorded.changed_since_recorded({"first.txt", "tmp-1"}),
            std::vector<std::string>{"tmp-1"});

  const PathState exists{.exists = true};
  for (size_t i = 1; i < RecordedStates::kMaxKept; ++i) {
    recorded.record("file-" + std::to_string(i), exists);
  }
  recorded.record("late.txt", path_state(folder.at("late.txt")));
  EXPECT_EQ(recorded.changed_since_recorded({"first.txt", "late.txt"}),
            std::vector<std::string>{"late.txt"});
}

}  // namespace
}  // namespace quor::watch
