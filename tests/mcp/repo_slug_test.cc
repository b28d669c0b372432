/*
 * Exercises the repository and URL text helpers directly, without a gateway. parse_repo_slug
 * reduces repository texts to owner/name for one given host, and is_attachable_slug accepts only
 * plain two-part names. The gateway client helpers hide URL user-info and trim trailing slashes
 * from the base.
 */
#include "mcp/repo_slug.h"

#include <gtest/gtest.h>

#include "mcp/gateway_client.h"

namespace quor::mcp {
namespace {

// Only the given host's https, http and git@ forms are reduced. Other hosts, a host with no scheme
// and a differently cased host come back trimmed but otherwise unchanged.
TEST(RepoSlug, ParseForms) {
  const struct {
    std::string text;
    std::string slug;
  } cases[] = {
      {"acme/api", "acme/api"},
      {"  acme/api \n", "acme/api"},
      {"https://github.com/acme/api.git", "acme/api"},
      {"http://github.com/acme/api", "acme/api"},
      {"git@github.com:acme/api.git", "acme/api"},
      {"https://github.com/https://github.com/acme/api", "acme/api"},
      {"acme/api.git.git", "acme/api"},
      {"acme/api.git/", "acme/api.git"},  // the suffix is looked for before the slash goes
      {"acme/api///", "acme/api"},
      {"github.com/acme/api", "github.com/acme/api"},  // a host without scheme stays
      {"https://GitHub.com/acme/api", "https://GitHub.com/acme/api"},  // case counts
      {"https://github.com/", ""},
      {"https://gitlab.com/acme/api", "https://gitlab.com/acme/api"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_repo_slug(c.text, "github.com"), c.slug) << c.text;
  }
  // The host is a parameter: the same URL shape reduces for git.example.com but not for
  // github.com.
  EXPECT_EQ(parse_repo_slug("https://git.example.com/a/b.git", "git.example.com"), "a/b");
  EXPECT_EQ(parse_repo_slug("https://github.com/a/b", "git.example.com"), "https://github.com/a/b");
}

TEST(RepoSlug, OnlyPlainOwnerAndNameAreAttachable) {
  // "._/-" is accepted because neither part is exactly "." or "..".
  for (const char* slug : {"acme/api", "a-b.c_d/E.9", "._/-"}) {
    EXPECT_TRUE(is_attachable_slug(slug)) << slug;
  }
  // Refused: anything but exactly two non-empty parts, dot segments, blanks, '?', '%', backslash
  // and non-ASCII bytes.
  for (const char* slug : {"", "acme", "a/b/c", "../x", "x/..", "./x", "x/.", "/x", "x/", "a b/c",
                           "a/b?c", "a/%2e%2e", "a\\b/c", "ä/b"}) {
    EXPECT_FALSE(is_attachable_slug(slug)) << slug;
  }
}

// User-info is removed from every URL in the text, including the redirect source, while an '@'
// that sits in a path is left alone.
TEST(GatewayClientTexts, UserInfoNeverShows) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"http://u:secret@gw:8/v1/write-attempts: status code 401",
       "http://gw:8/v1/write-attempts: status code 401"},
      {"https://u:p@a/x: status code 500 (redirected from http://v:q@b/y)",
       "https://a/x: status code 500 (redirected from http://b/y)"},
      {"http://gw/a@b: fine", "http://gw/a@b: fine"},  // an "@" in the path is no user-info
      {"no url here", "no url here"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_url_userinfo(c.text), c.shown);
  EXPECT_EQ(trim_trailing_slashes("http://gw:1//"), "http://gw:1");
  // The client's base loses its trailing slash, as trim_trailing_slashes shows above.
  EXPECT_EQ(GatewayClient("http://gw/", std::nullopt).base(), "http://gw");
}

}  // namespace
}  // namespace quor::mcp
