/*
 * Table-driven cases pin down the input rules of the repository path helpers. split_repo divides
 * "owner/name" at the first slash. repo_api_path builds "/repos/owner/name" or refuses.
 * encode_path_segments percent-encodes each segment of a file path and refuses traversal.
 * encode_path_segment encodes one value whole, slashes included. Every refusal is checked against
 * its exact error text.
 */
#include "github/repo_path.h"

#include <gtest/gtest.h>

namespace quor::github {
namespace {

// Splitting does not validate the parts: "/" yields two empty parts and "acme/site/extra" keeps
// the extra slash in the name. Text with no slash at all is the case that fails here.
TEST(RepoPathTest, SplitsAtTheFirstSlashOnly) {
  const auto parts = split_repo("acme/site/extra");
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->owner, "acme");
  EXPECT_EQ(parts->name, "site/extra");
  const auto empty = split_repo("/");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->owner, "");
  EXPECT_EQ(split_repo("acme").error(), "repo must be owner/name");
}

// The accepted rows use letters, digits, "-", "_" and "." in both parts. The refused rows cover a
// lone "." or "..", an empty part, and a slash, "?", "#", "%", a space or a non-ASCII byte in a
// part. All refusals share one message.
TEST(RepoPathTest, OnlySafeOwnersAndNamesMakeARepositoryPath) {
  const struct {
    const char* owner;
    const char* name;
    const char* path;  // nullptr: refused
  } kCases[] = {
      {"acme", "site", "/repos/acme/site"},
      {"A-b_c.9", "x.y-z_1", "/repos/A-b_c.9/x.y-z_1"},
      {"acme", "..", nullptr},
      {".", "site", nullptr},
      {"acme", "", nullptr},
      {"", "site", nullptr},
      {"acme", "site/extra", nullptr},
      {"acme", "site?x=1", nullptr},
      {"acme", "site#frag", nullptr},
      {"acme", "si%2Fte", nullptr},
      {"acme", "sit e", nullptr},
      {"acme", "s\xC3\xA9", nullptr},
  };
  for (const auto& c : kCases) {
    const auto path = repo_api_path(c.owner, c.name);
    if (c.path == nullptr) {
      ASSERT_FALSE(path.has_value()) << c.owner << "/" << c.name;
      EXPECT_EQ(path.error(), "repo must be owner/name");
    } else {
      ASSERT_TRUE(path.has_value()) << c.owner << "/" << c.name;
      EXPECT_EQ(*path, c.path);
    }
  }
}

// Each slash-separated segment is encoded on its own, so "docs/a b.md" keeps its slash while the
// space becomes %20. A "%" is itself encoded, so "%2e%2e" turns into "%252e%252e" rather than into
// a "..". Three dots are an ordinary name. A leading, doubled or trailing slash makes an empty
// segment and is refused.
TEST(RepoPathTest, PathSegmentsAreEncodedAndTraversalRefused) {
  const struct {
    const char* path;
    const char* encoded;  // nullptr: refused
  } kCases[] = {
      {"README.md", "README.md"},
      {"docs/a b.md", "docs/a%20b.md"},
      {"a?ref=x#y", "a%3Fref%3Dx%23y"},
      {"dir/%2e%2e/x", "dir/%252e%252e/x"},
      {"back\\slash", "back%5Cslash"},
      {".quor/receipts/attempt-1.json", ".quor/receipts/attempt-1.json"},
      {"...", "..."},
      {"../../collaborators/x", nullptr},
      {"docs/../../x", nullptr},
      {"./x", nullptr},
      {"/etc/passwd", nullptr},
      {"docs//x", nullptr},
      {"docs/", nullptr},
      {"", nullptr},
  };
  for (const auto& c : kCases) {
    const auto encoded = encode_path_segments(c.path, "path");
    if (c.encoded == nullptr) {
      ASSERT_FALSE(encoded.has_value()) << c.path;
      EXPECT_EQ(encoded.error(),
                "path must be a relative path without empty, \".\" or \"..\" segments");
    } else {
      ASSERT_TRUE(encoded.has_value()) << c.path;
      EXPECT_EQ(*encoded, c.encoded);
    }
  }
}

// The whole text is one segment, so its slashes become %2F. That is why "a/../b" is accepted: it
// is not split and no ".." segment is seen. The second argument names the value in the error text,
// here "branch".
TEST(RepoPathTest, OneSegmentEncodesItsSlashes) {
  const struct {
    const char* text;
    const char* encoded;  // nullptr: refused
  } kCases[] = {
      {"main", "main"},         {"feature/x", "feature%2Fx"},
      {"a/../b", "a%2F..%2Fb"}, {"v1?x#y%", "v1%3Fx%23y%25"},
      {"...", "..."},           {"..", nullptr},
      {".", nullptr},           {"", nullptr},
  };
  for (const auto& c : kCases) {
    const auto encoded = encode_path_segment(c.text, "branch");
    if (c.encoded == nullptr) {
      ASSERT_FALSE(encoded.has_value()) << c.text;
      EXPECT_EQ(encoded.error(), "branch must not be empty, \".\" or \"..\"");
    } else {
      ASSERT_TRUE(encoded.has_value()) << c.text;
      EXPECT_EQ(*encoded, c.encoded);
    }
  }
}

}  // namespace
}  // namespace quor::github
