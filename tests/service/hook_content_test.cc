// What a hook's file-writing call leaves in its file: the content its mark names.
#include "service/hook_content.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "canonical/json.h"
#include "support/git_repo.h"
#include "util/hash.h"
#include "util/hex.h"

namespace quor::service {
namespace {

using canonical::Json;

std::string sha256_hex(const std::string& text) {
  return util::hex_lower(util::digest_bytes(util::sha256(text)));
}

TEST(HookContent, TheFileAsTheCallLeavesIt) {
  test_support::TempFolder folder;
  const struct {
    const char* name;
    const char* on_disk;  // none: no file
    Json input;
    std::optional<std::string> left;  // none: not known
  } kCases[] = {
      {"a write", nullptr, Json::object({{"content", "new\n"}}), "new\n"},
      {"a write in arguments", "old\n",
       Json::object({{"arguments", Json::object({{"content", ""}})}}), ""},
      {"an edit", "a b a\n", Json::object({{"old_string", "b"}, {"new_string", "c"}}),
       "a c a\n"},
      {"an edit of a string found twice", "a b a\n",
       Json::object({{"old_string", "a"}, {"new_string", "c"}}), std::nullopt},
      {"replace_all", "a b a\n",
       Json::object({{"old_string", "a"}, {"new_string", "aa"}, {"replace_all", true}}),
       "aa b aa\n"},
      {"an edit of a string not there", "a b a\n",
       Json::object({{"old_string", "x"}, {"new_string", "y"}}), std::nullopt},
      {"an edit of no file", nullptr, Json::object({{"old_string", "x"}, {"new_string", "y"}}),
       std::nullopt},
      {"edits in turn", "one two\n",
       Json::object({{"edits", Json::array({Json::object({{"old_string", "one"},
                                                          {"new_string", "two"}}),
                                            Json::object({{"old_string", "two two"},
                                                          {"new_string", "three"}})})}}),
       "three\n"},
      {"one edit of several that does not apply", "one two\n",
       Json::object({{"edits", Json::array({Json::object({{"old_string", "one"},
                                                          {"new_string", "two"}}),
                                            Json::object({{"old_string", "one"},
                                                          {"new_string", "x"}})})}}),
       std::nullopt},
      {"a command", "a\n", Json::object({{"command", "sed -i s/a/b/ f.txt"}}), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    folder.remove("f.txt");
    if (c.on_disk) folder.write("f.txt", c.on_disk);
    const auto digest = hook_content_digest(c.input, folder.path(), "f.txt");
    if (!c.left) {
      EXPECT_TRUE(digest.empty());
      continue;
    }
    ASSERT_EQ(digest.size(), 1u);
    EXPECT_EQ(digest.begin()->first, "f.txt");
    EXPECT_EQ(digest.begin()->second, sha256_hex(*c.left));
  }
}

}  // namespace
}  // namespace quor::service
